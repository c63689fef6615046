// What a served page needs so that the browser shows what the original page
// shows: which lone line feeds render, the names the HTML tree
// builder gives SVG and MathML elements and attributes, and the attribute
// values as the browser's DOM reads them. The tables live in fidelity.cpp.
#pragma once

#include "core/ref.hpp"

namespace veltra::host {

// What the line-feed rule found out about the parent of the texts of one
// walked sequence, which they share: its ancestors are read once.
struct LineFeedContext {
    Ref parent;
    bool preformatted = false;
};

// While one lives, the walk of `element`'s children is under way on this
// thread: their line feeds learn "inside pre" from the open elements.
class OpenElementScope {
public:
    explicit OpenElementScope(PyObject* element);
    ~OpenElementScope();
    OpenElementScope(const OpenElementScope&) = delete;
    OpenElementScope& operator=(const OpenElementScope&) = delete;
};

// Whether `element` is, or lies inside, a pre, textarea or listing (below
// the document's body, head or html).
bool inside_preformatted(PyObject* element);

// Whether a text node of exactly "\n" renders: inside pre, textarea or
// listing at any depth, or between inline content. Reads only the node's
// `parent`, `previous_sibling` and `next_sibling` and their `name`; a text
// with no `parent` (not in a parse tree) does not.
bool line_feed_shows(PyObject* text, LineFeedContext& context);

// Whether the text nodes below `element` are the DOM's own, as its class
// says (`texts_as_in_dom` true on the type: veltra_reactpy.reading's tree):
// then no line feed needs the rule above, and the parser has already dropped
// the one after <pre>.
bool texts_as_in_dom(PyObject* element);

// Whether the leading line feed of `text`, the first text of a pre, textarea
// or listing, shows: the parse tree says that the browser's parser kept it
// (the tree is the DOM's, or something stood before the text, such as the
// placeholder of a comment taken out).
bool leading_line_feed_shows(PyObject* text);

// For a comment about to be taken out of an html.parser tree: the text after
// it when the comment stands first in a pre, textarea or listing and the text
// starts with a line feed, which the browser's parser then keeps; else null.
Ref text_after_leading_comment(PyObject* comment);

// The namespace an element is built in; the client makes SVG elements below
// an `svg` (HTML again below `foreignObject`).
enum class Space : unsigned char { html, svg, math };

// The space of the elements being built on this thread, set by the parent
// around its children's build (the nested build goes through `self`, so it
// cannot be handed down as an argument).
Space current_space();

class SpaceScope {
public:
    explicit SpaceScope(Space children);
    ~SpaceScope();
    SpaceScope(const SpaceScope&) = delete;
    SpaceScope& operator=(const SpaceScope&) = delete;

private:
    Space saved_;
};

// The page head is written out as HTML text by ReactPy, where attribute values
// already mean what they meant in the page: while one lives, no value is mended.
class HeadBuildScope {
public:
    HeadBuildScope();
    ~HeadBuildScope();
    HeadBuildScope(const HeadBuildScope&) = delete;
    HeadBuildScope& operator=(const HeadBuildScope&) = delete;

private:
    bool saved_;
};

// An element as the tree builder names it: its space, its name there (SVG's
// case fixes) and the space of its children.
struct ForeignName {
    Ref name;
    Space space;
    Space children;
};
ForeignName foreign_name(PyObject* tag, Space parent);

// Whether `text` is a name the browser's createElement takes (the DOM's valid
// element local name), so a generic `vdom(name, ...)` element can be made.
bool is_element_name(PyObject* text);

// Whether the leading line feed of the element's first text is dropped by
// the browser's parser (pre, textarea, listing).
bool drops_leading_line_feed(PyObject* name, Space space);

// The attribute mapping to hand to the constructor: a new dict with the page's
// meaning for the browser (names as the tree builder gives them, booleans as
// True, inline handlers left out, a textarea's text as its value), or null
// when `attrs` needs no change. `textarea_value` is null except for a textarea.
Ref mended_attributes(PyObject* attrs, PyObject* name, Space space, PyObject* textarea_value);

}  // namespace veltra::host

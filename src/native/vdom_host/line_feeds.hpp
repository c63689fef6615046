// Which line feeds of an html.parser tree the browser renders: html.parser
// keeps every whitespace text, the browser's tree builder and layout drop
// most lone line feeds, and a dropped one that shows would run words together.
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
// thread: their line feeds learn "inside pre" from the open elements, a cache
// that spares reading the same ancestors again at each level.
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

// Whether the browser's parser drops the line feed right after the start tag
// of the HTML element `name` (pre, textarea, listing).
bool drops_leading_line_feed(PyObject* name);

// Whether the leading line feed of `text`, the first text of a pre, textarea
// or listing, shows: the parse tree says that the browser's parser kept it
// (the tree is the DOM's, or something stood before the text, such as the
// placeholder of a comment taken out).
bool leading_line_feed_shows(PyObject* text);

// For a comment about to be taken out of an html.parser tree: the text after
// it when the comment stands first in a pre, textarea or listing and the text
// starts with a line feed, which the browser's parser then keeps; else null.
Ref text_after_leading_comment(PyObject* comment);

}  // namespace veltra::host

// The names elements are built under: the space (HTML, SVG, MathML) and the
// name the HTML tree builder gives an element there, and which names the
// browser can make an element of at all.
#pragma once

#include "core/ref.hpp"

namespace veltra::host {

// The namespace an element is built in; the client makes SVG elements below
// an `svg` (HTML again below `foreignObject`).
enum class Space : unsigned char { html, svg, math };

// An element as the tree builder names it: its space, its name there (SVG's
// case fixes) and the space of its children.
struct ForeignName {
    Ref name;
    Space space;
    Space children;
};
ForeignName foreign_name(PyObject* tag, Space parent);

// Which names an element can have: those the browser's createElement takes
// (the DOM's valid element local names), or XML's names for the page head,
// which ReactPy writes out as text through lxml.
enum class NameRules : unsigned char { dom, xml };

// Whether `text` is a name an element can have under `rules`, so a generic
// `vdom(name, ...)` element can be made.
bool is_element_name(PyObject* text, NameRules rules);

}  // namespace veltra::host

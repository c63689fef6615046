// What the builder (component_building.cpp) and the source writer
// (source_writing.cpp) share: the argument list of one element, the call
// that builds it, and the walk over a content list's entries.
#pragma once

#include "host.hpp"

#include "element_names.hpp"

namespace veltra::host {

struct ArgumentList {
    Ref list;
    // The first argument is the empty text that stands in for missing attributes.
    bool stand_in = false;
    // The element's name as the tree builder gives it (the tag itself outside
    // SVG), and the space it is built in.
    Ref name;
    Space space = Space::html;
    // Built for the page head (BuildContext).
    bool head = false;
    // A textarea's text, which becomes its value.
    Ref textarea_value;
    // The children as HTML, for an element past kClientDepth.
    Ref inner_html;
};

// The call the builder makes for one element: which constructor, under what
// name, and the arguments, the attribute mapping mended on a copy
// (attribute_mends.hpp) so the content list and the parse tree keep the page's values.
struct ElementCall {
    Ref name;         // the element's name as text
    Ref attribute;    // the name looked up on `html` (`del_` for `del`)
    Ref constructor;  // html's constructor, or null for the generic vdom(name, ...)
    bool generic = false;
    Ref arguments;  // a tuple
};

ElementCall element_call(const ArgumentList& args, bool raise_missing);

// What the build of a content list takes from around it: the space its
// elements stand in, whether they are the page head's, and how many elements
// are being built around them. The page head is written out as HTML text by
// ReactPy, where attribute values already mean what they meant in the page:
// its elements have no value mended, XML's names, and lists of texts as text.
struct BuildContext {
    Space space = Space::html;
    bool head = false;
    int depth = 0;
};

// The context of a build entered through `self._create_contents_list_component`
// or `self._create_contents_list_component_file`: what the build that made
// that Python call handed across it, else the page body's at the top.
BuildContext entry_context();

// Whether `method` is this module's own builder bound to `self`: then
// build_contents is what calling it would do.
bool is_own_builder(PyObject* method, PyObject* self);

// The builder's body: `contents_list` built under `context`.
Ref build_contents(PyObject* self, PyObject* contents_list, BuildContext context);

// method(contents_list), with `context` handed across the call to the builder
// it reaches (an override may call it through super()).
Ref call_builder(PyObject* method, PyObject* contents_list, BuildContext context);

// What the walk makes of one element entry: an element, or its source text.
using ElementStep = Ref (*)(PyObject* key, const ArgumentList& args);

// The walk shared by the builder and the source writer: text entries are
// kept, every pair of an element entry goes to `on_element(key, args)`, and
// an entry whose element step fails is left out.
Ref walk_entries(PyObject* self, PyObject* contents_list, BuildContext context, ElementStep on_element);

// Leaves out the entry being built: a pending Exception is discarded, anything
// else (KeyboardInterrupt, SystemExit) keeps propagating.
inline void absorb() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_error();
    PyErr_Clear();
}

// Whether `text` is a Python keyword, and whether it is a name that can follow
// `html.` in source text (source_writing.cpp).
bool is_keyword(PyObject* text);
bool is_plain_name(PyObject* text);

}  // namespace veltra::host

// The element names of element_names.hpp: the tree builder's SVG names and
// the names the browser makes elements of.
#include "element_names.hpp"

#include "core/names.hpp"

namespace veltra::host {
namespace {

// The HTML standard's tree builder: "adjust SVG element names" (13.2.6.5).
const char* const svg_element_names[] = {
    "altGlyph",
    "altGlyphDef",
    "altGlyphItem",
    "animateColor",
    "animateMotion",
    "animateTransform",
    "clipPath",
    "feBlend",
    "feColorMatrix",
    "feComponentTransfer",
    "feComposite",
    "feConvolveMatrix",
    "feDiffuseLighting",
    "feDisplacementMap",
    "feDistantLight",
    "feDropShadow",
    "feFlood",
    "feFuncA",
    "feFuncB",
    "feFuncG",
    "feFuncR",
    "feGaussianBlur",
    "feImage",
    "feMerge",
    "feMergeNode",
    "feMorphology",
    "feOffset",
    "fePointLight",
    "feSpecularLighting",
    "feSpotLight",
    "feTile",
    "feTurbulence",
    "foreignObject",
    "glyphRef",
    "linearGradient",
    "radialGradient",
    "textPath",
};

struct Names {
    PyObject* svg = intern("svg");
    PyObject* math = intern("math");
    PyObject* foreignObject = intern("foreignObject");
    PyObject* svg_elements = case_fixes(svg_element_names).release();
};
ExecTable<Names> the_names;
const Names& names() { return *the_names; }

}  // namespace

ForeignName foreign_name(PyObject* tag, Space parent) {
    const Names& t = names();
    ForeignName result{Ref::borrow(tag), parent, parent};
    if (!PyUnicode_Check(tag)) return result;
    if (parent == Space::svg) {
        PyObject* fixed = PyDict_GetItemWithError(t.svg_elements, tag);
        if (!fixed && PyErr_Occurred()) throw_error();
        if (fixed) result.name = Ref::borrow(fixed);
        if (fixed == t.foreignObject) result.children = Space::html;
        return result;
    }
    // Only "svg" and "math" change the space: most names are out by length.
    check(PyUnicode_READY(tag));
    Py_ssize_t n = PyUnicode_GET_LENGTH(tag);
    if (n != 3 && n != 4) return result;
    Py_UCS4 first = PyUnicode_READ_CHAR(tag, 0);
    if (first != 's' && first != 'm') return result;
    if (PyUnicode_Compare(tag, t.svg) == 0) {
        result.space = result.children = Space::svg;
    } else if (parent == Space::html && PyUnicode_Compare(tag, t.math) == 0) {
        result.space = result.children = Space::math;
    }
    return result;
}

bool is_element_name(PyObject* text, NameRules rules) {
    bool xml = rules == NameRules::xml;
    if (!PyUnicode_Check(text) || PyUnicode_READY(text) < 0) throw_error();
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    if (n == 0) return false;
    auto letter = [](Py_UCS4 c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto name_char = [&](Py_UCS4 c) {
        return c >= 0x80 || letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
               (c == ':' && !xml);
    };
    Py_UCS4 first = PyUnicode_READ_CHAR(text, 0);
    // The DOM takes anything after an ASCII letter but whitespace, NUL, "/"
    // and ">"; the head is written out through lxml, which takes XML names only.
    bool loose = letter(first) && !xml;
    if (!loose && !(letter(first) || first == '_' || first >= 0x80 || (first == ':' && !xml))) return false;
    for (Py_ssize_t i = 1; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(text, i);
        if (loose ? (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == 0 || c == '/' || c == '>')
                  : !name_char(c))
            return false;
    }
    return true;
}

void make_element_name_tables() { the_names.make(); }

}  // namespace veltra::host

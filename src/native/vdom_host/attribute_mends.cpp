// The attribute mends of attribute_mends.hpp.
#include "attribute_mends.hpp"

#include "core/names.hpp"

#include <cstdint>
#include <cstring>

namespace veltra::host {
namespace {

// "Adjust SVG attributes". (The foreign attributes, xlink:href and the like,
// keep the names html.parser gives them; the client sets them as written.)
const char* const svg_attribute_names[] = {
    "attributeName",
    "attributeType",
    "baseFrequency",
    "baseProfile",
    "calcMode",
    "clipPathUnits",
    "diffuseConstant",
    "edgeMode",
    "filterUnits",
    "glyphRef",
    "gradientTransform",
    "gradientUnits",
    "kernelMatrix",
    "kernelUnitLength",
    "keyPoints",
    "keySplines",
    "keyTimes",
    "lengthAdjust",
    "limitingConeAngle",
    "markerHeight",
    "markerUnits",
    "markerWidth",
    "maskContentUnits",
    "maskUnits",
    "numOctaves",
    "pathLength",
    "patternContentUnits",
    "patternTransform",
    "patternUnits",
    "pointsAtX",
    "pointsAtY",
    "pointsAtZ",
    "preserveAlpha",
    "preserveAspectRatio",
    "primitiveUnits",
    "refX",
    "refY",
    "repeatCount",
    "repeatDur",
    "requiredExtensions",
    "requiredFeatures",
    "specularConstant",
    "specularExponent",
    "spreadMethod",
    "startOffset",
    "stdDeviation",
    "stitchTiles",
    "surfaceScale",
    "systemLanguage",
    "tableValues",
    "targetX",
    "targetY",
    "textLength",
    "viewBox",
    "viewTarget",
    "xChannelSelector",
    "yChannelSelector",
    "zoomAndPan",
};

// "Adjust MathML attributes".
const char* const math_attribute_names[] = {"definitionURL"};

// HTML's boolean attributes: present means true, whatever the value. The
// client sets a DOM property from the value, where "" is false.
const char* const boolean_attributes[] = {
    "allowfullscreen",
    "async",
    "autofocus",
    "autoplay",
    "checked",
    "controls",
    "default",
    "defer",
    "disabled",
    "formnovalidate",
    "hidden",
    "inert",
    "ismap",
    "itemscope",
    "loop",
    "multiple",
    "muted",
    "nomodule",
    "novalidate",
    "open",
    "playsinline",
    "readonly",
    "required",
    "reversed",
    "selected",
    "shadowrootclonable",
    "shadowrootdelegatesfocus",
    "shadowrootserializable",
};

// Attributes that the client would set through a DOM property which does not
// say what the attribute says, so they are set as written (see as_attribute
// below): an enumerated one that Chromium reads as a boolean (an invalid or
// odd-cased value becomes another one, and a false `autocorrect`, which
// Chromium has no property for, is removed); the presentational booleans
// that Chromium reflects as properties of the same name (`<dl compact>` would
// lose the attribute, `compact="compact"` its value); and those it reflects
// as numbers, where a value that is no plain number becomes 0 or a default.
const char* const as_written_attributes[] = {
    "spellcheck",
    "translate",
    "draggable",
    "autocorrect",
    "compact",
    "declare",
    "credentialless",
    "incremental",
    "webkitdirectory",
    "hspace",
    "vspace",
    "span",
    "size",
    "cols",
    "rows",
    "min",
    "max",
    "low",
    "high",
    "optimum",
};

// The same for one element's attribute: the browser ignores a `value` or
// `start` that is no number where the property would make it 0, and a
// select's `value`, which the property makes the selection.
struct ElementAttribute {
    const char* tag;
    const char* attribute;
};
const ElementAttribute as_written_element_attributes[] = {
    {"li", "value"}, {"ol", "start"}, {"select", "value"}, {"meter", "value"}, {"progress", "value"},
};

// Form state the client sets from properties: the page's attribute gives the
// default state, which the DOM's default* property sets with its attribute.
struct StateAttribute {
    const char* tag;
    const char* attribute;
    const char* property;
};
const StateAttribute state_attributes[] = {
    {"input", "checked", "defaultChecked"},
    {"option", "selected", "defaultSelected"},
};

// ------------------------------------------------------------------ lookups

enum Kind : long { boolean = 1, as_written = 2, as_written_on_some = 3 };

struct Names {
    PyObject* key = intern("key");
    PyObject* blank = intern(" ");
    PyObject* value = intern("value");
    PyObject* svg_attributes = case_fixes(svg_attribute_names).release();
    PyObject* math_attributes = case_fixes(math_attribute_names).release();
    // attribute name -> Kind (HTML elements only)
    PyObject* html_attributes = make_html_attributes().release();
    // Bit n of masks[c - 'a']: some name of html_attributes starts with c and
    // has n letters. Most attributes (class, href, id) are out without a lookup.
    uint32_t masks[26] = {};

    Names() {
        auto add = [&](const char* attribute) { masks[attribute[0] - 'a'] |= 1u << std::strlen(attribute); };
        for (const char* attribute : boolean_attributes) add(attribute);
        for (const char* attribute : as_written_attributes) add(attribute);
        for (const ElementAttribute& e : as_written_element_attributes) add(e.attribute);
    }

    bool may_be_html_attribute(PyObject* attribute) const {
        Py_ssize_t n = PyUnicode_GET_LENGTH(attribute);
        Py_UCS4 c = PyUnicode_READ_CHAR(attribute, 0);
        return n < 32 && c >= 'a' && c <= 'z' && (masks[c - 'a'] >> n & 1u);
    }

    static Ref make_html_attributes() {
        Ref kinds = check(PyDict_New());
        Ref one = check(PyLong_FromLong(boolean));
        for (const char* name : boolean_attributes) check(PyDict_SetItem(kinds.get(), intern(name), one.get()));
        Ref written = check(PyLong_FromLong(as_written));
        for (const char* name : as_written_attributes) check(PyDict_SetItem(kinds.get(), intern(name), written.get()));
        Ref on_some = check(PyLong_FromLong(as_written_on_some));
        for (const ElementAttribute& e : as_written_element_attributes)
            check(PyDict_SetItem(kinds.get(), intern(e.attribute), on_some.get()));
        return kinds;
    }
};
ExecTable<Names> the_names;
const Names& names() { return *the_names; }

bool equals_ascii(PyObject* text, const char* ascii) {
    return PyUnicode_Check(text) && PyUnicode_CompareWithASCIIString(text, ascii) == 0;
}

// str.lower() == ascii, for the short keyword texts of the tables.
bool equals_ascii_folded(PyObject* text, const char* ascii) {
    if (!PyUnicode_Check(text) || PyUnicode_READY(text) < 0) {
        PyErr_Clear();
        return false;
    }
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    if (static_cast<size_t>(n) != std::strlen(ascii)) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(text, i);
        if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
        if (c != static_cast<unsigned char>(ascii[i])) return false;
    }
    return true;
}

enum class Mend { keep, drop, rename, to_true, state };

struct Decision {
    Mend mend = Mend::keep;
    Ref name;  // the new name, for rename and state
};

// The name under which the client sets an HTML element's attribute as
// written. The client turns `data_x` into `data-x` and `foo_bar` into
// `fooBar` (which the DOM lowers to `foobar`), and sets a name the element
// has a property of through the property. setAttribute lowers an HTML
// element's attribute name, and no property or rewrite rule has a capital
// first letter or a capital after "_": `Data_X` and `Value` are set as
// `data_x` and `value`, the value untouched.
Ref as_attribute(PyObject* key) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(key);
    Ref name = check(PyUnicode_New(n, PyUnicode_MAX_CHAR_VALUE(key)));
    if (PyUnicode_CopyCharacters(name.get(), 0, key, 0, n) < 0) throw_error();
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(key, i);
        if (c >= 'a' && c <= 'z' && (i == 0 || PyUnicode_READ_CHAR(key, i - 1) == '_'))
            check(PyUnicode_WriteChar(name.get(), i, c - 'a' + 'A'));
    }
    return name;
}

// What the built element needs for one attribute of the page.
Decision decide(PyObject* key, PyObject* value, PyObject* tag, Space space) {
    const Names& t = names();
    Decision d;
    if (!PyUnicode_CheckExact(key)) return d;
    check(PyUnicode_READY(key));
    if (PyUnicode_GET_LENGTH(key) == 0) return d;
    if (PyUnicode_GET_LENGTH(key) > 2 && PyUnicode_READ_CHAR(key, 0) == 'o' && PyUnicode_READ_CHAR(key, 1) == 'n') {
        // An inline handler: the client would make it a listener that is a text.
        d.mend = Mend::drop;
        return d;
    }
    if (space != Space::html) {
        PyObject* fixes = space == Space::svg ? t.svg_attributes : t.math_attributes;
        PyObject* fixed = PyDict_GetItemWithError(fixes, key);
        if (!fixed && PyErr_Occurred()) throw_error();
        if (fixed) {
            d.mend = Mend::rename;
            d.name = Ref::borrow(fixed);
        }
        return d;
    }
    if (PyUnicode_FindChar(key, '_', 0, PyUnicode_GET_LENGTH(key), 1) >= 0) {
        d.mend = Mend::rename;
        d.name = as_attribute(key);
        return d;
    }
    if (!t.may_be_html_attribute(key)) return d;
    PyObject* kind = PyDict_GetItemWithError(t.html_attributes, key);
    if (!kind) {
        if (PyErr_Occurred()) throw_error();
        return d;
    }
    long k = PyLong_AsLong(kind);
    if (k == boolean) {
        for (const StateAttribute& s : state_attributes) {
            if (equals_ascii(tag, s.tag) && equals_ascii(key, s.attribute)) {
                d.mend = Mend::state;
                d.name = Ref::borrow(intern(s.property));
                return d;
            }
        }
        if (PyUnicode_Check(value) &&
            (PyUnicode_GET_LENGTH(value) == 0 || equals_ascii_folded(value, PyUnicode_AsUTF8(key))))
            d.mend = Mend::to_true;
        if (PyErr_Occurred()) throw_error();
        return d;
    }
    if (k == as_written_on_some) {
        bool listed = false;
        for (const ElementAttribute& e : as_written_element_attributes)
            listed = listed || (equals_ascii(tag, e.tag) && equals_ascii(key, e.attribute));
        if (!listed) return d;
    }
    d.mend = Mend::rename;
    d.name = as_attribute(key);
    return d;
}

// A present boolean attribute is true whatever its text.
bool boolean_value(PyObject* value) { return PyUnicode_Check(value) || is_true(value); }

}  // namespace

// A list of texts only, as flattening leaves a multi-valued attribute.
bool is_text_list(PyObject* value) {
    if (!PyList_Check(value)) return false;
    for (Py_ssize_t at = 0; at < PyList_GET_SIZE(value); ++at) {
        if (!PyUnicode_Check(PyList_GET_ITEM(value, at))) return false;
    }
    return true;
}

Ref head_attributes(PyObject* attrs, PyObject* textarea_value) {
    if (!PyDict_Check(attrs)) return Ref();
    bool needed = textarea_value != nullptr || check(PyDict_Contains(attrs, names().key)) == 1;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (!needed && PyDict_Next(attrs, &pos, &k, &v)) needed = is_text_list(v);
    if (!needed) return Ref();

    Ref copy = check(PyDict_Copy(attrs));
    Py_ssize_t size = PyDict_GET_SIZE(attrs);
    pos = 0;
    while (PyDict_Next(attrs, &pos, &k, &v)) {
        if (!is_text_list(v)) continue;
        // Setting an item of the copy hashes the key, which may run code.
        Ref key = Ref::borrow(k), value = Ref::borrow(v);
        Ref joined = check(PyUnicode_Join(names().blank, value.get()));
        check(PyDict_SetItem(copy.get(), key.get(), joined.get()));
        if (PyDict_GET_SIZE(attrs) != size) raise(PyExc_RuntimeError, "dictionary changed size during iteration");
    }
    return copy;
}

Ref mended_attributes(PyObject* attrs, PyObject* name, Space space, PyObject* textarea_value) {
    const Names& t = names();
    if (!PyDict_Check(attrs)) return Ref();
    bool needed = textarea_value != nullptr || check(PyDict_Contains(attrs, t.key)) == 1;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (!needed && PyDict_Next(attrs, &pos, &k, &v)) needed = decide(k, v, name, space).mend != Mend::keep;
    if (!needed) return Ref();

    Ref copy = check(PyDict_New());
    Py_ssize_t size = PyDict_GET_SIZE(attrs);
    pos = 0;
    while (PyDict_Next(attrs, &pos, &k, &v)) {
        Ref key = Ref::borrow(k), value = Ref::borrow(v);
        Decision d = decide(key.get(), value.get(), name, space);
        switch (d.mend) {
            case Mend::keep: check(PyDict_SetItem(copy.get(), key.get(), value.get())); break;
            case Mend::drop: break;
            case Mend::rename: check(PyDict_SetItem(copy.get(), d.name.get(), value.get())); break;
            case Mend::to_true: check(PyDict_SetItem(copy.get(), key.get(), Py_True)); break;
            case Mend::state: {
                bool on = boolean_value(value.get());
                check(PyDict_SetItem(copy.get(), d.name.get(), on ? Py_True : Py_False));
                break;
            }
        }
        if (PyDict_GET_SIZE(attrs) != size) raise(PyExc_RuntimeError, "dictionary changed size during iteration");
    }
    if (textarea_value) check(PyDict_SetItem(copy.get(), t.value, textarea_value));
    return copy;
}

void make_attribute_mend_tables() { the_names.make(); }

}  // namespace veltra::host

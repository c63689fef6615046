// Faithful pages: the tables and rules of fidelity.hpp.
#include "fidelity.hpp"

#include "core/names.hpp"
#include "core/type_facts.hpp"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

namespace veltra::host {
namespace {

// ------------------------------------------------------------------ tables

// Elements whose text keeps its line feeds (white-space: pre in the UA style).
const char* const preformatted[] = {"pre", "textarea", "listing", "plaintext", "xmp"};

// Whitespace next to these does not render: block-level boxes, line breaks,
// and the rows and items of tables and lists.
const char* const block_level[] = {
    "address",    "article", "aside",   "blockquote", "body",    "br",       "caption",  "center", "col",
    "colgroup",   "dd",      "details", "dialog",     "dir",     "div",      "dl",       "dt",     "fieldset",
    "figcaption", "figure",  "footer",  "form",       "frame",   "frameset", "h1",       "h2",     "h3",
    "h4",         "h5",      "h6",      "head",       "header",  "hgroup",   "hr",       "html",   "legend",
    "li",         "listing", "main",    "menu",       "nav",     "ol",       "optgroup", "option", "p",
    "plaintext",  "pre",     "search",  "section",    "summary", "table",    "tbody",    "td",     "tfoot",
    "th",         "thead",   "tr",      "ul",         "xmp",
};

// Parents whose text children never render.
const char* const no_text_parents[] = {"head", "html",     "table",  "tbody",    "thead",    "tfoot",
                                       "tr",   "colgroup", "select", "datalist", "optgroup", "frameset"};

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
// say what the attribute says: an enumerated one that Chromium reads as a
// boolean (an invalid or odd-cased value becomes another one, and a false
// `autocorrect`, which Chromium has no property for, is removed); these are
// set as written (see as_attribute below).
const char* const as_written_attributes[] = {"spellcheck", "translate", "draggable", "autocorrect"};

// The same for one element's attribute: the browser ignores a `value` or
// `start` that is no number where the property would make it 0, and a
// select's `value`, which the property makes the selection.
struct ElementAttribute {
    const char* tag;
    const char* attribute;
};
const ElementAttribute as_written_element_attributes[] = {
    {"li", "value"},
    {"ol", "start"},
    {"select", "value"},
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

Ref intern_set(std::initializer_list<const char*> names) {
    Ref set = check(PyFrozenSet_New(nullptr));
    for (const char* name : names) check(PySet_Add(set.get(), intern(name)));
    return set;
}

template <size_t N>
Ref intern_set(const char* const (&names)[N]) {
    Ref set = check(PyFrozenSet_New(nullptr));
    for (const char* name : names) check(PySet_Add(set.get(), intern(name)));
    return set;
}

// lower-cased name -> name, as the tree builder's tables read.
template <size_t N>
Ref case_fixes(const char* const (&names)[N]) {
    Ref fixes = check(PyDict_New());
    for (const char* name : names) {
        Ref lower = check(PyObject_CallMethod(intern(name), "lower", nullptr));
        check(PyDict_SetItem(fixes.get(), lower.get(), intern(name)));
    }
    return fixes;
}

struct Tables {
    PyObject* parent = intern("parent");
    PyObject* previous_sibling = intern("previous_sibling");
    PyObject* next_sibling = intern("next_sibling");
    PyObject* name = intern("name");
    PyObject* key = intern("key");
    PyObject* value = intern("value");
    PyObject* svg = intern("svg");
    PyObject* math = intern("math");
    PyObject* foreignObject = intern("foreignObject");
    PyObject* li = intern("li");
    PyObject* texts_as_in_dom = intern("texts_as_in_dom");
    PyObject* preformatted = intern_set(::veltra::host::preformatted).release();
    PyObject* block_level = intern_set(::veltra::host::block_level).release();
    PyObject* no_text_parents = intern_set(::veltra::host::no_text_parents).release();
    PyObject* leading_line_feed = intern_set({"pre", "textarea", "listing"}).release();
    PyObject* document_parts = intern_set({"body", "head", "html"}).release();
    PyObject* svg_elements = case_fixes(svg_element_names).release();
    PyObject* svg_attributes = case_fixes(svg_attribute_names).release();
    PyObject* math_attributes = case_fixes(math_attribute_names).release();
    // attribute name -> Kind (HTML elements only)
    PyObject* html_attributes = make_html_attributes().release();
    // Bit n of masks[c - 'a']: some name of html_attributes starts with c and
    // has n letters. Most attributes (class, href, id) are out without a lookup.
    uint32_t masks[26] = {};

    Tables() {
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
ExecTable<Tables> the_tables;
const Tables& tables() { return *the_tables; }

bool in_set(PyObject* set, PyObject* item) { return PyUnicode_Check(item) && check(PySet_Contains(set, item)) == 1; }

// o.name, or null when it has none (or it is None).
Ref read(PyObject* o, PyObject* name) {
    Ref value = getattr_if_any(o, name);
    if (value.get() == Py_None) return Ref();
    return value;
}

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

// Whether the content next to `node` on one side, going up through inline
// parents where it has no sibling there, is inline (text, or an element
// that is not block-level).
bool inline_beside(PyObject* node, PyObject* side) {
    const Tables& t = tables();
    Ref at = Ref::borrow(node);
    for (;;) {
        Ref sibling = read(at.get(), side);
        if (sibling) {
            if (PyUnicode_Check(sibling.get())) return true;
            Ref name = read(sibling.get(), t.name);
            return name && !in_set(t.block_level, name.get());
        }
        Ref parent = read(at.get(), t.parent);
        if (!parent) return false;
        Ref name = read(parent.get(), t.name);
        if (!name || !PyUnicode_Check(name.get()) || in_set(t.block_level, name.get())) return false;
        at = std::move(parent);
    }
}

}  // namespace

// ------------------------------------------------------------------ line feeds

bool texts_as_in_dom(PyObject* element) {
    static TypeFact says_so;
    return says_so.holds(Py_TYPE(element), [](PyTypeObject* type) {
        return type_lookup(type, tables().texts_as_in_dom).get() == Py_True;
    });
}

bool leading_line_feed_shows(PyObject* text) {
    const Tables& t = tables();
    if (!PyUnicode_Check(text) || PyUnicode_CheckExact(text)) return false;
    Ref held = Ref::borrow(text);
    Ref parent = read(held.get(), t.parent);
    if (parent && texts_as_in_dom(parent.get())) return true;
    return static_cast<bool>(read(held.get(), t.previous_sibling));
}

Ref text_after_leading_comment(PyObject* comment) {
    const Tables& t = tables();
    Ref held = Ref::borrow(comment);
    Ref parent = read(held.get(), t.parent);
    if (!parent || texts_as_in_dom(parent.get()) || read(held.get(), t.previous_sibling)) return Ref();
    Ref name = read(parent.get(), t.name);
    if (!name || !in_set(t.leading_line_feed, name.get())) return Ref();
    Ref next = read(held.get(), t.next_sibling);
    if (!next || !PyUnicode_Check(next.get()) || check(PyUnicode_READY(next.get())) ||
        PyUnicode_GET_LENGTH(next.get()) == 0 || PyUnicode_READ_CHAR(next.get(), 0) != '\n')
        return Ref();
    return next;
}

// ---- the open elements of this thread's walk ----
// The elements whose children are being walked, outermost first, each with
// what is known of it: whether it is, or lies inside, a pre, textarea or
// listing. A text's parent found on top of the stack is answered from it (or
// from the entries below it, each worked out once), so a page nested n deep
// reads O(n) ancestors instead of O(n) per level; any other parent is climbed.

namespace {

enum class Pre : unsigned char { unknown, no, yes };

struct OpenElement {
    PyObject* element;  // held by the walk that opened it, for as long as it is open
    Pre inside;
};

thread_local std::vector<OpenElement> open_elements;

// What one ancestor says by its name, if it settles the answer.
Pre settled_by_name(PyObject* element) {
    const Tables& t = tables();
    Ref name = read(element, t.name);
    if (name && in_set(t.document_parts, name.get())) return Pre::no;  // nothing above body is preformatted
    if (name && in_set(t.preformatted, name.get())) return Pre::yes;
    return Pre::unknown;
}

// The climb from `at` up through its parents.
bool climb_preformatted(Ref at) {
    while (at) {
        Pre settled = settled_by_name(at.get());
        if (settled != Pre::unknown) return settled == Pre::yes;
        at = read(at.get(), tables().parent);
    }
    return false;
}

}  // namespace

OpenElementScope::OpenElementScope(PyObject* element) { open_elements.push_back({element, Pre::unknown}); }
OpenElementScope::~OpenElementScope() { open_elements.pop_back(); }

bool inside_preformatted(PyObject* element) {
    auto& stack = open_elements;
    if (stack.empty() || stack.back().element != element) return climb_preformatted(Ref::borrow(element));
    // Down the stack while each entry's parent is the one below it; then the
    // answer found holds for every entry passed on the way.
    size_t top = stack.size() - 1, k = top;
    Pre answer = Pre::unknown;
    for (;;) {
        if (stack[k].inside != Pre::unknown) {
            answer = stack[k].inside;
            break;
        }
        Ref held = Ref::borrow(stack[k].element);
        answer = settled_by_name(held.get());
        if (answer != Pre::unknown) {
            stack[k].inside = answer;
            break;
        }
        Ref parent = read(held.get(), tables().parent);
        if (!parent) {
            answer = Pre::no;
            break;
        }
        if (k == 0 || stack[k - 1].element != parent.get()) {
            answer = climb_preformatted(std::move(parent)) ? Pre::yes : Pre::no;
            break;
        }
        --k;
    }
    for (size_t j = k; j <= top; ++j) {
        if (stack[j].inside == Pre::unknown) stack[j].inside = answer;
    }
    return answer == Pre::yes;
}

// Whether the sibling of `node` on one side is a list item.
bool list_item_beside(PyObject* node, PyObject* side) {
    const Tables& t = tables();
    Ref sibling = read(node, side);
    if (!sibling || PyUnicode_Check(sibling.get())) return false;
    Ref name = read(sibling.get(), t.name);
    return name && PyUnicode_Check(name.get()) && PyUnicode_Compare(name.get(), t.li) == 0;
}

bool line_feed_shows(PyObject* text, LineFeedContext& context) {
    const Tables& t = tables();
    Ref parent = read(text, t.parent);
    if (!parent) return false;
    // A tree read as the browser reads it holds only the texts the DOM has.
    if (texts_as_in_dom(parent.get())) return true;
    // Stylesheets often lay list items out inline (breadcrumbs, menus), where
    // the line feed between two shows; between block items it renders nothing.
    if (list_item_beside(text, t.previous_sibling) && list_item_beside(text, t.next_sibling)) return true;
    // Inline content on both sides is the answer for most texts that show;
    // between blocks it takes a pre, textarea or listing above.
    if (inline_beside(text, t.previous_sibling) && inline_beside(text, t.next_sibling)) {
        Ref parent_name = read(parent.get(), t.name);
        if (!parent_name || !in_set(t.no_text_parents, parent_name.get())) return true;
    }
    if (parent.get() != context.parent.get()) {
        context.preformatted = inside_preformatted(parent.get());
        context.parent = std::move(parent);
    }
    return context.preformatted;
}

// ------------------------------------------------------------------ spaces

namespace {
thread_local Space children_space = Space::html;
thread_local bool head_build = false;
}  // namespace

Space current_space() { return children_space; }

SpaceScope::SpaceScope(Space children) : saved_(children_space) { children_space = children; }
SpaceScope::~SpaceScope() { children_space = saved_; }

HeadBuildScope::HeadBuildScope() : saved_(head_build) { head_build = true; }
HeadBuildScope::~HeadBuildScope() { head_build = saved_; }

ForeignName foreign_name(PyObject* tag, Space parent) {
    const Tables& t = tables();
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
    if (PyUnicode_Compare(tag, t.svg) == 0) {
        result.space = result.children = Space::svg;
    } else if (parent == Space::html && PyUnicode_Compare(tag, t.math) == 0) {
        result.space = result.children = Space::math;
    }
    return result;
}

bool is_element_name(PyObject* text) {
    if (!PyUnicode_Check(text) || PyUnicode_READY(text) < 0) throw_error();
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    if (n == 0) return false;
    auto letter = [](Py_UCS4 c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto name_char = [&](Py_UCS4 c) {
        return c >= 0x80 || letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
               (c == ':' && !head_build);
    };
    Py_UCS4 first = PyUnicode_READ_CHAR(text, 0);
    // The DOM takes anything after an ASCII letter but whitespace, NUL, "/"
    // and ">"; the head is written out through lxml, which takes XML names only.
    bool loose = letter(first) && !head_build;
    if (!loose && !(letter(first) || first == '_' || first >= 0x80 || (first == ':' && !head_build))) return false;
    for (Py_ssize_t i = 1; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(text, i);
        if (loose ? (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == 0 || c == '/' || c == '>')
                  : !name_char(c))
            return false;
    }
    return true;
}

bool drops_leading_line_feed(PyObject* name, Space space) {
    return space == Space::html && in_set(tables().leading_line_feed, name);
}

// ------------------------------------------------------------------ attributes

namespace {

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
    const Tables& t = tables();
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

Ref mended_attributes(PyObject* attrs, PyObject* name, Space space, PyObject* textarea_value) {
    const Tables& t = tables();
    if (!PyDict_Check(attrs)) return Ref();
    bool needed = textarea_value != nullptr || check(PyDict_Contains(attrs, t.key)) == 1;
    if (!head_build) {
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (!needed && PyDict_Next(attrs, &pos, &k, &v)) needed = decide(k, v, name, space).mend != Mend::keep;
    }
    if (!needed) return Ref();
    if (head_build) return check(PyDict_Copy(attrs));

    Ref copy = check(PyDict_New());
    Py_ssize_t size = PyDict_GET_SIZE(attrs);
    Py_ssize_t pos = 0;
    PyObject *k, *v;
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

void make_fidelity_tables() { the_tables.make(); }

}  // namespace veltra::host

// A content list written out as HTML, for the elements so deep in a page that
// ReactPy's client could not render their children itself (see
// component_building.cpp): the browser's own parser reads it.
#include "inner_html.hpp"

#include "core/statements.hpp"
#include "line_feeds.hpp"
#include "recursion.hpp"

#include <vector>

namespace veltra::host {
namespace {

// Elements with no end tag and no children.
const char* const void_elements[] = {"area", "base",  "basefont", "bgsound", "br",   "col",   "embed",  "frame", "hr",
                                     "img",  "input", "keygen",   "link",    "meta", "param", "source", "track", "wbr"};

// Elements whose text the parser reads as it stands (scripts run in the page
// that shows it, so noscript is one of them).
const char* const raw_text_elements[] = {"style",   "script",   "xmp",       "iframe",
                                         "noembed", "noframes", "plaintext", "noscript"};

bool is_one_of(PyObject* name, const char* const* names, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (PyUnicode_CompareWithASCIIString(name, names[i]) == 0) return true;
    }
    return false;
}

template <size_t N>
bool is_one_of(PyObject* name, const char* const (&names)[N]) {
    return is_one_of(name, names, N);
}

// Whether `name` can be written as an attribute name: nothing the tokenizer
// would end it at or read otherwise.
bool is_attribute_name(PyObject* name) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(name);
    if (n == 0) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(name, i);
        if (c <= ' ' || c == '"' || c == '\'' || c == '>' || c == '/' || c == '=' || c == '<' || c == 0x7f)
            return false;
    }
    return true;
}

class HtmlWriter {
public:
    explicit HtmlWriter(NameRules rules) : rules_(rules) {}
    void contents(PyObject* list, PyObject* parent_name);
    Ref finish() {
        return check(
            PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars_.data(), static_cast<Py_ssize_t>(chars_.size())));
    }

private:
    void ascii(const char* text) {
        for (; *text; ++text) chars_.push_back(static_cast<unsigned char>(*text));
    }
    // `text` as it stands, or escaped for a text node or a quoted attribute value.
    void text(PyObject* s, bool raw, bool attribute);
    void value(PyObject* v);
    void element(PyObject* name, PyObject* attrs, PyObject* children);

    NameRules rules_;
    std::vector<Py_UCS4> chars_;
    PyObject* attrs_name_ = intern("attrs");
};

// The entity a character is written as in text or in a quoted attribute
// value, or null when it is written as itself.
static const char* entity_for(Py_UCS4 c, bool attribute) {
    switch (c) {
        case '&': return "&amp;";
        case 0xa0: return "&nbsp;";
        case '<': return "&lt;";
        case '>': return "&gt;";
        case '"': return attribute ? "&quot;" : nullptr;
        default: return nullptr;
    }
}

void HtmlWriter::text(PyObject* s, bool raw, bool attribute) {
    check(PyUnicode_READY(s));
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(s, i);
        if (const char* entity = raw ? nullptr : entity_for(c, attribute)) {
            ascii(entity);
        } else {
            chars_.push_back(c);
        }
    }
}

// An attribute value of a content list: a text, a list of texts (joined by
// blanks, as the flattening joins them) or anything else as its str.
void HtmlWriter::value(PyObject* v) {
    if (PyUnicode_Check(v)) return text(v, false, true);
    if (PyList_Check(v) || PyTuple_Check(v)) {
        Ref items = check(PySequence_List(v));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
            if (i) ascii(" ");
            Ref item = Ref::borrow(PyList_GET_ITEM(items.get(), i));
            value(item.get());
        }
        return;
    }
    if (v == Py_True) return;
    Ref s = check(PyObject_Str(v));
    text(s.get(), false, true);
}

void HtmlWriter::element(PyObject* name, PyObject* attrs, PyObject* children) {
    check_native_stack();
    ascii("<");
    text(name, true, false);
    if (attrs && PyDict_Check(attrs)) {
        Ref items = check(PyDict_Items(attrs));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
            PyObject* pair = PyList_GET_ITEM(items.get(), i);
            Ref key = Ref::borrow(PyTuple_GET_ITEM(pair, 0));
            Ref v = Ref::borrow(PyTuple_GET_ITEM(pair, 1));
            if (!PyUnicode_Check(key.get()) || check(PyUnicode_READY(key.get())) || !is_attribute_name(key.get()))
                continue;
            // Inline handlers stay out, as everywhere in the served body.
            if (PyUnicode_GET_LENGTH(key.get()) > 2 && PyUnicode_READ_CHAR(key.get(), 0) == 'o' &&
                PyUnicode_READ_CHAR(key.get(), 1) == 'n')
                continue;
            ascii(" ");
            text(key.get(), true, false);
            ascii("=\"");
            value(v.get());
            ascii("\"");
        }
    }
    ascii(">");
    if (is_one_of(name, void_elements)) return;
    if (children && PyList_Check(children) && PyList_GET_SIZE(children) > 0) {
        // The parser drops a line feed right after <pre>: one that the page's
        // text still starts with must be written twice.
        Ref first = Ref::borrow(PyList_GET_ITEM(children, 0));
        if (drops_leading_line_feed(name) && PyUnicode_Check(first.get()) && !check(PyUnicode_READY(first.get())) &&
            PyUnicode_GET_LENGTH(first.get()) > 0 && PyUnicode_READ_CHAR(first.get(), 0) == '\n' &&
            leading_line_feed_shows(first.get()))
            ascii("\n");
        contents(children, name);
    }
    ascii("</");
    text(name, true, false);
    ascii(">");
}

void HtmlWriter::contents(PyObject* list, PyObject* parent_name) {
    if (!PyList_Check(list)) return;
    bool raw = parent_name && is_one_of(parent_name, raw_text_elements);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        Ref entry = Ref::borrow(PyList_GET_ITEM(list, i));
        PyObject* e = entry.get();
        if (PyUnicode_Check(e)) {
            text(e, raw, false);
            continue;
        }
        // {name: [{"attrs": attrs}, children]}, as the walker makes it; what
        // is not of that form would not be built either.
        if (!PyDict_CheckExact(e) || PyDict_GET_SIZE(e) != 1) continue;
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        PyDict_Next(e, &pos, &k, &v);
        Ref name = Ref::borrow(k), element_list = Ref::borrow(v);
        if (!PyUnicode_Check(name.get()) || !is_element_name(name.get(), rules_)) continue;
        if (!PyList_Check(element_list.get()) || PyList_GET_SIZE(element_list.get()) < 2) continue;
        Ref wrapper = Ref::borrow(PyList_GET_ITEM(element_list.get(), 0));
        Ref children = Ref::borrow(PyList_GET_ITEM(element_list.get(), 1));
        Ref attrs;
        if (PyDict_Check(wrapper.get())) {
            PyObject* a = PyDict_GetItemWithError(wrapper.get(), attrs_name_);
            if (!a && PyErr_Occurred()) throw_error();
            attrs = Ref::borrow(a);
        }
        element(name.get(), attrs.get(), children.get());
    }
}

}  // namespace

Ref inner_html(PyObject* contents_list, PyObject* parent_name, NameRules rules) {
    HtmlWriter writer(rules);
    writer.contents(contents_list, parent_name);
    return writer.finish();
}

}  // namespace veltra::host

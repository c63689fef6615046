// HTML reading: page text to content lists (comments stripped first), and
// CSS declarations to a style mapping.
#include "host.hpp"

#include "core/protocols.hpp"
#include "fidelity.hpp"

namespace veltra::host {
namespace {

struct Names {
    PyObject* BeautifulSoup = intern("BeautifulSoup");
    PyObject* Comment = intern("Comment");
    PyObject* html_parser = intern("html.parser");
    PyObject* find_all = intern("find_all");
    PyObject* string_kw = check(PyTuple_Pack(1, intern("string"))).release();
    PyObject* extract = intern("extract");
    PyObject* head = intern("head");
    PyObject* body = intern("body");
    PyObject* contents = intern("contents");
    PyObject* name = intern("name");
    PyObject* attrs = intern("attrs");
    PyObject* line_feed = intern("\n");
    PyObject* _parse_contents = intern("_parse_contents");
    PyObject* _create_component = intern("_create_component");
    PyObject* _create_component_file = intern("_create_component_file");
    PyObject* head_filter = intern("VeltraVdomHost._parse_head.<locals>.<lambda>");
    PyObject* body_filter = intern("VeltraVdomHost._parse_body.<locals>.<lambda>");
    PyObject* text_filter = intern("VeltraVdomHost._parse_text.<locals>.<lambda>");
    // _css
    PyObject* os = intern("os");
    PyObject* path = intern("path");
    PyObject* isfile = intern("isfile");
    PyObject* open = intern("open");
    PyObject* mode_r = intern("r");
    PyObject* utf_8 = intern("utf-8");
    PyObject* encoding_kw = check(PyTuple_Pack(1, intern("encoding"))).release();
    PyObject* read = intern("read");
    PyObject* strip = intern("strip");
    PyObject* split = intern("split");
    PyObject* isdigit = intern("isdigit");
    PyObject* int_ = intern("int");
    PyObject* semicolon = intern(";");
    PyObject* colon = intern(":");
    PyObject* comma = intern(",");
    PyObject* quote = intern("\"");
    PyObject* font_family = intern("font-family");
    PyObject* one = check(PyLong_FromLong(1)).release();
};
const Names& names() {
    static const Names n;
    return n;
}

// ---- contents walker ----

// Appends {i.name: [{"attrs": i.attrs}, child_list]}.
void append_element(PyObject* contents_list, PyObject* i, Ref child_list) {
    const Names& n = names();
    Ref entry = check(PyDict_New());
    Ref name = getattr(i, n.name);
    Ref wrapper = check(PyDict_New());
    Ref attrs = getattr(i, n.attrs);
    check(PyDict_SetItem(wrapper.get(), n.attrs, attrs.get()));
    Ref element_list = check(PyList_New(2));
    PyList_SET_ITEM(element_list.get(), 0, wrapper.release());
    PyList_SET_ITEM(element_list.get(), 1, child_list.release());
    check(PyDict_SetItem(entry.get(), name.get(), element_list.get()));
    check(PyList_Append(contents_list, entry.get()));
}

// self._parse_contents(test_contents): looked up first, as LOAD_METHOD does
// (no bound method is made), then called under the recursion guard.
Ref walk_nested(PyObject* self, PyObject* test_contents) {
    PyObject* method = nullptr;
    bool unbound = _PyObject_GetMethod(self, names()._parse_contents, &method) == 1;
    Ref walker = check(method);
    RecursionGuard guard(" while walking contents");
    return unbound ? call(walker.get(), self, test_contents) : call(walker.get(), test_contents);
}

// Beautiful Soup's Tag is always true and never equal to a text. While a
// type's __bool__, __eq__ and __ne__ are still those very functions of
// bs4.element.Tag, asking them changes nothing but the time they take, which
// is most of the walk of a page.
class TagTruth {
public:
    bool known_kept(PyTypeObject* type) {
        if (!ready_ && !find()) return false;
        return bool_ && _PyType_Lookup(type, names_.bool_) == bool_ && _PyType_Lookup(type, names_.ne) == ne_ &&
               _PyType_Lookup(type, names_.eq) == eq_;
    }

private:
    struct Names {
        PyObject* bool_ = intern("__bool__");
        PyObject* eq = intern("__eq__");
        PyObject* ne = intern("__ne__");
    } names_;

    // Tag's own function for `name`, or null when it is not the one bs4 defines.
    static PyObject* own_function(PyObject* tag, PyObject* name, const char* qualname, PyObject* file) {
        PyObject* f = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(tag), name);
        if (!f || !PyFunction_Check(f)) return nullptr;
        PyObject* code = PyFunction_GET_CODE(f);
        PyObject* f_qualname = reinterpret_cast<PyFunctionObject*>(f)->func_qualname;
        bool same = PyUnicode_Check(f_qualname) && PyUnicode_CompareWithASCIIString(f_qualname, qualname) == 0 &&
                    PyObject_RichCompareBool(reinterpret_cast<PyCodeObject*>(code)->co_filename, file, Py_EQ) == 1;
        PyErr_Clear();
        return same ? Py_NewRef(f) : nullptr;
    }

    // Looks for bs4.element once it has been imported; kept for the process.
    bool find() {
        Ref module = Ref::steal(PyImport_GetModule(intern("bs4.element")));
        if (!module) {
            PyErr_Clear();
            return false;
        }
        ready_ = true;
        Ref tag = Ref::steal(PyObject_GetAttrString(module.get(), "Tag"));
        Ref file = Ref::steal(PyObject_GetAttrString(module.get(), "__file__"));
        if (tag && file && PyType_Check(tag.get())) {
            bool_ = own_function(tag.get(), names_.bool_, "Tag.__bool__", file.get());
            eq_ = own_function(tag.get(), names_.eq, "Tag.__eq__", file.get());
            ne_ = own_function(tag.get(), names_.ne, "Tag.__ne__", file.get());
            if (!bool_ || !eq_ || !ne_) bool_ = eq_ = ne_ = nullptr;
        }
        PyErr_Clear();
        return true;
    }

    bool ready_ = false;
    // Strong and never released, like the interned names.
    PyObject* bool_ = nullptr;
    PyObject* eq_ = nullptr;
    PyObject* ne_ = nullptr;
};

// `i and i != "\n"`, except that a text node of one line feed that the
// browser renders is kept (fidelity.cpp). A str whose truth and comparison
// are still str's own, and a Tag whose are still bs4's, get the same answer
// without the calls.
bool kept(PyObject* i, LineFeedContext& context) {
    static TagTruth tags;
    PyTypeObject* type = Py_TYPE(i);
    if (PyUnicode_Check(i) && PyUnicode_IS_READY(i) && type->tp_richcompare == PyUnicode_Type.tp_richcompare &&
        (!type->tp_as_number || !type->tp_as_number->nb_bool) &&
        type->tp_as_mapping && type->tp_as_mapping->mp_length == PyUnicode_Type.tp_as_mapping->mp_length) {
        Py_ssize_t length = PyUnicode_GET_LENGTH(i);
        if (length == 1 && PyUnicode_READ_CHAR(i, 0) == '\n') return !PyUnicode_CheckExact(i) && line_feed_shows(i, context);
        return length > 0;
    }
    if (tags.known_kept(type)) return true;
    if (!is_true(i)) return false;
    Ref differs = check(PyObject_RichCompare(i, names().line_feed, Py_NE));
    if (is_true(differs.get())) return true;
    return PyUnicode_Check(i) && !PyUnicode_CheckExact(i) && line_feed_shows(i, context);
}

void walk_item(PyObject* self, PyObject* contents_list, PyObject* i, LineFeedContext& context) {
    const Names& n = names();
    // The skip test stands outside the protected region: its errors propagate.
    if (!kept(i, context)) return;

    try {
        if (PyUnicode_Check(i)) {
            check(PyList_Append(contents_list, i));
            return;
        }
        Ref test_contents = getattr(i, n.contents);
        Ref child_list;
        if (is_true(test_contents.get())) {
            child_list = walk_nested(self, test_contents.get());
        } else {
            child_list = check(PyList_New(0));
        }
        append_element(contents_list, i, std::move(child_list));
        return;
    } catch (const PyErrOccurred&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
    }
    // The item becomes a fallback entry; the caught exception is dropped, and
    // is the context of anything the fallback itself raises.
    CaughtException caught;
    HandlingScope handling(caught);
    append_element(contents_list, i, check(PyList_New(0)));
}

Ref parse_contents(NativeFunction&, PyObject* const* args) {
    PyObject* self = args[0];
    Ref contents_list = check(PyList_New(0));
    LineFeedContext context;
    for_each_item(args[1], [&](PyObject* i) { walk_item(self, contents_list.get(), i, context); });
    return contents_list;
}

// ---- document splitting ----

// The comment filter: isinstance(text, Comment), Comment looked up per call.
Ref comment_filter(NativeFunction&, PyObject* const* args) {
    Ref comment = global(names().Comment);
    bool is_comment = check(PyObject_IsInstance(args[0], comment.get())) != 0;
    return Ref::borrow(is_comment ? Py_True : Py_False);
}

const FunctionDef comment_filter_def = {"<lambda>", {"text"}, comment_filter};

// Parses the page and takes every comment out of the tree.
Ref parse_page(PyObject* html_text, PyObject* filter_qualname) {
    const Names& n = names();
    Ref soup_type = global(n.BeautifulSoup);
    Ref soup = call(soup_type.get(), html_text, n.html_parser);
    Ref filter = nested_function(comment_filter_def, filter_qualname, nullptr);
    Ref find_all = getattr(soup.get(), n.find_all);
    Ref found = call_kw(find_all.get(), 0, n.string_kw, filter.get());
    for_each_item(found.get(), [&](PyObject* comment) {
        Ref extract = getattr(comment, n.extract);
        call(extract.get());
    });
    return soup;
}

// self._parse_contents(soup.<part>.contents), the walker looked up first.
Ref walk_part(PyObject* self, PyObject* soup, PyObject* part) {
    const Names& n = names();
    Ref walker = getattr(self, n._parse_contents);
    Ref element = getattr(soup, part);
    Ref contents = getattr(element.get(), n.contents);
    return call(walker.get(), contents.get());
}

// self.<method>(self._parse_contents(soup.<part>.contents))
Ref walk_part_into(PyObject* self, PyObject* soup, PyObject* method_name, PyObject* part) {
    Ref method = getattr(self, method_name);
    Ref contents_list = walk_part(self, soup, part);
    return call(method.get(), contents_list.get());
}

Ref parse_head(NativeFunction&, PyObject* const* args) {
    const Names& n = names();
    Ref soup = parse_page(args[1], n.head_filter);
    return walk_part(args[0], soup.get(), n.head);
}

Ref parse_body(NativeFunction&, PyObject* const* args) {
    const Names& n = names();
    Ref soup = parse_page(args[1], n.body_filter);
    return walk_part_into(args[0], soup.get(), n._create_component, n.body);
}

Ref parse_text(NativeFunction&, PyObject* const* args) {
    const Names& n = names();
    Ref soup = parse_page(args[1], n.text_filter);
    Ref head_text = walk_part_into(args[0], soup.get(), n._create_component_file, n.head);
    Ref body_text = walk_part_into(args[0], soup.get(), n._create_component_file, n.body);
    return check(PyTuple_Pack(2, head_text.get(), body_text.get()));
}

// ---- stylesheet reader ----

// with open(css, "r", encoding="utf-8") as f: css = f.read()
// Returns the text read, or nothing when __exit__ swallowed an error.
Ref read_declarations(PyObject* css) {
    const Names& n = names();
    Ref open = global(n.open);
    Ref manager = call_kw(open.get(), 2, n.encoding_kw, css, n.mode_r, n.utf_8);
    Ref text;
    with_statement(manager.get(), [&](PyObject* f) {
        Ref read = getattr(f, n.read);
        text = call(read.get());
    });
    return text;
}

// Index ranges over one exact, ready str.
class Span {
public:
    explicit Span(PyObject* s) : s_(s) {
        check(PyUnicode_READY(s));
        kind_ = PyUnicode_KIND(s);
        data_ = PyUnicode_DATA(s);
    }
    Py_UCS4 at(Py_ssize_t k) const { return PyUnicode_READ(kind_, data_, k); }

    // str.strip() on [a, b): the interpreter's whitespace.
    void strip(Py_ssize_t& a, Py_ssize_t& b) const {
        while (a < b && Py_UNICODE_ISSPACE(at(a))) ++a;
        while (b > a && Py_UNICODE_ISSPACE(at(b - 1))) --b;
    }
    // str.strip('"') on [a, b).
    void strip_quotes(Py_ssize_t& a, Py_ssize_t& b) const {
        while (a < b && at(a) == '"') ++a;
        while (b > a && at(b - 1) == '"') --b;
    }
    // str.isdigit() of [a, b).
    bool isdigit(Py_ssize_t a, Py_ssize_t b) const {
        if (a == b) return false;
        for (Py_ssize_t k = a; k < b; ++k) {
            if (!Py_UNICODE_ISDIGIT(at(k))) return false;
        }
        return true;
    }
    // Index of `ch` in [a, b), or b.
    Py_ssize_t find(Py_UCS4 ch, Py_ssize_t a, Py_ssize_t b) const {
        if (a >= b) return b;
        Py_ssize_t k = check_find(PyUnicode_FindChar(s_, ch, a, b, 1));
        return k < 0 ? b : k;
    }
    Ref text(Py_ssize_t a, Py_ssize_t b) const { return check(PyUnicode_Substring(s_, a, b)); }
    Py_ssize_t length() const { return PyUnicode_GET_LENGTH(s_); }

private:
    static Py_ssize_t check_find(Py_ssize_t k) {
        if (k == -2) throw_error();
        return k;
    }
    PyObject* s_;
    int kind_;
    const void* data_;
};

// int(value): the name `int` as found at the moment of use.
Ref to_int(PyObject* value) {
    Ref int_type = global(names().int_);
    if (int_type.get() == reinterpret_cast<PyObject*>(&PyLong_Type) && PyUnicode_CheckExact(value))
        return check(PyLong_FromUnicodeObject(value, 10));
    return call(int_type.get(), value);
}

[[noreturn]] void need_more_values(Py_ssize_t count) {
    raise_format(PyExc_ValueError, "need more than %zd value%.1s to unpack", count, count == 1 ? "" : "s");
}

// The whole loop over `text.strip().split(";")` for an exact str: the same
// pieces, keys and values, found by index without the intermediate texts.
void read_styles_exact(PyObject* styles, PyObject* text) {
    Span s(text);
    Py_ssize_t start = 0, end = s.length();
    s.strip(start, end);
    for (Py_ssize_t piece = start;;) {
        Py_ssize_t piece_end = s.find(';', piece, end);
        Py_ssize_t a = piece, b = piece_end;
        s.strip(a, b);
        if (a < b) {
            Py_ssize_t colon = s.find(':', piece, piece_end);
            if (colon == piece_end) need_more_values(1);
            Py_ssize_t ka = piece, kb = colon, va = colon + 1, vb = piece_end;
            s.strip(ka, kb);
            s.strip(va, vb);
            Ref key = s.text(ka, kb);
            Ref value;
            if (PyUnicode_CompareWithASCIIString(key.get(), "font-family") == 0) {
                value = check(PyList_New(0));
                for (Py_ssize_t part = va;;) {
                    Py_ssize_t part_end = s.find(',', part, vb);
                    Py_ssize_t fa = part, fb = part_end;
                    s.strip(fa, fb);
                    s.strip_quotes(fa, fb);
                    Ref font = s.text(fa, fb);
                    check(PyList_Append(value.get(), font.get()));
                    if (part_end == vb) break;
                    part = part_end + 1;
                }
            } else if (s.isdigit(va, vb)) {
                Ref digits = s.text(va, vb);
                value = to_int(digits.get());
            } else {
                value = s.text(va, vb);
            }
            check(PyDict_SetItem(styles, key.get(), value.get()));
        }
        if (piece_end == end) break;
        piece = piece_end + 1;
    }
}

// The text methods for anything that is not an exact str are looked up and
// called as the interpreter would, so subclasses and other types behave as
// they do under plain method calls.

Ref strip(PyObject* o) {
    if (!PyUnicode_CheckExact(o)) return call_method(o, names().strip);
    Span s(o);
    Py_ssize_t a = 0, b = s.length();
    s.strip(a, b);
    return s.text(a, b);
}

Ref strip_quotes(PyObject* o) {
    if (!PyUnicode_CheckExact(o)) return call_method(o, names().strip, names().quote);
    Span s(o);
    Py_ssize_t a = 0, b = s.length();
    s.strip_quotes(a, b);
    return s.text(a, b);
}

Ref split(PyObject* o, PyObject* separator) {
    if (PyUnicode_CheckExact(o)) return check(PyUnicode_Split(o, separator, -1));
    return call_method(o, names().split, separator);
}

bool isdigit(PyObject* o) {
    if (!PyUnicode_CheckExact(o)) {
        Ref result = call_method(o, names().isdigit);
        return is_true(result.get());
    }
    Span s(o);
    return s.isdigit(0, s.length());
}


// The loop step by step, for declarations that are not an exact str.
void read_styles_generic(PyObject* styles, PyObject* stripped) {
    const Names& n = names();
    Ref lines = split(stripped, n.semicolon);
    for_each_item(lines.get(), [&](PyObject* line) {
        Ref blank = strip(line);
        if (!is_true(blank.get())) return;
        Ref pair = PyUnicode_CheckExact(line) ? check(PyUnicode_Split(line, n.colon, 1))
                                              : call_method(line, n.split, n.colon, n.one);
        auto [key, value] = unpack_pair(pair.get(), Shortfall::need_more);
        key = strip(key.get());
        value = strip(value.get());
        bool is_font_family;
        if (PyUnicode_CheckExact(key.get())) {
            is_font_family = PyUnicode_Compare(key.get(), n.font_family) == 0;
        } else {
            Ref equal = check(PyObject_RichCompare(key.get(), n.font_family, Py_EQ));
            is_font_family = is_true(equal.get());
        }
        if (is_font_family) {
            Ref fonts = check(PyList_New(0));
            Ref parts = split(value.get(), n.comma);
            for_each_item(parts.get(), [&](PyObject* font) {
                Ref stripped_font = strip(font);
                Ref unquoted = strip_quotes(stripped_font.get());
                check(PyList_Append(fonts.get(), unquoted.get()));
            });
            check(PyDict_SetItem(styles, key.get(), fonts.get()));
        } else if (isdigit(value.get())) {
            Ref number = to_int(value.get());
            check(PyDict_SetItem(styles, key.get(), number.get()));
        } else {
            check(PyDict_SetItem(styles, key.get(), value.get()));
        }
    });
}

Ref css(NativeFunction&, PyObject* const* args) {
    const Names& n = names();
    Ref declarations = Ref::borrow(args[0]);
    Ref os = global(n.os);
    Ref path = getattr(os.get(), n.path);
    Ref isfile = getattr(path.get(), n.isfile);
    Ref found = call(isfile.get(), declarations.get());
    if (is_true(found.get())) {
        if (Ref text = read_declarations(declarations.get())) declarations = std::move(text);
    }
    Ref styles = check(PyDict_New());
    if (PyUnicode_CheckExact(declarations.get())) {
        read_styles_exact(styles.get(), declarations.get());
    } else {
        // After str.strip() a str subclass is an exact str; the rest is then
        // the same as for an exact str.
        Ref stripped = strip(declarations.get());
        if (PyUnicode_CheckExact(stripped.get()))
            read_styles_exact(styles.get(), stripped.get());
        else
            read_styles_generic(styles.get(), stripped.get());
    }
    return styles;
}

}  // namespace

const FunctionDef css_def = {"_css", {"css"}, css};
const FunctionDef parse_head_def = {"_parse_head", {"self", "html_text"}, parse_head};
const FunctionDef parse_body_def = {"_parse_body", {"self", "html_text"}, parse_body};
const FunctionDef parse_text_def = {"_parse_text", {"self", "html_text"}, parse_text};
const FunctionDef parse_contents_def = {"_parse_contents", {"self", "contents"}, parse_contents};

}  // namespace veltra::host

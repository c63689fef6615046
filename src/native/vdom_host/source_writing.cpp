// Source text: content lists written out as ReactPy source
// (`html.div({...}, [...])`), which evaluates, with `html` bound to ReactPy's,
// equal to what the builder makes of the same list.
#include "building.hpp"

#include "core/statements.hpp"

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <unordered_set>
#include <utility>

namespace veltra::host {
namespace {

struct Names {
    PyObject* _create_contents_list_component_file = intern("_create_contents_list_component_file");
    PyObject* print = intern("print");
    PyObject* get = intern("get");
    PyObject* key = intern("key");
    PyObject* tagName = intern("tagName");
    PyObject* attributes = intern("attributes");
    PyObject* children = intern("children");
};
ExecTable<Names> the_names;
const Names& names() { return *the_names; }

// What the installed ReactPy's `html` module tells about its constructors,
// found out once by calling them on sample arguments, so that source text
// needs no call of the constructor of the element it writes.
struct ConstructorFacts {
    // tag name -> constructor name, for constructors that make exactly what
    // ReactPy's `vdom(tag, ...)` makes (an element written as a call of one
    // evaluates equal to it).
    Ref plain;
    // Tag names of those plain constructors that take no children.
    Ref childless;
    // Constructor names that reject the stand-in "" on its own but accept no
    // argument (void elements), and those that reject it before one text
    // child but accept the child alone (`script`).
    Ref rejects_bare;
    Ref rejects_before_text;
};

// callable(*args) succeeded; an Exception counts as a refusal.
bool accepts(PyObject* callable, std::initializer_list<PyObject*> args, Ref* result = nullptr) {
    Ref made = Ref::steal(PyObject_Vectorcall(callable, args.begin(), args.size(), nullptr));
    if (!made) {
        absorb();
        return false;
    }
    if (result) *result = std::move(made);
    return true;
}

ConstructorFacts probe_constructors() {
    const Names& n = names();
    Ref html = check(PyImport_ImportModule("reactpy.html"));
    Ref vdom_module = check(PyImport_ImportModule("reactpy.core.vdom"));
    Ref vdom = check(PyObject_GetAttrString(vdom_module.get(), "vdom"));
    Ref exported = check(PyObject_GetAttrString(html.get(), "__all__"));
    Ref plain = check(PyDict_New());
    Ref childless = check(PySet_New(nullptr));
    Ref rejects_bare = check(PySet_New(nullptr));
    Ref rejects_before_text = check(PySet_New(nullptr));

    Ref empty = check(PyUnicode_FromString(""));
    Ref x = check(PyUnicode_FromString("x"));
    Ref y = check(PyUnicode_FromString("y"));
    Ref title = check(PyUnicode_FromString("title"));
    Ref k = check(PyUnicode_FromString("k"));
    auto texts = [&](bool two) {
        Ref list = check(PyList_New(0));
        check(PyList_Append(list.get(), x.get()));
        if (two) check(PyList_Append(list.get(), y.get()));
        return list;
    };
    auto attributes = [&](bool keyed) {
        Ref d = check(PyDict_New());
        check(PyDict_SetItem(d.get(), title.get(), x.get()));
        if (keyed) check(PyDict_SetItem(d.get(), n.key, k.get()));
        return d;
    };
    // constructor(*args) == vdom(tag, *args), each side on fresh arguments.
    auto like_vdom = [&](PyObject* constructor, PyObject* tag, int shape) {
        auto args = [&]() {
            switch (shape) {
                case 0: return check(PyTuple_Pack(1, attributes(false).get()));
                case 1: return check(PyTuple_Pack(1, attributes(true).get()));
                case 2: return check(PyTuple_Pack(1, texts(false).get()));
                default: return check(PyTuple_Pack(2, attributes(true).get(), texts(true).get()));
            }
        };
        Ref ours = args();
        Ref made = Ref::steal(PyObject_Call(constructor, ours.get(), nullptr));
        if (!made) {
            absorb();
            return false;
        }
        Ref theirs = args();
        Ref full = check(PySequence_Concat(Ref(check(PyTuple_Pack(1, tag))).get(), theirs.get()));
        Ref expected = check(PyObject_Call(vdom.get(), full.get(), nullptr));
        return check(PyObject_RichCompareBool(made.get(), expected.get(), Py_EQ)) == 1;
    };

    for_each_item(exported.get(), [&](PyObject* name) {
        if (!PyUnicode_CheckExact(name) || !is_plain_name(name)) return;
        Ref constructor = getattr_if_any(html.get(), name);
        if (!constructor) return;
        PyObject* c = constructor.get();
        Ref bare;
        if (!accepts(c, {}, &bare)) return;
        if (!PyDict_CheckExact(bare.get()) || PyDict_GET_SIZE(bare.get()) != 1) return;
        PyObject* tag = PyDict_GetItemWithError(bare.get(), n.tagName);
        if (!tag) {
            if (PyErr_Occurred()) throw_error();
            return;
        }
        if (!PyUnicode_CheckExact(tag)) return;
        Ref tag_ref = Ref::borrow(tag);

        if (!accepts(c, {empty.get()})) check(PySet_Add(rejects_bare.get(), name));
        bool takes_text = accepts(c, {texts(false).get()});
        if (takes_text && !accepts(c, {empty.get(), texts(false).get()})) {
            check(PySet_Add(rejects_before_text.get(), name));
        }
        bool is_plain =
            takes_text ? like_vdom(c, tag, 0) && like_vdom(c, tag, 1) && like_vdom(c, tag, 2) && like_vdom(c, tag, 3)
                       : like_vdom(c, tag, 0) && like_vdom(c, tag, 1);
        if (!is_plain) return;
        // The constructor named like its tag wins over any other one for it.
        PyObject* known = PyDict_GetItemWithError(plain.get(), tag);
        if (!known && PyErr_Occurred()) throw_error();
        if (known && PyUnicode_Compare(tag, name) != 0) return;
        check(PyDict_SetItem(plain.get(), tag, name));
        if (takes_text) {
            check(PySet_Discard(childless.get(), tag));
        } else {
            check(PySet_Add(childless.get(), tag));
        }
    });
    return {std::move(plain), std::move(childless), std::move(rejects_bare), std::move(rejects_before_text)};
}

// Made on first use and kept for the process, like the interned names.
const ConstructorFacts& constructor_facts() {
    static ConstructorFacts* known = nullptr;
    if (!known) {
        ConstructorFacts made = probe_constructors();
        // The probes run Python code, so another thread may have finished first.
        if (!known) known = new ConstructorFacts(std::move(made));
    }
    return *known;
}

bool contains(PyObject* set, PyObject* item) { return check(PySet_Contains(set, item)) == 1; }

// In ASCII order, so a name's first letter ends the search.
const char* const python_keywords[] = {
    "False", "None",     "True",  "and",    "as",   "assert", "async",  "await",    "break",
    "class", "continue", "def",   "del",    "elif", "else",   "except", "finally",  "for",
    "from",  "global",   "if",    "import", "in",   "is",     "lambda", "nonlocal", "not",
    "or",    "pass",     "raise", "return", "try",  "while",  "with",   "yield",
};

}  // namespace

bool is_keyword(PyObject* text) {
    Py_ssize_t size = PyUnicode_GET_LENGTH(text);
    // Every keyword has 2 to 8 ASCII letters: most names are out at once.
    if (!PyUnicode_IS_ASCII(text) || size < 2 || size > 8) return false;
    const unsigned char* chars = PyUnicode_1BYTE_DATA(text);
    // The keywords of each first letter, from the sorted table.
    struct Index {
        unsigned char begin[128] = {}, end[128] = {};
        size_t length[std::size(python_keywords)] = {};
    };
    static const Index index = [] {
        Index made;
        for (size_t k = std::size(python_keywords); k-- > 0;) {
            auto first = static_cast<unsigned char>(python_keywords[k][0]);
            if (made.end[first] == 0) made.end[first] = static_cast<unsigned char>(k + 1);
            made.begin[first] = static_cast<unsigned char>(k);
            made.length[k] = std::strlen(python_keywords[k]);
        }
        return made;
    }();
    for (size_t k = index.begin[chars[0]]; k < index.end[chars[0]]; ++k) {
        if (index.length[k] == static_cast<size_t>(size) && std::memcmp(python_keywords[k], chars, size) == 0)
            return true;
    }
    return false;
}

// An ASCII identifier that is no keyword: safe to write after "html.". (A
// non-ASCII identifier would be NFKC-normalised by the parser and might name
// another attribute.)
bool is_plain_name(PyObject* text) {
    if (!PyUnicode_IS_ASCII(text)) return false;
    Py_ssize_t size = PyUnicode_GET_LENGTH(text);
    const char* chars = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(text));
    if (size == 0 || (chars[0] >= '0' && chars[0] <= '9')) return false;
    for (Py_ssize_t i = 0; i < size; ++i) {
        char c = chars[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return !is_keyword(text);
}

namespace {

// Source text as it is written: code points gathered in a buffer and made
// into one str at the end.
class SourceWriter {
public:
    // The interpreter's own writer: its buffer takes the widest character
    // written so far and is allocated where tracemalloc counts it.
    SourceWriter() {
        _PyUnicodeWriter_Init(&writer_);
        writer_.overallocate = 1;
    }
    ~SourceWriter() { _PyUnicodeWriter_Dealloc(&writer_); }
    SourceWriter(const SourceWriter&) = delete;
    SourceWriter& operator=(const SourceWriter&) = delete;

    void ascii(const char* text) {
        check(_PyUnicodeWriter_WriteASCIIString(&writer_, text, static_cast<Py_ssize_t>(std::strlen(text))));
    }
    void text(PyObject* s) { check(_PyUnicodeWriter_WriteStr(&writer_, s)); }
    void repr(Ref r) { text(r.get()); }
    Ref finish() { return check(_PyUnicodeWriter_Finish(&writer_)); }

    void value(PyObject* x);
    // The top-level element: "html.<tag>(" and the argument list.
    void element_call(PyObject* tag, PyObject* const* args, Py_ssize_t count);
    // An element html has no constructor for: "vdom(<name>, " and the arguments.
    void generic_call(PyObject* name, PyObject* const* args, Py_ssize_t count);

private:
    void literal_text(PyObject* s) { repr(check(PyUnicode_Type.tp_repr(s))); }
    template <class F>
    void sequence(PyObject* seq, const char* open, const char* close, F&& nth);
    void list(PyObject* l) { sequence(l, "[", "]", list_item); }
    static Ref list_item(PyObject* l, Py_ssize_t i) {
        return i < PyList_GET_SIZE(l) ? Ref::borrow(PyList_GET_ITEM(l, i)) : Ref();
    }
    void mapping(PyObject* d, PyObject* extra_key = nullptr, PyObject* extra_value = nullptr);
    bool element(PyObject* e);

    _PyUnicodeWriter writer_;
};

// A list or dict being written: one met again inside itself is written as
// its repr writes it, "[...]" or "{...}". The marks are a set of this thread,
// not of one writer, as the interpreter's repr marks are (a list there,
// scanned at every level): a repr that runs Python code may write source
// text again, and a container met again that way is inside itself too.
thread_local std::unordered_set<PyObject*> being_written;

class WritingScope {
public:
    explicit WritingScope(PyObject* container) : container_(container) {
        entered_ = being_written.insert(container).second;
    }
    ~WritingScope() {
        if (entered_) being_written.erase(container_);
    }
    WritingScope(const WritingScope&) = delete;
    WritingScope& operator=(const WritingScope&) = delete;
    bool inside_itself() const { return !entered_; }

private:
    PyObject* container_;
    bool entered_;
};

template <class F>
void SourceWriter::sequence(PyObject* seq, const char* open, const char* close, F&& nth) {
    ascii(open);
    for (Py_ssize_t i = 0;; ++i) {
        Ref item = nth(seq, i);
        if (!item) break;
        if (i) ascii(", ");
        value(item.get());
    }
    ascii(close);
}

// A dict literal of the mapping's own entries (none for a null `d`), with
// one more pair after them.
void SourceWriter::mapping(PyObject* d, PyObject* extra_key, PyObject* extra_value) {
    ascii("{");
    Py_ssize_t size = d ? PyDict_GET_SIZE(d) : 0;
    Py_ssize_t pos = 0;
    PyObject* k;
    PyObject* v;
    bool first = true;
    while (d && PyDict_Next(d, &pos, &k, &v)) {
        Ref key = Ref::borrow(k);
        Ref item = Ref::borrow(v);
        if (!first) ascii(", ");
        first = false;
        value(key.get());
        ascii(": ");
        value(item.get());
        // Writing runs the reprs of odd values, which may change the mapping.
        if (PyDict_GET_SIZE(d) != size) raise(PyExc_RuntimeError, "dictionary changed size during iteration");
    }
    if (extra_key) {
        if (!first) ascii(", ");
        value(extra_key);
        ascii(": ");
        value(extra_value);
    }
    ascii("}");
}

// Writes a ReactPy element as the call of its constructor where that call
// evaluates equal to it; returns false (nothing written) otherwise.
bool SourceWriter::element(PyObject* e) {
    const Names& n = names();
    // Held: looking the parts up may run a key's __eq__, and finding out the
    // the constructor facts run ReactPy's constructors; either may change `e`.
    Ref held_tag = Ref::borrow(PyDict_GetItemWithError(e, n.tagName));
    PyObject* tag = held_tag.get();
    if (!tag || !PyUnicode_CheckExact(tag)) {
        if (PyErr_Occurred()) throw_error();
        return false;
    }
    const ConstructorFacts& known = constructor_facts();
    Ref constructor = Ref::borrow(PyDict_GetItemWithError(known.plain.get(), tag));
    if (!constructor && PyErr_Occurred()) throw_error();
    auto member = [&](PyObject* name) {
        PyObject* v = PyDict_GetItemWithError(e, name);
        if (!v && PyErr_Occurred()) throw_error();
        return Ref::borrow(v);
    };
    Ref attributes = member(n.attributes);
    Ref children = member(n.children);
    Ref key = member(n.key);
    if (PyDict_GET_SIZE(e) != 1 + !!attributes + !!children + !!key) return false;
    // What vdom() never makes: empty parts, a None key, an attribute named
    // "key" or "tagName", a callable attribute (it would be an event handler).
    if (attributes) {
        PyObject* a = attributes.get();
        if (!PyDict_CheckExact(a) || PyDict_GET_SIZE(a) == 0) return false;
        if (check(PyDict_Contains(a, n.key)) || check(PyDict_Contains(a, n.tagName))) return false;
        Py_ssize_t pos = 0;
        PyObject* k;
        PyObject* v;
        while (PyDict_Next(a, &pos, &k, &v)) {
            if (PyCallable_Check(v)) return false;
        }
    }
    if (children) {
        if (!PyList_CheckExact(children.get()) || PyList_GET_SIZE(children.get()) == 0) return false;
        // html's constructor refuses them; vdom() makes the same element.
        if (constructor && contains(known.childless.get(), tag)) constructor = Ref();
    }
    if (key.get() == Py_None) return false;

    if (constructor) {
        ascii("html.");
        text(constructor.get());
        ascii("(");
    } else {
        // An element html has no constructor for, built by the generic one.
        ascii("vdom(");
        literal_text(tag);
        if (attributes || key || children) ascii(", ");
    }
    if (attributes || key) mapping(attributes.get(), key ? n.key : nullptr, key.get());
    if (children) {
        if (attributes || key) ascii(", ");
        list(children.get());
    }
    ascii(")");
    return true;
}

// A Python expression that evaluates equal to `x`: literals for texts,
// numbers and containers, constructor calls for ReactPy elements, and, for an
// object of no literal form, its repr.
void SourceWriter::value(PyObject* x) {
    if (PyUnicode_Check(x)) return literal_text(x);
    if (x == Py_None) return ascii("None");
    if (x == Py_True) return ascii("True");
    if (x == Py_False) return ascii("False");
    if (PyDict_Check(x)) {
        check_native_stack();
        WritingScope scope(x);
        if (scope.inside_itself()) return ascii("{...}");
        if (PyDict_CheckExact(x) && element(x)) return;
        return mapping(x);
    }
    if (PyList_Check(x)) {
        check_native_stack();
        WritingScope scope(x);
        if (scope.inside_itself()) return ascii("[...]");
        return list(x);
    }
    if (PyTuple_Check(x)) {
        check_native_stack();
        if (PyTuple_GET_SIZE(x) == 1) {
            ascii("(");
            value(PyTuple_GET_ITEM(x, 0));
            return ascii(",)");
        }
        return sequence(x, "(", ")", [](PyObject* s, Py_ssize_t i) {
            return i < PyTuple_GET_SIZE(s) ? Ref::borrow(PyTuple_GET_ITEM(s, i)) : Ref();
        });
    }
    if (PyLong_Check(x)) return repr(check(PyLong_Type.tp_repr(x)));
    if (PyFloat_Check(x)) {
        double d = PyFloat_AS_DOUBLE(x);
        if (std::isnan(d)) return ascii("float('nan')");
        if (std::isinf(d)) return ascii(d > 0 ? "1e999" : "-1e999");
        return repr(check(PyFloat_Type.tp_repr(x)));
    }
    repr(check(PyObject_Repr(x)));
}

void SourceWriter::element_call(PyObject* tag, PyObject* const* args, Py_ssize_t count) {
    if (is_plain_name(tag)) {
        ascii("html.");
        text(tag);
        ascii("(");
    } else {
        // No attribute access can name such a tag; written this way it stays
        // one harmless expression whatever characters it holds.
        ascii("getattr(html, ");
        literal_text(tag);
        ascii(")(");
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (i) ascii(", ");
        value(args[i]);
    }
    ascii(")");
}

void SourceWriter::generic_call(PyObject* name, PyObject* const* args, Py_ssize_t count) {
    ascii("vdom(");
    literal_text(name);
    for (Py_ssize_t i = 0; i < count; ++i) {
        ascii(", ");
        value(args[i]);
    }
    ascii(")");
}

// Whether the builder's constructor call for `tag` fails only because of the
// stand-in, judged from the arguments after it.
bool rejects_stand_in(PyObject* tag, PyObject* const* rest, Py_ssize_t count) {
    const ConstructorFacts& known = constructor_facts();
    PyObject* children = count == 1 && PyList_CheckExact(rest[0]) ? rest[0] : nullptr;
    if (count > 1 || (count == 1 && !children)) return false;
    Py_ssize_t n = children ? PyList_GET_SIZE(children) : 0;
    if (n == 0) return contains(known.rejects_bare.get(), tag);
    return n == 1 && PyUnicode_Check(PyList_GET_ITEM(children, 0)) && contains(known.rejects_before_text.get(), tag);
}

Ref source_text(PyObject*, const ArgumentList& args) {
    ElementCall call = element_call(args, false);
    if (!PyUnicode_CheckExact(call.attribute.get())) call.attribute = check(PyUnicode_FromObject(call.attribute.get()));
    PyObject* const* items = call.arguments.items();
    Py_ssize_t count = call.arguments.count();
    if (args.stand_in && count > 0 && !call.generic && rejects_stand_in(call.attribute.get(), items + 1, count - 1)) {
        ++items;
        --count;
    }
    SourceWriter writer;
    if (call.generic) {
        writer.generic_call(call.name.get(), items, count);
    } else {
        writer.element_call(call.attribute.get(), items, count);
    }
    return writer.finish();
}

Ref source_list_body(PyObject* self, PyObject* contents_list) {
    return walk_entries(self, contents_list, entry_context(), source_text);
}

Ref create_component_file_body(PyObject* self, PyObject* contents_list) {
    const Names& n = names();
    Ref the_list = call_method(self, n._create_contents_list_component_file, contents_list);
    Ref print = global(n.print);
    call(print.get(), the_list.get());
    return the_list;
}

}  // namespace

const FunctionDef create_component_file_def =
    define<create_component_file_body>("_create_component_file", {"self", "contents_list"});
const FunctionDef create_contents_list_component_file_def =
    define<source_list_body>("_create_contents_list_component_file", {"self", "contents_list"});

void make_source_writing_names() { the_names.make(); }

}  // namespace veltra::host

// HTML reading: page text to content lists (comments stripped first), and
// CSS declarations to a style mapping.
#include "host.hpp"

#include "core/statements.hpp"
#include "core/type_facts.hpp"
#include "line_feeds.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

namespace veltra::host {
namespace {

struct Names {
    PyObject* BeautifulSoup = intern("BeautifulSoup");
    PyObject* Comment = intern("Comment");
    PyObject* html_parser = intern("html.parser");
    PyObject* find_all = intern("find_all");
    PyObject* string_kw = check(PyTuple_Pack(1, intern("string"))).release();
    PyObject* extract = intern("extract");
    PyObject* insert_before = intern("insert_before");
    PyObject* NavigableString = intern("NavigableString");
    PyObject* empty = intern("");
    PyObject* head = intern("head");
    PyObject* body = intern("body");
    PyObject* contents = intern("contents");
    PyObject* html_tag = intern("html");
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
ExecTable<Names> the_names;
const Names& names() { return *the_names; }

// ---- walker shortcut: an element's parts from its instance dict ----

// Whether `i.contents`, `i.name` and `i.attrs` give what the instance dict
// holds when it holds them, and `i.__class__` is type(i) (a fact of the type,
// type_facts.hpp): Beautiful Soup's Tag keeps all three there behind the
// generic lookup and its __getattr__, which is asked only for what the dict
// lacks.
bool parts_in_instance_dict(PyObject* i) {
    static TypeFact plain_parts;
    const Names& n = names();
    return plain_parts.holds(Py_TYPE(i), [&](PyTypeObject* type) {
        return reads_instance_dict_first(type, {n.contents, n.name, n.attrs}) && class_is_type(type);
    });
}

// i.<name> (one of the three), from the instance dict where `plain` (the
// fact above, asked with no code run since) says that is the same.
Ref part(PyObject* i, PyObject* name, bool plain) {
    if (plain) {
        if (Ref found = from_instance_dict(i, name)) return found;
    }
    return getattr(i, name);
}

// The same, the fact asked anew: code run since (a child's __eq__, a key's)
// may have changed the type.
Ref part(PyObject* i, PyObject* name) { return part(i, name, parts_in_instance_dict(i)); }

// ---- walker shortcut: the skip test of a text ----

// The skip test below for a str whose truth and comparison are str's own
// slots (a Beautiful Soup text node is such a subclass): its answer, read from
// the characters, is what the truth and `!=` calls would give. Empty when the
// slots are not str's.
std::optional<bool> text_kept(PyObject* i, LineFeedContext& context) {
    PyTypeObject* type = Py_TYPE(i);
    bool str_slots = PyUnicode_Check(i) && PyUnicode_IS_READY(i) &&
                     type->tp_richcompare == PyUnicode_Type.tp_richcompare &&
                     (!type->tp_as_number || !type->tp_as_number->nb_bool) && type->tp_as_mapping &&
                     type->tp_as_mapping->mp_length == PyUnicode_Type.tp_as_mapping->mp_length;
    if (!str_slots) return std::nullopt;
    Py_ssize_t length = PyUnicode_GET_LENGTH(i);
    if (length == 1 && PyUnicode_READ_CHAR(i, 0) == '\n')
        return !PyUnicode_CheckExact(i) && line_feed_shows(i, context);
    return length > 0;
}

// ---- contents walker ----

// Appends {i.name: [{"attrs": i.attrs}, child_list]}.
void append_element(PyObject* contents_list, PyObject* i, Ref child_list) {
    const Names& n = names();
    Ref entry = check(PyDict_New());
    Ref name = part(i, n.name);
    Ref wrapper = check(PyDict_New());
    Ref attrs = part(i, n.attrs);
    check(PyDict_SetItem(wrapper.get(), n.attrs, attrs.get()));
    Ref element_list = check(PyList_New(2));
    PyList_SET_ITEM(element_list.get(), 0, wrapper.release());
    PyList_SET_ITEM(element_list.get(), 1, child_list.release());
    check(PyDict_SetItem(entry.get(), name.get(), element_list.get()));
    check(PyList_Append(contents_list, entry.get()));
}

// The walk stops at the recursion limit, and the element there becomes a
// fallback entry without its children: that must not go unsaid. It is said
// once the outermost walk of the thread is done, with room to say it. Of the
// thread: the nested walk goes through `self._parse_contents`, which a
// subclass may override.
thread_local int walk_depth = 0;
thread_local bool walk_cut = false;

void warn_of_cut() {
    walk_cut = false;
    if (PyErr_WarnEx(PyExc_RuntimeWarning,
                     "veltra_reactpy: the page nests deeper than the recursion limit lets the walk go, so the "
                     "content of its deepest elements is left out (sys.setrecursionlimit, on a thread whose "
                     "stack can take it, lets it go deeper)",
                     1) < 0)
        throw_error();
}

class WalkScope {
public:
    WalkScope() { ++walk_depth; }
    ~WalkScope() { --walk_depth; }
    WalkScope(const WalkScope&) = delete;
    WalkScope& operator=(const WalkScope&) = delete;
    bool outermost() const { return walk_depth == 1; }
};

Ref parse_contents(PyObject* self, PyObject* contents);

// ---- walker shortcut: the nested walk runs its own body ----

// Whether `self._parse_contents` is this very method: the type's lookup is the
// generic one and its MRO gives the native function of parse_contents_def (a
// fact of the type, type_facts.hpp), and the instance dict has no
// `_parse_contents`. Then a nested call is the body itself, without the lookup
// and the call (errors leave it as they leave the call).
bool calls_own_walk(PyObject* self) {
    static TypeFact own_method;
    static DictLacks no_override;
    const Names& n = names();
    bool own = own_method.holds(Py_TYPE(self), [&](PyTypeObject* type) {
        if (type->tp_getattro != PyObject_GenericGetAttr) return false;
        Ref found = type_lookup(type, n._parse_contents);
        return found && Py_TYPE(found.get()) == &NativeFunctionType &&
               reinterpret_cast<NativeFunction*>(found.get())->def == &parse_contents_def;
    });
    return own && no_override.holds(self, {n._parse_contents});
}

// self._parse_contents(test_contents), under the recursion guard, with `i`
// open while its children are walked.
Ref walk_nested(PyObject* self, PyObject* i, PyObject* test_contents) {
    RecursionGuard guard(" while walking contents");
    OpenElementScope open(i);
    if (calls_own_walk(self)) return check(boundary([&] { return parse_contents(self, test_contents); }));
    return call_method(self, names()._parse_contents, test_contents);
}

// `i and i != "\n"`, except that a text node of one line feed that the
// browser renders is kept (line_feeds.hpp).
bool kept(PyObject* i, LineFeedContext& context) {
    if (std::optional<bool> known = text_kept(i, context)) return *known;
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
        // An element of such a type is no str to isinstance either.
        bool plain = !PyUnicode_Check(i) && parts_in_instance_dict(i);
        if (!plain && (PyUnicode_Check(i) || poses_as(i, &PyUnicode_Type))) {
            check(PyList_Append(contents_list, i));
            return;
        }
        Ref test_contents = part(i, n.contents, plain);
        Ref child_list;
        if (is_true(test_contents.get())) {
            child_list = walk_nested(self, i, test_contents.get());
        } else {
            child_list = check(PyList_New(0));
        }
        append_element(contents_list, i, std::move(child_list));
        return;
    } catch (const PyErrOccurred&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        if (PyErr_ExceptionMatches(PyExc_RecursionError)) walk_cut = true;
    }
    // The item becomes a fallback entry; the caught exception is dropped, and
    // is the context of anything the fallback itself raises.
    CaughtException caught;
    HandlingScope handling(caught);
    append_element(contents_list, i, check(PyList_New(0)));
}

Ref parse_contents(PyObject* self, PyObject* contents) {
    WalkScope scope;
    if (scope.outermost()) walk_cut = false;
    Ref contents_list = check(PyList_New(0));
    LineFeedContext context;
    for_each_item(contents, [&](PyObject* i) { walk_item(self, contents_list.get(), i, context); });
    if (scope.outermost() && walk_cut) warn_of_cut();
    return contents_list;
}

// ---- document splitting ----

// The comment filter: isinstance(text, Comment), Comment looked up per call.
Ref comment_filter(PyObject* text) {
    Ref comment = global(names().Comment);
    bool is_comment = check(PyObject_IsInstance(text, comment.get())) != 0;
    return Ref::borrow(is_comment ? Py_True : Py_False);
}

const FunctionDef comment_filter_def = define<comment_filter>("<lambda>", {"text"});

// Parses the page and takes every comment out of the tree.
Ref parse_page(PyObject* html_text, PyObject* filter_qualname) {
    const Names& n = names();
    Ref soup_type = global(n.BeautifulSoup);
    Ref soup = call(soup_type.get(), html_text, n.html_parser);
    Ref filter = nested_function(comment_filter_def, filter_qualname, nullptr);
    Ref find_all = getattr(soup.get(), n.find_all);
    Ref found = call_kw(find_all.get(), 0, n.string_kw, filter.get());
    for_each_item(found.get(), [&](PyObject* comment) {
        // A line feed after a comment at the start of a pre is not the one
        // the browser's parser drops: a placeholder keeps the comment's place.
        Ref kept_line_feed = text_after_leading_comment(comment);
        Ref extract = getattr(comment, n.extract);
        call(extract.get());
        if (kept_line_feed) {
            Ref text_type = global(n.NavigableString);
            Ref placeholder = call(text_type.get(), n.empty);
            call_method(kept_line_feed.get(), n.insert_before, placeholder.get());
        }
    });
    return soup;
}

// The document's top-level nodes as a browser's tree builder meets them:
// the html element's children where there is one, then what follows it,
// without the doctype and other declarations.
Ref document_nodes(PyObject* soup) {
    const Names& n = names();
    Ref top = getattr(soup, n.contents);
    Ref items = check(PySequence_List(top.get()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        Ref item = Ref::borrow(PyList_GET_ITEM(items.get(), i));
        if (PyUnicode_Check(item.get())) continue;
        Ref name = getattr(item.get(), n.name);
        if (PyUnicode_Check(name.get()) && PyUnicode_Compare(name.get(), n.html_tag) == 0) {
            Ref contents = getattr(item.get(), n.contents);
            Ref inner = check(PySequence_List(contents.get()));
            Ref after = check(PyList_GetSlice(items.get(), i + 1, PY_SSIZE_T_MAX));
            items = check(PySequence_Concat(inner.get(), after.get()));
            break;
        }
        if (PyErr_Occurred()) throw_error();
    }
    Ref module_name = check(PyUnicode_FromString("bs4.element"));
    Ref element_module = check(PyImport_Import(module_name.get()));
    Ref declarations[] = {check(PyObject_GetAttrString(element_module.get(), "Doctype")),
                          check(PyObject_GetAttrString(element_module.get(), "Declaration")),
                          check(PyObject_GetAttrString(element_module.get(), "ProcessingInstruction"))};
    Ref nodes = check(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        Ref item = Ref::borrow(PyList_GET_ITEM(items.get(), i));
        bool declaration = false;
        for (const Ref& kind : declarations)
            declaration = declaration || check(PyObject_IsInstance(item.get(), kind.get())) != 0;
        if (!declaration) check(PyList_Append(nodes.get(), item.get()));
    }
    return nodes;
}

// Where the head a browser implies for a page without one ends: after the
// leading run of metadata elements and blank text.
Py_ssize_t implied_head_end(PyObject* nodes) {
    const Names& n = names();
    static const char* const metadata[] = {"base",     "basefont", "bgsound", "link",     "meta",
                                           "noframes", "script",   "style",   "template", "title"};
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(nodes); ++i) {
        Ref item = Ref::borrow(PyList_GET_ITEM(nodes, i));
        if (PyUnicode_Check(item.get())) {
            Ref stripped = call_method(item.get(), n.strip);
            if (PyUnicode_GET_LENGTH(stripped.get()) != 0) return i;
            continue;
        }
        Ref name = getattr(item.get(), n.name);
        if (!PyUnicode_Check(name.get())) return i;
        bool is_metadata = false;
        for (const char* tag : metadata)
            is_metadata = is_metadata || PyUnicode_CompareWithASCIIString(name.get(), tag) == 0;
        if (!is_metadata) return i;
    }
    return PyList_GET_SIZE(nodes);
}

// A part the page lacks, as a browser reads it. No head: the leading
// metadata elements. No body: the document's content after the head.
Ref implied_part(PyObject* soup, PyObject* part) {
    const Names& n = names();
    Ref nodes = document_nodes(soup);
    Ref head = getattr(soup, n.head);
    Py_ssize_t end = -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(nodes.get()); ++i)
        if (PyList_GET_ITEM(nodes.get(), i) == head.get()) end = i + 1;
    if (head.get() != Py_None && end < 0) end = 0;  // a head elsewhere: all of it is body
    if (end < 0) end = implied_head_end(nodes.get());
    if (part != n.head) return check(PyList_GetSlice(nodes.get(), end, PY_SSIZE_T_MAX));
    Ref elements = check(PyList_New(0));
    for (Py_ssize_t i = 0; i < end; ++i) {
        PyObject* item = PyList_GET_ITEM(nodes.get(), i);
        if (!PyUnicode_Check(item)) check(PyList_Append(elements.get(), item));
    }
    return elements;
}

// self._parse_contents(soup.<part>.contents), the walker looked up first,
// a part the page lacks implied as a browser implies it.
Ref walk_part(PyObject* self, PyObject* soup, PyObject* part) {
    const Names& n = names();
    Ref walker = getattr(self, n._parse_contents);
    Ref element = getattr(soup, part);
    Ref contents = element.get() != Py_None ? getattr(element.get(), n.contents) : implied_part(soup, part);
    return call(walker.get(), contents.get());
}

// self.<method>(self._parse_contents(soup.<part>.contents))
Ref walk_part_into(PyObject* self, PyObject* soup, PyObject* method_name, PyObject* part) {
    Ref method = getattr(self, method_name);
    Ref contents_list = walk_part(self, soup, part);
    return call(method.get(), contents_list.get());
}

Ref parse_head(PyObject* self, PyObject* html_text) {
    const Names& n = names();
    Ref soup = parse_page(html_text, n.head_filter);
    return walk_part(self, soup.get(), n.head);
}

Ref parse_body(PyObject* self, PyObject* html_text) {
    const Names& n = names();
    Ref soup = parse_page(html_text, n.body_filter);
    Ref component = walk_part_into(self, soup.get(), n._create_component, n.body);
    keep_page_attributes(component.get(), soup.get());
    return component;
}

Ref parse_text(PyObject* self, PyObject* html_text) {
    const Names& n = names();
    Ref soup = parse_page(html_text, n.text_filter);
    Ref head_text = walk_part_into(self, soup.get(), n._create_component_file, n.head);
    Ref body_text = walk_part_into(self, soup.get(), n._create_component_file, n.body);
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

// The declarations loop, written once for both kinds of text below:
//   for line in text.split(";"):          (text already stripped)
//       if not line.strip(): continue
//       key, value = line.split(":", 1)
//       key = key.strip(); value = value.strip()
//       if key == "font-family": styles[key] = [f.strip().strip('"') for f in value.split(",")]
//       elif value.isdigit(): styles[key] = int(value)
//       else: styles[key] = value
template <class Text>
void read_styles(PyObject* styles, const Text& text) {
    text.for_each_split(';', [&](const Text& line) {
        if (line.strip().empty()) return;
        auto [key, value] = line.split_at_first(':');
        key = key.strip();
        value = value.strip();
        Ref name = key.object();
        Ref item;
        if (key.equals_font_family()) {
            item = check(PyList_New(0));
            value.for_each_split(',', [&](const Text& font) {
                Ref unquoted = font.strip().strip_quotes().object();
                check(PyList_Append(item.get(), unquoted.get()));
            });
        } else if (value.isdigit()) {
            item = value.to_int();
        } else {
            item = value.object();
        }
        check(PyDict_SetItem(styles, name.get(), item.get()));
    });
}

[[noreturn]] void need_more_values(Py_ssize_t count) {
    raise_format(PyExc_ValueError, "need more than %zd value%.1s to unpack", count, count == 1 ? "" : "s");
}

// int_type(value), for the object that the name `int` was found to be.
Ref int_of(PyObject* int_type, PyObject* value) {
    if (int_type == reinterpret_cast<PyObject*>(&PyLong_Type) && PyUnicode_CheckExact(value))
        return check(PyLong_FromUnicodeObject(value, 10));
    return call(int_type, value);
}

template <class Char>
bool is_ascii_digit(Char c) {
    return c >= '0' && c <= '9';
}

// A range [a, b) of an exact, ready str whose characters are Char: the str
// methods of the loop done by index, each piece made only when it is kept.
template <class Char>
class Span {
public:
    Span(PyObject* s, const Char* chars, Py_ssize_t a, Py_ssize_t b) : s_(s), chars_(chars), a_(a), b_(b) {}

    bool empty() const { return a_ == b_; }

    Span strip() const {
        Py_ssize_t a = a_, b = b_;
        while (a < b && Py_UNICODE_ISSPACE(chars_[a])) ++a;
        while (b > a && Py_UNICODE_ISSPACE(chars_[b - 1])) --b;
        return {s_, chars_, a, b};
    }

    Span strip_quotes() const {
        Py_ssize_t a = a_, b = b_;
        while (a < b && chars_[a] == '"') ++a;
        while (b > a && chars_[b - 1] == '"') --b;
        return {s_, chars_, a, b};
    }

    template <class F>
    void for_each_split(Char separator, F&& f) const {
        for (Py_ssize_t a = a_;;) {
            Py_ssize_t end = find(separator, a);
            f(Span(s_, chars_, a, end));
            if (end == b_) return;
            a = end + 1;
        }
    }

    std::pair<Span, Span> split_at_first(Char separator) const {
        Py_ssize_t at = find(separator, a_);
        if (at == b_) need_more_values(1);
        return {Span(s_, chars_, a_, at), Span(s_, chars_, at + 1, b_)};
    }

    bool equals_font_family() const {
        static constexpr char font_family[] = "font-family";
        constexpr Py_ssize_t length = sizeof font_family - 1;
        if (b_ - a_ != length) return false;
        for (Py_ssize_t k = 0; k < length; ++k) {
            if (chars_[a_ + k] != static_cast<Char>(font_family[k])) return false;
        }
        return true;
    }

    bool isdigit() const {
        if (empty()) return false;
        for (Py_ssize_t k = a_; k < b_; ++k) {
            if (!is_ascii_digit(chars_[k]) && (chars_[k] < 128 || !Py_UNICODE_ISDIGIT(chars_[k]))) return false;
        }
        return true;
    }

    // int(value). Up to 18 ASCII digits fit a long long: when `int` is the
    // built-in one they become the number without a text in between.
    Ref to_int() const {
        Ref int_type = global(names().int_);
        if (int_type.get() == reinterpret_cast<PyObject*>(&PyLong_Type) && b_ - a_ <= 18) {
            long long number = 0;
            Py_ssize_t k = a_;
            for (; k < b_ && is_ascii_digit(chars_[k]); ++k) number = number * 10 + (chars_[k] - '0');
            if (k == b_) return check(PyLong_FromLongLong(number));
        }
        Ref digits = object();
        return int_of(int_type.get(), digits.get());
    }

    Ref object() const { return check(PyUnicode_Substring(s_, a_, b_)); }

private:
    // Index of `c` in [from, b_), or b_.
    Py_ssize_t find(Char c, Py_ssize_t from) const {
        if constexpr (sizeof(Char) == 1) {
            const void* hit = std::memchr(chars_ + from, c, static_cast<size_t>(b_ - from));
            return hit ? static_cast<const Char*>(hit) - chars_ : b_;
        } else {
            return std::find(chars_ + from, chars_ + b_, c) - chars_;
        }
    }

    PyObject* s_;
    const Char* chars_;
    Py_ssize_t a_, b_;
};

template <class Char>
void read_styles_of(PyObject* styles, PyObject* text, const void* data) {
    Span<Char> whole(text, static_cast<const Char*>(data), 0, PyUnicode_GET_LENGTH(text));
    read_styles(styles, whole.strip());
}

// Any other object: each step is the method call the loop makes, so str
// subclasses and other types behave as they do under plain method calls.
class Object {
public:
    explicit Object(Ref o) : o_(std::move(o)) {}

    bool empty() const { return !is_true(o_.get()); }
    Object strip() const { return Object(call_method(o_.get(), names().strip)); }
    Object strip_quotes() const { return Object(call_method(o_.get(), names().strip, names().quote)); }

    template <class F>
    void for_each_split(char separator, F&& f) const {
        Ref parts = call_method(o_.get(), names().split, separator == ';' ? names().semicolon : names().comma);
        for_each_item(parts.get(), [&](PyObject* part) { f(Object(Ref::borrow(part))); });
    }

    std::pair<Object, Object> split_at_first(char) const {
        Ref pair = call_method(o_.get(), names().split, names().colon, names().one);
        auto [key, value] = unpack_pair(pair.get(), Shortfall::need_more);
        return {Object(std::move(key)), Object(std::move(value))};
    }

    bool equals_font_family() const {
        Ref equal = check(PyObject_RichCompare(o_.get(), names().font_family, Py_EQ));
        return is_true(equal.get());
    }

    bool isdigit() const {
        Ref result = call_method(o_.get(), names().isdigit);
        return is_true(result.get());
    }

    Ref to_int() const {
        Ref int_type = global(names().int_);
        return int_of(int_type.get(), o_.get());
    }
    Ref object() const { return o_.share(); }

private:
    Ref o_;
};

// The loop over `text.strip()`: by index when that is an exact str.
void read_stripped(PyObject* styles, PyObject* text) {
    if (!PyUnicode_CheckExact(text)) {
        Ref stripped = call_method(text, names().strip);
        if (!PyUnicode_CheckExact(stripped.get())) return read_styles(styles, Object(std::move(stripped)));
        return read_stripped(styles, stripped.get());
    }
    check(PyUnicode_READY(text));
    const void* data = PyUnicode_DATA(text);
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND: return read_styles_of<Py_UCS1>(styles, text, data);
        case PyUnicode_2BYTE_KIND: return read_styles_of<Py_UCS2>(styles, text, data);
        default: return read_styles_of<Py_UCS4>(styles, text, data);
    }
}

Ref read_css(PyObject* css) {
    const Names& n = names();
    Ref declarations = Ref::borrow(css);
    Ref os = global(n.os);
    Ref path = getattr(os.get(), n.path);
    Ref isfile = getattr(path.get(), n.isfile);
    Ref found = call(isfile.get(), declarations.get());
    if (is_true(found.get())) {
        if (Ref text = read_declarations(declarations.get())) declarations = std::move(text);
    }
    Ref styles = check(PyDict_New());
    read_stripped(styles.get(), declarations.get());
    return styles;
}

}  // namespace

const FunctionDef css_def = define<read_css>("_css", {"css"});
const FunctionDef parse_head_def = define<parse_head>("_parse_head", {"self", "html_text"});
const FunctionDef parse_body_def = define<parse_body>("_parse_body", {"self", "html_text"});
const FunctionDef parse_text_def = define<parse_text>("_parse_text", {"self", "html_text"});
const FunctionDef parse_contents_def = define<parse_contents>("_parse_contents", {"self", "contents"});

void make_reading_names() { the_names.make(); }

}  // namespace veltra::host

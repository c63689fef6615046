// Component building: content lists to ReactPy elements, the body component
// and its render function, and the flattening of list-valued attributes
// (the same lists as source text: source_writing.cpp).
#include "host.hpp"

#include "attribute_mends.hpp"
#include "building.hpp"
#include "core/statements.hpp"
#include "core/type_facts.hpp"
#include "inner_html.hpp"
#include "line_feeds.hpp"

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace veltra::host {
namespace {

struct Names {
    PyObject* _find_lists = intern("_find_lists");
    PyObject* _create_contents_list_component = intern("_create_contents_list_component");
    PyObject* _create_contents_list_component_file = intern("_create_contents_list_component_file");
    PyObject* NavigableString = intern("NavigableString");
    PyObject* html = intern("html");
    PyObject* vdom = intern("vdom");
    PyObject* value = intern("value");
    PyObject* comp = intern("comp");
    PyObject* div = intern("div");
    PyObject* print = intern("print");
    PyObject* items = intern("items");
    PyObject* update = intern("update");
    PyObject* get = intern("get");
    PyObject* append = intern("append");
    PyObject* attrs = intern("attrs");
    PyObject* string = intern("string");
    PyObject* blank = intern(" ");
    PyObject* tagName = intern("tagName");
    PyObject* attributes = intern("attributes");
    PyObject* children = intern("children");
    PyObject* key = intern("key");
    PyObject* html_key = intern("__html");
    PyObject* dangerouslySetInnerHTML = intern("dangerouslySetInnerHTML");
    PyObject* xlink_prefix = intern("xlink:");
    PyObject* xml_prefix = intern("xml:");
    PyObject* render_qualname = intern("VeltraVdomHost._create_component.<locals>.create_component");
    PyObject* zero = check(PyLong_FromLong(0)).release();
    PyObject* one = check(PyLong_FromLong(1)).release();
    // dict's own methods: a subclass that resolves to these behaves as a dict.
    PyObject* dict_items = check_borrowed(PyDict_GetItemWithError(PyDict_Type.tp_dict, items));
    PyObject* dict_update = check_borrowed(PyDict_GetItemWithError(PyDict_Type.tp_dict, update));
};
ExecTable<Names> the_names;
const Names& names() { return *the_names; }

// A dict whose `items` and `update` are dict's own and found by the generic
// lookup: walking its storage and setting items does exactly what calling
// them would. Beautiful Soup's attribute mappings are such a subclass, and
// the two calls per mapping are most of what _find_lists would cost (bench/).
// For a subclass this is a fact of its type (type_facts.hpp) and of its
// instance dict, read each time.
bool is_plain_dict(PyObject* o) {
    if (PyDict_CheckExact(o)) return true;
    if (!PyDict_Check(o)) return false;
    static TypeFact dict_methods;
    const Names& n = names();
    bool own = dict_methods.holds(Py_TYPE(o), [&](PyTypeObject* type) {
        return type->tp_getattro == PyObject_GenericGetAttr && type_lookup(type, n.items).get() == n.dict_items &&
               type_lookup(type, n.update).get() == n.dict_update;
    });
    return own && instance_dict_lacks(o, {n.items, n.update});
}

// Walks a dict in place with the checks of the dict iterator, handing `f` the
// key and value, held for it: `f` may set the items it is given, and a key's
// __hash__ or __eq__ may take them out of the dict.
template <class F>
void for_each_dict_entry(PyObject* dict, F&& f) {
    Py_ssize_t size = PyDict_GET_SIZE(dict);
    Py_ssize_t remaining = size;
    Py_ssize_t pos = 0;
    PyObject* k;
    PyObject* v;
    for (;;) {
        if (PyDict_GET_SIZE(dict) != size) raise(PyExc_RuntimeError, "dictionary changed size during iteration");
        if (!PyDict_Next(dict, &pos, &k, &v)) break;
        if (remaining-- == 0) raise(PyExc_RuntimeError, "dictionary keys changed during iteration");
        Ref key = Ref::borrow(k);
        Ref value = Ref::borrow(v);
        f(key.get(), value.get());
    }
}

// `for key, value in mapping.items()`; a plain dict is walked in place.
template <class F>
void for_each_pair(PyObject* mapping, F&& f) {
    if (is_plain_dict(mapping)) {
        for_each_dict_entry(mapping, f);
        return;
    }
    Ref items = getattr(mapping, names().items);
    Ref view = call(items.get());
    for_each_item(view.get(), [&](PyObject* pair) {
        auto [key, value] = unpack_pair(pair);
        f(key.get(), value.get());
    });
}

// ---------------------------------------------------------------- _find_lists

Ref find_lists(PyObject* self, PyObject* data);

// ---- the own-method shortcuts: a method's body without the dispatch ----

// Whether `self.<name>` is the native method of `def`: the type's lookup is
// the generic one and its MRO gives that very function (a fact of the type,
// type_facts.hpp), and the instance dict has no `name`. Then `self.<name>(x)`
// runs the body itself, and so may a direct call.
class OwnMethod {
public:
    OwnMethod(PyObject* name, const FunctionDef& def) : name_(name), def_(def) {}

    bool holds(PyObject* self) {
        bool own = fact_.holds(Py_TYPE(self), [&](PyTypeObject* type) {
            if (type->tp_getattro != PyObject_GenericGetAttr) return false;
            Ref found = type_lookup(type, name_);
            return found && Py_TYPE(found.get()) == &NativeFunctionType &&
                   reinterpret_cast<NativeFunction*>(found.get())->def == &def_;
        });
        return own && no_override_.holds(self, {name_});
    }

private:
    PyObject* name_;
    const FunctionDef& def_;
    TypeFact fact_;
    DictLacks no_override_;
};

OwnMethod& own_find_lists() {
    static OwnMethod own(names()._find_lists, find_lists_def);
    return own;
}

bool calls_own_find_lists(PyObject* self) { return own_find_lists().holds(self); }

// self._find_lists(data), under the recursion guard.
Ref find_lists_of(PyObject* self, PyObject* data) {
    RecursionGuard guard(" in _find_lists");
    if (calls_own_find_lists(self)) return find_lists(self, data);
    return call_method(self, names()._find_lists, data);
}

// ---- _find_lists shortcut: a text value left where it is ----
// The body hands an exact str back unchanged, and `data.update({key: value})`
// then stores the same value under a key that is there already; that runs no
// code while every key of the mapping is an exact str (a lookup compares a key
// only with keys of equal hash, and those compare as str), and leaves the
// mapping as it was. What was found of the keys holds while the dict's version
// (which any change renews) is the one seen then, or one our own setting of
// an existing key gave it.

class TextKeys {
public:
    bool all_text(PyObject* dict) {
        uint64_t now = version_of(dict);
        if (!known_ || now != version_) {
            all_text_ = scan(dict);
            known_ = true;
            version_ = now;
        }
        return all_text_;
    }

    // dict[key] = value, for a key just met in `dict` whose old value the
    // caller holds: unchanged since it was seen, the dict frees nothing (no
    // finaliser runs) and an exact str key leaves its keys as they were found.
    void set_item(PyObject* dict, PyObject* key, PyObject* value) {
        bool unchanged = known_ && version_of(dict) == version_ && PyUnicode_CheckExact(key);
        check(PyDict_SetItem(dict, key, value));
        if (unchanged) version_ = version_of(dict);
    }

private:
    static uint64_t version_of(PyObject* dict) { return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag; }
    static bool scan(PyObject* dict) {
        Py_ssize_t pos = 0;
        PyObject* key;
        PyObject* value;
        while (PyDict_Next(dict, &pos, &key, &value)) {
            if (!PyUnicode_CheckExact(key)) return false;
        }
        return true;
    }
    bool known_ = false;
    bool all_text_ = false;
    uint64_t version_ = 0;
};

// ---- _find_lists ----

// isinstance(o, str), __class__ included.
bool is_text(PyObject* o) { return PyUnicode_Check(o) || poses_as(o, &PyUnicode_Type); }

// Whether `data` holds an item that is not a str, scanned to its end (each
// test may read an item's __class__). In a plain list, an item of the type
// last found to be no str without reading __class__ is no str either while no
// code has run since.
bool has_non_text(PyObject* data) {
    bool found = false;
    if (!is_plain_list(data)) {
        for_each_item(data, [&](PyObject* item) {
            if (!is_text(item)) found = true;
        });
        return found;
    }
    PyTypeObject* no_text = nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(data); ++i) {
        Ref item = Ref::borrow(PyList_GET_ITEM(data, i));
        if (PyUnicode_Check(item.get())) continue;
        if (Py_TYPE(item.get()) == no_text) {
            found = true;
            continue;
        }
        bool asked;
        bool text = poses_as(item.get(), &PyUnicode_Type, asked);
        no_text = asked ? nullptr : Py_TYPE(item.get());
        if (!text) found = true;
    }
    return found;
}

// A dict whose class adds nothing that _find_lists can see: is_plain_dict's
// facts, and isinstance sees its type alone (its __class__ is object's). Such
// a dict is no list to isinstance, and is flattened in place at once.
bool is_plain_mapping(PyObject* o) {
    if (PyDict_CheckExact(o)) return true;
    if (!PyDict_Check(o)) return false;
    static TypeFact plain;
    const Names& n = names();
    bool own = plain.holds(Py_TYPE(o), [&](PyTypeObject* type) {
        return type->tp_getattro == PyObject_GenericGetAttr && type_lookup(type, n.items).get() == n.dict_items &&
               type_lookup(type, n.update).get() == n.dict_update && class_is_type(type);
    });
    return own && instance_dict_lacks(o, {n.items, n.update});
}

// A list whose items are all texts to the body's test without reading a
// __class__: the body gives [" ".join(list)] for it, running no code.
bool is_exact_text_list(PyObject* o) {
    if (!PyList_CheckExact(o)) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
        if (!PyUnicode_Check(PyList_GET_ITEM(o, i))) return false;
    }
    return true;
}

// `for key, value in data.items(): data.update({key: self._find_lists(value)})`
// on a plain dict, in place.
void flatten_in_place(PyObject* self, PyObject* data) {
    const Names& n = names();
    TextKeys keys;
    // A text value left where it is runs no code: what its checks found (the
    // native method, text keys, the call's depth check) holds for the next
    // value, until a value is set (an old value freed may run a finaliser).
    bool unchanged_since_checks = false;
    for_each_dict_entry(data, [&](PyObject* key, PyObject* value) {
        bool checked = unchanged_since_checks;
        if (PyUnicode_CheckExact(value)) {
            if (checked) return;
            if (calls_own_find_lists(self) && keys.all_text(data)) {
                RecursionGuard guard(" in _find_lists");  // the call's depth check
                unchanged_since_checks = true;
                return;
            }
        }
        unchanged_since_checks = false;
        Ref flat;
        if (is_exact_text_list(value) && (checked || calls_own_find_lists(self))) {
            if (!checked) RecursionGuard guard(" in _find_lists");
            Ref joined = check(PyUnicode_Join(n.blank, value));
            flat = check(PyList_New(1));
            PyList_SET_ITEM(flat.get(), 0, joined.release());
        } else {
            flat = find_lists_of(self, value);
        }
        keys.set_item(data, key, flat.get());
    });
}

Ref find_lists(PyObject* self, PyObject* data) {
    const Names& n = names();
    if (is_plain_mapping(data)) {
        flatten_in_place(self, data);
        return Ref::borrow(data);
    }
    if (PyList_Check(data) || poses_as(data, &PyList_Type)) {
        Ref lists_found = check(PyList_New(0));
        if (has_non_text(data)) {
            for_each_item(data, [&](PyObject* item) {
                Ref flat = find_lists_of(self, item);
                check(PyList_Append(lists_found.get(), flat.get()));
            });
        } else {
            Ref joined = check(PyUnicode_Join(n.blank, data));
            check(PyList_Append(lists_found.get(), joined.get()));
        }
        return lists_found;
    }
    if (is_plain_dict(data)) {
        flatten_in_place(self, data);
    } else if (PyDict_Check(data) || poses_as(data, &PyDict_Type)) {
        Ref items = getattr(data, n.items);
        Ref view = call(items.get());
        for_each_item(view.get(), [&](PyObject* pair) {
            auto [key, value] = unpack_pair(pair);
            Ref update = getattr(data, n.update);
            Ref one = check(PyDict_New());
            Ref flat = find_lists_of(self, value.get());
            check(PyDict_SetItem(one.get(), key.get(), flat.get()));
            call(update.get(), one.get());
        });
    }
    return Ref::borrow(data);
}

// ------------------------------------------------- argument lists of elements

// seq[index] with the list and tuple fast paths.
Ref item_at(PyObject* seq, Py_ssize_t index, PyObject* index_object) {
    if (PyList_CheckExact(seq)) {
        if (index < PyList_GET_SIZE(seq)) return Ref::borrow(PyList_GET_ITEM(seq, index));
        raise(PyExc_IndexError, "list index out of range");
    }
    if (PyTuple_CheckExact(seq)) {
        if (index < PyTuple_GET_SIZE(seq)) return Ref::borrow(PyTuple_GET_ITEM(seq, index));
        raise(PyExc_IndexError, "tuple index out of range");
    }
    return check(PyObject_GetItem(seq, index_object));
}

// An empty list with room for `room` items, which append_within stores
// without growing it (PyList_Append would shrink it first).
Ref list_with_room(Py_ssize_t room) {
    Ref list = check(PyList_New(room));
    Py_SET_SIZE(list.get(), 0);
    return list;
}

// list.append(item) on an exact list: in place while it has room.
void append_within(PyObject* list, PyObject* item) {
    auto* l = reinterpret_cast<PyListObject*>(list);
    Py_ssize_t size = Py_SIZE(l);
    if (size < l->allocated) {
        l->ob_item[size] = Py_NewRef(item);
        Py_SET_SIZE(l, size + 1);
        return;
    }
    check(PyList_Append(list, item));
}

// mapping.get(key)
Ref get_item(PyObject* mapping, PyObject* key) {
    if (PyDict_CheckExact(mapping)) {
        PyObject* value = PyDict_GetItemWithError(mapping, key);
        if (!value && PyErr_Occurred()) throw_error();
        return Ref::borrow(value ? value : Py_None);
    }
    Ref get = getattr(mapping, names().get);
    return call(get.get(), key);
}

// ReactPy's layout renders each level of elements through a few nested
// Python calls, and its client through many nested JavaScript calls: deep
// enough, the server's recursion limit or the browser's stack gives out and
// the page never shows. Below this many levels of elements, an element's
// children reach the client as HTML for the browser's parser to read.
constexpr int kClientDepth = 128;

// The context crossing the nested build's call. That call goes through
// `self._create_contents_list_component`, which a subclass may override and
// reach through super(), so the context crosses it on this thread, set only
// around the call; everywhere else it is a parameter.
thread_local BuildContext crossing;

class CrossingScope {
public:
    explicit CrossingScope(BuildContext context) : saved_(crossing) { crossing = context; }
    ~CrossingScope() { crossing = saved_; }
    CrossingScope(const CrossingScope&) = delete;
    CrossingScope& operator=(const CrossingScope&) = delete;

private:
    BuildContext saved_;
};

// Whether a child list holds an element entry (a list of only texts nests no deeper).
bool holds_element(PyObject* child_list) {
    if (!PyList_Check(child_list)) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(child_list); ++i) {
        if (PyDict_Check(PyList_GET_ITEM(child_list, i))) return true;
    }
    return false;
}

// Whether an element below `child_list` has an attribute in the xlink or
// xml namespace (xlink:href, xml:space): ReactPy's client sets attributes by
// name only, which puts none in a namespace, and makes an SVG xlink:href an
// href. Read from the walker's own lists and dicts alone, so no Python runs.
bool holds_namespaced_attribute(PyObject* child_list) {
    const Names& n = names();
    std::vector<PyObject*> lists{child_list};
    while (!lists.empty()) {
        PyObject* list = lists.back();
        lists.pop_back();
        if (!PyList_CheckExact(list)) continue;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
            PyObject* entry = PyList_GET_ITEM(list, i);
            if (!PyDict_CheckExact(entry) || PyDict_GET_SIZE(entry) != 1) continue;
            Py_ssize_t pos = 0;
            PyObject *name, *element_list;
            PyDict_Next(entry, &pos, &name, &element_list);
            if (!PyList_CheckExact(element_list) || PyList_GET_SIZE(element_list) < 2) continue;
            PyObject* wrapper = PyList_GET_ITEM(element_list, 0);
            PyObject* attrs = PyDict_CheckExact(wrapper) ? PyDict_GetItemWithError(wrapper, n.attrs) : nullptr;
            if (!attrs && PyErr_Occurred()) throw_error();
            if (attrs && PyDict_Check(attrs)) {
                Py_ssize_t at = 0;
                PyObject *k, *v;
                while (PyDict_Next(attrs, &at, &k, &v)) {
                    if (!PyUnicode_Check(k)) continue;
                    for (PyObject* prefix : {n.xlink_prefix, n.xml_prefix}) {
                        Py_ssize_t starts = PyUnicode_Tailmatch(k, prefix, 0, PY_SSIZE_T_MAX, -1);
                        if (starts < 0) throw_error();
                        if (starts) return true;
                    }
                }
            }
            lists.push_back(PyList_GET_ITEM(element_list, 1));
        }
    }
    return false;
}

NameRules name_rules(const ArgumentList& args) { return args.head ? NameRules::xml : NameRules::dom; }

// The built children of a pre, textarea or listing without the line feed
// that the browser's parser drops after the start tag: a new list where
// anything changes.
Ref without_leading_line_feed(Ref built) {
    PyObject* list = built.get();
    if (!PyList_CheckExact(list) || PyList_GET_SIZE(list) == 0) return built;
    Ref held = Ref::borrow(PyList_GET_ITEM(list, 0));
    PyObject* first = held.get();
    if (!PyUnicode_Check(first) || check(PyUnicode_READY(first)) || PyUnicode_GET_LENGTH(first) == 0 ||
        PyUnicode_READ_CHAR(first, 0) != '\n' || leading_line_feed_shows(first)) {
        return built;
    }
    if (PyList_GET_SIZE(list) == 0 || PyList_GET_ITEM(list, 0) != first) return built;  // changed by the tree's reads
    Py_ssize_t length = PyUnicode_GET_LENGTH(first);
    Ref copy = check(PyList_GetSlice(list, length == 1 ? 1 : 0, PyList_GET_SIZE(list)));
    if (length > 1) {
        Ref rest = check(PyUnicode_Substring(first, 1, length));
        check(PyList_SetItem(copy.get(), 0, rest.release()));
    }
    return copy;
}

// The text children of a built textarea, joined: the value it shows.
Ref text_of_children(PyObject* built) {
    Ref texts = check(PyList_New(0));
    if (PyList_CheckExact(built)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(built); ++i) {
            PyObject* child = PyList_GET_ITEM(built, i);
            if (PyUnicode_Check(child)) check(PyList_Append(texts.get(), child));
        }
    }
    Ref empty = check(PyUnicode_FromStringAndSize(nullptr, 0));
    return check(PyUnicode_Join(empty.get(), texts.get()));
}

Ref build_body(PyObject* self, PyObject* contents_list);

// A body called directly, failing as its call would: a C++ allocation
// failure is a MemoryError here too, which the entry walk may leave out.
template <class Body>
Ref as_called(Body&& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        throw_error();
    }
}

// self._find_lists(attrs_list)
Ref flattened(PyObject* self, PyObject* attrs_list) {
    if (own_find_lists().holds(self)) return as_called([&] { return find_lists(self, attrs_list); });
    return call_method(self, names()._find_lists, attrs_list);
}

// self._create_contents_list_component(child_list)
Ref built_children(PyObject* self, PyObject* child_list) {
    const Names& n = names();
    static OwnMethod own(n._create_contents_list_component, create_contents_list_component_def);
    if (own.holds(self)) return as_called([&] { return build_body(self, child_list); });
    return call_method(self, n._create_contents_list_component, child_list);
}

// The argument list of one element `key`, from its element list `value`: the
// attribute part, flattened, then the built children as one list.
ArgumentList argument_list(PyObject* self, PyObject* key, PyObject* value, BuildContext context) {
    const Names& n = names();
    ArgumentList result;
    ForeignName foreign = foreign_name(key, context.space);
    result.name = std::move(foreign.name);
    result.space = foreign.space;
    result.head = context.head;

    Ref wrapper = item_at(value, 0, n.zero);
    Ref a = get_item(wrapper.get(), n.attrs);
    wrapper = item_at(value, 0, n.zero);
    Ref s = get_item(wrapper.get(), n.string);
    bool has_attrs = is_true(a.get());
    bool has_string = is_true(s.get());
    bool bare = !has_attrs && !has_string;
    if (has_attrs && !has_string && own_find_lists().holds(self) && is_plain_mapping(a.get())) {
        // The body on [a]: the mapping flattened in place, in a new list.
        as_called([&] {
            RecursionGuard guard(" in _find_lists");  // the nested call's depth check
            flatten_in_place(self, a.get());
            return Ref();
        });
        // Room for the built children too, which are appended below.
        result.list = list_with_room(2);
        append_within(result.list.get(), a.get());
    } else {
        Ref attrs_list = check(PyList_New(0));
        if (has_attrs) check(PyList_Append(attrs_list.get(), a.get()));
        if (has_string) check(PyList_Append(attrs_list.get(), s.get()));
        result.list = flattened(self, attrs_list.get());
    }
    PyObject* flat = result.list.get();
    if (bare) {
        // `attrs_list[0]` of whatever an override gives back: a tuple or a
        // list subclass has its stand-in too, and an empty one fails the entry.
        Ref first = PyList_CheckExact(flat) && PyList_GET_SIZE(flat) > 0 ? Ref::borrow(PyList_GET_ITEM(flat, 0))
                                                                         : item_at(flat, 0, n.zero);
        result.stand_in = PyUnicode_CheckExact(first.get()) && PyUnicode_GET_LENGTH(first.get()) == 0;
    }

    bool is_textarea = result.space == Space::html && PyUnicode_CheckExact(result.name.get()) &&
                       PyUnicode_GET_LENGTH(result.name.get()) == 8 &&
                       PyUnicode_CompareWithASCIIString(result.name.get(), "textarea") == 0;
    Ref child_list = item_at(value, 1, n.one);
    // An svg whose content has namespaced attributes reaches the client as
    // HTML too: the browser's parser puts them in their namespaces.
    bool svg_root = result.space == Space::svg && context.space == Space::html && !context.head;
    if ((context.depth >= kClientDepth && holds_element(child_list.get())) ||
        (svg_root && holds_namespaced_attribute(child_list.get()))) {
        result.inner_html = inner_html(child_list.get(), result.name.get(), name_rules(result));
        return result;
    }
    if (is_true(child_list.get())) {
        Ref append = PyList_CheckExact(flat) ? Ref() : getattr(flat, n.append);
        Ref built;
        {
            RecursionGuard guard(" while building elements");
            CrossingScope children({foreign.children, context.head, context.depth + 1});
            if (PyList_CheckExact(value) || PyTuple_CheckExact(value)) {
                child_list = item_at(value, 1, n.one);
                built = built_children(self, child_list.get());
            } else {
                // Order of a plain call: the method first, then its argument.
                Ref method = getattr(self, n._create_contents_list_component);
                child_list = item_at(value, 1, n.one);
                built = call(method.get(), child_list.get());
            }
        }
        if (result.space == Space::html && drops_leading_line_feed(result.name.get()))
            built = without_leading_line_feed(std::move(built));
        if (is_textarea) result.textarea_value = text_of_children(built.get());
        if (append) {
            call(append.get(), built.get());
        } else {
            append_within(flat, built.get());
        }
    } else if (is_textarea) {
        result.textarea_value = check(PyUnicode_FromStringAndSize(nullptr, 0));
    }
    return result;
}

}  // namespace

BuildContext entry_context() { return crossing; }

Ref call_builder(PyObject* method, PyObject* contents_list, BuildContext context) {
    CrossingScope across(context);
    return call(method, contents_list);
}

bool is_own_builder(PyObject* method, PyObject* self) {
    if (!PyMethod_Check(method) || PyMethod_GET_SELF(method) != self) return false;
    PyObject* function = PyMethod_GET_FUNCTION(method);
    return Py_TYPE(function) == &NativeFunctionType &&
           reinterpret_cast<NativeFunction*>(function)->def == &create_contents_list_component_def;
}

namespace {

// A global of the module, read again only when the module's dict has
// changed since (any change gives it a new version, never used before).
// The value is borrowed from the dict, which holds it while unchanged.
class ModuleGlobal {
public:
    Ref get(PyObject* name) {
        auto* globals = reinterpret_cast<PyDictObject*>(module_namespace().globals());
        if (value_ && globals == globals_ && globals->ma_version_tag == version_) return Ref::borrow(value_);
        uint64_t seen = globals->ma_version_tag;
        PyObject* found = PyDict_GetItemWithError(reinterpret_cast<PyObject*>(globals), name);
        if (!found) {
            if (PyErr_Occurred()) throw_error();
            value_ = nullptr;
            return global(name);  // from the builtins, or NameError
        }
        globals_ = globals;
        version_ = seen;
        value_ = found;
        return Ref::borrow(found);
    }

private:
    const PyDictObject* globals_ = nullptr;  // only compared
    uint64_t version_ = 0;
    PyObject* value_ = nullptr;
};

ModuleGlobal text_type;
ModuleGlobal html_module;

// isinstance(o, cls). An exact dict's __class__ is dict, so a class whose
// metaclass is type (no __instancecheck__) holds it just when dict is a
// subclass of it.
bool is_instance(PyObject* o, PyObject* cls) {
    if (PyDict_CheckExact(o) && PyType_CheckExact(cls))
        return PyType_IsSubtype(&PyDict_Type, reinterpret_cast<PyTypeObject*>(cls));
    return check(PyObject_IsInstance(o, cls)) != 0;
}

}  // namespace

Ref walk_entries(PyObject* self, PyObject* contents_list, BuildContext context, ElementStep on_element) {
    const Names& n = names();
    // One item per entry, as most entries give.
    Ref test2_list = list_with_room(PyList_CheckExact(contents_list) ? PyList_GET_SIZE(contents_list) : 0);
    for_each_item(contents_list, [&](PyObject* entry) {
        Ref text = text_type.get(n.NavigableString);
        if (is_text(entry) || is_instance(entry, text.get())) {
            append_within(test2_list.get(), entry);
        }
        // A plain str has no `items`: its element step would do nothing.
        if (PyUnicode_CheckExact(entry)) return;
        try {
            if (!PyDict_Check(entry)) {
                Ref method = getattr_if_any(entry, n.items);
                if (!method) return;
                Ref view = call(method.get());
                for_each_item(view.get(), [&](PyObject* pair) {
                    auto [key, value] = unpack_pair(pair);
                    ArgumentList args = argument_list(self, key.get(), value.get(), context);
                    Ref made = on_element(key.get(), args);
                    append_within(test2_list.get(), made.get());
                });
                return;
            }
            for_each_pair(entry, [&](PyObject* key, PyObject* value) {
                ArgumentList args = argument_list(self, key, value, context);
                Ref made = on_element(key, args);
                append_within(test2_list.get(), made.get());
            });
        } catch (const PyErrOccurred&) {
            absorb();
        }
    });
    return test2_list;
}

CallArguments::CallArguments(CallArguments&& other) noexcept : tuple_(std::move(other.tuple_)), count_(other.count_) {
    for (Py_ssize_t i = 0; i < kInPlace; ++i) {
        held_[i] = std::move(other.held_[i]);
        items_[i] = held_[i].get();
    }
    other.count_ = 0;
}

void CallArguments::take_from(PyObject* seq) {
    // An exact list's items are taken as PySequence_Tuple takes them: all at
    // once, with no code run in between.
    if (PyList_CheckExact(seq) && PyList_GET_SIZE(seq) <= kInPlace) {
        count_ = PyList_GET_SIZE(seq);
        for (Py_ssize_t i = 0; i < count_; ++i) {
            held_[i] = Ref::borrow(PyList_GET_ITEM(seq, i));
            items_[i] = held_[i].get();
        }
        return;
    }
    tuple_ = check(PySequence_Tuple(seq));
    count_ = PyTuple_GET_SIZE(tuple_.get());
}

Ref CallArguments::as_tuple() const {
    if (tuple_) return tuple_.share();
    Ref tuple = check(PyTuple_New(count_));
    for (Py_ssize_t i = 0; i < count_; ++i) PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(items_[i]));
    return tuple;
}

void CallArguments::prepend(PyObject* value) {
    if (!tuple_ && count_ < kInPlace) {
        for (Py_ssize_t i = count_; i > 0; --i) {
            held_[i] = std::move(held_[i - 1]);
            items_[i] = held_[i].get();
        }
        held_[0] = Ref::borrow(value);
        items_[0] = value;
        ++count_;
        return;
    }
    Ref one = check(PyTuple_Pack(1, value));
    Ref rest = as_tuple();
    tuple_ = check(PySequence_Concat(one.get(), rest.get()));
    count_ = PyTuple_GET_SIZE(tuple_.get());
}

void CallArguments::set_first(Ref value) {
    if (!tuple_) {
        items_[0] = value.get();
        held_[0] = std::move(value);
        return;
    }
    Ref fresh = check(PyTuple_New(count_));
    PyTuple_SET_ITEM(fresh.get(), 0, value.release());
    for (Py_ssize_t i = 1; i < count_; ++i)
        PyTuple_SET_ITEM(fresh.get(), i, Py_NewRef(PyTuple_GET_ITEM(tuple_.get(), i)));
    tuple_ = std::move(fresh);
}

namespace {

// ----------------------------------------------------------------- building

// callable(*args)
Ref call_unpacked(PyObject* callable, PyObject* args) {
    Ref tuple = check(PySequence_Tuple(args));
    return check(PyObject_Call(callable, tuple.get(), nullptr));
}

// Whether the module type (its MRO) may have an attribute `name`. Every name
// it has starts with "_" (a fact of the type), so a tag's name, which mostly
// does not, needs no lookup; a lookup with a name that is not interned would
// also miss the interpreter's method cache and take one of its entries.
bool module_type_may_have(PyObject* name) {
    static TypeFact underscored;
    bool all_underscored = underscored.holds(&PyModule_Type, [](PyTypeObject* type) {
        PyObject* mro = type->tp_mro;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
            PyObject* dict = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict;
            Py_ssize_t pos = 0;
            PyObject* key;
            PyObject* value;
            while (dict && PyDict_Next(dict, &pos, &key, &value)) {
                if (!PyUnicode_CheckExact(key) || PyUnicode_GET_LENGTH(key) == 0 || PyUnicode_READ_CHAR(key, 0) != '_')
                    return false;
            }
        }
        return true;
    });
    check(PyUnicode_READY(name));
    if (all_underscored && PyUnicode_GET_LENGTH(name) > 0 && PyUnicode_READ_CHAR(name, 0) != '_') return false;
    return _PyType_Lookup(&PyModule_Type, name) != nullptr;
}

// html.<name>, or null when html has no such attribute. On a plain module
// whose type has no attribute of that name, the lookup finds the module's
// dict entry first, and only a missing one goes on to the module's
// __getattr__: the entry is read straight from the dict.
Ref constructor_of(PyObject* html, PyObject* name) {
    if (PyModule_CheckExact(html) && PyUnicode_CheckExact(name) && !module_type_may_have(name)) {
        PyObject* dict = PyModule_GetDict(html);
        PyObject* found = dict ? PyDict_GetItemWithError(dict, name) : nullptr;
        if (found) return Ref::borrow(found);
        if (PyErr_Occurred()) throw_error();
    }
    return getattr_if_any(html, name);
}

}  // namespace

ElementCall element_call(const ArgumentList& args, bool raise_missing) {
    const Names& n = names();
    ElementCall call;
    call.name = text_of(args.name.get());
    call.attribute = call.name.share();
    if (PyUnicode_CheckExact(call.name.get()) && is_keyword(call.name.get())) {
        call.attribute = check(PyUnicode_FromFormat("%U_", call.name.get()));
    }
    Ref html = html_module.get(n.html);
    call.constructor = constructor_of(html.get(), call.attribute.get());
    if (!call.constructor) {
        // No constructor and no element the browser could make: fails as the lookup does.
        if (!PyUnicode_Check(call.name.get()) || !is_element_name(call.name.get(), name_rules(args))) {
            if (raise_missing) getattr(html.get(), call.attribute.get());
        } else {
            call.generic = true;
        }
    }

    CallArguments& arguments = call.arguments;
    arguments.take_from(args.list.get());
    PyObject* first = arguments.count() ? arguments.items()[0] : nullptr;
    Ref mended;
    if (first && PyDict_Check(first)) {
        // ReactPy also takes "key" out of the mapping it is given: a copy keeps it.
        mended = args.head ? head_attributes(first, args.textarea_value.get())
                           : mended_attributes(first, call.name.get(), args.space, args.textarea_value.get());
    } else if (args.stand_in && args.textarea_value) {
        mended = check(PyDict_New());
        check(PyDict_SetItem(mended.get(), n.value, args.textarea_value.get()));
    }
    if (args.inner_html) {
        // {"dangerouslySetInnerHTML": {"__html": html}} among the attributes
        bool attributes_first = first && (PyDict_Check(first) || args.stand_in);
        if (!mended) mended = first && PyDict_Check(first) ? check(PyDict_Copy(first)) : check(PyDict_New());
        Ref inner = check(PyDict_New());
        check(PyDict_SetItem(inner.get(), n.html_key, args.inner_html.get()));
        check(PyDict_SetItem(mended.get(), n.dangerouslySetInnerHTML, inner.get()));
        if (!attributes_first) arguments.prepend(Py_None);  // the mapping goes before the other arguments
    }
    if (mended) arguments.set_first(std::move(mended));
    return call;
}

namespace {

// constructor(*items), or vdom(name, *items) for an element html has none for.
PyObject* make_element(const ElementCall& call, PyObject* const* items, Py_ssize_t count) {
    if (!call.generic) return PyObject_Vectorcall(call.constructor.get(), items, count, nullptr);
    Ref vdom = global(names().vdom);
    Ref full = check(PyTuple_New(count + 1));
    PyTuple_SET_ITEM(full.get(), 0, Py_NewRef(call.name.get()));
    for (Py_ssize_t i = 0; i < count; ++i) PyTuple_SET_ITEM(full.get(), i + 1, Py_NewRef(items[i]));
    return PyObject_Vectorcall(vdom.get(), &PyTuple_GET_ITEM(full.get(), 0), count + 1, nullptr);
}

Ref build_element(PyObject*, const ArgumentList& args) {
    ElementCall call = element_call(args, true);
    Py_ssize_t count = call.arguments.count();
    PyObject* const* items = call.arguments.items();
    Ref element = Ref::steal(make_element(call, items, count));
    if (!element) {
        // Void elements reject the stand-in as a child, and `script` takes at
        // most one child: such an element is built without the stand-in.
        if (!args.stand_in || count == 0 || !PyErr_ExceptionMatches(PyExc_Exception)) throw_error();
        PyErr_Clear();
        element = check(make_element(call, items + 1, count - 1));
    }
    return element;
}

// The built list without its script elements, for a stream's live layout:
// the served page runs them itself (page_html.cpp).
Ref without_scripts(Ref built) {
    if (!PyList_CheckExact(built.get())) return built;
    Ref kept = check(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(built.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(built.get(), i);
        if (PyDict_CheckExact(item)) {
            PyObject* tag = PyDict_GetItemWithError(item, names().tagName);
            if (!tag && PyErr_Occurred()) throw_error();
            if (tag && PyUnicode_CheckExact(tag) && PyUnicode_CompareWithASCIIString(tag, "script") == 0) continue;
        }
        check(PyList_Append(kept.get(), item));
    }
    return kept;
}

Ref build_body(PyObject* self, PyObject* contents_list) { return build_contents(self, contents_list, crossing); }

// ----------------------------------------------------- the body's component

Ref render_body(NativeFunction& f) {
    const Names& n = names();
    Ref children = call_method(f.capture(0), n._create_contents_list_component, f.capture(1));
    Ref html = global(n.html);
    // A stream's live layout is mounted on the served page's body itself
    // (page_html.cpp): its children are the body's, with no div between.
    Ref root = getattr(html.get(), in_stream_render() ? intern("_") : n.div);
    return call_unpacked(root.get(), children.get());
}

const FunctionDef render_def = define<render_body>("create_component");

}  // namespace

Ref build_contents(PyObject* self, PyObject* contents_list, BuildContext context) {
    Ref built = walk_entries(self, contents_list, context, build_element);
    if (in_stream_render()) return without_scripts(std::move(built));
    return built;
}

Ref body_render_of(PyObject* component) {
    Ref wrapped = getattr_if_any(component, intern("__wrapped__"));
    if (!wrapped || Py_TYPE(wrapped.get()) != &NativeFunctionType) return Ref();
    if (reinterpret_cast<NativeFunction*>(wrapped.get())->def != &render_def) return Ref();
    return wrapped;
}

namespace {

Ref create_component_body(PyObject* self, PyObject* contents_list) {
    const Names& n = names();
    Ref captured = check(PyTuple_Pack(2, self, contents_list));
    Ref render = nested_function(render_def, n.render_qualname, captured.get());
    Ref comp = global(n.comp);
    return call(comp.get(), render.get());
}

}  // namespace

const FunctionDef create_component_def = define<create_component_body>("_create_component", {"self", "contents_list"});
const FunctionDef create_contents_list_component_def =
    define<build_body>("_create_contents_list_component", {"self", "contents_list"});
const FunctionDef find_lists_def = define<find_lists>("_find_lists", {"self", "data"});

void make_building_names() { the_names.make(); }

}  // namespace veltra::host

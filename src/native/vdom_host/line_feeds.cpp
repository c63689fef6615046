// The line-feed rule of line_feeds.hpp: which lone line feeds of an
// html.parser tree render.
#include "line_feeds.hpp"

#include "core/names.hpp"
#include "core/type_facts.hpp"

#include <string_view>
#include <utility>
#include <vector>

namespace veltra::host {
namespace {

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

// Elements whose leading line feed the browser's parser drops.
const char* const leading_line_feed[] = {"pre", "textarea", "listing"};

struct Names {
    PyObject* parent = intern("parent");
    PyObject* previous_sibling = intern("previous_sibling");
    PyObject* next_sibling = intern("next_sibling");
    PyObject* name = intern("name");
    PyObject* li = intern("li");
    PyObject* texts_as_in_dom = intern("texts_as_in_dom");
    PyObject* preformatted = interned_set(::veltra::host::preformatted).release();
    PyObject* block_level = interned_set(::veltra::host::block_level).release();
    PyObject* no_text_parents = interned_set(::veltra::host::no_text_parents).release();
    PyObject* leading_line_feed = interned_set(::veltra::host::leading_line_feed).release();
    PyObject* document_parts = interned_set({"body", "head", "html"}).release();
};
ExecTable<Names> the_names;
const Names& names() { return *the_names; }

bool in_set(PyObject* set, PyObject* item) { return PyUnicode_Check(item) && check(PySet_Contains(set, item)) == 1; }

// ---- shortcut: the tree's links straight from the instance dict ----
// Where the type's lookup would find them there first (a fact of the type,
// type_facts.hpp): one fact for the links and one for `name`, which a text's
// class makes a property.
bool reads_instance_dict(PyObject* o, PyObject* name) {
    static TypeFact links;
    static TypeFact named;
    const Names& t = names();
    if (name == t.name) {
        return named.holds(Py_TYPE(o), [&](PyTypeObject* type) { return reads_instance_dict_first(type, {t.name}); });
    }
    return links.holds(Py_TYPE(o), [&](PyTypeObject* type) {
        return reads_instance_dict_first(type, {t.parent, t.previous_sibling, t.next_sibling});
    });
}

// o.name, or null when it has none (or it is None).
Ref read(PyObject* o, PyObject* name) {
    if (reads_instance_dict(o, name)) {
        if (Ref found = from_instance_dict(o, name)) return found.get() == Py_None ? Ref() : std::move(found);
    }
    Ref value = getattr_if_any(o, name);
    if (value.get() == Py_None) return Ref();
    return value;
}

// Whether the content next to `node` on one side, going up through inline
// parents where it has no sibling there, is inline (text, or an element
// that is not block-level).
bool inline_beside(PyObject* node, PyObject* side) {
    const Names& t = names();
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

bool texts_as_in_dom(PyObject* element) {
    static TypeFact says_so;
    return says_so.holds(Py_TYPE(element), [](PyTypeObject* type) {
        return type_lookup(type, names().texts_as_in_dom).get() == Py_True;
    });
}

bool leading_line_feed_shows(PyObject* text) {
    const Names& t = names();
    if (!PyUnicode_Check(text) || PyUnicode_CheckExact(text)) return false;
    Ref held = Ref::borrow(text);
    Ref parent = read(held.get(), t.parent);
    if (parent && texts_as_in_dom(parent.get())) return true;
    return static_cast<bool>(read(held.get(), t.previous_sibling));
}

Ref text_after_leading_comment(PyObject* comment) {
    const Names& t = names();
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
// Of the thread: the nested walk goes through `self._parse_contents`, which a
// subclass may override.

namespace {

enum class Pre : unsigned char { unknown, no, yes };

struct OpenElement {
    PyObject* element;  // held by the walk that opened it, for as long as it is open
    Pre inside;
};

thread_local std::vector<OpenElement> open_elements;

// What one ancestor says by its name, if it settles the answer.
Pre settled_by_name(PyObject* element) {
    const Names& t = names();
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
        at = read(at.get(), names().parent);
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
        Ref parent = read(held.get(), names().parent);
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
    const Names& t = names();
    Ref sibling = read(node, side);
    if (!sibling || PyUnicode_Check(sibling.get())) return false;
    Ref name = read(sibling.get(), t.name);
    return name && PyUnicode_Check(name.get()) && PyUnicode_Compare(name.get(), t.li) == 0;
}

bool line_feed_shows(PyObject* text, LineFeedContext& context) {
    const Names& t = names();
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

bool drops_leading_line_feed(PyObject* name) {
    // An exact str is in the set of exact strs just when its text is one of
    // theirs: compared as text, the set's table is not read for every element.
    if (PyUnicode_CheckExact(name)) {
        if (PyUnicode_READY(name) < 0) throw_error();
        if (PyUnicode_KIND(name) != PyUnicode_1BYTE_KIND) return false;
        std::string_view text(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(name)), PyUnicode_GET_LENGTH(name));
        for (const char* dropping : leading_line_feed) {
            if (text == dropping) return true;
        }
        return false;
    }
    return in_set(names().leading_line_feed, name);
}

void make_line_feed_names() { the_names.make(); }

}  // namespace veltra::host

// The served page's HTML response: the head, the body as the live layout
// will show it, and the small script that hands the page over to the live
// layout and then runs the page's own scripts.
//
// ReactPy's client mounts an empty layout at once and fills it only when the
// websocket's first layout arrives, and it runs a body script through a
// <div> of its own. So the response carries a first paint of the body,
// rendered once from the same elements the layout is built from, as the
// body's own children; the client is mounted on the body itself, whose live
// layout (a stream's root is a fragment) has the same children. The page's
// scripts are written with a type no browser runs. When the layout arrives,
// the first paint is dropped in the same task (no frame without content),
// each script is made live at its place in the live layout, in document
// order, and the page's DOMContentLoaded and load reach the handlers those
// scripts set up. Readers without scripts read the first paint.
#include "host.hpp"

#include <initializer_list>
#include <string>
#include <vector>

namespace veltra::host {
namespace {

constexpr const char* kClientScript = "/_reactpy/assets/index.a1f87a11.js";

// The handover, run by the browser first in the head. While the page is
// parsed it gives each of the page's scripts a type no browser runs, in the
// instant between the parser's inserting it and running it (the parser
// delivers mutation records before it runs a script), keeping its own type
// in data-veltra-type: the HTML holds the page's scripts as written, which
// readers without scripts read. It holds back the document's
// DOMContentLoaded and load while the page's scripts are not yet live, and
// gives them again once they are. ReactPy's client mounts on the
// element with the id "app" and empties it on its first render: kMount runs
// the client with the body lent that id and emptied for that instant, in one
// module graph, so no frame is painted in between.
constexpr const char* kHandover = R"JS((() => {
  const later = "text/x-veltra-later", typeAttribute = "data-veltra-type";
  document.currentScript.remove();
  const scriptTypes = new Set(["", "module", "text/javascript", "application/javascript", "text/ecmascript",
    "application/ecmascript", "application/x-javascript", "application/x-ecmascript", "text/x-javascript",
    "text/x-ecmascript", "text/jscript", "text/livescript", "text/javascript1.0", "text/javascript1.1",
    "text/javascript1.2", "text/javascript1.3", "text/javascript1.4", "text/javascript1.5"]);
  // Whether the browser would run a script element: the page's, of a
  // JavaScript type (or a language attribute that names one).
  const runs = (node) => {
    if (node.localName !== "script" || node.hasAttribute("data-veltra-mount")) return false;
    let type = node.getAttribute("type");
    const language = node.getAttribute("language");
    if (!type && language) type = "text/" + language;
    return scriptTypes.has((type || "").trim().toLowerCase());
  };
  const holder = new MutationObserver((records) => holdScripts(records));
  const holdScripts = (records) => {
    for (const record of records) {
      for (const node of record.addedNodes) {
        if (!runs(node)) continue;
        if (node.hasAttribute("type")) node.setAttribute(typeAttribute, node.getAttribute("type"));
        node.setAttribute("type", later);
      }
    }
  };
  holder.observe(document.documentElement, {childList: true, subtree: true});
  let body = null, paint = [], painted = new Set();
  const held = new Set();
  let holding = true;
  const hold = (event) => {
    if (!holding || !event.isTrusted || event.target !== document) return;
    held.add(event.type);
    event.stopImmediatePropagation();
  };
  document.addEventListener("DOMContentLoaded", hold, true);
  addEventListener("load", hold, true);

  const inert = (node) => node.localName === "script" && node.getAttribute("type") === later;
  // Each script of the first paint goes where it stood in the live layout,
  // which is the first paint without the scripts: after the same element
  // and as much text.
  const place = (still, live, found) => {
    let element = null, text = 0;
    for (let child = still.firstChild; child; child = child.nextSibling) {
      if (child.nodeType === Node.TEXT_NODE) {
        text += child.length;
      } else if (inert(child)) {
        found.push({script: child, parent: live, after: element, text});
      } else if (child.nodeType === Node.ELEMENT_NODE) {
        const next = element ? element.nextElementSibling : live.firstElementChild;
        if (!next) continue;
        place(child, next, found);
        element = next;
        text = 0;
      }
    }
  };
  // Scripts put in place before take no text: the next one at the same
  // spot goes after them.
  const spot = ({parent, after, text}) => {
    let node = after && after.parentNode === parent ? after.nextSibling : parent.firstChild;
    while (node && (inert(node) || (node.nodeType === Node.TEXT_NODE && text >= node.length))) {
      if (!inert(node)) text -= node.length;
      node = node.nextSibling;
    }
    return node;
  };
  const isModule = (script) => (script.getAttribute(typeAttribute) || "").trim().toLowerCase() === "module";
  const deferred = (script) =>
    !script.hasAttribute("async") && (isModule(script) || (script.hasAttribute("src") && script.hasAttribute("defer")));
  let modules = 0;
  const start = (entry) => {
    const {script} = entry;
    // The page's own attributes, in its order: its type where the inert
    // one stands, or none.
    const live = document.createElement("script");
    for (const {name, value} of script.attributes) {
      if (name === "type") {
        if (script.hasAttribute(typeAttribute)) live.setAttribute("type", script.getAttribute(typeAttribute));
      } else if (name !== typeAttribute) {
        live.setAttribute(name, value);
      }
    }
    live.text = script.text;
    let done = null;
    if (live.hasAttribute("src")) {
      if (!live.hasAttribute("async") && !live.hasAttribute("nomodule"))
        done = new Promise((resolve) => { live.onload = live.onerror = resolve; });
    } else if (isModule(script)) {
      // An inline module fires no load: it says itself when it has run.
      const key = "veltraRan" + ++modules;
      done = new Promise((resolve) => {
        window[key] = resolve;
        addEventListener("error", resolve, {once: true});
      }).then(() => { delete window[key]; });
      live.text += "\n;window[" + JSON.stringify(key) + "]();";
    }
    script.replaceWith(live);
    return done;
  };
  const run = async (scripts) => {
    const {write, writeln} = document;
    // After the parse, document.write would replace the whole page: what a
    // script writes goes after it instead, scripts in it run.
    const ends = new Map();
    const writeHere = (text) => {
      const at = document.currentScript;
      if (!at || !at.parentNode) return;
      if (!ends.has(at)) ends.set(at, at.nextSibling);
      const end = ends.get(at), parent = at.parentNode;
      const range = document.createRange();
      range.selectNode(at);
      parent.insertBefore(range.createContextualFragment(text), end && end.parentNode === parent ? end : null);
    };
    document.write = (...parts) => writeHere(parts.join(""));
    document.writeln = (...parts) => writeHere(parts.join("") + "\n");
    try {
      for (const entry of scripts.filter((entry) => !deferred(entry.script))) await start(entry);
      for (const entry of scripts.filter((entry) => deferred(entry.script))) await start(entry);
    } finally {
      document.write = write;
      document.writeln = writeln;
      holding = false;
    }
    if (held.has("DOMContentLoaded")) document.dispatchEvent(new Event("DOMContentLoaded", {bubbles: true}));
    if (held.has("load")) dispatchEvent(new Event("load"));
    window.veltraLive = true;  // for whoever waits on the live page: tests, tools
  };
  // The live layout's first nodes: the first paint goes, in the same task.
  const observer = new MutationObserver((records) => {
    if (!records.some((r) => [...r.addedNodes].some((node) => !painted.has(node)))) return;
    observer.disconnect();
    const still = document.createElement("div");
    still.append(...paint);
    const found = [];
    place(still, body, found);
    // Every script goes to its place before any runs, in document order:
    // what one script adds moves no other.
    for (const entry of found) entry.parent.insertBefore(entry.script, spot(entry));
    const head = Array.from(document.head.getElementsByTagName("script")).filter(inert);
    run(head.map((script) => ({script})).concat(found));
  });
  let lent = null;
  window.veltraMount = {
    before() {
      // The page is parsed: every script of it is held.
      holdScripts(holder.takeRecords());
      holder.disconnect();
      document.querySelector("script[data-veltra-mount]").remove();
      body = document.body;
      paint = [...body.childNodes];
      painted = new Set(paint);
      lent = {id: body.getAttribute("id")};
      body.replaceChildren();
      body.id = "app";
    },
    after() {
      if (lent.id === null) body.removeAttribute("id");
      else body.setAttribute("id", lent.id);
      body.append(...paint);
      delete window.veltraMount;
      observer.observe(body, {childList: true});
    },
  };
})();)JS";

// ReactPy's client, run between the two steps of the handover's mount.
constexpr const char* kMount =
    "import \"data:text/javascript,veltraMount.before()\";\n"
    "import \"/_reactpy/assets/index.a1f87a11.js\";\n"
    "import \"data:text/javascript,veltraMount.after()\";\n";

// Of this thread: ReactPy's layout stands between the stream that renders and
// the builder that asks (StreamRenderScope).
thread_local bool stream_rendering = false;

// ------------------------------------------------------------ HTML writing

bool is_ascii_name_char(Py_UCS4 c) { return c > 0x20 && c != 0x7f; }

// A tag or attribute name that can be written as it is: no blank, quote,
// angle bracket, slash, equals sign or control character.
bool writable_name(PyObject* name) {
    if (!PyUnicode_Check(name) || check(PyUnicode_READY(name)) || PyUnicode_GET_LENGTH(name) == 0) return false;
    for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(name); ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(name, i);
        if (!is_ascii_name_char(c) || c == '"' || c == '\'' || c == '<' || c == '>' || c == '/' || c == '=')
            return false;
    }
    return true;
}

bool text_is(PyObject* text, const char* ascii) {
    return PyUnicode_Check(text) && PyUnicode_CompareWithASCIIString(text, ascii) == 0;
}

bool text_in(PyObject* text, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (text_is(text, name)) return true;
    }
    return false;
}

bool is_void(PyObject* tag) {
    return text_in(tag, {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "track",
                         "wbr", "param", "keygen", "basefont", "bgsound", "frame"});
}

class HtmlWriter {
public:
    std::string out;

    void raw(const char* text) { out += text; }

    // `text` as UTF-8; a lone surrogate becomes "?".
    void text(PyObject* value, bool escape, bool in_attribute = false) {
        Ref bytes = check(PyUnicode_AsEncodedString(value, "utf-8", "replace"));
        const char* data = PyBytes_AS_STRING(bytes.get());
        Py_ssize_t size = PyBytes_GET_SIZE(bytes.get());
        if (!escape) {
            out.append(data, static_cast<size_t>(size));
            return;
        }
        for (Py_ssize_t i = 0; i < size; ++i) {
            char c = data[i];
            switch (c) {
                case '&': out += "&amp;"; break;
                case '<': out += "&lt;"; break;
                case '>': out += in_attribute ? ">" : "&gt;"; break;
                case '"': out += in_attribute ? "&quot;" : "\""; break;
                default: out += c;
            }
        }
    }

    // A value as an attribute's text, or false when it sets no attribute.
    bool attribute_text(PyObject* value, Ref& text_out) {
        if (value == Py_None || value == Py_False) return false;
        if (value == Py_True) {
            text_out = check(PyUnicode_FromString(""));
            return true;
        }
        if (PyUnicode_Check(value)) {
            text_out = Ref::borrow(value);
            return true;
        }
        if (PyList_Check(value) || PyTuple_Check(value)) {
            // A list reaches the client's DOM as JavaScript writes an array.
            Ref comma = check(PyUnicode_FromString(","));
            Ref parts = check(PyList_New(0));
            Ref items = check(PySequence_Fast(value, "attribute list"));
            for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
                Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(items.get(), i));
                Ref part = PyUnicode_Check(item.get()) ? item.share() : check(PyObject_Str(item.get()));
                check(PyList_Append(parts.get(), part.get()));
            }
            text_out = check(PyUnicode_Join(comma.get(), parts.get()));
            return true;
        }
        if (PyDict_Check(value)) {
            text_out = style_text(value);
            return true;
        }
        if (PyLong_Check(value) || PyFloat_Check(value)) {
            text_out = check(PyObject_Str(value));
            return true;
        }
        return false;
    }

    void attribute(PyObject* name, PyObject* value) {
        Ref text;
        if (!writable_name(name) || !attribute_text(value, text)) return;
        out += ' ';
        this->text(name, false);
        out += "=\"";
        this->text(text.get(), true, true);
        out += '"';
    }

private:
    // A style mapping as declarations, the names written as CSS writes them.
    static Ref style_text(PyObject* style) {
        Ref parts = check(PyList_New(0));
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(style, &pos, &k, &v)) {
            Ref key = Ref::borrow(k), value = Ref::borrow(v);
            if (!PyUnicode_Check(key.get())) continue;
            Ref name = css_name(key.get());
            Ref shown = PyUnicode_Check(value.get()) ? value.share() : check(PyObject_Str(value.get()));
            Ref part = check(PyUnicode_FromFormat("%U: %U", name.get(), shown.get()));
            check(PyList_Append(parts.get(), part.get()));
        }
        Ref separator = check(PyUnicode_FromString("; "));
        return check(PyUnicode_Join(separator.get(), parts.get()));
    }

    // fontSize and font_size are font-size; a custom property stays as it is.
    static Ref css_name(PyObject* key) {
        std::u32string name;
        Py_ssize_t length = PyUnicode_GET_LENGTH(key);
        bool custom = length > 1 && PyUnicode_READ_CHAR(key, 0) == '-' && PyUnicode_READ_CHAR(key, 1) == '-';
        for (Py_ssize_t i = 0; i < length; ++i) {
            Py_UCS4 c = PyUnicode_READ_CHAR(key, i);
            if (!custom && c == '_') c = '-';
            if (!custom && c >= 'A' && c <= 'Z') {
                name += U'-';
                c = c - 'A' + 'a';
            }
            name += static_cast<char32_t>(c);
        }
        return check(
            PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, name.data(), static_cast<Py_ssize_t>(name.size())));
    }
};

// The name the client gives an attribute of the layout (ReactPy's
// normalizeAttribute): data_ and aria_ names and two others take dashes for
// underscores; any other name has each "_x" made "X".
Ref client_attribute_name(PyObject* name) {
    if (!PyUnicode_Check(name)) return Ref::borrow(name);
    Ref underscore = check(PyUnicode_FromString("_"));
    if (PyUnicode_Find(name, underscore.get(), 0, PY_SSIZE_T_MAX, 1) == -1) {
        if (PyErr_Occurred()) throw_error();
        return Ref::borrow(name);
    }
    bool dashed = PyUnicode_Tailmatch(name, intern("data_"), 0, PY_SSIZE_T_MAX, -1) == 1 ||
                  PyUnicode_Tailmatch(name, intern("aria_"), 0, PY_SSIZE_T_MAX, -1) == 1 ||
                  text_in(name, {"accept_charset", "http_equiv"});
    if (dashed) return check(PyUnicode_Replace(name, underscore.get(), intern("-"), -1));
    std::u32string result;
    Py_ssize_t length = PyUnicode_GET_LENGTH(name);
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(name, i);
        if (c == '_' && i + 1 < length) {
            Py_UCS4 next = PyUnicode_READ_CHAR(name, i + 1);
            if (next >= 'a' && next <= 'z') {
                result += static_cast<char32_t>(next - 'a' + 'A');
                ++i;
                continue;
            }
        }
        result += static_cast<char32_t>(c);
    }
    return check(
        PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, result.data(), static_cast<Py_ssize_t>(result.size())));
}

// The attribute that the property the client sets reflects: the layout
// gives form state as the DOM's default* properties.
Ref html_attribute_name(Ref name) {
    static const char* const reflected[][2] = {
        {"defaultChecked", "checked"},
        {"defaultSelected", "selected"},
        {"defaultValue", "value"},
        {"className", "class"},
        {"htmlFor", "for"},
    };
    for (const auto& pair : reflected) {
        if (text_is(name.get(), pair[0])) return Ref::borrow(intern(pair[1]));
    }
    return name;
}

// The name ReactPy's own HTML writer gives an attribute, as the head is
// written: data_ and aria_ names and two others take dashes for
// underscores, other data and aria names a dash before each capital.
Ref server_attribute_name(PyObject* name) {
    if (!PyUnicode_Check(name)) return Ref::borrow(name);
    bool prefixed = PyUnicode_Tailmatch(name, intern("data"), 0, PY_SSIZE_T_MAX, -1) == 1 ||
                    PyUnicode_Tailmatch(name, intern("aria"), 0, PY_SSIZE_T_MAX, -1) == 1;
    bool dashed = PyUnicode_Tailmatch(name, intern("data_"), 0, PY_SSIZE_T_MAX, -1) == 1 ||
                  PyUnicode_Tailmatch(name, intern("aria_"), 0, PY_SSIZE_T_MAX, -1) == 1 ||
                  text_in(name, {"accept_charset", "http_equiv"});
    if (dashed) return check(PyUnicode_Replace(name, intern("_"), intern("-"), -1));
    if (!prefixed) return Ref::borrow(name);
    std::u32string result;
    Py_ssize_t length = PyUnicode_GET_LENGTH(name);
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(name, i);
        if (i > 0 && c >= 'A' && c <= 'Z') result += U'-';
        result += static_cast<char32_t>(c);
    }
    return check(
        PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, result.data(), static_cast<Py_ssize_t>(result.size())));
}

// An item of a mapping by an interned key, or null.
Ref item_of(PyObject* dict, const char* key) {
    PyObject* found = PyDict_GetItemWithError(dict, intern(key));
    if (!found && PyErr_Occurred()) throw_error();
    return Ref::borrow(found);
}

// Writes ReactPy elements (VDOM mappings) and texts as HTML, without
// recursion, so that a page of any depth is written; ReactPy's client is
// left out where the mount runs it. Attribute names are given
// as the browser will have them: in the head and on scripts (never the
// client's) as ReactPy writes the head, elsewhere as the client names them.
class ElementWriter {
public:
    enum class Names { head, layout };
    ElementWriter(HtmlWriter& w, Names names, bool with_client = true)
        : w_(w), names_(names), with_client_(with_client) {}

    void write(PyObject* node) {
        visit(node);
        while (!stack_.empty()) {
            Frame& top = stack_.back();
            if (top.children && top.next < PySequence_Fast_GET_SIZE(top.children.get())) {
                Ref child = Ref::borrow(PySequence_Fast_GET_ITEM(top.children.get(), top.next++));
                visit(child.get());
                continue;
            }
            if (top.tag) {
                w_.raw("</");
                w_.text(top.tag.get(), false);
                w_.raw(">");
            }
            stack_.pop_back();
        }
    }

private:
    enum class Content { normal, raw, escapable_raw };
    struct Frame {
        Ref tag;       // null for a fragment
        Ref children;  // a fast sequence, or null
        Py_ssize_t next = 0;
        Content content = Content::normal;
        bool foreign = false;
    };

    Content parent_content() const { return stack_.empty() ? Content::normal : stack_.back().content; }
    bool parent_foreign() const { return !stack_.empty() && stack_.back().foreign; }

    void visit(PyObject* node) {
        if (PyUnicode_Check(node)) {
            Content content = parent_content();
            w_.text(node, content != Content::raw);
            return;
        }
        if (!PyDict_Check(node)) return;
        Ref tag = item_of(node, "tagName");
        if (!tag || !PyUnicode_Check(tag.get())) return;
        Frame frame;
        frame.foreign = parent_foreign();
        Ref children = item_of(node, "children");
        if (children && (PyList_Check(children.get()) || PyTuple_Check(children.get())))
            frame.children = check(PySequence_Fast(children.get(), "children"));
        if (PyUnicode_GET_LENGTH(tag.get()) == 0) {
            frame.content = parent_content();
            stack_.push_back(std::move(frame));
            return;
        }
        if (!writable_name(tag.get())) return;  // nothing the browser could parse back

        Ref attributes = item_of(node, "attributes");
        if (attributes && !PyDict_Check(attributes.get())) attributes = Ref();
        bool script = text_is(tag.get(), "script");
        if (script && !with_client_ && is_client(attributes.get())) return;

        w_.raw("<");
        w_.text(tag.get(), false);
        Ref inner;  // children given as HTML, which the client sets as innerHTML
        if (attributes) {
            bool textarea = text_is(tag.get(), "textarea"), select = text_is(tag.get(), "select");
            Py_ssize_t pos = 0;
            PyObject *k, *v;
            while (PyDict_Next(attributes.get(), &pos, &k, &v)) {
                Ref key = Ref::borrow(k), value = Ref::borrow(v);
                if (text_is(key.get(), "dangerouslySetInnerHTML")) {
                    Ref html = PyDict_Check(value.get()) ? item_of(value.get(), "__html") : Ref();
                    if (html && PyUnicode_Check(html.get())) inner = std::move(html);
                    continue;
                }
                // The value the client sets on these is the element's text, or its selected option.
                if ((textarea || select) && text_is(key.get(), "value")) continue;
                Ref name = names_ == Names::head || script ? server_attribute_name(key.get())
                                                           : html_attribute_name(client_attribute_name(key.get()));
                w_.attribute(name.get(), value.get());
            }
        }
        w_.raw(">");
        if (!frame.foreign && is_void(tag.get())) return;
        if (inner) w_.text(inner.get(), false);

        if (text_in(tag.get(), {"svg", "math"})) frame.foreign = true;
        if (text_is(tag.get(), "foreignObject")) frame.foreign = false;
        if (!frame.foreign) {
            if (text_in(tag.get(), {"script", "style", "xmp", "iframe", "noembed", "noframes"}))
                frame.content = Content::raw;
            else if (text_in(tag.get(), {"textarea", "title"})) frame.content = Content::escapable_raw;
        }
        frame.tag = std::move(tag);
        stack_.push_back(std::move(frame));
    }

    // ReactPy's own client, which the served page loads itself.
    static bool is_client(PyObject* attributes) {
        if (!attributes) return false;
        Ref src = item_of(attributes, "src");
        return src && text_is(src.get(), kClientScript);
    }

    HtmlWriter& w_;
    Names names_;
    bool with_client_;
    std::vector<Frame> stack_;
};

// The attributes of the page's own html or body element (Beautiful Soup's
// mapping, multi-valued ones as lists) as HTML writes them.
void write_page_attributes(HtmlWriter& w, PyObject* attrs) {
    if (!attrs || !PyDict_Check(attrs)) return;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(attrs, &pos, &k, &v)) {
        Ref key = Ref::borrow(k), value = Ref::borrow(v);
        Ref text;
        if (PyList_Check(value.get()) || PyTuple_Check(value.get())) {
            Ref blank = check(PyUnicode_FromString(" "));
            text = check(PyUnicode_Join(blank.get(), value.get()));
        } else if (value.get() == Py_None) {
            text = check(PyUnicode_FromString(""));
        } else {
            text = value.share();
        }
        w.attribute(key.get(), text.get());
    }
}

// The head value as ReactPy writes it: a text as it is, one element, or a
// sequence of elements and texts.
void write_head(HtmlWriter& w, PyObject* head, bool with_client) {
    if (PyUnicode_Check(head)) {
        w.text(head, false);
        return;
    }
    ElementWriter elements(w, ElementWriter::Names::head, with_client);
    if (PyDict_Check(head)) {
        elements.write(head);
        return;
    }
    Ref items = check(PySequence_Fast(head, "the page head must be a sequence"));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
        Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(items.get(), i));
        elements.write(item.get());
    }
}

// An identifier of a doctype in quotes it cannot hold: the tokenizer ends
// one at its own quote, so it never holds both kinds.
void append_identifier(std::u32string& out, PyObject* id) {
    char32_t quote = PyUnicode_FindChar(id, '"', 0, PyUnicode_GET_LENGTH(id), 1) >= 0 ? U'\'' : U'"';
    out += quote;
    for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(id); ++i) out += static_cast<char32_t>(PyUnicode_READ_CHAR(id, i));
    out += quote;
}

// A doctype that the browser's tokenizer reads back into `token` (name,
// public id, system id, force-quirks; reading.py keeps it), whatever the page
// wrote: the rendering mode and document.doctype follow from these alone. A
// malformed doctype's force-quirks is given again by leaving the last
// identifier unclosed (the `>` ends it), or by a SYSTEM with none.
Ref doctype_of_token(PyObject* token) {
    if (!PyTuple_Check(token) || PyTuple_GET_SIZE(token) != 4) return Ref();
    PyObject* name = PyTuple_GET_ITEM(token, 0);
    PyObject* public_id = PyTuple_GET_ITEM(token, 1);
    PyObject* system_id = PyTuple_GET_ITEM(token, 2);
    if (!PyUnicode_Check(name) || (public_id != Py_None && !PyUnicode_Check(public_id)) ||
        (system_id != Py_None && !PyUnicode_Check(system_id)))
        return Ref();
    for (PyObject* part : {name, public_id, system_id})
        if (part != Py_None) check(PyUnicode_READY(part));
    bool force_quirks = check(PyObject_IsTrue(PyTuple_GET_ITEM(token, 3)));
    std::u32string out = U"<!DOCTYPE";
    if (PyUnicode_GET_LENGTH(name) > 0) {  // none: quirks, and no identifier can follow
        out += U' ';
        for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(name); ++i)
            out += static_cast<char32_t>(PyUnicode_READ_CHAR(name, i));
        if (public_id != Py_None) {
            out += U" PUBLIC ";
            append_identifier(out, public_id);
        }
        if (system_id != Py_None) {
            out += public_id != Py_None ? U" " : U" SYSTEM ";
            append_identifier(out, system_id);
        }
        if (force_quirks) {
            if (public_id != Py_None || system_id != Py_None) out.pop_back();
            else out += U" SYSTEM";
        }
    }
    out += U'>';
    return check(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size())));
}

// The doctype the browser takes from the page, as the served page writes it,
// or null when it takes none: only one before the first element or text
// counts. Read as the browser reads it, the page's token is written back;
// otherwise what Beautiful Soup keeps of it, name and identifiers.
Ref page_doctype(PyObject* soup) {
    Ref contents = getattr_if_any(soup, intern("contents"));
    if (!contents || !(PyList_Check(contents.get()) || PyTuple_Check(contents.get()))) return Ref();
    Ref element_module = check(PyImport_ImportModule("bs4.element"));
    Ref doctype_type = getattr(element_module.get(), intern("Doctype"));
    Ref markup_type = getattr(element_module.get(), intern("PreformattedString"));
    Ref items = check(PySequence_Fast(contents.get(), "contents"));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
        Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(items.get(), i));
        if (check(PyObject_IsInstance(item.get(), doctype_type.get()))) {
            Ref token = getattr_if_any(item.get(), intern("doctype_token"));
            if (Ref written = token ? doctype_of_token(token.get()) : Ref()) return written;
            Ref text = check(PyObject_Str(item.get()));
            return check(PyUnicode_FromFormat("<!DOCTYPE %U>", text.get()));
        }
        if (check(PyObject_IsInstance(item.get(), markup_type.get()))) continue;  // a comment, <?xml ...?>
        if (!PyUnicode_Check(item.get())) return Ref();
        Ref stripped = check(PyObject_CallMethod(item.get(), "strip", "s", " \t\n\r\f"));
        if (PyUnicode_GET_LENGTH(stripped.get()) != 0) return Ref();
    }
    return Ref();
}

// Gives the cached page to every request for it: its UTF-8 bytes, which
// Flask hands the server as they are (a text would be encoded per answer).
PyObject* page_view(PyObject* captured, PyObject*, PyObject*) { return Py_NewRef(PyTuple_GET_ITEM(captured, 0)); }
PyMethodDef page_view_def = {"send_client_dir", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(page_view)),
                             METH_VARARGS | METH_KEYWORDS, nullptr};

}  // namespace

StreamRenderScope::StreamRenderScope() : saved_(stream_rendering) { stream_rendering = true; }
StreamRenderScope::~StreamRenderScope() { stream_rendering = saved_; }
bool in_stream_render() { return stream_rendering; }

void keep_page_attributes(PyObject* component, PyObject* soup) {
    if (!PyFunction_Check(component)) return;  // nowhere to keep them
    Ref kept = check(PyTuple_New(3));
    int i = 0;
    for (const char* part : {"html", "body"}) {
        // A tree without the element (or a parser of the caller's own) gives none.
        Ref element = getattr_if_any(soup, intern(part));
        Ref attrs = element && element.get() != Py_None ? getattr_if_any(element.get(), intern("attrs")) : Ref();
        if (!attrs || !PyDict_Check(attrs.get())) attrs = Ref::borrow(Py_None);
        PyTuple_SET_ITEM(kept.get(), i++, attrs.release());
    }
    Ref doctype = page_doctype(soup);
    if (!doctype) doctype = Ref::borrow(Py_None);
    PyTuple_SET_ITEM(kept.get(), i, doctype.release());
    setattr(component, intern("_veltra_page_attributes"), kept.get());
}

Ref page_html(PyObject* head, PyObject* body) {
    HtmlWriter w;
    Ref attributes = getattr_if_any(body, intern("_veltra_page_attributes"));
    PyObject* html_attrs = nullptr;
    PyObject* body_attrs = nullptr;
    PyObject* doctype = nullptr;
    if (attributes && PyTuple_Check(attributes.get()) && PyTuple_GET_SIZE(attributes.get()) == 3) {
        html_attrs = PyTuple_GET_ITEM(attributes.get(), 0);
        body_attrs = PyTuple_GET_ITEM(attributes.get(), 1);
        doctype = PyTuple_GET_ITEM(attributes.get(), 2);
    }
    Ref render = body_render_of(body);
    Ref root;
    if (render) root = call(render.get());

    // A page that was read keeps its own doctype, or its lack of one: the
    // browser picks quirks, limited-quirks or no-quirks mode from it.
    if (!attributes || !PyTuple_Check(attributes.get())) {
        w.raw("<!doctype html>\n");
    } else if (doctype && PyUnicode_Check(doctype)) {
        w.text(doctype, false);
        w.raw("\n");
    }
    w.raw("<html");
    // A page that was read keeps its html element as written, without a
    // language it never named (lang picks fonts and hyphenation).
    if (html_attrs && PyDict_Check(html_attrs)) write_page_attributes(w, html_attrs);
    else w.raw(" lang=\"en\"");
    w.raw(">\n<head>\n<meta charset=\"utf-8\" />\n");
    // With a painted body the handover comes before any script of the page
    // and the client is run by the mount, which the handover's two steps
    // surround; both leave the document once run, so the body holds the
    // page's children alone.
    if (root) {
        w.raw("<script>");
        w.raw(kHandover);
        w.raw("</script>\n");
    }
    write_head(w, head, !root);
    if (root) {
        w.raw("\n<script type=\"module\" data-veltra-mount>\n");
        w.raw(kMount);
        w.raw("</script>");
    } else {
        w.raw("\n<script type=\"module\" crossorigin src=\"");
        w.raw(kClientScript);
        w.raw("\"></script>");
    }
    w.raw("\n</head>\n<body");
    write_page_attributes(w, body_attrs);
    w.raw(">\n");
    if (root) {
        // The root div's children are the body's, as in the live layout.
        Ref children = PyDict_Check(root.get()) ? item_of(root.get(), "children") : Ref();
        if (children && (PyList_Check(children.get()) || PyTuple_Check(children.get()))) {
            ElementWriter writer(w, ElementWriter::Names::layout);
            Ref items = check(PySequence_Fast(children.get(), "children"));
            for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
                Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(items.get(), i));
                writer.write(item.get());
            }
        }
        w.raw("\n");
    } else {
        w.raw("<div id=\"app\"></div>\n");
    }
    w.raw("</body>\n</html>\n");
    return check(PyBytes_FromStringAndSize(w.out.data(), static_cast<Py_ssize_t>(w.out.size())));
}

void serve_page_html(PyObject* app, PyObject* body, PyObject* options) {
    Ref id = check(PyLong_FromVoidPtr(app));
    Ref endpoint = check(PyUnicode_FromFormat("reactpy_spa_%S.send_client_dir", id.get()));
    Ref views = getattr(app, intern("view_functions"));
    int present = check(PySequence_Contains(views.get(), endpoint.get()));
    if (!present) return;  // configured by something else than ReactPy's backend
    Ref head = getattr(options, intern("head"));
    Ref page = page_html(head.get(), body);
    Ref captured = check(PyTuple_Pack(1, page.get()));
    Ref view = check(PyCFunction_NewEx(&page_view_def, captured.get(), module_name()));
    check(PyObject_SetItem(views.get(), endpoint.get(), view.get()));
}

}  // namespace veltra::host

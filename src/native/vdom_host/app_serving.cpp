// Application serving: the Flask application with its asset route, the page
// head and ReactPy's backend configuration, the free-port search and the run
// of the development server.
#include "host.hpp"

#include "building.hpp"
#include "core/statements.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <initializer_list>
#include <optional>
#include <vector>

namespace veltra::host {
namespace {

struct Names {
    // module-level names
    PyObject* Flask = intern("Flask");
    PyObject* Path = intern("Path");
    PyObject* os = intern("os");
    PyObject* send_file = intern("send_file");
    PyObject* Options = intern("Options");
    PyObject* configure = intern("configure");
    PyObject* html = intern("html");
    PyObject* socket = intern("socket");
    PyObject* closing = intern("closing");
    PyObject* asyncio = intern("asyncio");
    PyObject* serve_development_app = intern("serve_development_app");
    PyObject* dunder_name = intern("__name__");
    // attributes
    PyObject* _app = intern("_app");
    PyObject* _options = intern("_options");
    PyObject* _log = intern("_log");
    PyObject* getcwd = intern("getcwd");
    PyObject* mkdir = intern("mkdir");
    PyObject* name = intern("name");
    PyObject* add_url_rule = intern("add_url_rule");
    PyObject* url_map = intern("url_map");
    PyObject* iter_rules = intern("iter_rules");
    PyObject* endpoint = intern("endpoint");
    PyObject* rule = intern("rule");
    PyObject* methods = intern("methods");
    PyObject* debug = intern("debug");
    PyObject* info = intern("info");
    PyObject* path = intern("path");
    PyObject* isfile = intern("isfile");
    PyObject* realpath = intern("realpath");
    PyObject* flask_module = intern("flask");
    PyObject* current_app = intern("current_app");
    PyObject* config = intern("config");
    PyObject* links_out_key = intern("VELTRA_ASSET_LINKS_OUT");
    PyObject* headers = intern("headers");
    PyObject* nosniff_header = intern("X-Content-Type-Options");
    PyObject* nosniff = intern("nosniff");
    PyObject* head = intern("head");
    PyObject* get = intern("get");
    PyObject* title = intern("title");
    PyObject* script = intern("script");
    PyObject* bind = intern("bind");
    PyObject* setsockopt = intern("setsockopt");
    PyObject* getaddrinfo = intern("getaddrinfo");
    PyObject* lookup_keywords = check(PyTuple_Pack(2, intern("type"), intern("flags"))).release();
    PyObject* environ = intern("environ");
    PyObject* run = intern("run");
    PyObject* dunder_module = intern("__module__");
    PyObject* _find_available_port = intern("_find_available_port");
    PyObject* _create_contents_list_component = intern("_create_contents_list_component");
    PyObject* attributes = intern("attributes");
    PyObject* children = intern("children");
    // texts
    PyObject* assets = intern("assets");
    PyObject* static_ = intern("static");
    PyObject* asset_pattern = intern("/<path:endpoint>/<path:path>");
    PyObject* asset_view_qualname = intern("VeltraVdomHost._create_app.<locals>.asset_view");
    PyObject* module_text = intern("module");
    PyObject* type_text = intern("type");
    PyObject* src_text = intern("src");
    PyObject* client_script = intern("/_reactpy/assets/index.a1f87a11.js");
    PyObject* default_title = intern("Veltra Reactpy");
    PyObject* flask_debug = intern("FLASK_DEBUG");
    PyObject* true_text = intern("true");
    PyObject* false_text = intern("false");
    PyObject* slash = intern("/");
    PyObject* dot = intern(".");
    PyObject* dotdot = intern("..");
    PyObject* blank = intern(" ");
    PyObject* empty = intern("");
    PyObject* mkdir_keywords = check(PyTuple_Pack(2, intern("parents"), intern("exist_ok"))).release();
    PyObject* rule_keywords = check(PyTuple_Pack(2, intern("endpoint"), intern("view_func"))).release();
};
ExecTable<Names> the_names;
const Names& names() { return *the_names; }

// The pieces joined into one text, each formatted as an f-string field is.
Ref join_text(std::initializer_list<PyObject*> pieces) {
    Ref parts = check(PyList_New(0));
    for (PyObject* piece : pieces) {
        Ref text = text_of(piece);
        check(PyList_Append(parts.get(), text.get()));
    }
    return check(PyUnicode_Join(names().empty, parts.get()));
}

bool equals(PyObject* a, PyObject* b) {
    Ref result = check(PyObject_RichCompare(a, b, Py_EQ));
    return is_true(result.get());
}

// The mapping of ReactPy's client script, made anew for every head.
Ref module_script(PyObject* html) {
    const Names& n = names();
    Ref attrs = check(PyDict_New());
    check(PyDict_SetItem(attrs.get(), n.src_text, n.client_script));
    check(PyDict_SetItem(attrs.get(), n.type_text, n.module_text));
    Ref script = getattr(html, n.script);
    return call(script.get(), attrs.get());
}

// ReactPy writes the served head as HTML text with str() of each attribute
// value, so a flattened multi-valued attribute would reach the browser as
// rel="['stylesheet']". Gives the element with every list of texts joined by
// blanks, as HTML writes such values: a copy where anything changed, else the
// element itself.
Ref html_ready(PyObject* element) {
    const Names& n = names();
    if (!PyDict_Check(element)) return Ref::borrow(element);

    // Everything read from the element is held: hashing a key may run code
    // that takes it out of the element, and so may a child's own code.
    Ref attributes;
    Ref attrs = Ref::borrow(PyDict_GetItemWithError(element, n.attributes));
    if (!attrs && PyErr_Occurred()) throw_error();
    if (attrs && PyDict_Check(attrs.get())) {
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(attrs.get(), &pos, &k, &v)) {
            if (!PyList_Check(v)) continue;
            Ref key = Ref::borrow(k), value = Ref::borrow(v);
            bool texts = true;
            for (Py_ssize_t i = 0; texts && i < PyList_GET_SIZE(v); ++i) texts = PyUnicode_Check(PyList_GET_ITEM(v, i));
            if (!texts) continue;
            Ref joined = check(PyUnicode_Join(n.blank, value.get()));
            if (!attributes) attributes = check(PyDict_Copy(attrs.get()));
            check(PyDict_SetItem(attributes.get(), key.get(), joined.get()));
        }
    }

    Ref children;
    Ref kids = Ref::borrow(PyDict_GetItemWithError(element, n.children));
    if (!kids && PyErr_Occurred()) throw_error();
    if (kids && PyList_Check(kids.get())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(kids.get()); ++i) {
            Ref child = Ref::borrow(PyList_GET_ITEM(kids.get(), i));
            Ref ready;
            {
                RecursionGuard guard(" while preparing the page head");
                ready = html_ready(child.get());
            }
            if (ready.get() == child.get()) continue;
            if (!children) children = check(PyList_GetSlice(kids.get(), 0, PyList_GET_SIZE(kids.get())));
            if (i < PyList_GET_SIZE(children.get())) {
                check(PyList_SetItem(children.get(), i, ready.release()));
            }
        }
    }

    if (!attributes && !children) return Ref::borrow(element);
    Ref copy = check(PyDict_Copy(element));
    if (attributes) check(PyDict_SetItem(copy.get(), n.attributes, attributes.get()));
    if (children) check(PyDict_SetItem(copy.get(), n.children, children.get()));
    return copy;
}

// The head value of the content-list branch: what the builder returns under
// the head's rules (building.hpp), then ReactPy's client script. What an
// override returns is made ready for HTML text here; the own builder's
// elements already are.
Ref head_from_contents(PyObject* self, PyObject* head_list) {
    const Names& n = names();
    BuildContext head_rules;
    head_rules.head = true;
    Ref builder = getattr(self, n._create_contents_list_component);
    bool own = is_own_builder(builder.get(), self);
    Ref head = own ? build_contents(self, head_list, head_rules) : call_builder(builder.get(), head_list, head_rules);
    Ref html = global(n.html);
    Ref script = module_script(html.get());
    Ref tail = check(PyList_New(1));
    PyList_SET_ITEM(tail.get(), 0, script.release());
    head = check(PyNumber_Add(head.get(), tail.get()));
    if (!own && PyList_CheckExact(head.get())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(head.get()); ++i) {
            Ref element = Ref::borrow(PyList_GET_ITEM(head.get(), i));
            Ref ready = html_ready(element.get());
            if (ready.get() != element.get() && i < PyList_GET_SIZE(head.get()))
                check(PyList_SetItem(head.get(), i, ready.release()));
        }
    }
    return head;
}

// The head value of the head-pairs branch: the pairs' elements, then the
// default title and the client script where no pair gives them.
Ref head_from_pairs(PyObject* head_attrs) {
    const Names& n = names();
    Ref head = check(PyList_New(0));

    for_each_item(head_attrs, [&](PyObject* item) {
        auto [key, value] = unpack_pair(item);
        Ref html = global(n.html);
        Ref constructor = element_constructor(html.get(), key.get());
        Ref element = call(constructor.get(), value.get());
        check(PyList_Append(head.get(), element.get()));
    });

    // The search stops at the first title: later pairs are not unpacked or compared.
    bool has_title = false;
    Ref pairs = check(PyObject_GetIter(head_attrs));
    while (!has_title) {
        Ref item = Ref::steal(PyIter_Next(pairs.get()));
        if (!item) {
            if (PyErr_Occurred()) throw_error();
            break;
        }
        auto [key, value] = unpack_pair(item.get());
        has_title = equals(key.get(), n.title);
    }
    if (!has_title) {
        Ref html = global(n.html);
        Ref title = getattr(html.get(), n.title);
        Ref element = call(title.get(), n.default_title);
        check(PyList_Append(head.get(), element.get()));
    }

    bool has_module_script = false;
    for_each_item(head_attrs, [&](PyObject* item) {
        auto [key, value] = unpack_pair(item);
        if (!equals(key.get(), n.script)) return;
        Ref get = getattr(value.get(), n.get);
        Ref type = call(get.get(), n.type_text);
        if (equals(type.get(), n.module_text)) has_module_script = true;
    });
    if (!has_module_script) {
        Ref html = global(n.html);
        Ref element = module_script(html.get());
        check(PyList_Append(head.get(), element.get()));
    }
    return check(PyList_AsTuple(head.get()));
}

Ref configure_page(PyObject* self, PyObject* app, PyObject* body, PyObject* head_list, PyObject* head_attrs) {
    const Names& n = names();
    setattr(self, n._app, app);
    Ref options_type = global(n.Options);
    Ref options = call(options_type.get());
    setattr(self, n._options, options.get());

    Ref head = is_true(head_attrs) ? head_from_pairs(head_attrs) : head_from_contents(self, head_list);

    Ref stored = getattr(self, n._options);
    setattr(stored.get(), n.head, head.get());

    bool mended = mend_reactpy_stream();
    Ref configure = global(n.configure);
    Ref the_app = getattr(self, n._app);
    Ref the_options = getattr(self, n._options);
    call(configure.get(), the_app.get(), body, the_options.get());
    mend_reactpy_routes(the_app.get());
    ready_for_streams(the_app.get());
    // The painted page leaves the scripts to the page, which only the mended
    // stream's layouts do.
    if (mended) serve_page_html(the_app.get(), body, the_options.get());
    return Ref::borrow(Py_None);
}

// Takes 404 from werkzeug, as Flask's own abort(404) does.
[[noreturn]] void raise_not_found() {
    Ref module = check(PyImport_Import(intern("werkzeug.exceptions")));
    Ref not_found = getattr(module.get(), intern("NotFound"));
    Ref error = call(not_found.get());
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
    throw_error();
}

// The segments of an absolute path text after lexical normalisation: "." and
// empty segments dropped, ".." cancelling the one before (and staying at the
// root). False when the text is no absolute path.
bool normal_segments(PyObject* text, std::vector<Ref>& out) {
    const Names& n = names();
    if (!PyUnicode_Check(text) || PyUnicode_GET_LENGTH(text) == 0 || PyUnicode_READ_CHAR(text, 0) != '/') return false;
    Ref parts = check(PyUnicode_Split(text, n.slash, -1));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parts.get()); ++i) {
        PyObject* part = PyList_GET_ITEM(parts.get(), i);
        if (PyUnicode_GET_LENGTH(part) == 0 || PyUnicode_Compare(part, n.dot) == 0) continue;
        if (PyUnicode_Compare(part, n.dotdot) == 0) {
            if (!out.empty()) out.pop_back();
            continue;
        }
        out.push_back(Ref::borrow(part));
    }
    return true;
}

// True when `file` lies below `folder` by its text alone, following no link.
bool lies_below(PyObject* file, PyObject* folder) {
    Ref file_text = check(PyOS_FSPath(file));
    Ref folder_text = check(PyOS_FSPath(folder));
    std::vector<Ref> inner, outer;
    if (!normal_segments(file_text.get(), inner) || !normal_segments(folder_text.get(), outer)) return false;
    if (inner.size() <= outer.size()) return false;
    for (size_t i = 0; i < outer.size(); ++i) {
        if (PyUnicode_Compare(inner[i].get(), outer[i].get()) != 0) {
            if (PyErr_Occurred()) throw_error();
            return false;
        }
    }
    return true;
}

// Whether the serving app lets asset links lead out of the asset folder
// (app.config["VELTRA_ASSET_LINKS_OUT"]): for a folder whose links are the
// site's own, as Debian's documentation links its shared scripts.
bool links_out_allowed() {
    const Names& n = names();
    Ref flask = check(PyImport_Import(n.flask_module));
    Ref app = getattr(flask.get(), n.current_app);
    Ref config = getattr(app.get(), n.config);
    Ref allowed = call_method(config.get(), n.get, n.links_out_key);
    return is_true(allowed.get());
}

// True when a segment of `file` below `folder` starts with a dot.
bool hidden_below(PyObject* file, PyObject* folder) {
    Ref file_text = check(PyOS_FSPath(file));
    Ref folder_text = check(PyOS_FSPath(folder));
    std::vector<Ref> inner, outer;
    if (!normal_segments(file_text.get(), inner) || !normal_segments(folder_text.get(), outer)) return false;
    for (size_t i = outer.size(); i < inner.size(); ++i)
        if (PyUnicode_GET_LENGTH(inner[i].get()) > 0 && PyUnicode_READ_CHAR(inner[i].get(), 0) == '.') return true;
    return false;
}

// One asset rule's view: the file below the asset folder that the URL names.
Ref asset_view(NativeFunction& self, PyObject* endpoint, PyObject* path) {
    const Names& n = names();
    PyObject* assets = self.capture(0);
    Ref folder = check(PyNumber_TrueDivide(assets, endpoint));
    Ref file = check(PyNumber_TrueDivide(folder.get(), path));
    if (!lies_below(file.get(), assets)) raise_not_found();
    // What a site rarely means to publish is not found: a dotfile or dot
    // folder (.env, .git/config), and a file whose links lead out of the
    // asset folder.
    if (hidden_below(file.get(), assets)) raise_not_found();
    // A missing file or a folder is the client's miss, not a server error.
    Ref os = global(n.os);
    Ref os_path = getattr(os.get(), n.path);
    Ref isfile = getattr(os_path.get(), n.isfile);
    Ref found = call(isfile.get(), file.get());
    if (!is_true(found.get())) raise_not_found();
    if (!links_out_allowed()) {
        Ref realpath = getattr(os_path.get(), n.realpath);
        Ref real_file = call(realpath.get(), file.get());
        Ref real_assets = call(realpath.get(), assets);
        if (!lies_below(real_file.get(), real_assets.get())) raise_not_found();
    }
    Ref send_file = global(n.send_file);
    Ref response = call(send_file.get(), file.get());
    // The type is the file name's: a browser must not guess another from the bytes.
    Ref headers = getattr(response.get(), n.headers);
    check(PyObject_SetItem(headers.get(), n.nosniff_header, n.nosniff));
    return response;
}

const FunctionDef asset_view_def = define<asset_view>("asset_view", {"endpoint", "path"});

Ref create_app(PyObject* self, PyObject* endpoints) {
    const Names& n = names();
    Ref flask = global(n.Flask);
    Ref module = global(n.dunder_name);
    Ref app = call(flask.get(), module.get());

    if (is_true(endpoints)) {
        Ref os = global(n.os);
        Ref getcwd = getattr(os.get(), n.getcwd);
        Ref cwd = call(getcwd.get());
        Ref path_type = global(n.Path);
        Ref base = call(path_type.get(), cwd.get());
        Ref assets = check(PyNumber_TrueDivide(base.get(), n.assets));

        Ref folders = check(PyList_New(0));
        for_each_item(endpoints, [&](PyObject* entry) {
            if (equals(entry, n.static_)) return;
            Ref folder = check(PyNumber_TrueDivide(assets.get(), entry));
            check(PyList_Append(folders.get(), folder.get()));
        });

        Ref captured = check(PyTuple_Pack(1, assets.get()));
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(folders.get()); ++k) {
            PyObject* folder = PyList_GET_ITEM(folders.get(), k);
            Ref mkdir = getattr(folder, n.mkdir);
            call_kw(mkdir.get(), 0, n.mkdir_keywords, Py_True, Py_True);
            Ref view = nested_function(asset_view_def, n.asset_view_qualname, captured.get());
            Ref add_url_rule = getattr(app.get(), n.add_url_rule);
            Ref name = getattr(folder, n.name);
            call_kw(add_url_rule.get(), 1, n.rule_keywords, n.asset_pattern, name.get(), view.get());
        }
    }

    Ref url_map = getattr(app.get(), n.url_map);
    Ref iter_rules = getattr(url_map.get(), n.iter_rules);
    Ref rules = call(iter_rules.get());
    for_each_item(rules.get(), [&](PyObject* rule) {
        Ref log = getattr(self, n._log);
        Ref debug = getattr(log.get(), n.debug);
        Ref endpoint = getattr(rule, n.endpoint);
        Ref pattern = getattr(rule, n.rule);
        Ref methods = getattr(rule, n.methods);
        Ref line = join_text({intern("Endpoint: "), endpoint.get(), intern(", URL: "), pattern.get(),
                              intern(", Methods: "), methods.get()});
        call(debug.get(), line.get());
    });
    return app;
}

// Where the probes bind: the family and the address (without its port) that
// the host names for a listening socket, looked up once. Text that is not a
// host name (empty: every IPv4 interface; not text: bind's own error) goes to
// bind as it is, on an IPv4 socket.
struct ProbeTarget {
    long family = AF_INET;
    Ref host;
    Ref rest;  // an IPv6 address's flow and scope
};

std::optional<ProbeTarget> probe_target(PyObject* host) {
    const Names& n = names();
    ProbeTarget target{AF_INET, Ref::borrow(host), check(PyTuple_New(0))};
    if (!PyUnicode_Check(host) || PyUnicode_GET_LENGTH(host) == 0) return target;
    Ref socket_module = global(n.socket);
    Ref getaddrinfo = getattr(socket_module.get(), n.getaddrinfo);
    Ref zero = check(PyLong_FromLong(0));
    Ref stream = check(PyLong_FromLong(SOCK_STREAM));
    Ref passive = check(PyLong_FromLong(AI_PASSIVE));
    Ref found;
    try {
        found = call_kw(getaddrinfo.get(), 2, n.lookup_keywords, host, zero.get(), stream.get(), passive.get());
    } catch (const PyErrOccurred&) {
        if (!PyErr_ExceptionMatches(PyExc_OSError)) throw;
        PyErr_Clear();  // a host that does not resolve has no port
        return std::nullopt;
    }
    Ref first = check(PySequence_GetItem(found.get(), 0));
    Ref family = check(PySequence_GetItem(first.get(), 0));
    Ref address = check(PySequence_GetItem(first.get(), 4));
    target.family = PyLong_AsLong(family.get());
    if (target.family == -1 && PyErr_Occurred()) throw_error();
    target.host = check(PySequence_GetItem(address.get(), 0));
    target.rest = check(PySequence_GetSlice(address.get(), 2, PY_SSIZE_T_MAX));
    return target;
}

// One probe: true when the target binds on `port`, with SO_REUSEADDR as the
// server's own socket binds, so a port whose last connections wait out their
// close is free to it. The socket is closed through `closing` on every path
// out, as `with closing(socket.socket()) as sock:`.
bool probe(const ProbeTarget& target, PyObject* port) {
    const Names& n = names();
    Ref socket_module = global(n.socket);
    Ref socket_type = getattr(socket_module.get(), n.socket);
    Ref sock_object;
    if (target.family == AF_INET) {
        sock_object = call(socket_type.get());
    } else {
        Ref family = check(PyLong_FromLong(target.family));
        sock_object = call(socket_type.get(), family.get());
    }
    Ref closing = global(n.closing);
    Ref manager = call(closing.get(), sock_object.get());
    bool bound = false;
    // An error that __exit__ swallows ends the statement: the search goes on.
    with_statement(manager.get(), [&](PyObject* sock) {
        Ref head = check(PyTuple_Pack(2, target.host.get(), port));
        Ref address = check(PySequence_Concat(head.get(), target.rest.get()));
        try {
            Ref level = check(PyLong_FromLong(SOL_SOCKET));
            Ref option = check(PyLong_FromLong(SO_REUSEADDR));
            Ref on = check(PyLong_FromLong(1));
            call_method(sock, n.setsockopt, level.get(), option.get(), on.get());
            Ref bind = getattr(sock, n.bind);
            call(bind.get(), address.get());
            bound = true;
        } catch (const PyErrOccurred&) {
            if (!PyErr_ExceptionMatches(PyExc_OSError)) throw;
            PyErr_Clear();  // only OSError means the port is taken
        }
    });
    return bound;
}

Ref find_available_port(PyObject* host) {
    if (std::optional<ProbeTarget> target = probe_target(host)) {
        for (long number = 8000; number < 9000; ++number) {
            Ref port = check(PyLong_FromLong(number));
            if (probe(*target, port.get())) return port;
        }
    }
    Ref shown = check(PyObject_Repr(host));
    Ref message = check(PyUnicode_FromFormat("Host %U has no available port in range 8000-9000", shown.get()));
    PyErr_SetObject(PyExc_RuntimeError, message.get());
    throw_error();
}

Ref run(PyObject* self, PyObject* host, PyObject* port_given, PyObject* debug) {
    const Names& n = names();
    Ref app = getattr(self, n._app);
    if (!is_true(app.get())) raise(PyExc_Exception, "app未定义，请通过.configure设置配置项");
    Ref options = getattr(self, n._options);
    if (!is_true(options.get())) raise(PyExc_Exception, "component未定义，请通过.configure设置配置项");

    Ref port = Ref::borrow(port_given);
    if (!is_true(port.get())) {
        Ref finder = getattr(self, n._find_available_port);
        port = call(finder.get(), host);
    }

    PyObject* flag = is_true(debug) ? n.true_text : n.false_text;
    Ref os = global(n.os);
    Ref environ = getattr(os.get(), n.environ);
    check(PyObject_SetItem(environ.get(), n.flask_debug, flag));

    Ref current = getattr(self, n._app);
    PyObject* app_class = reinterpret_cast<PyObject*>(Py_TYPE(current.get()));
    Ref log = getattr(self, n._log);
    Ref info = getattr(log.get(), n.info);
    Ref class_module = getattr(app_class, n.dunder_module);
    Ref class_name = getattr(app_class, n.dunder_name);
    Ref line = join_text({intern("Running with "), class_module.get(), n.dot, class_name.get(), intern(" at http://"),
                          host, intern(":"), port.get()});
    call(info.get(), line.get());

    Ref asyncio = global(n.asyncio);
    Ref asyncio_run = getattr(asyncio.get(), n.run);
    Ref serve = global(n.serve_development_app);
    Ref served_app = getattr(self, n._app);
    Ref coroutine = call(serve.get(), served_app.get(), host, port.get());
    call(asyncio_run.get(), coroutine.get());
    return Ref::borrow(Py_None);
}

}  // namespace

const FunctionDef configure_def =
    define<configure_page>("_configure", {"self", "app", "body", "head_list", "head_attrs"}, {{"app", "Flask"}});
const FunctionDef run_def = define<run>("_run", {"self", "host", "port", "debug"});
const FunctionDef create_app_def = define<create_app>("_create_app", {"self", "endpoints"});
const FunctionDef find_available_port_def =
    define<find_available_port>("_find_available_port", {"host"}, {{"return", "int"}});

void make_serving_names() { the_names.make(); }

}  // namespace veltra::host

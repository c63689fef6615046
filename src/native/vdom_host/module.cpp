// veltra_reactpy.vdom_host: the module's namespace, the class VeltraVdomHost
// with its method table, and the constructor.
#include "host.hpp"

#include "core/module_init.hpp"

namespace veltra::host {
namespace {

// Builds the Python module in two stages. The entry point returns only a definition, and the
// import machinery later executes the module through run_statements. That step prepares the
// interned names and tables, binds the module's globals, runs the import rows and creates the
// class last. The namespace and module name stay in file-level state, which the accessors at the
// end hand to other sources.
Namespace the_namespace;
// Holds a strong reference, null until the module executes; module_name() hands it out borrowed.
PyObject* the_module_name = nullptr;

struct Names {
    PyObject* VeltraTimerMain = intern("VeltraTimerMain");
    PyObject* management = intern("management");
    PyObject* VeltraLog = intern("VeltraLog");
    PyObject* _app = intern("_app");
    PyObject* _options = intern("_options");
    PyObject* _log = intern("_log");
    PyObject* log_title = intern("veltra_reactpy");
    // The order must match the values init passes: title takes log_title and file takes False.
    // release() leaves the tuple's reference with this struct.
    PyObject* log_keywords = check(PyTuple_Pack(2, intern("title"), intern("file"))).release();
};
ExecTable<Names> the_names;
const Names& names() { return *the_names; }

// Calls management() on VeltraTimerMain before it sets anything on the instance, so if that call
// raises, _app, _options and _log stay unset.
Ref init(PyObject* self) {
    const Names& n = names();
    Ref timer = global(n.VeltraTimerMain);
    Ref management = getattr(timer.get(), n.management);
    call(management.get());
    setattr(self, n._app, Py_None);
    setattr(self, n._options, Py_None);
    Ref log_type = global(n.VeltraLog);
    // No positional arguments: the call amounts to VeltraLog(title="veltra_reactpy", file=False).
    Ref log = call_kw(log_type.get(), 0, n.log_keywords, n.log_title, Py_False);
    setattr(self, n._log, log.get());
    return Ref::borrow(Py_None);
}

struct Method {
    const FunctionDef* def;
    bool is_static;
};

// Class-namespace order.
const Method method_table[] = {
    {&init_def, false},
    {&configure_def, false},
    {&run_def, false},
    {&create_app_def, false},
    {&find_available_port_def, true},
    {&css_def, true},
    {&parse_head_def, false},
    {&parse_body_def, false},
    {&parse_text_def, false},
    {&parse_contents_def, false},
    {&create_component_def, false},
    {&create_component_file_def, false},
    {&create_contents_list_component_def, false},
    {&create_contents_list_component_file_def, false},
    {&find_lists_def, false},
};

// One row of the namespace: `import module` (attribute null) or
// `from module import attribute` bound as `name`.
struct Import {
    const char* name;
    const char* module;
    // Null selects import_module; otherwise the row binds this attribute, so the "comp" row acts
    // as `from reactpy import component as comp`.
    const char* attribute;
};

const Import imports[] = {
    {"asyncio", "asyncio", nullptr},
    {"json", "json", nullptr},
    {"os", "os", nullptr},
    {"socket", "socket", nullptr},
    {"traceback", "traceback", nullptr},
    {"Path", "pathlib", "Path"},
    {"BeautifulSoup", "bs4", "BeautifulSoup"},
    {"Comment", "bs4", "Comment"},
    {"NavigableString", "bs4.element", "NavigableString"},
    {"VeltraLog", "veltra_log", "VeltraLog"},
    {"Flask", "flask", "Flask"},
    {"Blueprint", "flask", "Blueprint"},
    {"send_file", "flask", "send_file"},
    {"Options", "reactpy.backend.flask", "Options"},
    {"VeltraTimerMain", "veltra_timer", "VeltraTimerMain"},
    {"configure", "reactpy.backend.flask", "configure"},
    {"html", "reactpy", "html"},
    {"closing", "contextlib", "closing"},
    {"comp", "reactpy", "component"},
    {"serve_development_app", "reactpy.backend.flask", "serve_development_app"},
    // The generic constructor for elements html has none for.
    {"vdom", "reactpy", "vdom"},
};

// Does by hand what a class statement does: fills a namespace dict, then calls type(name, bases,
// namespace). The dict keeps insertion order, so the class lists its methods in table order.
Ref make_class(PyObject* module_name) {
    Ref ns = check(PyDict_New());
    check(PyDict_SetItem(ns.get(), intern("__module__"), module_name));
    check(PyDict_SetItem(ns.get(), intern("__qualname__"), intern("VeltraVdomHost")));
    for (const Method& m : method_table) {
        Ref qualname = check(PyUnicode_FromFormat("VeltraVdomHost.%s", m.def->name));
        Ref function = make_function(*m.def, qualname.get(), module_name);
        // Without the wrapper, a call through an instance would pass that instance as an extra
        // first argument.
        if (m.is_static) function = check(PyStaticMethod_New(function.get()));
        check(PyDict_SetItem(ns.get(), intern(m.def->name), function.get()));
    }
    Ref bases = check(PyTuple_New(0));
    return call(reinterpret_cast<PyObject*>(&PyType_Type), intern("VeltraVdomHost"), bases.get(), ns.get());
}

void run_statements(PyObject* module) {
    // Must come before anything calls names(), which dereferences this table.
    the_names.make();
    make_reading_names();
    make_building_names();
    make_source_writing_names();
    make_serving_names();
    make_stream_mend_names();
    make_stream_setup_names();
    make_first_paint_names();
    make_route_mend_names();
    make_server_bounds_names();
    make_line_feed_names();
    make_element_name_tables();
    make_attribute_mend_tables();
    PyObject* globals = PyModule_GetDict(module);
    PyObject* builtins = PyModule_GetDict(PyImport_AddModule("builtins"));
    // Both dicts are borrowed references.
    the_namespace.bind(globals, builtins);
    Ref name = check(PyModule_GetNameObject(module));
    // Takes the new reference before dropping any earlier one, so the global never points at a
    // freed string.
    Py_XSETREF(the_module_name, Py_NewRef(name.get()));

    // Rows run in table order and a failing import ends the loop, so the class is not created or
    // bound.
    for (const Import& row : imports) {
        Ref value = row.attribute ? import_from(intern(row.module), intern(row.attribute), globals)
                                  : import_module(intern(row.module), globals);
        check(PyDict_SetItem(globals, intern(row.name), value.get()));
    }
    Ref cls = make_class(name.get());
    check(PyDict_SetItem(globals, intern("VeltraVdomHost"), cls.get()));
}

ModuleFrame frame = {"Module 'vdom_host' has already been imported. Re-initialisation is not supported.",
                     run_statements};

PyModuleDef definition = MultiPhaseModule<frame>::definition("vdom_host");

}  // namespace

// Stands outside the unnamed namespace because it is shared through the header; method_table above
// already holds its address.
const FunctionDef init_def = define<init>("__init__", {"self"});

const Namespace& module_namespace() { return the_namespace; }
PyObject* module_name() { return the_module_name; }

}  // namespace veltra::host

// Runs none of the module's statements itself: under multi-phase initialisation the import system
// creates the module from this definition, then executes it.
PyMODINIT_FUNC PyInit_vdom_host() { return PyModuleDef_Init(&veltra::host::definition); }

// veltra_reactpy.vdom_scan: the class VdomScan and the names it imports.
#include "core/function.hpp"
#include "core/module_init.hpp"
#include "core/names.hpp"

namespace veltra {
namespace {

// Python raises TypeError if `__init__` returns anything but None, so even this empty body hands
// None back.
Ref vdom_scan_init(PyObject*) { return Ref::borrow(Py_None); }

const FunctionDef init_def = define<vdom_scan_init>("__init__", {"self"});

// PyDict_SetItem takes its own reference, so the one held by `value` is dropped on return.
void bind(PyObject* globals, const char* name, Ref value) { check(PyDict_SetItem(globals, intern(name), value.get())); }

// The imports come first: if requests or bs4 cannot be imported, the module fails before the class
// is built.
void run_statements(PyObject* module) {
    PyObject* globals = PyModule_GetDict(module);
    bind(globals, "requests", import_module(intern("requests"), globals));
    bind(globals, "BeautifulSoup", import_from(intern("bs4"), intern("BeautifulSoup"), globals));
    bind(globals, "Comment", import_from(intern("bs4"), intern("Comment"), globals));

    Ref module_name = check(PyModule_GetNameObject(module));
    Ref ns = check(PyDict_New());
    // Set by hand because `type` would otherwise take it from the globals of the running Python
    // frame, which are not this module's.
    check(PyDict_SetItem(ns.get(), intern("__module__"), module_name.get()));
    check(PyDict_SetItem(ns.get(), intern("__qualname__"), intern("VdomScan")));
    Ref init = make_function(init_def, intern("VdomScan.__init__"), module_name.get());
    check(PyDict_SetItem(ns.get(), intern("__init__"), init.get()));
    Ref bases = check(PyTuple_New(0));
    // Calling `type` with empty bases yields a class that derives from object alone.
    Ref cls = call(reinterpret_cast<PyObject*>(&PyType_Type), intern("VdomScan"), bases.get(), ns.get());
    bind(globals, "VdomScan", std::move(cls));
}

ModuleFrame frame = {"Module 'vdom_scan' has already been imported. Re-initialisation is not supported.",
                     run_statements};

PyModuleDef definition = MultiPhaseModule<frame>::definition("vdom_scan");

}  // namespace
}  // namespace veltra

// Multi-phase initialisation: this returns only the definition, and the import machinery creates
// and executes the module afterwards.
PyMODINIT_FUNC PyInit_vdom_scan() { return PyModuleDef_Init(&veltra::definition); }

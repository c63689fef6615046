#include "module_init.hpp"

#include "function.hpp"
#include "type_facts.hpp"

#include <cstdlib>

namespace veltra {
namespace {

// The interpreter whose import of this module succeeded. Each module links
// its own copy of the core and so keeps its own record: the first
// interpreter to load a module is the only one that may load that module,
// whatever the other did. It is recorded once the module has executed: an
// import that fails (in a subinterpreter, say, where a dependency refuses to
// load) leaves the module free for the next interpreter that imports it.
std::int64_t main_interpreter = -1;

std::int64_t current_interpreter() {
    std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (current == -1) throw_error();
    return current;
}

void check_single_interpreter() {
    if (main_interpreter != -1 && main_interpreter != current_interpreter()) {
        raise(PyExc_ImportError,
              "Interpreter change detected - this module can only be loaded into one interpreter per process.");
    }
}

// A spec without the attribute is fine; None is copied only where allowed.
void copy_spec_attribute(PyObject* spec, PyObject* dict, const char* from, const char* to, bool allow_none) {
    Ref value = Ref::steal(PyObject_GetAttrString(spec, from));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
        PyErr_Clear();
        return;
    }
    if (allow_none || value.get() != Py_None) check(PyDict_SetItemString(dict, to, value.get()));
}

void warn_on_version_mismatch(PyObject* module) {
    // The running interpreter's version leads its version text: "3.10.13 (main, ...".
    char* end = nullptr;
    int major = static_cast<int>(std::strtol(Py_GetVersion(), &end, 10));
    int minor = *end == '.' ? static_cast<int>(std::strtol(end + 1, nullptr, 10)) : 0;
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return;
    const char* name = PyModule_GetName(module);
    if (!name) throw_error();
    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d", PY_MAJOR_VERSION,
                  PY_MINOR_VERSION, name, "does not match", major, minor);
    check(PyErr_WarnEx(nullptr, message, 1));
}

void register_module(PyObject* module) {
    Ref name = check(PyModule_GetNameObject(module));
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* present = PyDict_GetItemWithError(modules, name.get());
    if (!present) {
        if (PyErr_Occurred()) throw_error();
        check(PyDict_SetItem(modules, name.get(), module));
    }
}

}  // namespace

PyObject* module_create(ModuleFrame& frame, PyObject* spec) {
    return boundary([&] {
        check_single_interpreter();
        if (frame.module) return Ref::borrow(frame.module);
        Ref name = check(PyObject_GetAttrString(spec, "name"));
        Ref module = check(PyModule_NewObject(name.get()));
        PyObject* dict = PyModule_GetDict(module.get());
        copy_spec_attribute(spec, dict, "loader", "__loader__", true);
        copy_spec_attribute(spec, dict, "origin", "__file__", true);
        copy_spec_attribute(spec, dict, "parent", "__package__", true);
        copy_spec_attribute(spec, dict, "submodule_search_locations", "__path__", false);
        return module;
    });
}

int module_exec(ModuleFrame& frame, PyObject* module) {
    if (boundary_status(check_single_interpreter) < 0) return -1;
    if (frame.module) {
        if (frame.module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError, frame.reinit_message);
        return -1;
    }
    frame.module = Py_NewRef(module);
    int status = boundary_status([&] {
        main_interpreter = current_interpreter();
        ready_function_type();
        make_type_names();
        PyObject* builtins = PyImport_AddModule("builtins");
        if (!builtins) throw_error();
        check(PyModule_AddObjectRef(module, "__builtins__", builtins));
        warn_on_version_mismatch(module);
        register_module(module);
        frame.run_statements(module);
    });
    // A failed import leaves nothing half made behind: the next import starts afresh.
    if (status < 0) {
        Py_CLEAR(frame.module);
        main_interpreter = -1;
    }
    return status;
}

}  // namespace veltra

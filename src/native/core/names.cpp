#include "names.hpp"

#include <unordered_set>

namespace veltra {

PyObject* intern(const char* text) {
    // One reference kept per distinct name, whoever asks and however often,
    // so a name asked for inside a call never leaks. Each call still interns
    // the text (a hash and a probe of the interpreter's table) and probes the
    // set: hot paths ask once and keep the name (their Names structs).
    static std::unordered_set<PyObject*> kept;
    Ref s = check(PyUnicode_InternFromString(text));
    PyObject* name = s.get();
    if (kept.insert(name).second) s.release();  // the set's reference from now on
    return name;
}

Ref import_module(PyObject* name, PyObject* globals) {
    return check(PyImport_ImportModuleLevelObject(name, globals, nullptr, nullptr, 0));
}

Ref import_from(PyObject* module_name, PyObject* name, PyObject* globals) {
    Ref fromlist = check(PyTuple_Pack(1, name));
    Ref module = check(PyImport_ImportModuleLevelObject(module_name, globals, nullptr, fromlist.get(), 0));
    Ref value = Ref::steal(PyObject_GetAttr(module.get(), name));
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        if (const char* package = PyModule_GetName(module.get())) {
            Ref full_name = check(PyUnicode_FromFormat("%s.%U", package, name));
            value = Ref::steal(PyImport_GetModule(full_name.get()));
        }
    }
    if (!value) {
        if (!PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_AttributeError) ||
            PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
        }
        throw_error();
    }
    return value;
}

Ref Namespace::lookup(PyObject* name) const {
    PyObject* value = PyDict_GetItemWithError(globals_, name);
    if (!value) {
        if (PyErr_Occurred()) throw_error();
        value = PyDict_GetItemWithError(builtins_, name);
        if (!value) {
            if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
            throw_error();
        }
    }
    return Ref::borrow(value);
}

}  // namespace veltra

#include "type_facts.hpp"

namespace veltra {

PyObject* type_lookup(PyTypeObject* type, PyObject* name) {
    PyObject* mro = type->tp_mro;
    if (!mro) {
        PyErr_Format(PyExc_SystemError, "type %.100s is not ready", type->tp_name);
        throw_error();
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* dict = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict;
        PyObject* found = PyDict_GetItemWithError(dict, name);
        if (found) return found;
        if (PyErr_Occurred()) throw_error();
    }
    return nullptr;
}

PyObject* instance_dict(PyObject* o, bool& known) {
    Py_ssize_t offset = Py_TYPE(o)->tp_dictoffset;
    known = offset >= 0;
    if (offset <= 0) return nullptr;
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(o) + offset);
}

bool instance_dict_lacks(PyObject* o, std::initializer_list<PyObject*> names) {
    bool known;
    PyObject* dict = instance_dict(o, known);
    if (!known) return false;
    if (!dict) return true;
    for (PyObject* name : names) {
        if (PyDict_GetItemWithError(dict, name)) return false;
        if (PyErr_Occurred()) throw_error();
    }
    return true;
}

}  // namespace veltra

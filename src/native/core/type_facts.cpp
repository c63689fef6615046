#include "type_facts.hpp"

namespace veltra {

Ref type_lookup(PyTypeObject* type, PyObject* name) {
    // A key of a class dict whose __eq__ runs code may reassign __bases__
    // (a new MRO, the old one freed) or a class's dict: both are held.
    Ref mro = Ref::borrow(type->tp_mro);
    if (!mro) {
        PyErr_Format(PyExc_SystemError, "type %.100s is not ready", type->tp_name);
        throw_error();
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.get()); ++i) {
        Ref dict = Ref::borrow(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.get(), i))->tp_dict);
        if (!dict) continue;
        Ref found = Ref::borrow(PyDict_GetItemWithError(dict.get(), name));
        if (found) return found;
        if (PyErr_Occurred()) throw_error();
    }
    return Ref();
}

Ref instance_dict(PyObject* o, bool& known) {
    Py_ssize_t offset = Py_TYPE(o)->tp_dictoffset;
    known = offset >= 0;
    if (offset <= 0) return Ref();
    return Ref::borrow(*reinterpret_cast<PyObject**>(reinterpret_cast<char*>(o) + offset));
}

bool instance_dict_lacks(PyObject* o, std::initializer_list<PyObject*> names) {
    bool known;
    Ref dict = instance_dict(o, known);  // a key's __eq__ may replace o.__dict__
    if (!known) return false;
    if (!dict) return true;
    for (PyObject* name : names) {
        if (PyDict_GetItemWithError(dict.get(), name)) return false;
        if (PyErr_Occurred()) throw_error();
    }
    return true;
}

bool reads_instance_dict_first(PyTypeObject* type, std::initializer_list<PyObject*> names) {
    if (type->tp_dictoffset <= 0) return false;
    if (type->tp_getattro != PyObject_GenericGetAttr) {
        // A class statement's type that defines __getattr__ gets a lookup
        // hook which runs __getattribute__ first: object's is the generic one.
        if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) return false;
        PyObject* name = intern("__getattribute__");
        PyObject* generic = PyDict_GetItemWithError(PyBaseObject_Type.tp_dict, name);
        if (!generic && PyErr_Occurred()) throw_error();
        if (!generic || type_lookup(type, name).get() != generic) return false;
    }
    for (PyObject* name : names) {
        Ref found = type_lookup(type, name);
        if (found && Py_TYPE(found.get())->tp_descr_set) return false;
    }
    return true;
}

}  // namespace veltra

#include "type_facts.hpp"

#include "names.hpp"

namespace veltra {
namespace {

struct TypeNames {
    PyObject* class_ = intern("__class__");
    PyObject* object_class = check_borrowed(PyDict_GetItemWithError(PyBaseObject_Type.tp_dict, class_));
};
ExecTable<TypeNames> the_type_names;
const TypeNames& type_names() { return *the_type_names; }

}  // namespace

void make_type_names() { the_type_names.make(); }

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
    PyObject* dict = instance_dict_slot(o, known);
    return dict ? Ref::borrow(dict) : Ref();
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

namespace {

// Whether the type looks attributes up as object does: its own lookup is the
// generic one, or (a class statement's type that defines __getattr__ gets a
// hook which runs __getattribute__ first) its __getattribute__ is object's.
bool looks_up_as_object(PyTypeObject* type) {
    if (type->tp_getattro != PyObject_GenericGetAttr) {
        if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) return false;
        PyObject* name = intern("__getattribute__");
        PyObject* generic = PyDict_GetItemWithError(PyBaseObject_Type.tp_dict, name);
        if (!generic && PyErr_Occurred()) throw_error();
        if (!generic || type_lookup(type, name).get() != generic) return false;
    }
    return true;
}

TypeFact plain_class;

}  // namespace

bool reads_instance_dict_first(PyTypeObject* type, std::initializer_list<PyObject*> names) {
    if (type->tp_dictoffset <= 0 || !looks_up_as_object(type)) return false;
    for (PyObject* name : names) {
        // A heap type's instance could become a data descriptor without a
        // change to this MRO (its class may gain __set__): judged as one.
        Ref found = type_lookup(type, name);
        if (found &&
            (Py_TYPE(found.get())->tp_descr_set || PyType_HasFeature(Py_TYPE(found.get()), Py_TPFLAGS_HEAPTYPE)))
            return false;
    }
    return true;
}

Ref from_instance_dict(PyObject* o, PyObject* name) {
    bool known;
    Ref dict = instance_dict(o, known);  // held: a key's __eq__ may replace o.__dict__
    if (!dict) return Ref();
    Ref value = Ref::borrow(PyDict_GetItemWithError(dict.get(), name));
    if (!value && PyErr_Occurred()) throw_error();
    return value;
}

bool class_is_type(PyTypeObject* type) {
    return looks_up_as_object(type) && type_lookup(type, type_names().class_).get() == type_names().object_class;
}

bool poses_as(PyObject* o, PyTypeObject* cls, bool& asked) {
    asked = false;
    PyTypeObject* type = Py_TYPE(o);
    // Built-in types that have no __class__ of their own.
    if (type == &PyDict_Type || type == &PyList_Type || type == &PyTuple_Type || type == &PyUnicode_Type ||
        type == &PyLong_Type || type == &PyFloat_Type || type == &PyBool_Type || o == Py_None)
        return false;
    // ---- shortcut: object's __class__, a data descriptor found by object's
    // lookup, gives type(o), which the caller's own check has refused.
    if (plain_class.holds(type, class_is_type)) return false;
    asked = true;
    return check(PyObject_IsInstance(o, reinterpret_cast<PyObject*>(cls))) == 1;
}

bool poses_as(PyObject* o, PyTypeObject* cls) {
    bool asked;
    return poses_as(o, cls, asked);
}

}  // namespace veltra

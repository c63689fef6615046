// What a type's attribute lookup finds, read from the facts the interpreter
// keeps (the MRO's dicts, the lookup function, the type's version tag), for
// the shortcuts that are sound only while those facts hold.
#pragma once

#include "ref.hpp"

#include <initializer_list>

namespace veltra {

// The attribute `name` of `type` as the MRO gives it (borrowed), or null.
PyObject* type_lookup(PyTypeObject* type, PyObject* name);

// The instance dict of `o` when its type keeps one at a fixed offset (null
// when there is none yet); `known` is false for any other layout.
PyObject* instance_dict(PyObject* o, bool& known);

// Whether the instance dict of `o` surely holds none of `names`.
bool instance_dict_lacks(PyObject* o, std::initializer_list<PyObject*> names);

// One yes-or-no fact about a type, remembered while the type's version tag is
// valid and unchanged. The interpreter gives a type a new tag whenever an
// attribute of it or of a class on its MRO is set or deleted, or its bases
// change, so a fact derived from the MRO's dicts holds as long as the tag
// does. A type without a valid tag is asked again each time.
class TypeFact {
public:
    template <class Derive>
    bool holds(PyTypeObject* type, Derive&& derive) {
        bool tagged = PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG);
        if (tagged && type == type_ && type->tp_version_tag == tag_) return value_;
        bool value = derive(type);
        if (tagged) {
            type_ = type;
            tag_ = type->tp_version_tag;
            value_ = value;
        }
        return value;
    }

private:
    PyTypeObject* type_ = nullptr;  // compared, never dereferenced
    unsigned int tag_ = 0;
    bool value_ = false;
};

}  // namespace veltra

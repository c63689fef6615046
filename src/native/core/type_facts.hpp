// What a type's attribute lookup finds, read from the facts the interpreter
// keeps (the MRO's dicts, the lookup function, the type's version tag), for
// the shortcuts that are sound only while those facts hold.
#pragma once

#include "ref.hpp"

#include <initializer_list>

namespace veltra {

// The attribute `name` of `type` as the MRO gives it, or null.
Ref type_lookup(PyTypeObject* type, PyObject* name);

// The instance dict of `o` when its type keeps one at a fixed offset (null
// when there is none yet); `known` is false for any other layout.
Ref instance_dict(PyObject* o, bool& known);

// Whether the instance dict of `o` surely holds none of `names`.
bool instance_dict_lacks(PyObject* o, std::initializer_list<PyObject*> names);

// Whether reading any of `names` from an instance of `type` gives the value
// its instance dict holds, when it holds one: the type's lookup is object's
// generic one (a __getattr__ may follow it, asked only for what the dict
// lacks), and no class on its MRO makes any of the names a data descriptor.
bool reads_instance_dict_first(PyTypeObject* type, std::initializer_list<PyObject*> names);

// One yes-or-no fact about types, remembered for the last few types asked
// while each one's version tag is valid and unchanged. The interpreter gives a
// type a new tag whenever an attribute of it or of a class on its MRO is set
// or deleted, or its bases change, so a fact derived from the MRO's dicts
// holds as long as the tag does. A type without a valid tag is asked again
// each time.
class TypeFact {
public:
    template <class Derive>
    bool holds(PyTypeObject* type, Derive&& derive) {
        bool tagged = PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG);
        if (tagged) {
            for (const Entry& e : entries_) {
                if (e.type == type && e.tag == type->tp_version_tag) return e.value;
            }
        }
        bool value = derive(type);
        if (tagged) {
            entries_[next_] = {type, type->tp_version_tag, value};
            next_ = (next_ + 1) % kEntries;
        }
        return value;
    }

private:
    struct Entry {
        PyTypeObject* type = nullptr;  // compared, never dereferenced
        unsigned int tag = 0;
        bool value = false;
    };
    static constexpr int kEntries = 4;
    Entry entries_[kEntries];
    int next_ = 0;
};

}  // namespace veltra

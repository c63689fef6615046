// What a type's attribute lookup finds, read from the facts the interpreter
// keeps (the MRO, its dicts and their versions, the lookup function), for
// the shortcuts that are sound only while those facts hold.
#pragma once

#include "ref.hpp"

#include <cstdint>
#include <initializer_list>

namespace veltra {

// The attribute `name` of `type` as the MRO gives it, or null.
Ref type_lookup(PyTypeObject* type, PyObject* name);

// The instance dict of `o` when its type keeps one at a fixed offset (null
// when there is none yet); `known` is false for any other layout.
Ref instance_dict(PyObject* o, bool& known);

// Whether the instance dict of `o` surely holds none of `names`.
bool instance_dict_lacks(PyObject* o, std::initializer_list<PyObject*> names);

// The instance dict of `o`, borrowed, or null; `known` is false when the
// type keeps it where only its own lookup finds it (a negative offset).
inline PyObject* instance_dict_slot(PyObject* o, bool& known) {
    Py_ssize_t offset = Py_TYPE(o)->tp_dictoffset;
    known = offset >= 0;
    return offset > 0 ? *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(o) + offset) : nullptr;
}

// instance_dict_lacks for one set of names, remembering the last instance
// dict found to lack them and its 64-bit version, read before the lookup: a
// dict gets a new version, never used before, at every change (a new dict at
// the same address included), so while both match nothing was added.
class DictLacks {
public:
    bool holds(PyObject* o, std::initializer_list<PyObject*> names) {
        bool known;
        PyObject* dict = instance_dict_slot(o, known);
        if (!known) return false;
        if (!dict) return true;
        uint64_t version = reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
        if (dict == dict_ && version == version_) return true;
        if (!instance_dict_lacks(o, names)) return false;
        dict_ = dict;
        version_ = version;
        return true;
    }

private:
    PyObject* dict_ = nullptr;  // compared, never read through
    uint64_t version_ = 0;
};

// Whether reading any of `names` from an instance of `type` gives the value
// its instance dict holds, when it holds one: the type's lookup is object's
// generic one (a __getattr__ may follow it, asked only for what the dict
// lacks), its instances keep a dict at a fixed offset, and no class on its MRO
// makes any of the names a data descriptor. A derivation for TypeFact.
bool reads_instance_dict_first(PyTypeObject* type, std::initializer_list<PyObject*> names);

// o.<name> for an `o` whose type reads_instance_dict_first says so of `name`:
// the value its instance dict holds, or null (no dict, or not in it).
Ref from_instance_dict(PyObject* o, PyObject* name);

// isinstance(o, cls) for a built-in class whose own check (PyUnicode_Check
// and the like) has said no: true when o's __class__ names cls or a subclass
// (a mock made with spec=str, a proxy). __class__ is read only where it can
// differ from type(o).
bool poses_as(PyObject* o, PyTypeObject* cls);

// The same, saying in `asked` whether __class__ was read (code may have run).
bool poses_as(PyObject* o, PyTypeObject* cls, bool& asked);

// Whether o.__class__ is type(o) for every instance of `type`, derived from
// its MRO: its lookup is object's and finds object's __class__. A derivation
// for TypeFact.
bool class_is_type(PyTypeObject* type);

// The names poses_as reads, made by the module's exec slot (module_init.cpp).
void make_type_names();

// One yes-or-no fact about types, derived from the dicts of a type's MRO and
// remembered for the last few types asked while none of them has changed. An
// entry holds the MRO itself (so its address cannot come back for another
// type; a change of __bases__ makes a new one) and the 64-bit version of each
// dict on it, read before the derivation: the interpreter gives a dict a new
// version, never used before, at every change. (A type's version tag is no
// such key: it is reset by sys._clear_type_cache() and wraps, so an old tag
// can come back.) A derivation may depend on nothing else, so what it finds
// in those dicts must be of a type whose slots cannot change (not a heap type)
// or be judged as such.
class TypeFact {
public:
    template <class Derive>
    bool holds(PyTypeObject* type, Derive&& derive) {
        PyObject* mro = type->tp_mro;
        if (!mro || PyTuple_GET_SIZE(mro) > kDepth) return derive(type);
        for (const Entry& e : entries_) {
            if (e.mro == mro && e.current()) return e.value;
        }
        Entry made;
        made.record(mro);
        Ref held = Ref::borrow(mro);  // the derivation may run code that changes the type
        made.value = derive(type);
        Entry& slot = entries_[next_];
        next_ = (next_ + 1) % kEntries;
        Ref old = Ref::steal(slot.mro);  // released once the slot is written
        slot = made;
        slot.mro = held.release();
        return made.value;
    }

private:
    static constexpr Py_ssize_t kDepth = 8;
    static constexpr int kEntries = 4;
    struct Entry {
        PyObject* mro = nullptr;  // strong while in a slot, kept for the process
        // The dict of each class on it (a class keeps its dict for its life,
        // and the MRO held keeps the classes), and its version.
        PyDictObject* dicts[kDepth] = {};
        uint64_t versions[kDepth] = {};
        Py_ssize_t size = 0;
        bool value = false;
        void record(PyObject* m) {
            mro = m;
            size = PyTuple_GET_SIZE(m);
            for (Py_ssize_t i = 0; i < size; ++i) {
                dicts[i] =
                    reinterpret_cast<PyDictObject*>(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(m, i))->tp_dict);
                versions[i] = dicts[i] ? dicts[i]->ma_version_tag : 0;
            }
        }
        bool current() const {
            for (Py_ssize_t i = 0; i < size; ++i) {
                if ((dicts[i] ? dicts[i]->ma_version_tag : 0) != versions[i]) return false;
            }
            return true;
        }
    };
    Entry entries_[kEntries];
    int next_ = 0;
};

}  // namespace veltra

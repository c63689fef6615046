// Imports and name lookups with the interpreter's own rules.
#pragma once

#include "ref.hpp"

#include <initializer_list>

namespace veltra {

// `import name`: binds what the statement binds (the top-level package).
Ref import_module(PyObject* name, PyObject* globals);

// `from module import name`, falling back to the registry entry
// "<package>.<name>" and failing with ImportError "cannot import name ...".
Ref import_from(PyObject* module_name, PyObject* name, PyObject* globals);

// A module's globals, then the interpreter's builtins, looked up at the
// moment of use so that rebinding a module attribute takes effect at once.
class Namespace {
public:
    void bind(PyObject* globals, PyObject* builtins) noexcept {
        Py_XSETREF(globals_, Py_NewRef(globals));
        Py_XSETREF(builtins_, Py_NewRef(builtins));
    }
    PyObject* globals() const noexcept { return globals_; }
    Ref lookup(PyObject* name) const;

private:
    // Strong, and never released: a static destructor would run after the
    // interpreter has finalised.
    PyObject* globals_ = nullptr;
    PyObject* builtins_ = nullptr;  // the builtins module's dict
};

// A table of interned names (and other objects made once) that a module's
// exec slot makes, under the GIL, before any method can run. A lazy static
// would make it inside the C++ one-time-initialisation lock, where a
// collection whose finaliser releases the GIL lets a second thread wait on
// that lock while holding the GIL: both would wait for ever.
template <class T>
class ExecTable {
public:
    void make() {
        if (!table_) table_ = new T();
    }
    const T& operator*() const noexcept { return *table_; }

private:
    T* table_ = nullptr;  // kept for the process, as the interned names are
};

// A frozenset of the interned `names`.
template <class Names>
Ref interned_set(const Names& names) {
    Ref set = check(PyFrozenSet_New(nullptr));
    for (const char* name : names) check(PySet_Add(set.get(), intern(name)));
    return set;
}
inline Ref interned_set(std::initializer_list<const char*> names) { return interned_set<>(names); }

// Each of `names` lowered -> the name, as the HTML tree builder's tables of
// case fixes read.
template <size_t N>
Ref case_fixes(const char* const (&names)[N]) {
    Ref fixes = check(PyDict_New());
    for (const char* name : names) {
        Ref lower = check(PyObject_CallMethod(intern(name), "lower", nullptr));
        check(PyDict_SetItem(fixes.get(), lower.get(), intern(name)));
    }
    return fixes;
}

}  // namespace veltra

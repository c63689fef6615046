// Multi-phase initialisation shared by both modules: one interpreter per
// process, one module object per process, executed once.
#pragma once

#include "ref.hpp"

#include <cstdint>

namespace veltra {

struct ModuleFrame {
    const char* reinit_message;
    // The module's own statements; throws with the error set on failure.
    void (*run_statements)(PyObject* module);
    PyObject* module = nullptr;  // strong; the module object of this process
};

PyObject* module_create(ModuleFrame& frame, PyObject* spec);
int module_exec(ModuleFrame& frame, PyObject* module);

// The module definition of a module whose initialisation `frame` describes:
// a create and an exec slot, no functions, no per-module state.
template <ModuleFrame& frame>
struct MultiPhaseModule {
    static PyObject* create(PyObject* spec, PyModuleDef*) { return module_create(frame, spec); }
    static int exec(PyObject* module) { return module_exec(frame, module); }
    static inline PyModuleDef_Slot slots[] = {
        {Py_mod_create, reinterpret_cast<void*>(create)},
        {Py_mod_exec, reinterpret_cast<void*>(exec)},
        {0, nullptr},
    };
    static PyModuleDef definition(const char* name) {
        return {PyModuleDef_HEAD_INIT, name, nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr};
    }
};

}  // namespace veltra

// Where the interpreter keeps whether it is finalizing, so that a release
// reads it as one load where _Py_IsFinalizing() is a call at every release.
// The runtime state's layout is taken from the interpreter's own internal
// header, whose atomics are C11's (which C++ cannot include); without them it
// declares the same fields as plain words, which GCC's and Clang's builtins
// read atomically.
#define Py_BUILD_CORE 1
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if PY_VERSION_HEX < 0x030C0000
#undef HAVE_STD_ATOMIC
#include <internal/pycore_runtime.h>

#include "ref.hpp"

namespace veltra {

const std::uintptr_t* const runtime_finalizing = &_PyRuntime._finalizing._value;

}  // namespace veltra
#endif

// A guard for every self-recursive walk: the interpreter's recursion limit
// and the native stack that is really left, whichever runs out first.
#pragma once

#include "core/ref.hpp"

namespace veltra {

// Throws (with RecursionError set) when the native stack is nearly used up.
void check_native_stack();

class RecursionGuard {
public:
    explicit RecursionGuard(const char* where) {
        check_native_stack();
        if (Py_EnterRecursiveCall(where)) throw_error();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

}  // namespace veltra

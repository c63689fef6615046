#include "recursion.hpp"

#include <pthread.h>

#include <cstdint>

namespace veltra {
namespace {

// Room kept free below the guard for the interpreter, allocators and signal
// handlers that may run on top of the deepest walk.
constexpr std::uintptr_t kReserve = 256 * 1024;

std::uintptr_t stack_floor() {
    thread_local std::uintptr_t floor = [] {
        pthread_attr_t attr;
        void* low = nullptr;
        size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attr) != 0) return std::uintptr_t{0};
        bool ok = pthread_attr_getstack(&attr, &low, &size) == 0;
        pthread_attr_destroy(&attr);
        if (!ok || size <= kReserve) return std::uintptr_t{0};
        return reinterpret_cast<std::uintptr_t>(low) + kReserve;
    }();
    return floor;
}

}  // namespace

void check_native_stack() {
    char here;
    if (reinterpret_cast<std::uintptr_t>(&here) < stack_floor()) {
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded (native stack)");
        throw_error();
    }
}

}  // namespace veltra

#include "recursion.hpp"

#include <algorithm>
#include <cstdint>

// The bounds of the calling thread's stack are the platform's to tell; this
// module is built for Linux, and a port starts here.
#if defined(__linux__)
#include <pthread.h>
#else
#error "the native stack guard knows this thread's stack bounds on Linux only"
#endif

namespace veltra {
namespace {

// Room kept free below the guard for the interpreter, allocators and signal
// handlers that may run on top of the deepest walk; a thread whose whole
// stack is not twice as large keeps half of it.
constexpr std::uintptr_t kReserve = std::uintptr_t{256} * 1024;

// The lowest address the guard lets the stack reach (it grows downwards), or
// 0 when the bounds cannot be had.
std::uintptr_t find_stack_floor() {
    pthread_attr_t attr;
    void* low = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    bool ok = pthread_attr_getstack(&attr, &low, &size) == 0;
    pthread_attr_destroy(&attr);
    if (!ok || size == 0) return 0;
    std::uintptr_t reserve = std::min<std::uintptr_t>(kReserve, size / 2);
    return reinterpret_cast<std::uintptr_t>(low) + reserve;
}

// The floor plus one once found (0: not yet). In the static TLS block, read
// without a call at every nested call; a word is all this module keeps there.
__attribute__((tls_model("initial-exec"))) thread_local std::uintptr_t floor_plus_one = 0;

std::uintptr_t stack_floor() {
    if (floor_plus_one == 0) floor_plus_one = find_stack_floor() + 1;
    return floor_plus_one - 1;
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

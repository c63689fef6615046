// Owned references and the bridge between C++ control flow and the
// interpreter's error indicator.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <cstdint>

#include <new>
#include <utility>

namespace veltra {

#if PY_VERSION_HEX < 0x030C0000
// The interpreter's word that is non-zero once it finalizes (finalizing.cpp).
__attribute__((visibility("hidden"))) extern const std::uintptr_t* const runtime_finalizing;
#endif

// Thrown only while the interpreter's error indicator is set; carries nothing.
struct PyErrOccurred {};

// A move-only owner of one strong reference (or of none).
class Ref {
public:
    Ref() noexcept = default;
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        PyObject* old = p_;
        p_ = other.p_;
        other.p_ = nullptr;
        Py_XDECREF(old);
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() {
        // A daemon thread that wakes while the interpreter finalizes is ended
        // by pthread_exit, whose unwinding runs this without the GIL: the
        // count is then left alone, as the process is ending.
        if (p_ && (!finalizing() || PyGILState_Check())) Py_DECREF(p_);
    }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    Ref share() const noexcept { return borrow(p_); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    static bool finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
        return Py_IsFinalizing();
#elif PY_VERSION_HEX >= 0x030C0000
        return _Py_IsFinalizing();
#else
        return __atomic_load_n(runtime_finalizing, __ATOMIC_RELAXED) != 0;
#endif
    }
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

[[noreturn]] inline void throw_error() { throw PyErrOccurred(); }

// A new reference from the C API, or the pending error as a C++ exception.
inline Ref check(PyObject* p) {
    if (!p) throw_error();
    return Ref::steal(p);
}

// A status code from the C API: negative means an error is pending.
inline int check(int status) {
    if (status < 0) throw_error();
    return status;
}

// A borrowed result that is NULL only on error (PyList_GetItem and the like).
inline PyObject* check_borrowed(PyObject* p) {
    if (!p) throw_error();
    return p;
}

[[noreturn]] inline void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw_error();
}

template <class... Args>
[[noreturn]] void raise_format(PyObject* type, const char* format, Args... args) {
    PyErr_Format(type, format, args...);
    throw_error();
}

inline bool is_true(PyObject* o) { return check(PyObject_IsTrue(o)) != 0; }

inline Ref getattr(PyObject* o, PyObject* name) { return check(PyObject_GetAttr(o, name)); }

// o.name, or nothing when `o` has no such attribute; any other error
// propagates. The interpreter's own optional lookup makes no AttributeError
// for a type with the generic lookup, where making and clearing one would
// cost more than the lookup itself.
inline Ref getattr_if_any(PyObject* o, PyObject* name) {
    PyObject* found = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    int status = PyObject_GetOptionalAttr(o, name, &found);
#else
    int status = _PyObject_LookupAttr(o, name, &found);
#endif
    check(status);
    return Ref::steal(found);
}

inline void setattr(PyObject* o, PyObject* name, PyObject* value) { check(PyObject_SetAttr(o, name, value)); }

// Runs `f`, dropping an ordinary exception it raises (for work on something
// being let go, with no one to tell); KeyboardInterrupt and the like go on.
template <class F>
void quietly(F&& f) {
    try {
        f();
    } catch (const PyErrOccurred&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        PyErr_Clear();
    }
}

// Positional call through vectorcall; the offset slot lets callees prepend self.
template <class... Args>
Ref call(PyObject* callable, Args... args) {
    PyObject* argv[] = {nullptr, static_cast<PyObject*>(args)...};
    return check(PyObject_Vectorcall(callable, argv + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// o.name(*args), looked up as the interpreter's method call is: no bound
// method is made. (The offset flag lets a bound callee reuse the `o` slot.)
template <class... Args>
Ref call_method(PyObject* o, PyObject* name, Args... args) {
    PyObject* argv[] = {o, static_cast<PyObject*>(args)...};
    return check(
        PyObject_VectorcallMethod(name, argv, (1 + sizeof...(Args)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Call with keywords: `kwnames` is a tuple naming the trailing values.
template <class... Args>
Ref call_kw(PyObject* callable, Py_ssize_t npositional, PyObject* kwnames, Args... args) {
    PyObject* argv[] = {nullptr, static_cast<PyObject*>(args)...};
    return check(PyObject_Vectorcall(callable, argv + 1,
                                     static_cast<size_t>(npositional) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// Runs `body` at an entry point from the interpreter: any C++ exception
// becomes the interpreter's error and the C API's failure value. The forced
// unwind of pthread_exit (a daemon thread ended at interpreter exit) is no
// error: it goes on through, so the boundary may not be noexcept.
template <class Body>
PyObject* boundary(Body&& body) {
    try {
        return body().release();
    } catch (const abi::__forced_unwind&) {
        throw;
    } catch (const PyErrOccurred&) {
        // the interpreter's error is set already
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception in veltra_reactpy");
    }
    return nullptr;
}

template <class Body>
int boundary_status(Body&& body) {
    try {
        body();
        return 0;
    } catch (const abi::__forced_unwind&) {
        throw;
    } catch (const PyErrOccurred&) {
        // the interpreter's error is set already
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception in veltra_reactpy");
    }
    return -1;
}

// Interned text, borrowed: one reference per distinct text is kept for the
// life of the process, so it may be called anywhere, as often as wanted
// (each call costs a hash and two probes: hot paths keep what it gives).
PyObject* intern(const char* text);

}  // namespace veltra

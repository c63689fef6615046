// Statements of the interpreter in C++, done the way the interpreter
// does them: `for` over a sequence, unpacking a pair, `except` and `with`.
#pragma once

#include "ref.hpp"

#include <utility>

namespace veltra {

// A list whose iteration is list's own, so walking it by index is the same.
inline bool is_plain_list(PyObject* o) {
    return PyList_CheckExact(o) || (PyList_Check(o) && Py_TYPE(o)->tp_iter == PyList_Type.tp_iter);
}

// `for item in seq: f(item)`. Plain lists go by index with the size read
// again at every step (the list may change while it is walked, as the list
// iterator allows), exact tuples by index, everything else by iteration.
template <class F>
void for_each_item(PyObject* seq, F&& f) {
    if (is_plain_list(seq)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq); ++i) {
            Ref item = Ref::borrow(PyList_GET_ITEM(seq, i));
            f(item.get());
        }
    } else if (PyTuple_CheckExact(seq)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(seq); ++i) f(PyTuple_GET_ITEM(seq, i));
    } else {
        Ref it = check(PyObject_GetIter(seq));
        while (Ref item = Ref::steal(PyIter_Next(it.get()))) f(item.get());
        if (PyErr_Occurred()) throw_error();
    }
}

// What a pair that is too short says: the interpreter's message, or the
// older "need more than 1 value to unpack".
enum class Shortfall { expected, need_more };

// `first, second = item`, with the interpreter's messages.
std::pair<Ref, Ref> unpack_pair(PyObject* item, Shortfall shortfall = Shortfall::expected);

// The exception an `except` clause has caught: normalised, with its traceback.
struct CaughtException {
    Ref type, value, traceback;
    CaughtException();  // takes the pending exception
    // Sets it pending again (a bare `raise` in the handler).
    void restore() { PyErr_Restore(type.release(), value.release(), traceback.release()); }
};

// Makes `caught` the exception being handled, as inside an `except` block, so
// that an exception raised meanwhile gets it as __context__ and
// sys.exc_info() shows it. The interpreter swaps the top entry of the
// handled-exception stack in place and puts the old one back after the block;
// so does this.
class HandlingScope {
public:
    explicit HandlingScope(const CaughtException& caught);
    ~HandlingScope();
    HandlingScope(const HandlingScope&) = delete;
    HandlingScope& operator=(const HandlingScope&) = delete;

private:
    _PyErr_StackItem* item_;
    Ref saved_type_, saved_value_, saved_traceback_;
};

// type(o).<name> bound to o: how statements find their special methods.
Ref special_method(PyObject* o, PyObject* name);

// `with manager as target: body(target)`. __exit__ gets the exception that
// leaves the body, as the caught exception; the result is false when __exit__
// swallowed it and the statement ended early.
template <class Body>
bool with_statement(PyObject* manager, Body&& body);

namespace detail {
PyObject* enter_name();
PyObject* exit_name();
// Hands the pending exception to __exit__ and returns when it swallowed it;
// else throws with that exception (or __exit__'s own, chained to it) pending.
void exit_with_error(PyObject* exit);
}  // namespace detail

template <class Body>
bool with_statement(PyObject* manager, Body&& body) {
    Ref enter = special_method(manager, detail::enter_name());
    Ref exit = special_method(manager, detail::exit_name());
    Ref target = call(enter.get());
    try {
        body(target.get());
    } catch (const PyErrOccurred&) {
        detail::exit_with_error(exit.get());
        return false;
    }
    call(exit.get(), Py_None, Py_None, Py_None);
    return true;
}

}  // namespace veltra

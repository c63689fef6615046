/*
 * Unpacks two-item iterables and runs the failing side of a `with` statement, leaving errors
 * pending in Python while a C++ throw unwinds. For `with`, the pending exception is fetched into a
 * CaughtException, installed as the handled one by a HandlingScope while __exit__ runs, then
 * dropped or made pending again according to the truth of the result.
 */
#include "statements.hpp"

#include "type_facts.hpp"

namespace veltra {

std::pair<Ref, Ref> unpack_pair(PyObject* item, Shortfall shortfall) {
    // Must not return: the code after each call reads both items. With need_more, got 1 reads "1
    // value" and got 0 "0 values".
    auto too_few = [shortfall](Py_ssize_t got) {
        if (shortfall == Shortfall::need_more)
            raise_format(PyExc_ValueError, "need more than %zd value%.1s to unpack", got, got == 1 ? "" : "s");
        raise_format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", got);
    };
    // Exact types only, since a subclass may define its own __iter__.
    if (PyTuple_CheckExact(item) || PyList_CheckExact(item)) {
        Py_ssize_t size = Py_SIZE(item);
        if (size > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
        if (size < 2) too_few(size);
        PyObject* const* items = PySequence_Fast_ITEMS(item);
        return {Ref::borrow(items[0]), Ref::borrow(items[1])};
    }
    Ref it = Ref::steal(PyObject_GetIter(item));
    if (!it) {
        // Rewords only the error for an object with no iteration protocol; a TypeError raised
        // inside its own __iter__ passes unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(item)->tp_iter && !PySequence_Check(item)) {
            PyErr_Clear();
            raise_format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(item)->tp_name);
        }
        throw_error();
    }
    Ref values[2];
    for (Py_ssize_t got = 0; got < 2; ++got) {
        values[got] = Ref::steal(PyIter_Next(it.get()));
        if (!values[got]) {
            // PyIter_Next gives null both at the end and on failure, so a pending error is checked
            // before reporting a short pair.
            if (PyErr_Occurred()) throw_error();
            too_few(got);
        }
    }
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    if (extra) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (PyErr_Occurred()) throw_error();
    return {std::move(values[0]), std::move(values[1])};
}

CaughtException::CaughtException() {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb) PyException_SetTraceback(v, tb);
    type = Ref::steal(t);
    value = Ref::steal(v ? v : Py_NewRef(Py_None));
    traceback = Ref::steal(tb);
}

namespace {
// Puts `value` into the slot and hands back what the slot held.
Ref swap_slot(PyObject*& slot, Ref value) {
    // The old reference outlives the write, because releasing it may run code that looks at the
    // slot.
    Ref old = Ref::steal(slot);
    slot = value.release();
    return old;
}
}  // namespace

// From 3.11 on the entry holds the exception alone (type and traceback hang on it).
HandlingScope::HandlingScope(const CaughtException& caught) : item_(PyThreadState_Get()->exc_info) {
    // Shared, not moved: `caught` keeps its references for a later restore().
    saved_value_ = swap_slot(item_->exc_value, caught.value.share());
#if PY_VERSION_HEX < 0x030B0000
    saved_type_ = swap_slot(item_->exc_type, caught.type.share());
    saved_traceback_ = swap_slot(item_->exc_traceback, caught.traceback.share());
#endif
}

HandlingScope::~HandlingScope() {
    swap_slot(item_->exc_value, std::move(saved_value_));
#if PY_VERSION_HEX < 0x030B0000
    swap_slot(item_->exc_type, std::move(saved_type_));
    swap_slot(item_->exc_traceback, std::move(saved_traceback_));
#endif
}

Ref special_method(PyObject* o, PyObject* name) {
    Ref found = type_lookup(Py_TYPE(o), name);
    if (!found) {
        PyErr_SetObject(PyExc_AttributeError, name);
        throw_error();
    }
    descrgetfunc get = Py_TYPE(found.get())->tp_descr_get;
    // A non-descriptor has nothing to bind and is called without `o`.
    if (!get) return found;
    return check(get(found.get(), o, reinterpret_cast<PyObject*>(Py_TYPE(o))));
}

namespace detail {

PyObject* enter_name() { return intern("__enter__"); }
PyObject* exit_name() { return intern("__exit__"); }

void exit_with_error(PyObject* exit) {
    CaughtException caught;
    bool swallowed;
    {
        // Ends before restore(), and also when __exit__ raises, so the previous handled exception
        // is back before the error travels on.
        HandlingScope handling(caught);
        PyObject* traceback = caught.traceback ? caught.traceback.get() : Py_None;
        Ref result = call(exit, caught.type.get(), caught.value.get(), traceback);
        swallowed = is_true(result.get());
    }
    if (!swallowed) {
        caught.restore();
        throw_error();
    }
}

}  // namespace detail
}  // namespace veltra

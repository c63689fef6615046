// A native function object that behaves like a Python function: it binds as
// a method when fetched through an instance, carries __name__, __qualname__,
// __module__, __doc__, __annotations__ and __dict__, reports its signature to
// inspect, and can capture values like a closure.
#pragma once

#include "ref.hpp"

#include <initializer_list>

namespace veltra {

struct NativeFunction;

// The body receives exactly `def.nparams` bound arguments, in parameter order.
using FunctionBody = Ref (*)(NativeFunction& self, PyObject* const* args);

struct Annotation {
    const char* parameter;  // "return" for the return annotation
    const char* text;
};

constexpr int kMaxParams = 8;

struct FunctionDef {
    const char* name;
    std::initializer_list<const char*> params;
    FunctionBody body;
    std::initializer_list<Annotation> annotations = {};
};

struct NativeFunction {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionDef* def;
    PyObject* param_names;  // tuple of str, used for keyword binding
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* annotations;  // dict, made on first use when none was given
    PyObject* dict;
    PyObject* captured;  // tuple of the values a nested function closes over, or NULL
    PyObject* weakrefs;

    // The i-th captured value (borrowed).
    PyObject* capture(Py_ssize_t i) const { return PyTuple_GET_ITEM(captured, i); }
};

extern PyTypeObject NativeFunctionType;

// Readies the type once per process.
void ready_function_type();

// A new function for `def`. `def` must outlive the function (static storage).
// `captured` may be NULL; otherwise a tuple that the function keeps.
Ref make_function(const FunctionDef& def, PyObject* qualname, PyObject* module, PyObject* captured = nullptr);

}  // namespace veltra

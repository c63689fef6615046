// A native function object that behaves like a Python function: it binds as
// a method when fetched through an instance, carries __name__, __qualname__,
// __module__, __doc__, __annotations__ and __dict__, reports its signature to
// inspect, and can capture values like a closure.
#pragma once

#include "ref.hpp"

#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace veltra {

struct NativeFunction;

// A body takes its parameters by name, as borrowed references:
//   Ref parse_head(PyObject* self, PyObject* html_text);
// and `define` (below) makes its definition. The entry is the adaptor between
// the two: it gets exactly `def.nparams` bound arguments, in parameter order.
using FunctionEntry = Ref (*)(NativeFunction& self, PyObject* const* args);

struct Annotation {
    const char* parameter;  // "return" for the return annotation
    const char* text;
};

// A definition keeps its names itself; `define` checks at compile time that
// they fit and that there is one name per parameter of the body.
constexpr std::size_t kMaxParams = 8;
constexpr std::size_t kMaxAnnotations = 4;

struct FunctionDef {
    const char* name;
    std::array<const char*, kMaxParams> params;
    std::size_t nparams;
    FunctionEntry entry;
    vectorcallfunc vectorcall;  // binds the arguments, then runs the entry
    std::array<Annotation, kMaxAnnotations> annotations;
    std::size_t nannotations;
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

// Binds positional and keyword arguments to the parameters of `f`, in the
// order and with the messages of the interpreter's compiled functions; false
// with an error set when they do not fit. `out` holds one slot per parameter.
bool bind_arguments(const NativeFunction* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** out);

namespace detail {

// A body takes its parameters by name, each a borrowed PyObject*; one that
// needs its function object (for captured values) takes it first.
template <class Body>
struct BodyShape;

template <class... P>
struct BodyShape<Ref (*)(P...)> {
    static constexpr std::size_t arity = sizeof...(P);
    static constexpr bool takes_function = false;
    static constexpr bool named_objects = (std::is_same_v<P, PyObject*> && ...);
};

template <class... P>
struct BodyShape<Ref (*)(NativeFunction&, P...)> {
    static constexpr std::size_t arity = sizeof...(P);
    static constexpr bool takes_function = true;
    static constexpr bool named_objects = (std::is_same_v<P, PyObject*> && ...);
};

template <auto Body, std::size_t... I>
Ref call_body(NativeFunction& f, PyObject* const* args, std::index_sequence<I...>) {
    if constexpr (BodyShape<decltype(Body)>::takes_function) {
        return Body(f, args[I]...);
    } else {
        (void)f;
        return Body(args[I]...);
    }
}

template <auto Body>
Ref entry(NativeFunction& f, PyObject* const* args) {
    return call_body<Body>(f, args, std::make_index_sequence<BodyShape<decltype(Body)>::arity>{});
}

template <auto Body>
PyObject* vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    NativeFunction* f = reinterpret_cast<NativeFunction*>(callable);
    std::array<PyObject*, BodyShape<decltype(Body)>::arity> bound{};
    if (!bind_arguments(f, args, PyVectorcall_NARGS(nargsf), kwnames, bound.data())) return nullptr;
    return boundary([&] { return entry<Body>(*f, bound.data()); });
}

template <auto Body, std::size_t N, std::size_t A>
constexpr FunctionDef definition(const char* name, const char* const* params, const Annotation* annotations) {
    using Shape = BodyShape<decltype(Body)>;
    static_assert(Shape::named_objects, "a body takes its parameters as PyObject*");
    static_assert(N == Shape::arity, "one name for each parameter of the body");
    static_assert(N <= kMaxParams, "more parameters than a definition holds: raise kMaxParams");
    static_assert(A <= kMaxAnnotations, "more annotations than a definition holds: raise kMaxAnnotations");
    FunctionDef def{name, {}, N, entry<Body>, vectorcall<Body>, {}, A};
    for (std::size_t i = 0; i < N; ++i) def.params[i] = params[i];
    for (std::size_t i = 0; i < A; ++i) def.annotations[i] = annotations[i];
    return def;
}

}  // namespace detail

// The definition of a function whose parameters are `params`, run by `Body`:
//   const FunctionDef parse_head_def = define<parse_head>("_parse_head", {"self", "html_text"});
template <auto Body, std::size_t N, std::size_t A>
constexpr FunctionDef define(const char* name, const char* const (&params)[N], const Annotation (&annotations)[A]) {
    return detail::definition<Body, N, A>(name, params, annotations);
}

template <auto Body, std::size_t N>
constexpr FunctionDef define(const char* name, const char* const (&params)[N]) {
    return detail::definition<Body, N, 0>(name, params, nullptr);
}

// A function without parameters.
template <auto Body>
constexpr FunctionDef define(const char* name) {
    return detail::definition<Body, 0, 0>(name, nullptr, nullptr);
}

}  // namespace veltra

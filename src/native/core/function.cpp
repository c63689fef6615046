/*
 * Implements a callable Python object over static native definitions. make_function fills a new
 * object from a definition, and calls then go straight through the vectorcall pointer copied into
 * it. bind_arguments turns a vectorcall's positionals and keywords into one array in parameter
 * order, matching against the same name tuple from which build_signature makes the inspect view.
 * The getters and setters work on the object's own fields, so changed annotations show up in the
 * next signature built. ready_function_type has to succeed before functions are made or signatures
 * read, since it fills both the type and the shared name table.
 */
#include "function.hpp"

#include "names.hpp"

#include <structmember.h>

#include <cstddef>

namespace veltra {
namespace {

NativeFunction* as_function(PyObject* o) { return reinterpret_cast<NativeFunction*>(o); }

// Each member is kept for the life of the process: the two tuples by releasing their Ref, the
// names by intern(). The one-element tuples are keyword-name tuples for call_kw, made once instead
// of at each signature.
struct Names {
    PyObject* annotation_kw = check(PyTuple_Pack(1, intern("annotation"))).release();
    PyObject* return_annotation_kw = check(PyTuple_Pack(1, intern("return_annotation"))).release();
    PyObject* return_ = intern("return");
    PyObject* signature = intern("__signature__");
    PyObject* inspect = intern("inspect");
    PyObject* Parameter = intern("Parameter");
    PyObject* Signature = intern("Signature");
    PyObject* POSITIONAL_OR_KEYWORD = intern("POSITIONAL_OR_KEYWORD");
};
ExecTable<Names> the_names;
const Names& names() { return *the_names; }

// An interned str owned by the caller (intern() keeps its reference forever,
// which suits names made once, not the functions made on every call).
Ref owned_interned(const char* text) { return check(PyUnicode_InternFromString(text)); }

// Gives the position of key, -1 when no parameter has that name, or -2 with an error set. The
// identity pass settles interned names without comparing text; the second pass catches equal
// strings that are distinct objects.
Py_ssize_t param_index(PyObject* param_names, PyObject* key) {
    Py_ssize_t n = PyTuple_GET_SIZE(param_names);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (PyTuple_GET_ITEM(param_names, i) == key) return i;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        int eq = PyUnicode_Compare(PyTuple_GET_ITEM(param_names, i), key);
        if (eq == 0) return i;
        // PyUnicode_Compare also returns -1 for "sorts before", so only the error indicator tells
        // a failure from an ordinary mismatch.
        if (eq == -1 && PyErr_Occurred()) return -2;
    }
    return -1;
}

// The result is false in every case, so a caller can set the error and fail in one return. With
// two parameters and three values the text ends "takes exactly 2 positional arguments (3 given)".
bool arity_error(const NativeFunction* f, Py_ssize_t given) {
    Py_ssize_t expected = PyTuple_GET_SIZE(f->param_names);
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", f->def->name,
                 "exactly", expected, expected == 1 ? "" : "s", given);
    return false;
}

}  // namespace

// Fills out with borrowed references, valid only as long as the caller's arguments are; out needs
// room for one entry per parameter. On false an error is set and out may be partly filled. For
// parameters (a, b), a call f(1, b=2) copies 1 to out[0], then finds b among the keywords for
// out[1].
bool bind_arguments(const NativeFunction* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** out) {
    Py_ssize_t nparams = PyTuple_GET_SIZE(f->param_names);
    if (nargs > nparams) return arity_error(f, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw == 0) return nargs == nparams || arity_error(f, nargs);

    // Vectorcall places keyword values directly after the positionals, in the order of kwnames;
    // nargs must therefore be the plain count, without the offset flag.
    PyObject* const* kwvalues = args + nargs;
    Py_ssize_t used = 0;
    for (Py_ssize_t i = nargs; i < nparams; ++i) {
        PyObject* param = PyTuple_GET_ITEM(f->param_names, i);
        PyObject* found = nullptr;
        // Keyword names are usually interned, so pointer comparison tends to find the match; text
        // is compared only when no pointer matched.
        for (Py_ssize_t k = 0; k < nkw && !found; ++k) {
            if (PyTuple_GET_ITEM(kwnames, k) == param) found = kwvalues[k];
        }
        for (Py_ssize_t k = 0; k < nkw && !found; ++k) {
            int eq = PyUnicode_Compare(PyTuple_GET_ITEM(kwnames, k), param);
            if (eq == 0) found = kwvalues[k];
            else if (eq == -1 && PyErr_Occurred()) return false;
        }
        // Parameters before i are all bound at this point, so i is the number reported as given.
        if (!found) return arity_error(f, i);
        out[i] = found;
        ++used;
    }
    // Each parameter past the positionals has taken one keyword, so equal counts mean none is left
    // over. For (a, b) called as f(1, b=2, a=3), used is 1 and nkw is 2; the loop below then finds
    // a at index 0, below nargs, and reports multiple values.
    if (used == nkw) return true;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t index = param_index(f->param_names, key);
        if (index == -2) return false;
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", f->def->name, key);
            return false;
        }
        if (index < nargs) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", f->def->name, key);
            return false;
        }
    }
    return true;
}

namespace {

// Fetching through the class passes no instance and yields the function itself; fetching through
// an instance yields a bound method that puts the instance first.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Covers the same owned fields as function_clear; a new owned field belongs in both. The weakref
// list is left out because the object does not own the references in it.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
    NativeFunction* f = as_function(self);
    Py_VISIT(f->param_names);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->annotations);
    Py_VISIT(f->dict);
    Py_VISIT(f->captured);
    return 0;
}

int function_clear(PyObject* self) {
    NativeFunction* f = as_function(self);
    Py_CLEAR(f->param_names);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->captured);
    return 0;
}

// Untracking comes first so that a collection set off by the releases below cannot traverse a
// half-cleared object. Weak references are cleared while the fields are still intact.
void function_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    if (as_function(self)->weakrefs) PyObject_ClearWeakRefs(self);
    function_clear(self);
    PyObject_GC_Del(self);
}

// __name__ and __qualname__ accept text only, as on Python functions.
int set_text(PyObject** slot, PyObject* value, const char* what) {
    // A null value means the attribute is being deleted, which is refused like any non-string.
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_INCREF(value);
    // The slot gets the new value before the old one is released, since that release may run code
    // that reads the slot.
    Py_SETREF(*slot, value);
    return 0;
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_function(self)->name); }
int set_name(PyObject* self, PyObject* value, void*) { return set_text(&as_function(self)->name, value, "__name__"); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_function(self)->qualname); }
int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_text(&as_function(self)->qualname, value, "__qualname__");
}

// The dict made on first read is stored, so entries a caller adds to it persist and reach
// build_signature.
PyObject* get_annotations(PyObject* self, void*) {
    NativeFunction* f = as_function(self);
    if (!f->annotations) {
        f->annotations = PyDict_New();
        if (!f->annotations) return nullptr;
    }
    return Py_NewRef(f->annotations);
}

// Both None and deletion reset the field to null, and the next read then makes a fresh empty dict.
int set_annotations(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XINCREF(value);
    Py_XSETREF(as_function(self)->annotations, value);
    return 0;
}

// Serves __defaults__ and __kwdefaults__: bind_arguments requires a value for every parameter, so
// there are no defaults to report.
PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }

// inspect.Signature of the parameters and the annotations as they stand now.
Ref build_signature(NativeFunction* f) {
    // Interned names: the interpreter's attribute cache keeps the name it is
    // asked with, so a text made anew per call would stay there.
    const Names& known = names();
    Ref inspect = check(PyImport_Import(known.inspect));
    Ref parameter_type = getattr(inspect.get(), known.Parameter);
    Ref signature_type = getattr(inspect.get(), known.Signature);
    Ref kind = getattr(parameter_type.get(), known.POSITIONAL_OR_KEYWORD);
    // Holding a reference keeps this dict alive even if Python code run by the calls below
    // replaces the function's annotations.
    Ref annotations = check(get_annotations(reinterpret_cast<PyObject*>(f), nullptr));
    PyObject* annotation_kw = names().annotation_kw;
    PyObject* return_name = names().return_;

    Py_ssize_t n = PyTuple_GET_SIZE(f->param_names);
    Ref params = check(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* name = PyTuple_GET_ITEM(f->param_names, i);
        Ref annotation = Ref::borrow(PyDict_GetItemWithError(annotations.get(), name));
        if (!annotation && PyErr_Occurred()) throw_error();
        // The name and kind are the two positionals; annotation_kw names the one trailing value.
        // An unannotated parameter leaves the keyword out, so inspect applies its own empty
        // marker.
        Ref param = annotation ? call_kw(parameter_type.get(), 2, annotation_kw, name, kind.get(), annotation.get())
                               : call(parameter_type.get(), name, kind.get());
        PyList_SET_ITEM(params.get(), i, param.release());
    }
    Ref returns = Ref::borrow(PyDict_GetItemWithError(annotations.get(), return_name));
    if (!returns && PyErr_Occurred()) throw_error();
    if (!returns) return call(signature_type.get(), params.get());
    return call_kw(signature_type.get(), 1, names().return_annotation_kw, params.get(), returns.get());
}

PyObject* get_signature(PyObject* self, void*) {
    NativeFunction* f = as_function(self);
    return boundary([&] {
        if (f->dict) {
            // A key's own __eq__ may replace the function's __dict__ mid-lookup.
            Ref dict = Ref::borrow(f->dict);
            // A __signature__ stored by set_signature takes precedence over the one built from the
            // parameters.
            PyObject* own = PyDict_GetItemWithError(dict.get(), names().signature);
            if (own) return Ref::borrow(own);
            if (PyErr_Occurred()) throw_error();
        }
        return build_signature(f);
    });
}

// Stores into the instance dict, which is created here if missing. Deleting the entry brings back
// the built signature.
int set_signature(PyObject* self, PyObject* value, void*) {
    Ref dict = Ref::steal(PyObject_GenericGetDict(self, nullptr));
    if (!dict) return -1;
    return value ? PyDict_SetItemString(dict.get(), "__signature__", value)
                 : PyDict_DelItemString(dict.get(), "__signature__");
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__signature__", get_signature, set_signature, nullptr, nullptr},
    {"__defaults__", get_none, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(NativeFunction, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(NativeFunction, doc), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace

PyTypeObject NativeFunctionType{};

void ready_function_type() {
    // Runs ahead of the readiness test, and make() does nothing once the table exists, so a
    // repeated import may call this again.
    the_names.make();
    PyTypeObject& t = NativeFunctionType;
    if (t.tp_flags & Py_TPFLAGS_READY) return;
    Py_SET_REFCNT(&t, 1);  // static type: never freed
    t.tp_name = "veltra_reactpy.native_function";
    t.tp_basicsize = sizeof(NativeFunction);
    // The method-descriptor flag lets the interpreter call obj.f(x) with obj as first argument,
    // without making a bound method through function_descr_get.
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    t.tp_vectorcall_offset = offsetof(NativeFunction, vectorcall);
    // Calls arriving through tp_call are forwarded to the object's own vectorcall pointer, so both
    // routes bind arguments alike.
    t.tp_call = PyVectorcall_Call;
    t.tp_descr_get = function_descr_get;
    t.tp_repr = function_repr;
    t.tp_traverse = function_traverse;
    t.tp_clear = function_clear;
    t.tp_dealloc = function_dealloc;
    t.tp_getset = function_getset;
    t.tp_members = function_members;
    t.tp_dictoffset = offsetof(NativeFunction, dict);
    t.tp_weaklistoffset = offsetof(NativeFunction, weakrefs);
    check(PyType_Ready(&t));
}

// Everything that can throw is built in Refs before the object is allocated, so a failure never
// leaves a partly filled function to destroy. The result is a new reference, and the arguments get
// references of their own.
Ref make_function(const FunctionDef& def, PyObject* qualname, PyObject* module, PyObject* captured) {
    Ref params = check(PyTuple_New(static_cast<Py_ssize_t>(def.nparams)));
    for (std::size_t i = 0; i < def.nparams; ++i) {
        // The tuple takes over the reference, hence the release().
        PyTuple_SET_ITEM(params.get(), static_cast<Py_ssize_t>(i), owned_interned(def.params[i]).release());
    }
    Ref annotations;
    if (def.nannotations) {
        annotations = check(PyDict_New());
        for (std::size_t i = 0; i < def.nannotations; ++i) {
            const Annotation& a = def.annotations[i];
            Ref text = check(PyUnicode_FromString(a.text));
            check(PyDict_SetItem(annotations.get(), owned_interned(a.parameter).get(), text.get()));
        }
    }
    Ref name = owned_interned(def.name);
    NativeFunction* f = PyObject_GC_New(NativeFunction, &NativeFunctionType);
    if (!f) throw_error();
    f->vectorcall = def.vectorcall;
    f->def = &def;
    f->param_names = params.release();
    f->name = name.release();
    f->qualname = Py_NewRef(qualname);
    f->module = Py_NewRef(module);
    f->doc = Py_NewRef(Py_None);
    f->annotations = annotations.release();
    f->dict = nullptr;
    f->captured = Py_XNewRef(captured);
    f->weakrefs = nullptr;
    // Tracking waits until every field is set, because the allocation does not zero them and
    // function_traverse would follow stray pointers.
    PyObject_GC_Track(f);
    return Ref::steal(reinterpret_cast<PyObject*>(f));
}

}  // namespace veltra

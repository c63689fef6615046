// ReactPy's own routes answer a client's mistake with a server error and a
// traceback in the log: its asset routes raise ValueError for a path that
// climbs out of their folder (/_reactpy/assets/../x) and FileNotFoundError
// for a file that is not there, and flask-sock lets the handshake's error
// out of an upgrade that is no websocket handshake (a wrong version, a
// missing key). The mend wraps those views of a configured app: the first
// answer 404, the stream's 400 with the version it speaks and one log line.
#include "host.hpp"

#include "core/statements.hpp"

namespace veltra::host {
namespace {

struct Names {
    PyObject* view_functions = intern("view_functions");
    PyObject* api_prefix = intern("reactpy_api_");
    PyObject* assets_view = intern(".send_assets_dir");
    PyObject* modules_view = intern(".send_modules_dir");
    PyObject* stream_view = intern(".without_path");
    PyObject* stream_path_view = intern(".with_path");
    PyObject* backend = intern("reactpy.backend.flask");
    PyObject* logger = intern("logger");
    PyObject* warning = intern("warning");
    PyObject* request = intern("request");
    PyObject* remote_addr = intern("remote_addr");
    PyObject* wsproto_utilities = intern("wsproto.utilities");
    PyObject* RemoteProtocolError = intern("RemoteProtocolError");
    PyObject* simple_websocket = intern("simple_websocket");
    PyObject* ConnectionError = intern("ConnectionError");
    PyObject* werkzeug_exceptions = intern("werkzeug.exceptions");
    PyObject* NotFound = intern("NotFound");
    PyObject* version_header = intern("Sec-WebSocket-Version");
    PyObject* version = intern("13");
    PyObject* bad_upgrade = intern("Bad websocket upgrade\n");
};
ExecTable<Names> the_names;
const Names& names() { return *the_names; }

Ref module_attribute(PyObject* module_name, PyObject* name) {
    Ref module = check(PyImport_Import(module_name));
    return getattr(module.get(), name);
}

// Calls the wrapped view, captured as the only item of `captured`.
Ref call_view(PyObject* captured, PyObject* args, PyObject* kwargs) {
    return check(PyObject_Call(PyTuple_GET_ITEM(captured, 0), args, kwargs));
}

bool is_a(const CaughtException& caught, PyObject* module_name, PyObject* name) {
    Ref type = module_attribute(module_name, name);
    return PyErr_GivenExceptionMatches(caught.type.get(), type.get());
}

// A ReactPy asset view: a path it refuses or a file it lacks is not found.
PyObject* asset_view(PyObject* captured, PyObject* args, PyObject* kwargs) {
    return boundary([&] {
        try {
            return call_view(captured, args, kwargs);
        } catch (const PyErrOccurred&) {
            if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_FileNotFoundError) &&
                !PyErr_ExceptionMatches(PyExc_IsADirectoryError) && !PyErr_ExceptionMatches(PyExc_NotADirectoryError))
                throw;
            PyErr_Clear();
            Ref not_found = module_attribute(names().werkzeug_exceptions, names().NotFound);
            Ref error = call(not_found.get());
            PyErr_SetObject(not_found.get(), error.get());
            throw_error();
        }
    });
}
PyMethodDef asset_view_def = {"asset_view", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(asset_view)),
                              METH_VARARGS | METH_KEYWORDS, nullptr};

// A ReactPy stream view: an upgrade that is no websocket handshake is the
// client's mistake, answered 400 with the version this server speaks.
PyObject* stream_view(PyObject* captured, PyObject* args, PyObject* kwargs) {
    return boundary([&] {
        const Names& n = names();
        try {
            return call_view(captured, args, kwargs);
        } catch (const PyErrOccurred&) {
            CaughtException caught;  // taken before anything else is looked up
            if (!is_a(caught, n.wsproto_utilities, n.RemoteProtocolError) &&
                !is_a(caught, n.simple_websocket, n.ConnectionError)) {
                caught.restore();
                throw;
            }
            Ref request = module_attribute(n.backend, n.request);
            Ref peer = getattr(request.get(), n.remote_addr);
            Ref line = check(
                PyUnicode_FromFormat("Refused a websocket upgrade from %S (400): %S", peer.get(), caught.value.get()));
            Ref logger = module_attribute(n.backend, n.logger);
            call_method(logger.get(), n.warning, line.get());
            Ref headers = check(PyDict_New());
            check(PyDict_SetItem(headers.get(), n.version_header, n.version));
            Ref status = check(PyLong_FromLong(400));
            return check(PyTuple_Pack(3, n.bad_upgrade, status.get(), headers.get()));
        }
    });
}
PyMethodDef stream_view_def = {"stream_view", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(stream_view)),
                               METH_VARARGS | METH_KEYWORDS, nullptr};

bool wrapped_already(PyObject* view) {
    return PyCFunction_Check(view) &&
           (PyCFunction_GET_FUNCTION(view) == reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(asset_view)) ||
            PyCFunction_GET_FUNCTION(view) == reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(stream_view)));
}

bool ends_with(PyObject* text, PyObject* tail) {
    return check(static_cast<int>(PyUnicode_Tailmatch(text, tail, 0, PY_SSIZE_T_MAX, 1))) == 1;
}

}  // namespace

void mend_reactpy_routes(PyObject* app) {
    const Names& n = names();
    Ref views = getattr(app, n.view_functions);
    Ref endpoints = check(PySequence_List(views.get()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(endpoints.get()); ++i) {
        PyObject* endpoint = PyList_GET_ITEM(endpoints.get(), i);
        if (!PyUnicode_Check(endpoint) ||
            check(static_cast<int>(PyUnicode_Tailmatch(endpoint, n.api_prefix, 0, PY_SSIZE_T_MAX, -1))) != 1)
            continue;
        PyMethodDef* def = nullptr;
        if (ends_with(endpoint, n.assets_view) || ends_with(endpoint, n.modules_view)) def = &asset_view_def;
        else if (ends_with(endpoint, n.stream_view) || ends_with(endpoint, n.stream_path_view)) def = &stream_view_def;
        if (!def) continue;
        Ref view = check(PyObject_GetItem(views.get(), endpoint));
        if (wrapped_already(view.get())) continue;
        Ref captured = check(PyTuple_Pack(1, view.get()));
        Ref wrapper = check(PyCFunction_NewEx(def, captured.get(), module_name()));
        check(PyObject_SetItem(views.get(), endpoint, wrapper.get()));
    }
}

void make_route_mend_names() { the_names.make(); }

}  // namespace veltra::host

// ReactPy's development server (serve_development_app) is werkzeug's
// threaded server: a thread for every connection, with no limit and no
// deadline. A client that never finishes its request holds a thread for
// good, and a few thousand streams leave the process with more threads than
// it can run: it answers nobody and stops late on Ctrl-C. The mend makes the
// same server, through the make_server that serve_development_app looks up
// in its module, with a cap on connections (past it a new one gets 503 at
// once) and a deadline on each read of a request (its socket's timeout; the
// stream mend lifts it once the connection has become a websocket).
#include "host.hpp"

namespace veltra::host {
namespace {

struct Names {
    PyObject* backend = intern("reactpy.backend.flask");
    PyObject* werkzeug_serving = intern("werkzeug.serving");
    PyObject* make_server = intern("make_server");
    PyObject* process_request = intern("process_request");
    PyObject* process_request_thread = intern("process_request_thread");
    PyObject* shutdown_request = intern("shutdown_request");
    PyObject* settimeout = intern("settimeout");
    PyObject* sendall = intern("sendall");
    PyObject* recv = intern("recv");
    PyObject* config = intern("config");
    PyObject* get = intern("get");
    PyObject* app = intern("app");
    PyObject* logger = intern("logger");
    PyObject* warning = intern("warning");
    PyObject* max_connections = intern("VELTRA_MAX_CONNECTIONS");
    PyObject* max_streams = intern("VELTRA_MAX_STREAMS");
    PyObject* request_timeout = intern("VELTRA_REQUEST_TIMEOUT");
};
ExecTable<Names> the_names;
const Names& names() { return *the_names; }

// Connections beyond the streams, for the page and asset requests beside them.
constexpr long kHttpHeadroom = 64;
constexpr long kDefaultStreams = 1000;
// Seconds a request's client may keep the server waiting for its next bytes.
constexpr double kRequestTimeout = 10;

constexpr char kBusy[] =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 20\r\nRetry-After: 1\r\n"
    "Connection: close\r\n\r\nThe server is full.\n";

// One server's connections; read and written under the GIL.
struct Bounds {
    long open = 0;
    long limit = 0;
    bool refusing = false;
};

Bounds& bounds_of(PyObject* capsule) { return *static_cast<Bounds*>(PyCapsule_GetPointer(capsule, nullptr)); }

Ref new_bounds(long limit) {
    auto* bounds = new Bounds();
    bounds->limit = limit;
    PyObject* capsule = PyCapsule_New(
        bounds, nullptr, [](PyObject* c) { delete static_cast<Bounds*>(PyCapsule_GetPointer(c, nullptr)); });
    if (!capsule) delete bounds;
    return check(capsule);
}

// A connection the server cannot take: 503 at once, then closed.
void turn_away(PyObject* server, PyObject* request, Bounds& bounds) {
    const Names& n = names();
    if (!bounds.refusing) {  // one line for each run of refusals
        Ref line = check(PyUnicode_FromFormat(
            "The development server holds %ld connections, as many as it may (VELTRA_MAX_CONNECTIONS): new ones "
            "get 503",
            bounds.open));
        backend_warning(line.get());
    }
    bounds.refusing = true;
    quietly([&] {
        Ref second = check(PyFloat_FromDouble(1));
        call_method(request, n.settimeout, second.get());
        Ref answer = check(PyBytes_FromStringAndSize(kBusy, sizeof kBusy - 1));
        call_method(request, n.sendall, answer.get());
        // What the client sent so far is read, as a close with unread bytes
        // would reset the connection and could take the answer with it.
        Ref none = check(PyFloat_FromDouble(0));
        call_method(request, n.settimeout, none.get());
        Ref size = check(PyLong_FromLong(65536));
        call_method(request, n.recv, size.get());
    });
    quietly([&] { call_method(server, n.shutdown_request, request); });
}

// The server's own method of that name, as its class has it.
Ref class_method(PyObject* server, PyObject* name) {
    return getattr(reinterpret_cast<PyObject*>(Py_TYPE(server)), name);
}

// server.process_request(request, client_address): a thread for the
// connection while there is room, else 503.
PyObject* process_request(PyObject* captured, PyObject* args) {
    return boundary([&] {
        PyObject *server = PyTuple_GET_ITEM(captured, 0), *capsule = PyTuple_GET_ITEM(captured, 1);
        Bounds& bounds = bounds_of(capsule);
        PyObject *request, *address;
        if (!PyArg_UnpackTuple(args, "process_request", 2, 2, &request, &address)) throw_error();
        if (bounds.open >= bounds.limit) {
            turn_away(server, request, bounds);
            return Ref::borrow(Py_None);
        }
        bounds.refusing = false;
        ++bounds.open;
        try {
            Ref method = class_method(server, names().process_request);
            call(method.get(), server, request, address);
        } catch (const PyErrOccurred&) {
            --bounds.open;
            if (!PyErr_ExceptionMatches(PyExc_RuntimeError)) throw;  // "can't start new thread"
            PyErr_Clear();
            turn_away(server, request, bounds);
        }
        return Ref::borrow(Py_None);
    });
}
PyMethodDef process_request_def = {"process_request", process_request, METH_VARARGS, nullptr};

// server.process_request_thread(request, client_address), on the
// connection's thread: the request read with a deadline, the connection
// counted until the thread is done with it.
PyObject* process_request_thread(PyObject* captured, PyObject* args) {
    return boundary([&] {
        PyObject *server = PyTuple_GET_ITEM(captured, 0), *capsule = PyTuple_GET_ITEM(captured, 1),
                 *timeout = PyTuple_GET_ITEM(captured, 2);
        struct Counted {
            Bounds& bounds;
            ~Counted() { --bounds.open; }
        } counted{bounds_of(capsule)};
        PyObject *request, *address;
        if (!PyArg_UnpackTuple(args, "process_request_thread", 2, 2, &request, &address)) throw_error();
        call_method(request, names().settimeout, timeout);
        Ref method = class_method(server, names().process_request_thread);
        call(method.get(), server, request, address);
        return Ref::borrow(Py_None);
    });
}
PyMethodDef process_request_thread_def = {"process_request_thread", process_request_thread, METH_VARARGS, nullptr};

// make_server(host, port, app, threaded=..., ...), as serve_development_app
// calls it: werkzeug's server, bounded when it is the threaded one.
PyObject* make_bounded_server(PyObject*, PyObject* args, PyObject* kwargs) {
    return boundary([&] {
        const Names& n = names();
        Ref werkzeug_make = [&] {
            Ref module = check(PyImport_Import(n.werkzeug_serving));
            return getattr(module.get(), n.make_server);
        }();
        Ref server = check(PyObject_Call(werkzeug_make.get(), args, kwargs));
        if (!getattr_if_any(server.get(), n.process_request_thread)) return server;  // not threaded

        Ref app;
        if (PyTuple_GET_SIZE(args) > 2) app = Ref::borrow(PyTuple_GET_ITEM(args, 2));
        else if (kwargs) app = Ref::borrow(PyDict_GetItemWithError(kwargs, n.app));
        if (!app && PyErr_Occurred()) throw_error();
        double limit = kDefaultStreams + kHttpHeadroom, timeout = kRequestTimeout;
        if (Ref config = app ? getattr_if_any(app.get(), n.config) : Ref(); config && config.get() != Py_None) {
            double streams = config_number(config.get(), n.max_streams, kDefaultStreams);
            limit = config_number(config.get(), n.max_connections, streams + kHttpHeadroom);
            timeout = config_number(config.get(), n.request_timeout, kRequestTimeout);
        }
        Ref capsule = new_bounds(static_cast<long>(limit));
        Ref seconds = check(PyFloat_FromDouble(timeout));
        Ref captured = check(PyTuple_Pack(3, server.get(), capsule.get(), seconds.get()));
        Ref accept = check(PyCFunction_NewEx(&process_request_def, captured.get(), module_name()));
        setattr(server.get(), n.process_request, accept.get());
        Ref serve = check(PyCFunction_NewEx(&process_request_thread_def, captured.get(), module_name()));
        setattr(server.get(), n.process_request_thread, serve.get());
        return server;
    });
}
PyMethodDef make_server_def = {"make_server",
                               reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(make_bounded_server)),
                               METH_VARARGS | METH_KEYWORDS, nullptr};

PyObject* mended = nullptr;  // kept for the process

}  // namespace

void backend_warning(PyObject* line) {
    Ref module = check(PyImport_Import(names().backend));
    Ref logger = getattr(module.get(), names().logger);
    call_method(logger.get(), names().warning, line);
}

double config_number(PyObject* config, PyObject* key, double fallback) {
    Ref value = call_method(config, names().get, key);
    if (value.get() == Py_None) return fallback;
    double number = PyFloat_AsDouble(value.get());
    if (number == -1.0 && PyErr_Occurred()) throw_error();
    return number;
}

void mend_development_server(PyObject* backend) {
    if (!mended) mended = check(PyCFunction_NewEx(&make_server_def, nullptr, module_name())).release();
    setattr(backend, names().make_server, mended);
}

void make_server_bounds_names() { the_names.make(); }

}  // namespace veltra::host

// The mend of ReactPy's Flask stream, to be dropped once ReactPy is fixed.
//
// ReactPy 1.0.2's reactpy.backend.flask._dispatch_in_thread (the same in
// 1.1.0) serves each websocket with an event loop on a thread of its own and a
// sender thread that loops `while not stop.is_set()` on a queue. When the
// stream ends it only cancels the loop's task: `stop` is never set, so the
// sender waits on its queue for good, and the loop is never closed, so its
// selector and wake-up socket pair stay open. Every page view leaves one
// thread and three open files behind until the server runs out of them.
//
// The mend below is that function with a proper end: when the stream ends,
// however it ends, the sender is woken with a stop mark, the loop is wound
// down as asyncio.run winds down its own (leftover tasks cancelled, async
// generators and the default executor shut down) and closed once its thread
// has ended. ReactPy's model_stream finds the function in its module's
// namespace at every stream, so replacing it there mends every Flask app.
// It is installed only on the ReactPy release it was made for.
#include "host.hpp"

#include "core/protocols.hpp"

#include <optional>

namespace veltra::host {
namespace {

constexpr const char* kMendedRelease = "1.0.2";

struct Names {
    PyObject* backend = intern("reactpy.backend.flask");
    PyObject* reactpy_module = intern("reactpy");
    // the backend module's names
    PyObject* _dispatch_in_thread = intern("_dispatch_in_thread");
    PyObject* asyncio = intern("asyncio");
    PyObject* reactpy = intern("reactpy");
    PyObject* Thread = intern("Thread");
    PyObject* ThreadEvent = intern("ThreadEvent");
    PyObject* ThreadQueue = intern("ThreadQueue");
    PyObject* AsyncQueue = intern("AsyncQueue");
    PyObject* request = intern("request");
    PyObject* copy_current_request_context = intern("copy_current_request_context");
    PyObject* Location = intern("Location");
    PyObject* Connection = intern("Connection");
    PyObject* ConnectionContext = intern("ConnectionContext");
    PyObject* _FlaskCarrier = intern("_FlaskCarrier");
    PyObject* serve_layout = intern("serve_layout");
    // attributes
    PyObject* version = intern("__version__");
    PyObject* Layout = intern("Layout");
    PyObject* CancelledError = intern("CancelledError");
    PyObject* new_event_loop = intern("new_event_loop");
    PyObject* set_event_loop = intern("set_event_loop");
    PyObject* ensure_future = intern("ensure_future");
    PyObject* all_tasks = intern("all_tasks");
    PyObject* gather = intern("gather");
    PyObject* run_until_complete = intern("run_until_complete");
    PyObject* shutdown_asyncgens = intern("shutdown_asyncgens");
    PyObject* shutdown_default_executor = intern("shutdown_default_executor");
    PyObject* call_soon_threadsafe = intern("call_soon_threadsafe");
    PyObject* create_future = intern("create_future");
    PyObject* set_result = intern("set_result");
    PyObject* cancel = intern("cancel");
    PyObject* close = intern("close");
    PyObject* put = intern("put");
    PyObject* put_nowait = intern("put_nowait");
    PyObject* get = intern("get");
    PyObject* start = intern("start");
    PyObject* join = intern("join");
    PyObject* wait = intern("wait");
    PyObject* set = intern("set");
    PyObject* query_string = intern("query_string");
    PyObject* decode = intern("decode");
    PyObject* environ = intern("environ");
    // texts
    PyObject* slash = intern("/");
    PyObject* question_mark = intern("?");
    PyObject* thread_keywords = check(PyTuple_Pack(2, intern("target"), intern("daemon"))).release();
    PyObject* loop_keyword = check(PyTuple_Pack(1, intern("loop"))).release();
    PyObject* return_exceptions = intern("return_exceptions");
    PyObject* location_keywords = check(PyTuple_Pack(2, intern("pathname"), intern("search"))).release();
    PyObject* connection_keywords =
        check(PyTuple_Pack(3, intern("scope"), intern("location"), intern("carrier"))).release();
    PyObject* value_keyword = check(PyTuple_Pack(1, intern("value"))).release();
};
ExecTable<Names> the_names;
const Names& names() { return *the_names; }

PyObject* mended = nullptr;  // the installed function, kept for the process
// A name of ReactPy's Flask backend, looked up at the moment of use.
Ref backend_name(PyObject* name) {
    Ref module = check(PyImport_Import(names().backend));
    return getattr(module.get(), name);
}

// A callable whose C function gets `captured` (a tuple) as its self.
Ref callable(PyMethodDef& def, Ref captured) {
    return check(PyCFunction_NewEx(&def, captured.get(), module_name()));
}

// A daemon thread running `target`, started.
Ref start_thread(PyObject* target) {
    Ref thread_type = backend_name(names().Thread);
    Ref thread = call_kw(thread_type.get(), 0, names().thread_keywords, target, Py_True);
    call_method(thread.get(), names().start);
    return thread;
}

// ReactPy's layout for one stream, with the connection that components read.
Ref stream_layout(PyObject* websocket, PyObject* path, PyObject* component) {
    const Names& n = names();
    Ref request = backend_name(n.request);
    Ref query = getattr(request.get(), n.query_string);
    Ref search = call_method(query.get(), n.decode);
    if (is_true(search.get())) search = check(PyUnicode_Concat(n.question_mark, search.get()));
    Ref path_text = text_of(path);
    Ref pathname = check(PyUnicode_Concat(n.slash, path_text.get()));
    Ref location_type = backend_name(n.Location);
    Ref location = call_kw(location_type.get(), 0, n.location_keywords, pathname.get(), search.get());
    Ref carrier_type = backend_name(n._FlaskCarrier);
    Ref carrier = call(carrier_type.get(), request.get(), websocket);
    Ref environ = getattr(request.get(), n.environ);
    Ref connection_type = backend_name(n.Connection);
    Ref connection =
        call_kw(connection_type.get(), 0, n.connection_keywords, environ.get(), location.get(), carrier.get());
    Ref context_type = backend_name(n.ConnectionContext);
    Ref context = call_kw(context_type.get(), 1, n.value_keyword, component, connection.get());
    Ref reactpy = backend_name(n.reactpy);
    Ref layout_type = getattr(reactpy.get(), n.Layout);
    return call(layout_type.get(), context.get());
}

// The layout's send: hands the update to the sender thread, and is awaited
// as a coroutine is, through a future that is already done.
PyObject* send_update(PyObject* captured, PyObject* value) {
    return boundary([&] {
        const Names& n = names();
        PyObject *send_queue = PyTuple_GET_ITEM(captured, 0), *loop = PyTuple_GET_ITEM(captured, 1);
        call_method(send_queue, n.put, value);
        Ref done = call_method(loop, n.create_future);
        call_method(done.get(), n.set_result, Py_None);
        return done;
    });
}
PyMethodDef send_update_def = {"send_update", send_update, METH_O, nullptr};

// The sender thread: every update goes out on the websocket until the stop mark.
PyObject* run_sender(PyObject* captured, PyObject*) {
    return boundary([&] {
        PyObject *send_queue = PyTuple_GET_ITEM(captured, 0), *send = PyTuple_GET_ITEM(captured, 1),
                 *stop = PyTuple_GET_ITEM(captured, 2), *websocket = PyTuple_GET_ITEM(captured, 3);
        bool closed = false;  // going away: what the layout sends after is dropped
        for (;;) {
            Ref value = call_method(send_queue, names().get);
            if (value.get() == stop) return Ref::borrow(Py_None);
            if (is_going_away(value.get())) {
                if (!closed) close_going_away(websocket);
                closed = true;
            } else if (!closed) {
                call(send, value.get());
            }
        }
    });
}
PyMethodDef run_sender_def = {"run_sender", run_sender, METH_NOARGS, nullptr};

// What asyncio.run does after its main task, less the close, which waits
// until this thread is done with the loop.
void wind_down(PyObject* asyncio, PyObject* loop) {
    const Names& n = names();
    Ref tasks = call_method(asyncio, n.all_tasks, loop);
    Ref pending = check(PySequence_Tuple(tasks.get()));
    if (PyTuple_GET_SIZE(pending.get()) > 0) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(pending.get()); ++i)
            call_method(PyTuple_GET_ITEM(pending.get(), i), n.cancel);
        Ref gather = getattr(asyncio, n.gather);
        Ref keywords = check(PyDict_New());
        check(PyDict_SetItem(keywords.get(), n.return_exceptions, Py_True));
        Ref all = check(PyObject_Call(gather.get(), pending.get(), keywords.get()));
        call_method(loop, n.run_until_complete, all.get());
    }
    Ref asyncgens = call_method(loop, n.shutdown_asyncgens);
    call_method(loop, n.run_until_complete, asyncgens.get());
    Ref executor = call_method(loop, n.shutdown_default_executor);
    call_method(loop, n.run_until_complete, executor.get());
    call_method(asyncio, n.set_event_loop, Py_None);
}

// The stream's thread, in a copy of the request's context: makes the loop and
// the layout, tells the request's thread (through `state` and `ready`), then
// serves the layout until its task ends. A failure before that is handed to
// the request's thread instead, which would otherwise wait for ever.
PyObject* run_dispatcher(PyObject* captured, PyObject*) {
    return boundary([&] {
        const Names& n = names();
        PyObject *websocket = PyTuple_GET_ITEM(captured, 0), *path = PyTuple_GET_ITEM(captured, 1),
                 *component = PyTuple_GET_ITEM(captured, 2), *send_queue = PyTuple_GET_ITEM(captured, 3),
                 *state = PyTuple_GET_ITEM(captured, 4), *ready = PyTuple_GET_ITEM(captured, 5);
        Ref asyncio = backend_name(n.asyncio);
        Ref loop, future;
        try {
            loop = call_method(asyncio.get(), n.new_event_loop);
            call_method(asyncio.get(), n.set_event_loop, loop.get());
            Ref queue_type = backend_name(n.AsyncQueue);
            Ref recv_queue = call(queue_type.get());
            Ref send = callable(send_update_def, check(PyTuple_Pack(2, send_queue, loop.get())));
            Ref layout = stream_layout(websocket, path, component);
            Ref serve_layout = backend_name(n.serve_layout);
            Ref recv = getattr(recv_queue.get(), n.get);
            Ref coroutine = call(serve_layout.get(), layout.get(), send.get(), recv.get());
            Ref ensure_future = getattr(asyncio.get(), n.ensure_future);
            future = call_kw(ensure_future.get(), 1, n.loop_keyword, coroutine.get(), loop.get());
            for (PyObject* item : {loop.get(), future.get(), recv_queue.get()}) check(PyList_Append(state, item));
        } catch (const PyErrOccurred&) {
            CaughtException caught;
            check(PyList_SetSlice(state, 0, PY_SSIZE_T_MAX, nullptr));
            check(PyList_Append(state, caught.value.get()));
            call_method(ready, n.set);
            if (loop) {
                call_method(asyncio.get(), n.set_event_loop, Py_None);
                call_method(loop.get(), n.close);
            }
            return Ref::borrow(Py_None);
        }
        call_method(ready, n.set);

        // A cancelled task is the stream's ordinary end; anything else is
        // reported as ReactPy reports it, once the loop is wound down.
        std::optional<CaughtException> failure;
        try {
            call_method(loop.get(), n.run_until_complete, future.get());
        } catch (const PyErrOccurred&) {
            Ref cancelled = getattr(asyncio.get(), n.CancelledError);
            if (PyErr_ExceptionMatches(cancelled.get()))
                PyErr_Clear();
            else
                failure.emplace();
        }
        wind_down(asyncio.get(), loop.get());
        if (failure) {
            failure->restore();
            throw_error();
        }
        return Ref::borrow(Py_None);
    });
}
PyMethodDef run_dispatcher_def = {"run_dispatcher", run_dispatcher, METH_NOARGS, nullptr};

// The end of a stream, from the request's thread: the sender stops, the
// loop's task is cancelled, and once the loop's thread is done the loop is
// closed.
void end_stream(PyObject* loop, PyObject* future, PyObject* dispatcher, PyObject* send_queue, PyObject* stop) {
    const Names& n = names();
    unregister_stream(send_queue);
    call_method(send_queue, n.put, stop);
    Ref cancel = getattr(future, n.cancel);
    call_method(loop, n.call_soon_threadsafe, cancel.get());
    call_method(dispatcher, n.join);
    call_method(loop, n.close);
}

// _dispatch_in_thread(websocket, path, component, send, recv), as ReactPy
// calls it: serves one stream on the request's thread until the stream ends.
PyObject* dispatch_in_thread(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return boundary([&]() -> Ref {
        if (nargs != 5) raise_format(PyExc_TypeError, "_dispatch_in_thread() takes 5 arguments (%zd given)", nargs);
        PyObject *websocket = args[0], *path = args[1], *component = args[2], *send = args[3], *recv = args[4];
        if (refuse_on_main_thread(websocket)) return Ref::borrow(Py_None);
        const Names& n = names();
        Ref event_type = backend_name(n.ThreadEvent);
        Ref ready = call(event_type.get());
        Ref state = check(PyList_New(0));
        Ref queue_type = backend_name(n.ThreadQueue);
        Ref send_queue = call(queue_type.get());

        Ref target = callable(run_dispatcher_def, check(PyTuple_Pack(6, websocket, path, component, send_queue.get(),
                                                                      state.get(), ready.get())));
        Ref in_context = backend_name(n.copy_current_request_context);
        Ref wrapped = call(in_context.get(), target.get());
        Ref dispatcher = start_thread(wrapped.get());
        call_method(ready.get(), n.wait);
        if (PyList_GET_SIZE(state.get()) != 3) {
            PyObject* error = PyList_GET_ITEM(state.get(), 0);
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
            throw_error();
        }
        Ref loop = Ref::borrow(PyList_GET_ITEM(state.get(), 0));
        Ref future = Ref::borrow(PyList_GET_ITEM(state.get(), 1));
        Ref recv_queue = Ref::borrow(PyList_GET_ITEM(state.get(), 2));
        Ref stop = call(reinterpret_cast<PyObject*>(&PyBaseObject_Type));

        Ref sender_thread;
        try {
            // Registered before its first render can go out: a stream the
            // client has seen is one that a stop closes.
            register_stream(send_queue.get());
            Ref sender =
                callable(run_sender_def, check(PyTuple_Pack(4, send_queue.get(), send, stop.get(), websocket)));
            sender_thread = start_thread(sender.get());
            Ref deliver = getattr(recv_queue.get(), n.put_nowait);
            for (;;) {  // ends when recv raises: the websocket has closed
                Ref value = call(recv);
                call_method(loop.get(), n.call_soon_threadsafe, deliver.get(), value.get());
            }
        } catch (const PyErrOccurred&) {
            CaughtException caught;
            {
                HandlingScope handling(caught);
                end_stream(loop.get(), future.get(), dispatcher.get(), send_queue.get(), stop.get());
                if (sender_thread) join_sender(sender_thread.get());
            }
            caught.restore();
            throw_error();
        }
    });
}
// METH_FASTCALL stores its function as a PyCFunction; the cast goes through
// void (*)() as CPython's own does, which says the type change is meant.
PyMethodDef dispatch_in_thread_def = {
    "_dispatch_in_thread", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dispatch_in_thread)),
    METH_FASTCALL, nullptr};

}  // namespace

void mend_reactpy_stream() {
    const Names& n = names();
    Ref backend = check(PyImport_Import(n.backend));
    Ref current = getattr(backend.get(), n._dispatch_in_thread);
    if (mended && current.get() == mended) return;

    Ref reactpy = check(PyImport_Import(n.reactpy_module));
    Ref release = getattr(reactpy.get(), n.version);
    if (!PyUnicode_Check(release.get()) || PyUnicode_CompareWithASCIIString(release.get(), kMendedRelease) != 0) {
        if (PyErr_Occurred()) throw_error();
        // Another release may be fixed, or changed in ways this copy does not
        // know: serve with ReactPy's own stream and say so.
        check(PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                               "veltra_reactpy mends the websocket stream of ReactPy %s, which leaks a thread and "
                               "three open files per page view, and leaves ReactPy %R unpatched: see whether that "
                               "release still needs the mend (src/native/vdom_host/stream_mend.cpp), then update or "
                               "drop it",
                               kMendedRelease, release.get()));
        return;
    }
    if (!mended) mended = callable(dispatch_in_thread_def, Ref()).release();
    setattr(backend.get(), n._dispatch_in_thread, mended);
}

void make_stream_mend_names() { the_names.make(); }

}  // namespace veltra::host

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
// Nor does it bound anything a client sends: a message that is not JSON
// comes back to Flask as a server error written into the upgraded socket, a
// message that is JSON but no event stops the layout while the socket stays
// open and every later message queues on the stopped loop, and a client that
// stops reading keeps the sender blocked in its send for good.
//
// The mend below is that function with a proper end: when the stream ends,
// however it ends, the sender is woken with a stop mark and the socket is
// shut down under it, the loop is wound down as asyncio.run winds down its
// own (leftover tasks cancelled, async generators and the default executor
// shut down) and closed once its thread has ended. It reads the websocket
// itself, with a deadline, so that it can end a stream whose client stopped
// reading or whose layout ended, and it closes a stream whose client sends
// what is no event with a websocket close code and one log line. ReactPy's
// model_stream finds the function in its module's namespace at every stream,
// so replacing it there mends every Flask app. It is installed only on the
// ReactPy release it was made for.
//
// Upstream's function, block by block, and where each is here:
//   run_dispatcher: a new loop, the two queues,   run_dispatcher, stream_layout,
//     main() serving the layout                     send_update, deliver_event
//   Thread(target=run_dispatcher).start(),        dispatch_in_thread (start_thread,
//     dispatch_thread_info_created.wait()           the wait on `ready`)
//   run_send: while not stop: send(queue.get())   run_sender, until the stop mark
//   while True: recv(); call_soon_threadsafe      read_events, with its deadline
//     (async_recv_queue.put_nowait, value)          and its check of each event
//   finally: call_soon_threadsafe(future.cancel)  end_stream: the stop mark, the
//                                                   socket shut down, the cancel
//   (nothing: the loop is left open)              wind_down, close_after
// patches/reactpy-1.0.2-flask-stream.patch is the leak's fix in upstream's own
// code, for a ReactPy release that takes it.
#include "host.hpp"

#include "core/statements.hpp"

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <optional>

namespace veltra::host {
namespace {

constexpr const char* kMendedRelease = "1.0.2";

// How long the end of a stream waits for the loop's thread. A task that
// ignores its cancellation keeps that thread (a daemon) and its loop, never
// the request's thread, which a threaded server's fixed pool needs back.
constexpr double kJoinSeconds = 5.0;

// What the app's config says where it says nothing (stream_setup.cpp sets
// the same defaults on every configured app).
constexpr double kDefaultPingInterval = 25;

// Websocket close codes.
constexpr long kUnsupportedData = 1003, kInvalidPayload = 1007, kPolicyViolation = 1008, kServerError = 1011,
               kTryAgainLater = 1013;

struct Names {
    PyObject* backend = intern("reactpy.backend.flask");
    PyObject* reactpy_module = intern("reactpy");
    PyObject* flask_module = intern("flask");
    PyObject* json_module = intern("json");
    PyObject* socket_module = intern("socket");
    PyObject* websocket_module = intern("simple_websocket");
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
    PyObject* ConnectionClosed = intern("ConnectionClosed");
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
    PyObject* done = intern("done");
    PyObject* put = intern("put");
    PyObject* put_nowait = intern("put_nowait");
    PyObject* qsize = intern("qsize");
    PyObject* get = intern("get");
    PyObject* start = intern("start");
    PyObject* join = intern("join");
    PyObject* wait = intern("wait");
    PyObject* set = intern("set");
    PyObject* receive = intern("receive");
    PyObject* loads = intern("loads");
    PyObject* sock = intern("sock");
    PyObject* shutdown = intern("shutdown");
    PyObject* settimeout = intern("settimeout");
    PyObject* SHUT_RDWR = intern("SHUT_RDWR");
    PyObject* current_app = intern("current_app");
    PyObject* config = intern("config");
    PyObject* max_message_size = intern("max_message_size");
    PyObject* incoming_message_len = intern("incoming_message_len");
    PyObject* _event_handlers = intern("_event_handlers");
    PyObject* query_string = intern("query_string");
    PyObject* decode = intern("decode");
    PyObject* environ = intern("environ");
    // keys
    PyObject* target = intern("target");
    PyObject* data = intern("data");
    PyObject* remote_addr = intern("REMOTE_ADDR");
    PyObject* max_streams_key = intern("VELTRA_MAX_STREAMS");
    PyObject* max_pending_key = intern("VELTRA_MAX_PENDING_EVENTS");
    PyObject* sock_server_options = intern("SOCK_SERVER_OPTIONS");
    PyObject* ping_interval = intern("ping_interval");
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
    // What the function replaced is, on ReactPy 1.0.2: its parameters and the
    // names its body reads.
    PyObject* code = intern("__code__");
    PyObject* co_varnames = intern("co_varnames");
    PyObject* co_names = intern("co_names");
    PyObject* replaced_parameters = names_tuple({"websocket", "path", "component", "send", "recv"});
    PyObject* replaced_names =
        names_tuple({"ThreadEvent", "reactpy", "Ref", "copy_current_request_context", "Thread", "start", "wait", "cast",
                     "_DispatcherThreadInfo", "current", "RuntimeError", "dispatch_loop", "call_soon_threadsafe",
                     "async_recv_queue", "put_nowait", "dispatch_future", "cancel"});

    static PyObject* names_tuple(std::initializer_list<const char*> texts) {
        Ref tuple = check(PyTuple_New(static_cast<Py_ssize_t>(texts.size())));
        Py_ssize_t i = 0;
        for (const char* text : texts) PyTuple_SET_ITEM(tuple.get(), i++, Py_NewRef(intern(text)));
        return tuple.release();
    }
};
ExecTable<Names> the_names;
const Names& names() { return *the_names; }

using Clock = std::chrono::steady_clock;

// What a stream's threads share beyond its queues; read and written under the GIL.
struct StreamState {
    bool sending = false;  // the sender is inside one send
    Clock::time_point sending_since;
    long handed = 0;  // events handed to the loop, not yet in its queue
};

StreamState& stream_state(PyObject* capsule) {
    return *static_cast<StreamState*>(PyCapsule_GetPointer(capsule, nullptr));
}

Ref new_stream_state() {
    auto* state = new StreamState();
    PyObject* capsule = PyCapsule_New(
        state, nullptr, [](PyObject* c) { delete static_cast<StreamState*>(PyCapsule_GetPointer(c, nullptr)); });
    if (!capsule) delete state;
    return check(capsule);
}

// Streams open in this process, and whether the last one was refused.
long open_streams = 0;
bool refusing = false;

PyObject* mended = nullptr;  // the installed function, kept for the process
// A name of ReactPy's Flask backend, looked up at the moment of use.
Ref backend_name(PyObject* name) {
    Ref module = check(PyImport_Import(names().backend));
    return getattr(module.get(), name);
}

Ref module_attribute(PyObject* module_name, PyObject* name) {
    Ref module = check(PyImport_Import(module_name));
    return getattr(module.get(), name);
}

// A callable whose C function gets `captured` (a tuple) as its self.
Ref callable(PyMethodDef& def, Ref captured) { return check(PyCFunction_NewEx(&def, captured.get(), module_name())); }

// A daemon thread running `target`, started.
Ref start_thread(PyObject* target) {
    Ref thread_type = backend_name(names().Thread);
    Ref thread = call_kw(thread_type.get(), 0, names().thread_keywords, target, Py_True);
    call_method(thread.get(), names().start);
    return thread;
}

// Shuts the stream's socket down: a send or receive blocked on it returns at once.
void shut_down(PyObject* websocket) {
    quietly([&] {
        const Names& n = names();
        Ref sock = getattr_if_any(websocket, n.sock);
        if (!sock || sock.get() == Py_None) return;
        Ref how = module_attribute(n.socket_module, n.SHUT_RDWR);
        call_method(sock.get(), n.shutdown, how.get());
    });
}

// One line through ReactPy's backend logger about the stream's client: a
// client's fault is told in a line, without a traceback.
void log_client(PyObject* websocket, const char* what, long code = 0) {
    const Names& n = names();
    Ref peer;
    Ref environ = getattr_if_any(websocket, n.environ);
    if (environ && PyDict_Check(environ.get())) {
        PyObject* found = PyDict_GetItemWithError(environ.get(), n.remote_addr);
        if (!found && PyErr_Occurred()) throw_error();
        peer = Ref::borrow(found);
    }
    if (!peer) peer = Ref::borrow(n.question_mark);
    Ref line = code ? check(PyUnicode_FromFormat("Stream of %S closed (%ld): %s", peer.get(), code, what))
                    : check(PyUnicode_FromFormat("Stream of %S: %s", peer.get(), what));
    backend_warning(line.get());
}

// Closes the websocket from our side with `code` and `reason`.
void close_with(PyObject* websocket, long code, const char* reason) {
    quietly([&] {
        Ref status = check(PyLong_FromLong(code));
        Ref text = check(PyUnicode_FromString(reason));
        call_method(websocket, names().close, status.get(), text.get());
    });
}

// Ends the stream from our side with `code`, saying why in one log line.
void refuse(PyObject* websocket, long code, const char* what) {
    log_client(websocket, what, code);
    close_with(websocket, code, what);
}

struct Limits {
    double max_streams = -1;  // below zero: no limit
    double max_pending = -1;
    double ping_interval = kDefaultPingInterval;
};

// The limits that the serving app's config sets, read at the start of each stream.
Limits read_limits() {
    const Names& n = names();
    Limits limits;
    Ref app = module_attribute(n.flask_module, n.current_app);
    Ref config = getattr(app.get(), n.config);
    limits.max_streams = config_number(config.get(), n.max_streams_key, -1);
    limits.max_pending = config_number(config.get(), n.max_pending_key, -1);
    Ref options = call_method(config.get(), n.get, n.sock_server_options);
    if (options.get() != Py_None) {
        Ref get = getattr(options.get(), n.get);
        Ref interval = call(get.get(), n.ping_interval);
        if (interval.get() != Py_None && is_true(interval.get())) {
            limits.ping_interval = PyFloat_AsDouble(interval.get());
            if (limits.ping_interval == -1.0 && PyErr_Occurred()) throw_error();
        }
    }
    return limits;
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

// On the loop: one event from the request's thread into the layout's queue.
PyObject* deliver_event(PyObject* captured, PyObject* value) {
    return boundary([&] {
        PyObject *recv_queue = PyTuple_GET_ITEM(captured, 0), *state = PyTuple_GET_ITEM(captured, 1);
        --stream_state(state).handed;
        call_method(recv_queue, names().put_nowait, value);
        return Ref::borrow(Py_None);
    });
}
PyMethodDef deliver_event_def = {"deliver_event", deliver_event, METH_O, nullptr};

// The sender thread: every update goes out on the websocket until the stop
// mark. A send that fails means the connection is gone: the socket is shut
// down, so that the request's thread sees the end too, and the thread ends
// quietly; only a failure that is not the connection's is reported.
PyObject* run_sender(PyObject* captured, PyObject*) {
    return boundary([&] {
        StreamThread in_stream;
        const Names& n = names();
        PyObject *send_queue = PyTuple_GET_ITEM(captured, 0), *send = PyTuple_GET_ITEM(captured, 1),
                 *stop = PyTuple_GET_ITEM(captured, 2), *websocket = PyTuple_GET_ITEM(captured, 3);
        StreamState& state = stream_state(PyTuple_GET_ITEM(captured, 4));
        bool closed = false;  // going away: what the layout sends after is dropped
        for (;;) {
            Ref value = call_method(send_queue, n.get);
            if (value.get() == stop) return Ref::borrow(Py_None);
            if (is_going_away(value.get())) {
                if (!closed) close_going_away(websocket);
                closed = true;
                continue;
            }
            if (closed) continue;
            state.sending = true;
            state.sending_since = Clock::now();
            try {
                call(send, value.get());
            } catch (const PyErrOccurred&) {
                state.sending = false;
                CaughtException caught;
                shut_down(websocket);
                Ref connection_closed = module_attribute(n.websocket_module, n.ConnectionClosed);
                if (PyErr_GivenExceptionMatches(caught.type.get(), connection_closed.get()) ||
                    PyErr_GivenExceptionMatches(caught.type.get(), PyExc_OSError))
                    return Ref::borrow(Py_None);
                caught.restore();
                throw;
            }
            state.sending = false;
        }
    });
}
PyMethodDef run_sender_def = {"run_sender", run_sender, METH_NOARGS, nullptr};

// What asyncio.run does after its main task, less the close (close_after).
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
// The loop is closed by whichever of its thread (done with it) and the
// request's thread (done waiting for it) comes second to `ending`: each
// looks and appends with nothing in between that can run Python code, so
// under the GIL exactly one of them closes it.
void close_after(PyObject* ending, PyObject* loop) {
    if (PyList_GET_SIZE(ending) > 0) {
        call_method(loop, names().close);
    } else {
        check(PyList_Append(ending, Py_True));
    }
}

PyObject* run_dispatcher(PyObject* captured, PyObject*) {
    return boundary([&] {
        StreamThread in_stream;
        const Names& n = names();
        PyObject *websocket = PyTuple_GET_ITEM(captured, 0), *path = PyTuple_GET_ITEM(captured, 1),
                 *component = PyTuple_GET_ITEM(captured, 2), *send_queue = PyTuple_GET_ITEM(captured, 3),
                 *state = PyTuple_GET_ITEM(captured, 4), *ready = PyTuple_GET_ITEM(captured, 5),
                 *ending = PyTuple_GET_ITEM(captured, 6);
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
            for (PyObject* item : {loop.get(), future.get(), recv_queue.get(), layout.get()})
                check(PyList_Append(state, item));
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
            StreamRenderScope live_layout;
            call_method(loop.get(), n.run_until_complete, future.get());
        } catch (const PyErrOccurred&) {
            failure.emplace();  // taken before anything else is looked up
            Ref cancelled = getattr(asyncio.get(), n.CancelledError);
            if (PyErr_GivenExceptionMatches(failure->type.get(), cancelled.get())) failure.reset();
        }
        try {
            wind_down(asyncio.get(), loop.get());
        } catch (const PyErrOccurred&) {
            close_after(ending, loop.get());
            throw;
        }
        close_after(ending, loop.get());
        if (failure) {
            failure->restore();
            throw_error();
        }
        return Ref::borrow(Py_None);
    });
}
PyMethodDef run_dispatcher_def = {"run_dispatcher", run_dispatcher, METH_NOARGS, nullptr};

// The end of a stream, from the request's thread: the sender stops (its
// socket shut down under it, should it be blocked in a send to a client that
// reads no more), the loop's task is cancelled, and the loop is closed once
// its thread is done with it (close_after), waiting for that thread a
// bounded time.
void end_stream(PyObject* websocket, PyObject* loop, PyObject* future, PyObject* dispatcher, PyObject* send_queue,
                PyObject* stop, PyObject* ending) {
    const Names& n = names();
    unregister_stream(send_queue);
    call_method(send_queue, n.put, stop);
    shut_down(websocket);
    Ref cancel = getattr(future, n.cancel);
    call_method(loop, n.call_soon_threadsafe, cancel.get());
    Ref seconds = check(PyFloat_FromDouble(kJoinSeconds));
    call_method(dispatcher, n.join, seconds.get());
    close_after(ending, loop);
}

// The event's target when `value` is a layout event as ReactPy's client
// sends it ({"target": text, "data": list, ...}), else nothing.
PyObject* event_target(PyObject* value) {
    const Names& n = names();
    if (!PyDict_CheckExact(value)) return nullptr;
    PyObject* target = PyDict_GetItemWithError(value, n.target);
    if (!target && PyErr_Occurred()) throw_error();
    PyObject* data = PyDict_GetItemWithError(value, n.data);
    if (!data && PyErr_Occurred()) throw_error();
    if (!target || !PyUnicode_CheckExact(target) || !data || !PyList_CheckExact(data)) return nullptr;
    return target;
}

// Whether a message's decoding failed the client's way: not JSON, or nested
// beyond what the decoder takes.
bool bad_json() { return PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_RecursionError); }

// The request's thread: reads the websocket until the stream ends, hands each
// event to the loop, and ends the stream early for a client that sends what
// is no event, sends faster than its layout takes, or stops reading.
void read_events(PyObject* websocket, PyObject* loop, PyObject* future, PyObject* recv_queue, PyObject* layout,
                 PyObject* state_capsule, const Limits& limits) {
    const Names& n = names();
    StreamState& state = stream_state(state_capsule);
    Ref receive = getattr(websocket, n.receive);
    Ref loads = module_attribute(n.json_module, n.loads);
    Ref deliver = callable(deliver_event_def, check(PyTuple_Pack(2, recv_queue, state_capsule)));
    Ref handlers = getattr_if_any(layout, n._event_handlers);
    if (handlers && !PyDict_Check(handlers.get())) handlers = Ref();
    // Often enough to see within the ping interval that the client stopped
    // reading or that the layout ended.
    double poll = std::min(5.0, std::max(0.2, limits.ping_interval / 5));
    Ref timeout = check(PyFloat_FromDouble(poll));
    auto stuck_after = std::chrono::duration<double>(limits.ping_interval);
    bool told_unknown = false;

    for (;;) {
        Ref message = call(receive.get(), timeout.get());  // raises once the websocket has closed
        if (is_true(call_method(future, n.done).get())) {
            refuse(websocket, kServerError, "the page's layout has ended");
            return;
        }
        if (message.get() == Py_None) {
            if (state.sending && Clock::now() - state.sending_since > stuck_after) {
                log_client(websocket, "closed: its client stopped reading");
                return;
            }
            continue;
        }
        if (!PyUnicode_Check(message.get())) {
            refuse(websocket, kUnsupportedData, "a binary message");
            return;
        }
        Ref value;
        try {
            value = call(loads.get(), message.get());
        } catch (const PyErrOccurred&) {
            if (!bad_json()) throw;
            PyErr_Clear();
            refuse(websocket, kInvalidPayload, "a message that is not JSON");
            return;
        }
        PyObject* target = event_target(value.get());
        if (!target) {
            refuse(websocket, kInvalidPayload, "a message that is not a layout event");
            return;
        }
        if (handlers) {
            Ref held = Ref::borrow(target);
            int known = check(PyDict_Contains(handlers.get(), held.get()));
            if (!known) {  // as ReactPy would, less its log line for each
                if (!told_unknown) log_client(websocket, "events for targets the page does not have are ignored");
                told_unknown = true;
                continue;
            }
        }
        if (limits.max_pending >= 0) {
            Ref queued = call_method(recv_queue, n.qsize);
            long waiting = PyLong_AsLong(queued.get());
            if (waiting == -1 && PyErr_Occurred()) throw_error();
            if (static_cast<double>(state.handed + waiting) >= limits.max_pending) {
                refuse(websocket, kPolicyViolation, "more events than its page takes");
                return;
            }
        }
        ++state.handed;
        call_method(loop, n.call_soon_threadsafe, deliver.get(), value.get());
    }
}

// Says so when the websocket's own bound closed the stream: the message it
// refused (1009) is still counted on it.
void log_oversize(PyObject* websocket) {
    quietly([&] {
        const Names& n = names();
        Ref limit = getattr_if_any(websocket, n.max_message_size);
        Ref length = getattr_if_any(websocket, n.incoming_message_len);
        if (!limit || !length || !PyLong_Check(limit.get()) || !PyLong_Check(length.get())) return;
        if (PyObject_RichCompareBool(length.get(), limit.get(), Py_GT) == 1)
            log_client(websocket, "a message over the size limit", 1009);
    });
}

// Counts the process's open streams for as long as one is served.
struct OpenStream {
    OpenStream() { ++open_streams; }
    ~OpenStream() { --open_streams; }
    OpenStream(const OpenStream&) = delete;
    OpenStream& operator=(const OpenStream&) = delete;
};

// _dispatch_in_thread(websocket, path, component, send, recv), as ReactPy
// calls it: serves one stream on the request's thread until the stream ends.
// ReactPy's recv (json.loads of the websocket's receive) waits without a
// deadline; the stream reads the websocket itself, with the same decoding.
PyObject* dispatch_in_thread(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return boundary([&]() -> Ref {
        StreamThread in_stream;
        if (nargs != 5) raise_format(PyExc_TypeError, "_dispatch_in_thread() takes 5 arguments (%zd given)", nargs);
        PyObject *websocket = args[0], *path = args[1], *component = args[2], *send = args[3];
        if (refuse_on_main_thread(websocket)) return Ref::borrow(Py_None);
        const Names& n = names();
        Limits limits = read_limits();
        if (limits.max_streams >= 0 && static_cast<double>(open_streams) >= limits.max_streams) {
            // A full server says so at once; one line for each run of refusals.
            if (!refusing)
                log_client(websocket, "the server holds as many streams as it may (VELTRA_MAX_STREAMS)",
                           kTryAgainLater);
            refusing = true;
            close_with(websocket, kTryAgainLater, "the server is full, try again later");
            shut_down(websocket);
            return Ref::borrow(Py_None);
        }
        refusing = false;
        OpenStream counted;
        // The development server reads a request with a deadline; a stream
        // waits on its socket as long as its client is there.
        quietly([&] {
            Ref sock = getattr_if_any(websocket, n.sock);
            if (sock && sock.get() != Py_None) call_method(sock.get(), n.settimeout, Py_None);
        });

        Ref event_type = backend_name(n.ThreadEvent);
        Ref ready = call(event_type.get());
        Ref state = check(PyList_New(0));
        Ref ending = check(PyList_New(0));
        Ref queue_type = backend_name(n.ThreadQueue);
        Ref send_queue = call(queue_type.get());

        Ref target = callable(run_dispatcher_def, check(PyTuple_Pack(7, websocket, path, component, send_queue.get(),
                                                                     state.get(), ready.get(), ending.get())));
        Ref in_context = backend_name(n.copy_current_request_context);
        Ref wrapped = call(in_context.get(), target.get());
        Ref dispatcher = start_thread(wrapped.get());
        call_method(ready.get(), n.wait);
        if (PyList_GET_SIZE(state.get()) != 4) {
            PyObject* error = PyList_GET_ITEM(state.get(), 0);
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
            throw_error();
        }
        Ref loop = Ref::borrow(PyList_GET_ITEM(state.get(), 0));
        Ref future = Ref::borrow(PyList_GET_ITEM(state.get(), 1));
        Ref recv_queue = Ref::borrow(PyList_GET_ITEM(state.get(), 2));
        Ref layout = Ref::borrow(PyList_GET_ITEM(state.get(), 3));
        check(PyList_SetSlice(state.get(), 0, PY_SSIZE_T_MAX, nullptr));
        Ref stop = call(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
        Ref shared = new_stream_state();

        Ref sender_thread;
        try {
            // Registered before its first render can go out: a stream the
            // client has seen is one that a stop closes.
            register_stream(send_queue.get(), websocket);
            Ref sender = callable(run_sender_def,
                                  check(PyTuple_Pack(5, send_queue.get(), send, stop.get(), websocket, shared.get())));
            sender_thread = start_thread(sender.get());
            read_events(websocket, loop.get(), future.get(), recv_queue.get(), layout.get(), shared.get(), limits);
        } catch (const PyErrOccurred&) {
            CaughtException caught;
            {
                HandlingScope handling(caught);
                log_oversize(websocket);
                end_stream(websocket, loop.get(), future.get(), dispatcher.get(), send_queue.get(), stop.get(),
                           ending.get());
                if (sender_thread) join_sender(sender_thread.get());
            }
            caught.restore();
            throw_error();
        }
        end_stream(websocket, loop.get(), future.get(), dispatcher.get(), send_queue.get(), stop.get(), ending.get());
        join_sender(sender_thread.get());
        return Ref::borrow(Py_None);
    });
}
// METH_FASTCALL stores its function as a PyCFunction; the cast goes through
// void (*)() as CPython's own does, which says the type change is meant.
PyMethodDef dispatch_in_thread_def = {"_dispatch_in_thread",
                                      reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dispatch_in_thread)),
                                      METH_FASTCALL, nullptr};

}  // namespace

// Whether `current` is the function the mend was made to replace: a Python
// function with its parameters, reading the names its body reads. Anything
// else (patched by someone else, a local change) is left as it is.
bool replaces_what_it_was_made_for(PyObject* current) {
    const Names& n = names();
    if (!PyFunction_Check(current)) return false;
    Ref code = getattr(current, n.code);
    Ref varnames = getattr(code.get(), n.co_varnames);
    Ref read = getattr(code.get(), n.co_names);
    if (!PyTuple_Check(varnames.get()) || PyTuple_GET_SIZE(varnames.get()) < 5) return false;
    Ref parameters = check(PyTuple_GetSlice(varnames.get(), 0, 5));
    return check(PyObject_RichCompareBool(parameters.get(), n.replaced_parameters, Py_EQ)) == 1 &&
           check(PyObject_RichCompareBool(read.get(), n.replaced_names, Py_EQ)) == 1;
}

bool mend_reactpy_stream() {
    const Names& n = names();
    Ref backend = check(PyImport_Import(n.backend));
    Ref current = getattr(backend.get(), n._dispatch_in_thread);
    if (mended && current.get() == mended) return true;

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
        return false;
    }
    if (!replaces_what_it_was_made_for(current.get())) {
        check(PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                               "veltra_reactpy mends the websocket stream of ReactPy %s and leaves "
                               "reactpy.backend.flask._dispatch_in_thread unpatched: it is not that release's "
                               "function (%R)",
                               kMendedRelease, current.get()));
        return false;
    }
    if (!mended) mended = callable(dispatch_in_thread_def, Ref()).release();
    setattr(backend.get(), n._dispatch_in_thread, mended);
    mend_development_server(backend.get());
    return true;
}

void make_stream_mend_names() { the_names.make(); }

}  // namespace veltra::host

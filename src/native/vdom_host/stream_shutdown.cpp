// Streams that end with their server.
//
// An open page holds its stream's request for as long as it is open. A
// stopping gunicorn worker waits for its requests (its graceful timeout, 30 s
// by default) and is then killed, so every restart cut the tabs off late and
// hard. Here every open stream is registered, and the handlers that a server
// sets for the signals that stop it (SIGTERM, SIGINT, SIGQUIT) are wrapped:
// before the server's own handler runs, every stream is closed with 1001,
// going away, from its sender thread, the one that writes its socket.
// ReactPy's client reconnects, to another worker or to the restarted server.
//
// Why the handlers: gunicorn has no hook for SIGTERM in a worker (worker_int
// is SIGINT and SIGQUIT, worker_exit runs after the graceful wait), and atexit
// runs later still, after the interpreter has joined the threads that serve
// the streams. The wrap is made where the app is configured when that is the
// main thread, and again from the first stream of a process whose server set
// its handlers afterwards (gunicorn's --preload), through a pending call,
// which the interpreter runs on the main thread.
//
// A process that exits with streams still open (the development server on
// KeyboardInterrupt) ends its daemon threads with pthread_exit once it
// finalizes, and that forced unwind may not run through a stream's native
// frames. An exit hook shuts every open stream's socket down and waits, a
// bounded time, until no thread is left in them.
#include "host.hpp"

#include "core/statements.hpp"

#include <chrono>
#include <thread>

namespace veltra::host {
namespace {

constexpr const char* kStopSignals[] = {"SIGTERM", "SIGINT", "SIGQUIT"};
constexpr long kGoingAway = 1001;
constexpr long kInternalError = 1011;
// How long a closing stream waits for the peer's answer before it wakes its
// request anyway: a vanished peer never answers.
constexpr double kCloseAnswerSeconds = 2.0;
// How long the exit waits for the streams' threads: longer than a stream's
// own joins of its loop and its sender.
constexpr auto kExitWait = std::chrono::seconds(15);

PyObject* live_streams = nullptr;  // the open streams: send queue -> websocket
PyObject* mark = nullptr;          // put on a send queue: close going away
bool stopping = false;             // a wrapped handler has run: the process is stopping
bool hook_scheduled = false;       // a pending call will wrap the handlers
bool refusal_logged = false;
bool exit_hooked = false;     // the exit hook is registered
bool exiting = false;         // the exit hook has run
long threads_in_streams = 0;  // threads inside a stream's native frames

PyObject* the_mark() {
    if (!mark) mark = check(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type))).release();
    return mark;
}

PyObject* streams() {
    if (!live_streams) live_streams = check(PyDict_New()).release();
    return live_streams;
}

// Asks every open stream to close; a stream that registers afterwards while
// the process is stopping gets the same at once.
void send_going_away() {
    Ref open = check(PyDict_Keys(streams()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(open.get()); ++i) {
        Ref queue = Ref::borrow(PyList_GET_ITEM(open.get(), i));
        call_method(queue.get(), intern("put"), the_mark());
    }
}

// The wrapped handler: `previous` is the server's own, which stops the process.
PyObject* on_stop_signal(PyObject* previous, PyObject* const* args, Py_ssize_t nargs) {
    stopping = true;
    stop_waiting_for_answers();
    if (boundary_status(send_going_away) < 0) PyErr_WriteUnraisable(previous);
    return PyObject_Vectorcall(previous, args, static_cast<size_t>(nargs), nullptr);
}
PyMethodDef on_stop_signal_def = {"close_streams_then",
                                  reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(on_stop_signal)),
                                  METH_FASTCALL, nullptr};

bool is_hook(PyObject* handler) {
    return PyCFunction_Check(handler) && PyCFunction_GET_FUNCTION(handler) == on_stop_signal_def.ml_meth;
}

// Calls `f(signal module, signal number, current handler)` for each stop
// signal whose handler a server has set: SIG_DFL, SIG_IGN and Python's own
// SIGINT handler are left as they are. The development server stops on
// KeyboardInterrupt by ending the process at once, and a script may catch it
// and serve on; waking its streams' threads meanwhile would only race the
// interpreter's exit.
template <class F>
void for_each_unwrapped(F&& f) {
    Ref signal = check(PyImport_ImportModule("signal"));
    Ref default_int = getattr(signal.get(), intern("default_int_handler"));
    for (const char* name : kStopSignals) {
        Ref number = getattr_if_any(signal.get(), intern(name));
        if (!number) continue;
        Ref handler = call_method(signal.get(), intern("getsignal"), number.get());
        if (!PyCallable_Check(handler.get()) || handler.get() == default_int.get() || is_hook(handler.get())) continue;
        f(signal.get(), number.get(), handler.get());
    }
}

bool on_main_thread() {
    Ref threading = check(PyImport_ImportModule("threading"));
    Ref main = call_method(threading.get(), intern("main_thread"));
    Ref main_ident = getattr(main.get(), intern("ident"));
    Ref ident = call_method(threading.get(), intern("get_ident"));
    return check(PyObject_RichCompareBool(main_ident.get(), ident.get(), Py_EQ)) != 0;
}

void wrap_handlers() {
    for_each_unwrapped([](PyObject* signal, PyObject* number, PyObject* handler) {
        Ref hook = check(PyCFunction_NewEx(&on_stop_signal_def, handler, module_name()));
        call_method(signal, intern("signal"), number, hook.get());
    });
}

int wrap_handlers_pending(void*) {
    hook_scheduled = false;
    // A pending call's failure would be raised in whatever the main thread runs.
    if (boundary_status(wrap_handlers) < 0) PyErr_WriteUnraisable(nullptr);
    return 0;
}

void ensure_wrapped() {
    if (hook_scheduled) return;
    bool unwrapped = false;
    for_each_unwrapped([&](PyObject*, PyObject*, PyObject*) { unwrapped = true; });
    if (!unwrapped) return;
    if (on_main_thread()) {
        wrap_handlers();
    } else if (Py_AddPendingCall(wrap_handlers_pending, nullptr) == 0) {
        hook_scheduled = true;
    }
}

// Shuts the websocket's socket down: a send or receive blocked on it returns.
void shut_socket(PyObject* websocket) {
    if (Ref sock = getattr_if_any(websocket, intern("sock"))) {
        Ref socket_module = check(PyImport_ImportModule("socket"));
        Ref how = getattr(socket_module.get(), intern("SHUT_RDWR"));
        Ref shut = Ref::steal(PyObject_CallMethodOneArg(sock.get(), intern("shutdown"), how.get()));
        if (!shut) PyErr_Clear();  // closed meanwhile
    }
}

// websocket.close(code, reason), whatever state the websocket is in (one the
// peer has closed already refuses, and is closed all the same), then the
// request's receive woken. simple-websocket's reader thread ends on the
// peer's answer, closing the socket, and wakes the receive. A peer that does
// not answer gets its socket shut, which wakes the reader as an answer would
// (it would otherwise wait for its next ping, and the process's exit with it).
void close_and_wake(PyObject* websocket, long code, const char* reason) {
    Ref number = check(PyLong_FromLong(code));
    Ref text = check(PyUnicode_FromString(reason));
    PyObject* argv[] = {websocket, number.get(), text.get()};
    Ref done = Ref::steal(PyObject_VectorcallMethod(intern("close"), argv, 3, nullptr));
    if (!done) PyErr_Clear();

    Ref reader = getattr_if_any(websocket, intern("thread"));
    if (reader) {
        Ref timeout = check(PyFloat_FromDouble(kCloseAnswerSeconds));
        call_method(reader.get(), intern("join"), timeout.get());
        Ref alive = call_method(reader.get(), intern("is_alive"));
        if (!is_true(alive.get())) return;
    }
    shut_socket(websocket);
    if (Ref event = getattr_if_any(websocket, intern("event"))) call_method(event.get(), intern("set"));
}

// The exit hook: every open stream's socket shut down, which ends its sender,
// its reader and its request, then a wait for their threads, with the GIL
// released. atexit runs it once the threads that are not daemons are joined
// and before the interpreter finalizes.
PyObject* end_streams_at_exit(PyObject*, PyObject*) {
    return boundary([] {
        exiting = true;
        stop_waiting_for_answers();
        Ref open = check(PyDict_Values(streams()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(open.get()); ++i) shut_socket(PyList_GET_ITEM(open.get(), i));
        auto deadline = std::chrono::steady_clock::now() + kExitWait;
        while (threads_in_streams > 0 && std::chrono::steady_clock::now() < deadline) {
            Py_BEGIN_ALLOW_THREADS std::this_thread::sleep_for(std::chrono::milliseconds(10));
            Py_END_ALLOW_THREADS
        }
        return Ref::borrow(Py_None);
    });
}
PyMethodDef end_streams_at_exit_def = {"end_streams_at_exit", end_streams_at_exit, METH_NOARGS, nullptr};

void ensure_exit_hook() {
    if (exit_hooked) return;
    Ref atexit = check(PyImport_ImportModule("atexit"));
    Ref hook = check(PyCFunction_NewEx(&end_streams_at_exit_def, nullptr, module_name()));
    call_method(atexit.get(), intern("register"), hook.get());
    exit_hooked = true;
}

}  // namespace

void watch_for_shutdown() { ensure_wrapped(); }

void register_stream(PyObject* send_queue, PyObject* websocket) {
    ensure_wrapped();
    ensure_exit_hook();
    check(PyDict_SetItem(streams(), send_queue, websocket));
    if (stopping) call_method(send_queue, intern("put"), the_mark());
    if (exiting) shut_socket(websocket);
}

void unregister_stream(PyObject* send_queue) {
    if (live_streams && PyDict_DelItem(live_streams, send_queue) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_error();
        PyErr_Clear();
    }
}

StreamThread::StreamThread() { ++threads_in_streams; }
StreamThread::~StreamThread() { --threads_in_streams; }

bool is_going_away(PyObject* value) { return mark && value == mark; }

void close_going_away(PyObject* websocket) { close_and_wake(websocket, kGoingAway, "server shutting down"); }

void join_sender(PyObject* thread) {
    Ref timeout = check(PyFloat_FromDouble(kCloseAnswerSeconds));
    call_method(thread, intern("join"), timeout.get());
}

bool refuse_on_main_thread(PyObject* websocket) {
    if (!on_main_thread()) return false;
    close_and_wake(websocket, kInternalError, "this server serves one request at a time: use gunicorn -k gthread");
    if (!refusal_logged) {
        refusal_logged = true;
        Ref logging = check(PyImport_ImportModule("logging"));
        Ref logger = call_method(logging.get(), intern("getLogger"), intern("veltra_reactpy"));
        Ref message = check(PyUnicode_FromString(
            "veltra_reactpy refuses page streams on this server: it serves one request at a time (gunicorn's "
            "sync worker, say), and an open page holds its stream's request for as long as it is open, so every "
            "other page would wait for it. Serve with gunicorn's gthread worker: gunicorn -k gthread --threads 32"));
        call_method(logger.get(), intern("error"), message.get());
    }
    return true;
}

}  // namespace veltra::host

// What any threaded server of a configured app needs before its first
// stream: the development server and a production worker alike.
#include "host.hpp"

#if defined(__unix__) || defined(__APPLE__)
#include <sys/resource.h>
#endif

namespace veltra::host {
namespace {

struct Names {
    PyObject* config = intern("config");
    PyObject* setdefault = intern("setdefault");
    PyObject* sock_server_options = intern("SOCK_SERVER_OPTIONS");
    PyObject* ping_interval = intern("ping_interval");
    PyObject* max_message_size = intern("max_message_size");
    PyObject* max_streams = intern("VELTRA_MAX_STREAMS");
    PyObject* max_pending = intern("VELTRA_MAX_PENDING_EVENTS");
    PyObject* first_render_wait = intern("VELTRA_FIRST_RENDER_WAIT");
    PyObject* first_render_turn = intern("VELTRA_FIRST_RENDER_TURN");
};
ExecTable<Names> the_names;
const Names& names() { return *the_names; }

// Seconds between websocket pings: a peer that misses one is closed at the
// next, so a vanished one is gone within two.
constexpr long kPingInterval = 25;

// The largest message a client may send: ReactPy's events are small, and the
// websocket buffers a message whole before it is read.
constexpr long kMaxMessageSize = 1 << 20;

// Streams one process serves at once; past it a new one is closed at once
// with 1013. Each holds four threads and five files, so a process that takes
// more than it can hold stops answering everyone.
constexpr long kMaxStreams = 1000;

// Events of one stream that its layout has not taken yet; a client that
// sends faster than its page takes them is closed with 1008.
constexpr long kMaxPendingEvents = 256;

// Seconds a stream's first render waits at most while the process has page
// and asset answers in flight (first_paint.cpp): long enough for a burst of
// viewers' pages, short against the render itself.
constexpr double kFirstRenderWait = 0.3;

// Seconds a stream's first render has its process's renders to itself before
// the next one's turn comes anyway: well above a large page's render.
constexpr double kFirstRenderTurn = 2.0;

// Every open stream holds its socket, a ping selector and an event loop of
// its own (a selector and a wake-up socket pair): five descriptors, so the
// soft limit bounds how many sessions one process holds at once. The server
// takes what the hard limit allows. Best effort: the limit only ever grows,
// and a refusal leaves it as it was. Where there is no such limit, nothing to do.
void raise_open_file_limit() {
#if defined(__unix__) || defined(__APPLE__)
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
#endif
}

}  // namespace

void ready_for_streams(PyObject* app) {
    const Names& n = names();
    // A peer that vanishes without a reset would hold its session for ever:
    // flask-sock hands these options to every websocket it accepts, and
    // simple-websocket closes one whose ping goes unanswered until the next,
    // and one whose message passes the size limit (1009). The stream mend
    // reads the ping interval and the limits at the start of every stream.
    // The app's own settings, where it has them, win.
    Ref config = getattr(app, n.config);
    Ref fresh = check(PyDict_New());
    Ref options = call_method(config.get(), n.setdefault, n.sock_server_options, fresh.get());
    Ref interval = check(PyLong_FromLong(kPingInterval));
    call_method(options.get(), n.setdefault, n.ping_interval, interval.get());
    Ref size = check(PyLong_FromLong(kMaxMessageSize));
    call_method(options.get(), n.setdefault, n.max_message_size, size.get());
    Ref streams = check(PyLong_FromLong(kMaxStreams));
    call_method(config.get(), n.setdefault, n.max_streams, streams.get());
    Ref pending = check(PyLong_FromLong(kMaxPendingEvents));
    call_method(config.get(), n.setdefault, n.max_pending, pending.get());
    Ref wait = check(PyFloat_FromDouble(kFirstRenderWait));
    call_method(config.get(), n.setdefault, n.first_render_wait, wait.get());
    Ref turn = check(PyFloat_FromDouble(kFirstRenderTurn));
    call_method(config.get(), n.setdefault, n.first_render_turn, turn.get());
    count_answers(app);
    // anyio imports its asyncio backend on first use and hands a second thread
    // that asks meanwhile the half-made module. Every stream starts on a
    // thread of its own, so streams opened in the same instant right after
    // start would fail before their first render. Import it here, once.
    check(PyImport_ImportModule("anyio._backends._asyncio"));
    raise_open_file_limit();
    watch_for_shutdown();
}

void make_stream_setup_names() { the_names.make(); }

}  // namespace veltra::host

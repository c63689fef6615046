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
};
ExecTable<Names> the_names;
const Names& names() { return *the_names; }

// Seconds between websocket pings: a peer that misses one is closed at the
// next, so a vanished one is gone within two.
constexpr long kPingInterval = 25;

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
    // simple-websocket closes one whose ping goes unanswered until the next.
    // The app's own setting, where it has one, wins.
    Ref config = getattr(app, n.config);
    Ref fresh = check(PyDict_New());
    Ref options = call_method(config.get(), n.setdefault, n.sock_server_options, fresh.get());
    Ref interval = check(PyLong_FromLong(kPingInterval));
    call_method(options.get(), n.setdefault, n.ping_interval, interval.get());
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

// Page answers go before first layouts. A stream's first render is ReactPy's
// layout, Python that holds the interpreter lock for as long as it runs (a
// page of thousands of elements takes hundreds of milliseconds), and a GET
// that a worker answers meanwhile waits for the lock at every step of its
// answer: a hundred viewers who open a page at once wait for their paint
// behind each other's first layouts. So:
// - every answer that is no stream is counted while it is in flight (from
//   the app's call until the server closes its iterable), and a stream's
//   first render waits, for a bounded time, while its process has any;
// - first renders take turns, one at a time in the order their streams came:
//   the lock lets one thread run at a time anyway, so renders side by side
//   end no sooner than in a row, and a GET then shares the lock with one
//   render, not with all of them. A turn passes on when its render is out or
//   after a bound, so a render that blocks holds up the others only that long.
// Waits are with the lock released, and end at once when their stream ends
// or the process stops.
#include "host.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace veltra::host {
namespace {

struct Names {
    PyObject* wsgi_app = intern("wsgi_app");
    PyObject* extensions = intern("extensions");
    PyObject* extension_key = intern("veltra_reactpy.answers");
    PyObject* upgrade = intern("HTTP_UPGRADE");
    PyObject* file_wrapper = intern("wsgi.file_wrapper");
    PyObject* werkzeug_wsgi = intern("werkzeug.wsgi");
    PyObject* ClosingIterator = intern("ClosingIterator");
    PyObject* answers = intern("answers");
    PyObject* waiting = intern("waiting");
};
ExecTable<Names> the_names;
const Names& names() { return *the_names; }

// Shared by the threads that answer (under the GIL) and the renders that
// wait for them (without it): changed and read under `gate`.
std::mutex gate;
std::condition_variable turn_changed;  // an answer, a turn, a wait or a stream ended
long answers_in_flight = 0;
bool stopping = false;                  // the process is stopping: nothing waits any more
std::deque<FirstRender*> render_queue;  // first renders waiting, in the order they came
FirstRender* turn_holder = nullptr;     // the first render whose turn it is, if any
std::chrono::steady_clock::time_point turn_since;

void answer_started() {
    std::lock_guard<std::mutex> held(gate);
    ++answers_in_flight;
}

void answer_ended() {
    std::lock_guard<std::mutex> held(gate);
    if (--answers_in_flight == 0) turn_changed.notify_all();
}

// One answer's end, told once: by the iterable's close, or else when the
// server lets the iterable go without closing it.
struct AnswerToken {
    bool ended = false;
};

void end_answer(AnswerToken& token) {
    if (token.ended) return;
    token.ended = true;
    answer_ended();
}

AnswerToken& token_of(PyObject* capsule) { return *static_cast<AnswerToken*>(PyCapsule_GetPointer(capsule, nullptr)); }

Ref new_token() {
    auto* token = new AnswerToken();
    PyObject* capsule = PyCapsule_New(token, nullptr, [](PyObject* c) {
        auto* t = static_cast<AnswerToken*>(PyCapsule_GetPointer(c, nullptr));
        end_answer(*t);
        delete t;
    });
    if (!capsule) {
        delete token;
        throw_error();
    }
    answer_started();
    return Ref::steal(capsule);
}

// Called by ClosingIterator.close, once the server has written the answer.
PyObject* answer_closed(PyObject* token, PyObject*) {
    end_answer(token_of(token));
    Py_RETURN_NONE;
}
PyMethodDef answer_closed_def = {"answer_closed", answer_closed, METH_NOARGS, nullptr};

// A websocket upgrade is a stream, which is answered for as long as it is open.
bool is_upgrade(PyObject* environ) {
    if (!PyDict_Check(environ)) return true;  // no WSGI call: nothing of ours to count
    PyObject* upgrade = PyDict_GetItemWithError(environ, names().upgrade);
    if (!upgrade && PyErr_Occurred()) throw_error();
    return upgrade != nullptr;
}

// Whether the server sends `answer` itself as a file (gunicorn's sendfile):
// such an answer is counted until the app returns it, as no close of ours
// can be put on it without losing that.
bool is_server_file(PyObject* environ, PyObject* answer) {
    PyObject* wrapper = PyDict_GetItemWithError(environ, names().file_wrapper);
    if (!wrapper) {
        if (PyErr_Occurred()) throw_error();
        return false;
    }
    if (!PyType_Check(wrapper)) return false;
    return check(PyObject_IsInstance(answer, wrapper)) == 1;
}

// app.wsgi_app, counting the answers in flight; captured: the app's own wsgi_app.
PyObject* counted_wsgi_app(PyObject* inner, PyObject* args, PyObject* kwargs) {
    return boundary([&] {
        const Names& n = names();
        PyObject* environ = PyTuple_GET_SIZE(args) > 0 ? PyTuple_GET_ITEM(args, 0) : nullptr;
        if (!environ || is_upgrade(environ)) return check(PyObject_Call(inner, args, kwargs));
        Ref token = new_token();
        Ref answer = check(PyObject_Call(inner, args, kwargs));  // an error ends it with the token
        if (is_server_file(environ, answer.get())) return answer;
        Ref closed = check(PyCFunction_NewEx(&answer_closed_def, token.get(), module_name()));
        Ref wsgi = check(PyImport_Import(n.werkzeug_wsgi));
        Ref closing = getattr(wsgi.get(), n.ClosingIterator);
        return call(closing.get(), answer.get(), closed.get());
    });
}
PyMethodDef counted_wsgi_app_def = {"wsgi_app",
                                    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(counted_wsgi_app)),
                                    METH_VARARGS | METH_KEYWORDS, nullptr};

// What the process has in flight, for tests and a look from a debugger.
PyObject* answers_state(PyObject*, PyObject*) {
    return boundary([] {
        long answers, waiting;
        {
            std::lock_guard<std::mutex> held(gate);
            answers = answers_in_flight;
            waiting = static_cast<long>(render_queue.size());
        }
        const Names& n = names();
        Ref state = check(PyDict_New());
        Ref a = check(PyLong_FromLong(answers));
        Ref w = check(PyLong_FromLong(waiting));
        check(PyDict_SetItem(state.get(), n.answers, a.get()));
        check(PyDict_SetItem(state.get(), n.waiting, w.get()));
        return state;
    });
}
PyMethodDef answers_state_def = {"answers_state", answers_state, METH_NOARGS, nullptr};

}  // namespace

void count_answers(PyObject* app) {
    const Names& n = names();
    Ref current = getattr(app, n.wsgi_app);
    bool counted =
        PyCFunction_Check(current.get()) && PyCFunction_GET_FUNCTION(current.get()) == counted_wsgi_app_def.ml_meth;
    if (!counted) {
        Ref wrapper = check(PyCFunction_NewEx(&counted_wsgi_app_def, current.get(), module_name()));
        setattr(app, n.wsgi_app, wrapper.get());
    }
    Ref extensions = getattr(app, n.extensions);
    Ref state = check(PyCFunction_NewEx(&answers_state_def, nullptr, module_name()));
    check(PyObject_SetItem(extensions.get(), n.extension_key, state.get()));
}

void FirstRender::wait_for_turn() {
    using Clock = std::chrono::steady_clock;
    auto seconds = [](double s) {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
    };
    if (!(turn_ > 0) && !(answer_wait_ > 0)) return;
    Py_BEGIN_ALLOW_THREADS {
        std::unique_lock<std::mutex> held(gate);
        Clock::time_point answers_by = Clock::now() + seconds(answer_wait_);
        Clock::duration turn = seconds(turn_);
        render_queue.push_back(this);
        for (;;) {
            if (ended_ || stopping) break;
            Clock::time_point now = Clock::now();
            bool first = render_queue.front() == this;
            bool free = !(turn_ > 0) || !turn_holder || now >= turn_since + turn;
            bool answered = answers_in_flight == 0 || now >= answers_by;
            if (first && free && answered) {
                if (turn_ > 0) {
                    turn_holder = this;
                    turn_since = now;
                }
                break;
            }
            Clock::time_point wake = Clock::time_point::max();
            if (first && !free) wake = turn_since + turn;
            if (first && !answered) wake = std::min(wake, answers_by);
            if (wake == Clock::time_point::max()) {
                turn_changed.wait(held);
            } else {
                turn_changed.wait_until(held, wake);
            }
        }
        render_queue.erase(std::find(render_queue.begin(), render_queue.end(), this));
        turn_changed.notify_all();
    }
    Py_END_ALLOW_THREADS
}

bool FirstRender::ended() const {
    std::lock_guard<std::mutex> held(gate);
    return ended_ || stopping;
}

void FirstRender::done() {
    std::lock_guard<std::mutex> held(gate);
    if (turn_holder != this) return;
    turn_holder = nullptr;
    turn_changed.notify_all();
}

void FirstRender::end() {
    std::lock_guard<std::mutex> held(gate);
    ended_ = true;
    if (turn_holder == this) turn_holder = nullptr;
    turn_changed.notify_all();
}

FirstRender::~FirstRender() { end(); }

Ref first_render_capsule(double answer_wait, double turn) {
    auto bounded = [](double s) { return s > 0 ? std::min(s, 3600.0) : 0.0; };  // NaN and below zero: none
    auto* render = new FirstRender(bounded(answer_wait), bounded(turn));
    PyObject* capsule = PyCapsule_New(
        render, nullptr, [](PyObject* c) { delete static_cast<FirstRender*>(PyCapsule_GetPointer(c, nullptr)); });
    if (!capsule) {
        delete render;
        throw_error();
    }
    return Ref::steal(capsule);
}

FirstRender& first_render_of(PyObject* capsule) {
    return *static_cast<FirstRender*>(PyCapsule_GetPointer(capsule, nullptr));
}

void stop_waiting_for_answers() {
    std::lock_guard<std::mutex> held(gate);
    stopping = true;
    turn_changed.notify_all();
}

void make_first_paint_names() { the_names.make(); }

}  // namespace veltra::host

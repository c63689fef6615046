// What the parts of veltra_reactpy.vdom_host share: the module namespace,
// the module's full name and the method definitions of VeltraVdomHost.
#pragma once

#include "core/function.hpp"
#include "core/names.hpp"
#include "recursion.hpp"

namespace veltra::host {

// The module's globals, then builtins; valid once the module has executed.
const Namespace& module_namespace();

// Looks `name` up in the module namespace at the moment of use.
inline Ref global(PyObject* name) { return module_namespace().lookup(name); }

// The module's full name, "veltra_reactpy.vdom_host" when imported from the package.
PyObject* module_name();

// A nested function of a method, made anew on each call of that method.
inline Ref nested_function(const FunctionDef& def, PyObject* qualname, PyObject* captured) {
    return make_function(def, qualname, module_name(), captured);
}

// The text of a tag or key: itself when an exact str, else format(value, "").
inline Ref text_of(PyObject* value) {
    if (PyUnicode_CheckExact(value)) return Ref::borrow(value);
    return check(PyObject_Format(value, nullptr));
}

// The element constructor that `html` has for a tag name.
inline Ref element_constructor(PyObject* html, PyObject* tag) {
    Ref name = text_of(tag);
    return getattr(html, name.get());
}

// Mends ReactPy's Flask stream, which leaks a thread and three files per
// page view (stream_mend.cpp); on any ReactPy but the one it was made for it
// patches nothing and warns. True when the stream served is the mended one.
bool mend_reactpy_stream();

// ReactPy's asset and stream views of `app` answer a client's mistake with
// 404 or 400, not a server error (route_mend.cpp).
void mend_reactpy_routes(PyObject* app);

// ReactPy's development server, bounded: connections capped with 503 past
// the cap, each request read with a deadline (server_bounds.cpp).
void mend_development_server(PyObject* backend);

// What the stream mend and the server bounds share (server_bounds.cpp): one
// warning line through ReactPy's Flask backend logger, looked up at the
// moment of use; a number from an app's config, `fallback` where it has none
// (or None).
void backend_warning(PyObject* line);
double config_number(PyObject* config, PyObject* key, double fallback);

// The app's websocket pings and the process's readiness for streams under
// any threaded server (stream_setup.cpp).
void ready_for_streams(PyObject* app);

// Open streams close going away (1001) when the server stops (stream_shutdown.cpp):
// the stop signals' handlers are wrapped, from the main thread, and each
// stream registers its send queue, on which the wrap puts a mark, and its
// websocket, whose socket the process's exit shuts down.
void watch_for_shutdown();
void register_stream(PyObject* send_queue, PyObject* websocket);
void unregister_stream(PyObject* send_queue);
bool is_going_away(PyObject* value);
// On the sender thread: closes the websocket going away and wakes its receiver.
void close_going_away(PyObject* websocket);
// Waits for a stream's sender to end on its stop mark, so that no thread of
// an ended stream wakes while the interpreter exits (one woken then is ended
// by pthread_exit, which no C++ frame may see). Bounded: a peer that reads
// nothing can hold a send.
void join_sender(PyObject* thread);
// Held by each thread while it runs a stream's native code: the process's
// exit waits until none is left there (pthread_exit ends daemon threads once
// the interpreter finalizes, and its forced unwind may not run through them).
class StreamThread {
public:
    StreamThread();
    ~StreamThread();
    StreamThread(const StreamThread&) = delete;
    StreamThread& operator=(const StreamThread&) = delete;
};
// A stream served on the main thread would hold a server that serves one
// request at a time: closed at once, and said once in the log.
bool refuse_on_main_thread(PyObject* websocket);

// Page answers before first layouts (first_paint.cpp): the app's answers
// that are no stream are counted while in flight, and a stream's first
// render waits up to `answer_wait` seconds while any is, then for its turn:
// one first render at a time, each turn at most `turn` seconds (0: no turns).
// A stopping process waits for nothing.
void count_answers(PyObject* app);
void stop_waiting_for_answers();
class FirstRender {
public:
    FirstRender(double answer_wait, double turn) : answer_wait_(answer_wait), turn_(turn) {}
    ~FirstRender();
    FirstRender(const FirstRender&) = delete;
    FirstRender& operator=(const FirstRender&) = delete;
    // On the stream's loop thread, before its first render, with the GIL (released while it waits).
    void wait_for_turn();
    // The first render is out: the next one's turn.
    void done();
    // The stream has ended: it waits no more and holds no turn.
    void end();
    // Whether the stream ended (or the process is stopping) before its render.
    bool ended() const;

private:
    double answer_wait_, turn_;
    bool ended_ = false;  // under the queue's lock
};
// A FirstRender owned by a capsule, for the stream's captured tuples.
Ref first_render_capsule(double answer_wait, double turn);
FirstRender& first_render_of(PyObject* capsule);

// The served page (page_html.cpp). While a StreamRenderScope lives, this
// thread renders a stream's live layout, whose scripts the page runs itself.
class StreamRenderScope {
public:
    StreamRenderScope();
    ~StreamRenderScope();
    StreamRenderScope(const StreamRenderScope&) = delete;
    StreamRenderScope& operator=(const StreamRenderScope&) = delete;

private:
    bool saved_;
};
bool in_stream_render();

// Keeps the page's html and body attributes on the body component.
void keep_page_attributes(PyObject* component, PyObject* soup);

// The page's HTML response for the head value and the body component, in
// UTF-8: the body painted from the component's render where it is one of ours.
Ref page_html(PyObject* head, PyObject* body);

// Makes the app's ReactPy page view answer with page_html, made once here.
void serve_page_html(PyObject* app, PyObject* body, PyObject* options);

// The render function of a component that _create_component made, or null
// (component_building.cpp).
Ref body_render_of(PyObject* component);

// The name tables of each file, made by the module's exec slot (module.cpp).
void make_reading_names();
void make_building_names();
void make_source_writing_names();
void make_serving_names();
void make_stream_mend_names();
void make_stream_setup_names();
void make_first_paint_names();
void make_route_mend_names();
void make_server_bounds_names();
void make_line_feed_names();
void make_element_name_tables();
void make_attribute_mend_tables();

// Methods of VeltraVdomHost, one definition per method.
extern const FunctionDef init_def;  // module.cpp
extern const FunctionDef css_def;   // html_reading.cpp
extern const FunctionDef parse_head_def;
extern const FunctionDef parse_body_def;
extern const FunctionDef parse_text_def;
extern const FunctionDef parse_contents_def;
// component_building.cpp
extern const FunctionDef create_component_def;
extern const FunctionDef create_contents_list_component_def;
extern const FunctionDef find_lists_def;
// source_writing.cpp
extern const FunctionDef create_component_file_def;
extern const FunctionDef create_contents_list_component_file_def;
// app_serving.cpp
extern const FunctionDef configure_def;
extern const FunctionDef run_def;
extern const FunctionDef create_app_def;
extern const FunctionDef find_available_port_def;

}  // namespace veltra::host

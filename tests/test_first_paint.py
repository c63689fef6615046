"""Page answers before first layouts: the answers a process has in flight
are counted, a stream's first render waits while there are any, and first
renders take turns. Checked in this process, through the count the app keeps
(app.extensions), against a threaded Werkzeug server: every wait is for a
condition."""

import gc
import threading

import pytest
from conftest import wait_until
from raw_websocket import RawStream
from reactpy import component, html
from werkzeug.serving import make_server

from veltra_reactpy.vdom_host import VeltraVdomHost

HOST = "127.0.0.1"
STATE = "veltra_reactpy.answers"


class Page:
    """A configured app whose body component counts its renders and, while
    `hold` is clear, blocks in them (the GIL released)."""

    def __init__(self, **config):
        self.renders = 0
        self.rendering = threading.Event()
        self.hold = threading.Event()
        self.hold.set()

        @component
        def Body():
            self.renders += 1
            self.rendering.set()
            self.hold.wait(60)
            return html.p("hello")

        host = VeltraVdomHost()
        self.app = host._create_app(None)
        host._configure(self.app, Body, None, [("title", "first paint")])
        self.app.config.update(config)

        @self.app.route("/fails")
        def fails():
            raise RuntimeError("a view that fails")

        self.client = self.app.test_client()
        self.server = None

    def state(self):
        return self.app.extensions[STATE]()

    def serve(self):
        self.server = make_server(HOST, 0, self.app, threaded=True)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        return self

    def stream(self):
        return RawStream(HOST, self.server.server_port)

    def close(self):
        self.hold.set()
        if self.server:
            self.server.shutdown()
            self.server.server_close()


@pytest.fixture
def page():
    made = []

    def make(**config):
        made.append(Page(**config))
        return made[-1]

    yield make
    for p in made:
        p.close()
    assert wait_until(lambda: all(p.state() == {"answers": 0, "waiting": 0} for p in made))


@pytest.mark.parametrize(
    "path, status",
    [
        ("/", 200),
        ("/_reactpy/assets/no-such-file.js", 404),
        ("/fails", 500),
    ],
)
def test_an_answer_is_in_flight_until_the_server_closes_it(page, path, status):
    p = page()
    answer = p.client.get(path, buffered=False)
    assert answer.status_code == status
    assert p.state() == {"answers": 1, "waiting": 0}
    answer.close()
    assert p.state() == {"answers": 0, "waiting": 0}


def test_an_answer_let_go_unclosed_is_out_of_flight(page):
    p = page()
    answer = p.client.get("/", buffered=False)
    assert p.state()["answers"] == 1
    del answer
    gc.collect()
    assert p.state()["answers"] == 0


def test_a_first_render_waits_for_the_answers_in_flight(page):
    p = page(VELTRA_FIRST_RENDER_WAIT=3600).serve()
    held = p.client.get("/", buffered=False)
    stream = p.stream()
    assert wait_until(lambda: p.state() == {"answers": 1, "waiting": 1})
    assert p.renders == 0  # queued before its render
    held.close()
    assert stream.first_render()
    assert p.renders == 1
    assert p.state() == {"answers": 0, "waiting": 0}  # an open stream is no answer in flight
    stream.close()


def test_a_first_render_waits_for_answers_a_bounded_time(page):
    p = page(VELTRA_FIRST_RENDER_WAIT=0.05).serve()
    held = p.client.get("/", buffered=False)
    stream = p.stream()
    assert stream.first_render()
    assert p.state() == {"answers": 1, "waiting": 0}
    held.close()
    stream.close()


def test_first_renders_take_turns_in_the_order_their_streams_came(page):
    p = page(VELTRA_FIRST_RENDER_TURN=3600).serve()
    p.hold.clear()
    first = p.stream()
    assert p.rendering.wait(60)  # the first render holds its turn
    second, third = p.stream(), None
    assert wait_until(lambda: p.state()["waiting"] == 1)
    third = p.stream()
    assert wait_until(lambda: p.state()["waiting"] == 2)
    assert p.renders == 1
    p.hold.set()
    assert first.first_render() and second.first_render() and third.first_render()
    assert p.renders == 3
    for stream in (first, second, third):
        stream.close()


def test_a_turn_passes_on_after_its_bound(page):
    p = page(VELTRA_FIRST_RENDER_TURN=0.05).serve()
    p.hold.clear()
    blocked = p.stream()
    assert p.rendering.wait(60)
    p.rendering.clear()
    other = p.stream()
    assert p.rendering.wait(60)  # rendered while the first still blocks
    assert p.renders == 2 and not p.hold.is_set()
    p.hold.set()
    assert blocked.first_render() and other.first_render()
    blocked.close()
    other.close()


def test_a_stream_that_ends_while_it_waits_leaves_at_once_and_never_renders(page):
    p = page(VELTRA_FIRST_RENDER_WAIT=3600).serve()
    held = p.client.get("/", buffered=False)
    gone = p.stream()
    assert wait_until(lambda: p.state()["waiting"] == 1)
    gone.close()
    assert wait_until(lambda: p.state()["waiting"] == 0)  # still with the answer in flight
    assert p.state()["answers"] == 1
    held.close()
    stream = p.stream()
    assert stream.first_render()
    assert p.renders == 1  # the stream's own: none for the one that left
    stream.close()


@pytest.mark.parametrize("config", [{"VELTRA_FIRST_RENDER_WAIT": 0, "VELTRA_FIRST_RENDER_TURN": 0}])
def test_without_waits_a_render_goes_at_once(page, config):
    p = page(**config).serve()
    held = p.client.get("/", buffered=False)
    p.hold.clear()
    blocked = p.stream()
    assert p.rendering.wait(60)
    p.rendering.clear()
    other = p.stream()
    assert p.rendering.wait(60)
    assert p.state() == {"answers": 1, "waiting": 0}
    p.hold.set()
    held.close()
    assert blocked.first_render() and other.first_render()
    blocked.close()
    other.close()

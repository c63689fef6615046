"""Streams under pressure, against the development server in a child
process, checked from the server's side (/proc): every way a stream ends
gives back its threads and files, a client's fault closes its stream with a
close code and one log line, the bounds hold, and Ctrl-C stops the server
with its streams busy."""

import json
import os
import re
import socket

import pytest
import conftest
from conftest import ROOT, free_port, http_get
from raw_websocket import RawStream

HOST = "127.0.0.1"

SERVER = """
import sys, time
from reactpy import component, html, hooks
from veltra_reactpy.vdom_host import VeltraVdomHost

port, filler, max_pending, max_streams, max_connections, timeout, ping = map(int, sys.argv[1:8])

@component
def Body():
    count, set_count = hooks.use_state(0)
    def click(event):
        time.sleep(0.01)  # holds the loop, as a slow handler does
        set_count(lambda c: c + 1)
    return html.div(html.button({"on_click": click}, f"clicked {count}"), html.pre("x" * filler))

host = VeltraVdomHost()
app = host._create_app(["css"])
host._configure(app, Body, None, [("title", "pressure")])
app.config["SOCK_SERVER_OPTIONS"]["ping_interval"] = ping
app.config["VELTRA_MAX_PENDING_EVENTS"] = max_pending
app.config["VELTRA_MAX_STREAMS"] = max_streams
app.config["VELTRA_MAX_CONNECTIONS"] = max_connections
app.config["VELTRA_REQUEST_TIMEOUT"] = timeout
print("serving", flush=True)
try:
    host._run("127.0.0.1", port, False)
except KeyboardInterrupt:
    print("stopped", flush=True)
"""


def wait_until(condition):
    # Thread and socket counts are read from /proc: a slower poll, and the
    # bound of a server that sheds hundreds of streams.
    return conftest.wait_until(condition, timeout=90, poll=0.1)


class Served:
    def __init__(self, server, port):
        self.server, self.port, self.pid = server, port, server.process.pid

    def threads(self):
        with open(f"/proc/{self.pid}/status") as status:
            return int(next(line for line in status if line.startswith("Threads:")).split()[1])

    def files(self):
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def rss_kib(self):
        with open(f"/proc/{self.pid}/status") as status:
            return int(next(line for line in status if line.startswith("VmRSS:")).split()[1])

    def held(self):
        return self.threads(), self.files()

    def stream(self, **options):
        return RawStream(HOST, self.port, **options)

    def log_lines(self, pattern):
        return [line for line in self.server.output if re.search(pattern, line)]

    def settle(self):
        """The server's threads and files once a stream has come and gone."""
        stream = self.stream()
        assert stream.first_render()
        stream.close()
        wait_until(lambda: self.threads() == 2)  # the main thread and the server's
        return self.held()


def serve(
    tmp_path, start_server, filler=0, max_pending=256, max_streams=1000, max_connections=1064, timeout=10, ping=2
):
    (tmp_path / "server.py").write_text(SERVER)
    with socket.socket() as probe:  # a port of the system's choosing: other suites use 8000 and up
        probe.bind((HOST, 0))
        port = probe.getsockname()[1]
    server = start_server(
        ["server.py", port, filler, max_pending, max_streams, max_connections, timeout, ping], tmp_path
    )
    server.wait_for("^serving")
    server.wait_until_listening(HOST, port)
    return Served(server, port)


@pytest.fixture(scope="module")
def small(tmp_path_factory, start_server):
    # No pings: a client part way through sending a message cannot answer
    # one, and a slow machine would then see the ping's close, not the bound's.
    served = serve(tmp_path_factory.mktemp("small"), start_server, ping=0)
    yield served
    assert served.server.interrupt() == 0, served.server.text()


@pytest.fixture(scope="module")
def big(tmp_path_factory, start_server):
    served = serve(tmp_path_factory.mktemp("big"), start_server, filler=2_000_000)
    yield served
    assert served.server.interrupt() == 0, served.server.text()


def click_target(render):
    """The target of the first event handler in a layout update."""

    def walk(model):
        for handler in model.get("eventHandlers", {}).values():
            return handler["target"]
        for child in model.get("children", []):
            if isinstance(child, dict) and (found := walk(child)):
                return found

    return walk(json.loads(render)["model"])


def click(target):
    return json.dumps({"type": "layout-event", "target": target, "data": [{}]})


# What a client may send that is no event, and the close code it gets.
MALFORMED = [
    ("not JSON", lambda s: s.send_text("{not json"), 1007),
    ("a number", lambda s: s.send_text("5"), 1007),
    ("an empty object", lambda s: s.send_text("{}"), 1007),
    ("a target that is no text", lambda s: s.send_text('{"target": 1, "data": []}'), 1007),
    ("nested past the decoder", lambda s: s.send_text("[" * 100_000), 1007),
    ("a binary message", lambda s: s.send_bytes(b'{"target": "a", "data": []}'), 1003),
]


@pytest.mark.parametrize("name, send, code", MALFORMED, ids=[m[0] for m in MALFORMED])
def test_a_malformed_message_closes_its_stream(small, name, send, code):
    start = small.settle()
    stream = small.stream()
    assert stream.first_render()
    lines = len(small.log_lines(rf"closed \({code}\)"))
    send(stream)
    assert stream.closed(30) == code
    stream.close()
    assert wait_until(lambda: small.held() == start), (small.held(), start)
    assert wait_until(lambda: len(small.log_lines(rf"closed \({code}\)")) > lines)
    assert len(small.log_lines(rf"closed \({code}\)")) == lines + 1
    assert not small.log_lines('Traceback|HTTP/1.1" 500'), small.server.text()


def test_events_for_unknown_targets_are_ignored_with_one_line(small):
    stream = small.stream()
    target = click_target(stream.first_render())
    before = len(small.log_lines("targets the page does not have"))
    for _ in range(500):
        stream.send_text(click("no-such-target"))
    stream.send_text(click(target))
    assert stream.read_until(lambda s: "clicked 1" in s.texts[-1], 30)
    stream.close()
    assert wait_until(lambda: len(small.log_lines("targets the page does not have")) > before)
    assert len(small.log_lines("targets the page does not have")) == before + 1
    assert not small.log_lines("Ignored event")


def test_clicks_below_the_bound_are_all_counted(small):
    stream = small.stream()
    target = click_target(stream.first_render())
    for _ in range(100):
        stream.send_text(click(target))
    assert stream.read_until(lambda s: "clicked 100" in s.texts[-1], 60), stream.texts[-1][:200]
    assert stream.close_code is None
    stream.close()


def test_a_client_that_sends_faster_than_its_page_takes_is_closed(small):
    start = small.settle()
    stream = small.stream()
    target = click_target(stream.first_render())
    try:
        for _ in range(2000):  # each takes the loop 10 ms; 256 may wait
            stream.send_text(click(target))
    except OSError:
        pass
    assert stream.closed(30) == 1008
    stream.close()
    assert wait_until(lambda: small.held() == start)


def test_an_oversize_message_is_refused_unread(small):
    start = small.settle()
    stream = small.stream()
    assert stream.first_render()
    rss = small.rss_kib()
    stream.send_text_unread("x" * (100 << 20))  # the server stops reading after the first MiB
    assert stream.closed(30) == 1009
    stream.close()
    # Far below the message's 100 MiB; a debug or sanitizer build's allocator
    # keeps some of what the first MiB's reads freed.
    assert small.rss_kib() - rss < 64 * 1024
    assert wait_until(lambda: small.held() == start)
    assert wait_until(lambda: small.log_lines(r"closed \(1009\)"))
    assert len(small.log_lines(r"closed \(1009\)")) == 1


def test_slow_readers_give_everything_back(big):
    start = big.settle()
    # A small receive window: the first render fills it and the server's
    # sender blocks in its send, as it does for a client that stopped reading.
    readers = [big.stream(receive_buffer=4096) for _ in range(20)]
    assert wait_until(lambda: big.threads() > start[0])
    assert wait_until(lambda: big.held() == start), (big.held(), start)
    for reader in readers:
        reader.close()
    assert not big.log_lines("Traceback"), big.server.text()


def test_ctrl_c_with_busy_streams_exits_cleanly(tmp_path, start_server):
    served = serve(tmp_path, start_server, filler=400_000)
    start = served.settle()
    readers = [served.stream(receive_buffer=4096) for _ in range(50)]
    assert wait_until(lambda: served.threads() >= start[0] + 50 * 3)
    assert served.server.interrupt(timeout=30) == 0, served.server.text()
    for reader in readers:
        reader.close()


@pytest.fixture(scope="module")
def capped(tmp_path_factory, start_server):
    served = serve(tmp_path_factory.mktemp("capped"), start_server, max_streams=4, max_connections=8, timeout=2)
    yield served
    assert served.server.interrupt() == 0, served.server.text()


def open_streams(served, count):
    streams = [served.stream() for _ in range(count)]
    assert all(stream.first_render() for stream in streams)
    return streams


def test_a_full_development_server_refuses_new_streams_at_once(capped):
    start = capped.settle()
    streams = open_streams(capped, 4)
    extra = capped.stream()
    assert extra.closed(30) == 1013
    assert http_get(HOST, capped.port, "/")[0] == 200
    streams.pop().close()
    assert wait_until(lambda: capped.threads() <= start[0] + 3 * 4)
    streams += open_streams(capped, 1)  # room again
    for stream in streams + [extra]:
        stream.close()
    assert wait_until(lambda: capped.held() == start)
    assert len(capped.log_lines("as many streams as it may")) == 1


def test_idle_connections_are_capped_and_timed_out(capped):
    start = capped.settle()
    # Requests that never end their headers, as slowloris sends them.
    idle = [socket.create_connection((HOST, capped.port), timeout=60) for _ in range(8)]
    for sock in idle:
        sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
    assert wait_until(lambda: capped.threads() >= start[0] + 8)
    assert http_get(HOST, capped.port, "/")[0] == 503
    for sock in idle:  # each dropped once its deadline has passed
        assert sock.recv(4096) == b""
        sock.close()
    assert http_get(HOST, capped.port, "/")[0] == 200
    assert wait_until(lambda: capped.held() == start)


def test_a_full_gunicorn_worker_refuses_new_streams_at_once(start_server):
    port = free_port(HOST)
    # Four threads, one kept for pages: three streams.
    server = start_server(
        [
            "-m",
            "gunicorn",
            "--no-control-socket",
            "-c",
            "python:veltra_reactpy.gunicorn_conf",
            "-w",
            "1",
            "--threads",
            "4",
            "-b",
            f"{HOST}:{port}",
            "veltra_reactpy.site:create_app()",
        ],
        ROOT,
    )
    server.wait_for("Booting worker")
    server.wait_until_listening(HOST, port)
    streams = [RawStream(HOST, port) for _ in range(3)]
    assert all(stream.first_render() for stream in streams)
    extra = RawStream(HOST, port)
    assert extra.closed(30) == 1013
    assert http_get(HOST, port, "/")[0] == 200
    for stream in streams + [extra]:
        stream.close()
    assert server.interrupt() == 0, server.text()

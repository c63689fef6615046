"""The production road: the example's factory, built in each gunicorn gthread
worker, serving the page, its assets and a real stream; workers that stop
close their streams going away, and a worker that serves one request at a
time refuses them."""

import base64
import os
import pathlib
import signal
import socket
import struct

import pytest
import simple_websocket
from conftest import free_port, http_get


ROOT = pathlib.Path(__file__).resolve().parent.parent
SITE = ROOT / "src" / "veltra_reactpy" / "example"
HOST = "127.0.0.1"
GOING_AWAY = 1001


class StreamClient(simple_websocket.Client):
    # The handshake's read may hold the first render too, which would stay in
    # wsproto's buffer until more bytes came: handle it at once.
    def handshake(self):
        super().handshake()
        self.connected = self._handle_events()


def open_stream(port):
    return StreamClient.connect(f"ws://{HOST}:{port}/_reactpy/stream")


class SilentPeer:
    """A stream whose peer answers nothing (a tab whose machine has gone):
    its frames, read as they come, the first one before the constructor
    returns."""

    def __init__(self, port):
        self.sock = socket.create_connection((HOST, port), timeout=60)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(
            f"GET /_reactpy/stream HTTP/1.1\r\nHost: {HOST}\r\nUpgrade: websocket\r\n"
            f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
            "Sec-WebSocket-Version: 13\r\n\r\n".encode()
        )
        self.data = b""
        while b"\r\n\r\n" not in self.data:
            self.data += self._recv()
        self.data = self.data[self.data.index(b"\r\n\r\n") + 4 :]
        self.first = self.frame()

    def _recv(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError(f"the server closed the connection; unread: {self.data!r}")
        return chunk

    def frame(self):
        """The next frame from the server (unmasked): its opcode and payload."""
        while True:
            if len(self.data) >= 2:
                size = self.data[1] & 0x7F
                head = 2 + {126: 2, 127: 8}.get(size, 0)
                if size >= 126 and len(self.data) >= head:
                    size = int.from_bytes(self.data[2:head], "big")
                if len(self.data) >= head + size:
                    opcode, payload = self.data[0] & 0x0F, self.data[head : head + size]
                    self.data = self.data[head + size :]
                    return opcode, payload
            self.data += self._recv()

    def close_frame(self):
        """Reads up to the server's close frame: its code and reason."""
        opcode, payload = self.first
        while opcode != 0x8:
            opcode, payload = self.frame()
        self.sock.close()
        return struct.unpack("!H", payload[:2])[0], payload[2:].decode()


def get(port, url):
    status, _, body = http_get(HOST, port, url)
    return status, body


@pytest.fixture(scope="module")
def gunicorn(start_gunicorn):
    server, port, _ = start_gunicorn("-k", "gthread", "--threads", "8")
    yield port
    assert server.interrupt() == 0, server.text()


def test_the_factory_serves_the_page_and_its_assets(gunicorn):
    status, page = get(gunicorn, "/")
    assert status == 200 and b"data-veltra-mount" in page and b"<title>" in page
    assert get(gunicorn, "/assets/css/site.css") == (200, (SITE / "assets" / "css" / "site.css").read_bytes())
    assert get(gunicorn, "/assets/../../index.html")[0] == 404


def test_the_factory_serves_a_stream(gunicorn):
    # Two at once, so that both workers' first streams may be among them.
    clients = [open_stream(gunicorn) for _ in range(2)]
    try:
        renders = [client.receive(timeout=60) for client in clients]
    finally:
        for client in clients:
            client.close()
    assert renders[0] == renders[1]
    assert '"type": "layout-update"' in renders[0] and "A page served from its HTML text" in renders[0]


# gunicorn's master sends SIGTERM to its workers on SIGTERM (and on a
# rolling restart), SIGQUIT on SIGINT. --preload builds the app before the
# worker sets its signal handlers: the worker's first stream has them wrapped
# once its main thread runs again, which a request makes certain.
@pytest.mark.parametrize(
    "stop, preload",
    [
        (signal.SIGTERM, False),
        (signal.SIGINT, False),
        (signal.SIGTERM, True),
    ],
    ids=["SIGTERM", "SIGINT", "SIGTERM-preload"],
)
def test_a_stopping_server_closes_its_streams_going_away(start_gunicorn, stop, preload):
    # A stream that held its worker would hold it for the whole graceful
    # timeout, far beyond the wait below, and the worker would then be killed.
    options = ["-k", "gthread", "--threads", "8", "--graceful-timeout", "300"]
    server, port, pids = start_gunicorn(*options, *(["--preload"] if preload else []), workers=1 if preload else 2)
    clients = [open_stream(port) for _ in range(4)]
    silent = SilentPeer(port)
    try:
        assert b'"type": "layout-update"' in silent.first[1]
        for client in clients:
            assert '"type": "layout-update"' in client.receive(timeout=60)
        if preload:
            assert get(port, "/")[0] == 200
        server.process.send_signal(stop)
        assert server.process.wait(timeout=120) == 0, server.text()
        for client in clients:
            with pytest.raises(simple_websocket.ConnectionClosed) as closed:
                client.receive(timeout=60)
            assert closed.value.reason == GOING_AWAY
        assert silent.close_frame() == (GOING_AWAY, "server shutting down")
    finally:
        for client in clients:
            if client.connected:
                client.close()
    for pid in pids:  # each worker ended on its own, none was killed
        assert f"Worker exiting (pid: {pid})" in server.text()


def test_a_server_that_serves_one_request_at_a_time_refuses_streams(start_gunicorn):
    server, port, _ = start_gunicorn("-k", "sync", workers=1)
    for _ in range(2):  # the second would wait for ever behind the first
        assert SilentPeer(port).close_frame() == (
            1011,
            "this server serves one request at a time: use gunicorn -k gthread",
        )
    assert get(port, "/")[0] == 200
    assert server.interrupt() == 0, server.text()
    assert server.text().count("veltra_reactpy refuses page streams on this server") == 1, server.text()


# The dev server's own command, run in a thread of a script that reports once
# the command has set its interpreter up (the last thing it does before serving).
SERVE_AND_REPORT = """
import gc, os, sys, threading, time
from veltra_reactpy import cli
threading.Thread(target=cli.main, args=(["serve", "--port", "0"],), daemon=True).start()
deadline = time.monotonic() + 120
while gc.get_freeze_count() == 0 and time.monotonic() < deadline:
    time.sleep(0.05)
print("frozen:", gc.get_freeze_count(), flush=True)
os._exit(0)
"""


@pytest.mark.parametrize("settings", [True, False], ids=["package-settings", "bare"])
def test_gunicorn_workers_set_their_interpreter_up_for_serving(start_server, settings):
    # A full collection stops every thread of a worker: the app's objects
    # are kept out of its passes.
    port = free_port(HOST)
    server = start_server(
        [
            "-m",
            "gunicorn",
            "--no-control-socket",
            *(["-c", "python:veltra_reactpy.gunicorn_conf"] if settings else []),
            "-w",
            "2",
            "--pythonpath",
            str(ROOT / "tests"),
            "-b",
            f"{HOST}:{port}",
            "interpreter_app:app",
        ],
        ROOT,
    )
    for _ in range(2):
        server.wait_for("Booting worker")
    server.wait_until_listening(HOST, port)
    # Each answer comes from one of the two workers; every one must be set up.
    answers = {get(port, "/")[1].decode() for _ in range(8)}
    assert server.interrupt() == 0, server.text()
    for frozen in answers:
        assert int(frozen) > 1000 if settings else int(frozen) == 0, answers


def test_the_development_server_sets_its_interpreter_up_for_serving(start_server):
    server = start_server(["-c", SERVE_AND_REPORT], ROOT)
    frozen = server.wait_for(r"frozen: (\d+)").group(1)
    assert server.process.wait(timeout=60) == 0
    # Objects of the built site (its pages, the app) are left out of the passes.
    assert int(frozen) > 1000

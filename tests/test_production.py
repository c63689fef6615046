"""The production road: the example's factory, built in each gunicorn gthread
worker, serving the page, its assets and a real stream."""

import pathlib
import socket

import pytest
import simple_websocket
from conftest import http_get

ROOT = pathlib.Path(__file__).resolve().parent.parent
SITE = ROOT / "src" / "veltra_reactpy" / "example"
HOST = "127.0.0.1"


class StreamClient(simple_websocket.Client):
    # The handshake's read may hold the first render too, which would stay in
    # wsproto's buffer until more bytes came: handle it at once.
    def handshake(self):
        super().handshake()
        self.connected = self._handle_events()


def get(port, url):
    status, _, body = http_get(HOST, port, url)
    return status, body


@pytest.fixture(scope="module")
def gunicorn(start_server):
    with socket.socket() as s:
        s.bind((HOST, 0))
        port = s.getsockname()[1]
    server = start_server(["-m", "gunicorn", "--no-control-socket",
                           "-k", "gthread", "-w", "2", "--threads", "8", "-b", f"{HOST}:{port}",
                           "veltra_reactpy.site:create_app()"], ROOT)
    server.wait_for(r"Booting worker")
    server.wait_until_listening(HOST, port)
    yield port
    assert server.interrupt() == 0, server.text()


def test_the_factory_serves_the_page_and_its_assets(gunicorn):
    status, page = get(gunicorn, "/")
    assert status == 200 and b'<div id="app"></div>' in page and b"<title>" in page
    assert get(gunicorn, "/assets/css/site.css") == (200, (SITE / "assets" / "css" / "site.css").read_bytes())
    assert get(gunicorn, "/assets/../../index.html")[0] == 404


def test_the_factory_serves_a_stream(gunicorn):
    # Two at once, so that both workers' first streams may be among them.
    clients = [StreamClient.connect(f"ws://{HOST}:{gunicorn}/_reactpy/stream") for _ in range(2)]
    try:
        renders = [client.receive(timeout=60) for client in clients]
    finally:
        for client in clients:
            client.close()
    assert renders[0] == renders[1]
    assert '"type": "layout-update"' in renders[0] and "A page served from its HTML text" in renders[0]

"""Load and faults on the served example page, on loopback only.

Starts examples/serve.py on 127.0.0.1 and a free port, then:
1. HTTP load: --requests requests (default 20,000), --concurrency at a time
   (default 32) over keep-alive connections, spread over the page, the asset
   route and path-traversal attempts. No answer may be 5xx; no traversal may
   return a byte of a file outside the asset folder; the server's resident
   memory (RSS) must stay flat over the second half of the run.
2. Stream: --clients clients (default 64) connect to ReactPy's stream at once;
   each must receive the same first render of the page. Then a third of them
   drop mid-stream without a closing handshake; the others must stay
   connected, and new clients must still get the same first render.
3. Afterwards the page and an asset answer normally.
Every loop is bounded in count and time; the server is stopped at the end.

    .venv/bin/python tools/loadtest.py [--requests N] [--clients N]
"""

from __future__ import annotations

import argparse
import collections
import http.client
import json
import os
import pathlib
import re
import signal
import socket
import subprocess
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
SITE = ROOT / "examples" / "site"
HOST = "127.0.0.1"  # loopback only

# Paths that climb out of the asset folder, in the spellings a client can send.
TRAVERSALS = [
    "/css/../../index.html",
    "/css/../index.html",
    "/css/%2e%2e/%2e%2e/index.html",
    "/css/..%2f..%2findex.html",
    "/css/%2E%2E%2F%2E%2E%2Findex.html",
    "/js/....//....//index.html",
    "/img/..\\..\\index.html",
    "/css/../../../../../../etc/passwd",
    "/css/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
    "/a/b/../../../index.html",
    "/css//etc/passwd",
    "/css/%2fetc%2fpasswd",
    "/css/site.css/../../../index.html",
    "/css/%00/../../index.html",
    "/css/" + "../" * 200 + "etc/passwd",
]
ASSETS = ["/css/site.css", "/js/site.js", "/img/logo.png"]
PAGES = ["/", "/index.html", "/some/client/route"]


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def proc_fields(pid, name, prefix):
    """The fields after `prefix` on its line of /proc/PID/NAME."""
    for line in pathlib.Path(f"/proc/{pid}/{name}").read_text().splitlines():
        if line.startswith(prefix):
            return line[len(prefix):].split()
    raise RuntimeError(f"no {prefix!r} in /proc/{pid}/{name}")


def rss_kib(pid):
    return int(proc_fields(pid, "status", "VmRSS:")[0])


class Server:
    def __init__(self, python, port):
        self.port = port
        self.log = open(ROOT / "build" / "loadtest-server.log", "w")
        self.process = subprocess.Popen(
            [python, str(ROOT / "examples" / "serve.py"), str(SITE / "index.html"), HOST, str(port)],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
            env={**os.environ, "PYTHONUNBUFFERED": "1"},
        )
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"the server ended ({self.process.returncode}): see build/loadtest-server.log")
            try:
                status, _ = get(port, "/")
                if status == 200:
                    return
            except OSError:
                time.sleep(0.2)
        raise RuntimeError("the server did not answer within 60 s")

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


def open_files(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def open_file_limit(pid):
    """The soft limit: a stream past it gets no first render."""
    return int(proc_fields(pid, "limits", "Max open files")[0])


def get(port, path):
    conn = http.client.HTTPConnection(HOST, port, timeout=30)
    try:
        conn.request("GET", path)
        response = conn.getresponse()
        return response.status, response.read()
    finally:
        conn.close()


def outside_markers():
    """Bytes that only a file outside the asset folder holds."""
    markers = [b"root:x:0:0"]
    page = (SITE / "index.html").read_bytes()
    markers.append(page[:200])
    return markers


def http_load(port, total, concurrency, pid):
    paths = PAGES + ASSETS * 3 + TRAVERSALS
    markers = outside_markers()
    statuses = collections.Counter()
    problems = []
    lock = threading.Lock()
    counter = iter(range(total))
    rss = []

    def worker():
        conn = http.client.HTTPConnection(HOST, port, timeout=30)
        while True:
            with lock:
                n = next(counter, None)
                if n is not None and n % (total // 10 or 1) == 0:
                    rss.append((n, rss_kib(pid)))
            if n is None:
                break
            path = paths[n % len(paths)]
            try:
                conn.request("GET", path, headers={"Connection": "keep-alive"})
                response = conn.getresponse()
                body = response.read()
                status = response.status
            except (OSError, http.client.HTTPException) as error:
                conn.close()
                conn = http.client.HTTPConnection(HOST, port, timeout=30)
                with lock:
                    statuses["error"] += 1
                    problems.append(f"{path}: {type(error).__name__}: {error}")
                continue
            if response.getheader("Connection", "").lower() == "close" or response.will_close:
                conn.close()
                conn = http.client.HTTPConnection(HOST, port, timeout=30)
            with lock:
                statuses[status] += 1
                if status >= 500:
                    problems.append(f"{path}: {status}")
                if path in TRAVERSALS and (status == 200 and any(m in body for m in markers)):
                    problems.append(f"traversal succeeded: {path}")
                if path in ASSETS and status != 200:
                    problems.append(f"asset {path}: {status}")
        conn.close()

    start = time.monotonic()
    threads = [DaemonThread(target=worker) for _ in range(concurrency)]
    for t in threads:
        t.start()
    deadline = time.monotonic() + 900
    for t in threads:
        t.join(timeout=max(0, deadline - time.monotonic()))
    elapsed = time.monotonic() - start
    rss.append((total, rss_kib(pid)))
    return statuses, problems, elapsed, rss


class DaemonThread(threading.Thread):
    """A client thread that a server which never answers cannot keep alive past
    the run: the joins give up after their timeout and the tool ends."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, daemon=True, **kwargs)


def stream_client():
    import simple_websocket

    class StreamClient(simple_websocket.Client):
        # The client's handshake reads the server's answer together with what
        # follows it, and a message in that same read stays in wsproto's buffer
        # until more bytes come. The server sends the first render right after
        # the answer, and a page without events sends nothing more.
        def handshake(self):
            super().handshake()
            self.connected = self._handle_events()

    return StreamClient


def stream_first_render(port, clients, timeout=60):
    """`clients` websockets opened at once; returns them and their first messages."""
    client_class = stream_client()
    barrier = threading.Barrier(clients, timeout=timeout)
    sockets = [None] * clients
    firsts = [None] * clients
    errors = []

    def client(i):
        try:
            barrier.wait()
            ws = client_class.connect(f"ws://{HOST}:{port}/_reactpy/stream", thread_class=DaemonThread)
            sockets[i] = ws
            firsts[i] = ws.receive(timeout=timeout)
        except Exception as error:  # reported below
            errors.append(f"client {i}: {type(error).__name__}: {error}")

    threads = [DaemonThread(target=client, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    deadline = time.monotonic() + timeout + 30  # one for all: a stuck client must not hold up the rest
    for t in threads:
        t.join(timeout=max(0, deadline - time.monotonic()))
    return sockets, firsts, errors


def describe(i, ws):
    """What a client that got no first render holds: was anything half received?"""
    if ws is None:
        return f"client {i}: not connected"
    proto = getattr(getattr(ws.ws, "connection", None), "_proto", None)
    unparsed = len(getattr(proto, "_buffer", b"") or b"")
    partial = 0 if ws.incoming_message is None else len(ws.incoming_message)
    return (f"client {i}: connected {ws.connected}, reader alive {ws.thread.is_alive()}, "
            f"{len(ws.input_buffer)} messages waiting, {partial} bytes of a partial message, {unparsed} unparsed")


def print_server_errors(log_path, limit=80):
    """The server log less its access lines: tracebacks and warnings, if any."""
    lines = [line for line in pathlib.Path(log_path).read_text(errors="replace").splitlines()
             if not ACCESS_LINE.search(line)]
    print(f"server log ({log_path}), {len(lines)} lines besides requests:")
    for line in lines[:limit]:
        print("   ", line)


ACCESS_LINE = re.compile(r'HTTP/1\.[01]\S*" \d{3} ')


def drop(ws):
    """Leaves mid-stream: the TCP connection goes, with no closing handshake."""
    sock = ws.sock
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")  # RST
    sock.close()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--requests", type=int, default=20_000)
    parser.add_argument("--concurrency", type=int, default=32)
    parser.add_argument("--clients", type=int, default=64)
    parser.add_argument("--rss-growth-kib", type=int, default=8 * 1024,
                        help="the most the server's RSS may grow over the second half of the load")
    parser.add_argument("--python", default=sys.executable, help="the interpreter that runs the server")
    args = parser.parse_args(argv)
    (ROOT / "build").mkdir(exist_ok=True)

    port = free_port()
    server = Server(args.python, port)
    failures = []
    try:
        pid = server.process.pid
        # Warm-up, so that lazily built state is there before memory is read.
        http_load(port, 500, args.concurrency, pid)

        statuses, problems, elapsed, rss = http_load(port, args.requests, args.concurrency, pid)
        failures += problems[:20]
        if len(problems) > 20:
            failures.append(f"... {len(problems) - 20} more")
        half = [kib for n, kib in rss if n >= args.requests // 2]
        growth = half[-1] - half[0]
        print(f"http: {sum(statuses.values())} requests, {args.concurrency} at a time, in {elapsed:.1f} s "
              f"({sum(statuses.values()) / elapsed:.0f}/s); statuses {dict(sorted(statuses.items(), key=str))}")
        print(f"http: server RSS {rss[0][1] // 1024} MiB at the start, {rss[-1][1] // 1024} MiB at the end, "
              f"{growth} KiB over the second half")
        if growth > args.rss_growth_kib:
            failures.append(f"server RSS grew by {growth} KiB over the second half: {rss}")

        sockets, firsts, errors = stream_first_render(port, args.clients)
        failures += errors[:10]
        renders = {m for m in firsts if m is not None}
        models = [json.loads(m) for m in renders]
        held, limit = open_files(pid), open_file_limit(pid)
        print(f"stream: {args.clients} clients at once, {sum(m is not None for m in firsts)} first renders, "
              f"{len(renders)} distinct; the server holds {held} open files (limit {limit})")
        if held >= limit:
            failures.append(f"the server ran out of open files ({limit}): every stream holds four")
        if sum(m is not None for m in firsts) != args.clients:
            failures.append(f"{firsts.count(None)} of {args.clients} clients got no first render")
            failures += [describe(i, ws) for i, ws in enumerate(sockets) if firsts[i] is None][:10]
        if len(renders) != 1 or models[0].get("type") != "layout-update" or not models[0].get("model"):
            failures.append(f"first renders differ or are empty: {[str(m)[:200] for m in renders]}")
        first = next(iter(renders), None)

        dropped = [ws for ws in sockets[::3] if ws is not None]
        kept = [ws for i, ws in enumerate(sockets) if ws is not None and i % 3]
        for ws in dropped:
            drop(ws)
        time.sleep(2)
        late, late_firsts, late_errors = stream_first_render(port, max(8, args.clients // 4))
        failures += late_errors[:10]
        if set(late_firsts) != {first}:
            failures.append("clients after the drops got another first render")
        alive = 0
        for ws in kept:
            try:
                ws.receive(timeout=0.05)  # nothing more comes for a page without events
            except simple_websocket_closed():
                continue
            alive += ws.connected
        print(f"stream: {len(dropped)} dropped mid-stream; {alive} of {len(kept)} others still connected; "
              f"{sum(m == first for m in late_firsts)} of {len(late_firsts)} new clients got the same first render")
        if alive != len(kept):
            failures.append(f"only {alive} of {len(kept)} clients stayed connected after the drops")
        for ws in kept + [w for w in late if w is not None]:
            ws.close()

        for path in ("/", "/css/site.css"):
            status, body = get(port, path)
            if status != 200 or not body:
                failures.append(f"afterwards {path}: {status}")
        page_status, _ = get(port, "/")
        print(f"afterwards: page {page_status}, asset {get(port, '/css/site.css')[0]}")
    finally:
        server.stop()

    for f in failures:
        print("FAIL ", f)
    if failures:
        print_server_errors(server.log.name)
    print(f"loadtest: {'failed' if failures else 'passed'}")
    return 1 if failures else 0


def simple_websocket_closed():
    import simple_websocket

    return simple_websocket.ConnectionClosed


if __name__ == "__main__":
    sys.exit(main())

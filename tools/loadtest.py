"""Load and faults on the served example page, on loopback only, checked from
the server's side: its established connections, threads and open files, read
from /proc.

Check run (the default), against the development server (veltra-reactpy serve)
and gunicorn's gthread worker (veltra_reactpy.site:create_app), each in turn:
1. HTTP load: --requests requests, --concurrency at a time over keep-alive
   connections, spread over the page, the asset route and path-traversal
   attempts. No 5xx; no traversal returns a byte of a file outside the asset
   folder; the server's RSS stays flat over the second half.
2. Streams: a warm-up round, after which the server's threads and open files
   are the start that every later step must come back to. Then --clients
   viewers connect at once, and each gets the same first render.
3. Drops: a third of them reset their connection (SO_LINGER 0, SHUT_RD, close).
   The server must give back their connections, threads and files at once,
   the others stay connected, and new viewers get the same first render.
4. Rounds: --rounds rounds of --viewers viewers that come and go, half closing
   cleanly and half by reset; after each, the server is back at its start.
5. Silent peers: --silent clients that finish the handshake and then stop
   reading (they never answer a ping). The server must close them within two
   ping intervals (--ping-interval, handed to the server; 25 s by default),
   while a viewer that answers its pings stays.
6. Afterwards the page and an asset answer normally.
7. Pressure, on a generated page of --big-page-kib KiB: each malformed
   message (not JSON, no event, binary) closes its stream with its code
   (1007, 1003) and gives back its threads and files; a 100 MiB message is
   closed with 1009 without growing the server's RSS; with the streams at
   their limit (6) the next is closed with 1013 at once while the page still
   answers; --slow clients that read nothing of their first render hold
   nothing two ping intervals later; Ctrl-C with --busy such streams exits 0.

Figures run (--compare): both servers in one session, side by side with
ratios: requests/s and p50/p99 latency for the page and an asset at 1, 8, 32
and 128 concurrent clients; --streams simultaneous streams (how many got
their first render, time to first render) and memory per session.

Every wait is for a condition, with a generous deadline (--settle), and once
one has passed in vain the later ones are short, so a server that keeps what
it should give back fails in one deadline; every loop is bounded in count and
time; the servers are stopped at the end.

    .venv/bin/python tools/loadtest.py [--server dev|gunicorn|both] [--requests N] [--clients N]
        [--rounds N --viewers N] [--silent N] [--ping-interval S]
    .venv/bin/python tools/loadtest.py --compare [--streams N] [--figure-requests N]
"""

from __future__ import annotations

import argparse
import asyncio
import collections
import http.client
import json
import multiprocessing
import os
import pathlib
import re
import resource
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

from wsproto import ConnectionType, WSConnection
from wsproto.events import AcceptConnection, BytesMessage, CloseConnection, Ping, RejectConnection, Request, TextMessage

ROOT = pathlib.Path(__file__).resolve().parent.parent
SITE = ROOT / "src" / "veltra_reactpy" / "example"
PAGE = SITE / "index.html"
HOST = "127.0.0.1"  # loopback only
STREAM = "/_reactpy/stream"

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
ASSETS = ["/assets/css/site.css", "/assets/js/site.js", "/assets/img/logo.png"]
PAGES = ["/", "/index.html"]


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def wait_until(condition, timeout, poll=0.05):
    """Seconds until `condition()` held, or None when it did not within `timeout`."""
    start = time.monotonic()
    while True:
        if condition():
            return time.monotonic() - start
        if time.monotonic() - start > timeout:
            return None
        time.sleep(poll)


class Settle:
    """Waits for the server to settle, each wait with a generous deadline
    until one has passed in vain. From then on the server holds what it should
    have given back, the run has failed, and later waits are short: a server
    that never gives back a stream's share fails within one deadline, not one
    per check."""

    def __init__(self, seconds):
        self.seconds = seconds
        self.missed = False

    def until(self, condition, extra=0):
        took = wait_until(condition, 1 if self.missed else self.seconds + extra)
        self.missed |= took is None
        return took


def steady(read, samples=10):
    """A condition for wait_until: `read()` gave one value `samples` polls running."""
    seen = collections.deque(maxlen=samples)

    def condition():
        seen.append(read())
        return len(seen) == samples and len(set(seen)) == 1

    return condition


def raise_own_open_file_limit():
    """Each client stream holds a socket here too."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


# ------------------------------------------------------------ the server and /proc


def proc_fields(pid, name, prefix):
    """The fields after `prefix` on its line of /proc/PID/NAME."""
    for line in pathlib.Path(f"/proc/{pid}/{name}").read_text().splitlines():
        if line.startswith(prefix):
            return line[len(prefix) :].split()
    raise RuntimeError(f"no {prefix!r} in /proc/{pid}/{name}")


class Snapshot(collections.namedtuple("Snapshot", "established threads files")):
    def __str__(self):
        return f"{self.established} connections, {self.threads} threads, {self.files} open files"


def gunicorn_conf(config):
    given = config.get("gunicorn_conf")
    return given if isinstance(given, str) else "python:veltra_reactpy.gunicorn_conf"


class Server:
    """The example page served by `kind`: "dev" (veltra-reactpy serve, the
    development server) or "gunicorn" (gthread workers, veltra_reactpy.site:create_app)."""

    def __init__(self, kind, python, ping_interval=None, workers=1, threads=256, page=PAGE, config=None):
        """`config`: app.config settings, for the development server; a
        gunicorn server given any takes the package's gunicorn settings instead
        (or, under "gunicorn_conf", the -c argument given there)."""
        self.kind, self.port, self.workers = kind, free_port(), workers
        (ROOT / "build").mkdir(exist_ok=True)
        self.log = open(ROOT / "build" / f"loadtest-{kind}.log", "w")
        if kind == "dev" and config:
            command = [
                python,
                "-c",
                DEV_SCRIPT,
                str(page),
                HOST,
                str(self.port),
                str(ping_interval or ""),
                json.dumps(config),
            ]
        elif kind == "dev":
            command = [python, "-m", "veltra_reactpy", "serve", str(page), "--host", HOST, "--port", str(self.port)]
            if ping_interval:
                command += ["--ping-interval", str(ping_interval)]
        else:
            factory = f"veltra_reactpy.site:create_app({str(page)!r}" + (
                f", ping_interval={ping_interval!r})" if ping_interval else ")"
            )
            command = [
                python,
                "-m",
                "gunicorn",
                "--no-control-socket",
                *(["-c", gunicorn_conf(config)] if config else []),
                "-k",
                "gthread",
                "-w",
                str(workers),
                "--threads",
                str(threads),
                "-b",
                f"{HOST}:{self.port}",
                factory,
            ]
        self.process = subprocess.Popen(
            command,
            stdin=subprocess.DEVNULL,
            stdout=self.log,
            stderr=subprocess.STDOUT,
            env={**os.environ, "PYTHONUNBUFFERED": "1"},
            cwd=ROOT,
        )
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"the {kind} server ended ({self.process.returncode}): see {self.log.name}")
            try:
                if get(self.port, "/")[0] == 200 and len(self.pids()) == (1 if kind == "dev" else workers + 1):
                    return
            except OSError:
                pass
            time.sleep(0.2)
        raise RuntimeError(f"the {kind} server did not answer within 120 s")

    def pids(self):
        """The server's processes: gunicorn's master and its workers."""
        pid = self.process.pid
        if self.kind == "dev":
            return [pid]
        children = pathlib.Path(f"/proc/{pid}/task/{pid}/children").read_text().split()
        return [pid] + [int(c) for c in children]

    def _sum(self, read):
        total = 0
        for pid in self.pids():
            try:
                total += read(pid)
            except (FileNotFoundError, ProcessLookupError):  # a worker that just ended
                pass
        return total

    def threads(self):
        return self._sum(lambda pid: int(proc_fields(pid, "status", "Threads:")[0]))

    def files(self):
        return self._sum(lambda pid: len(os.listdir(f"/proc/{pid}/fd")))

    def rss_kib(self):
        return self._sum(lambda pid: int(proc_fields(pid, "status", "VmRSS:")[0]))

    def file_limit(self):
        return min(int(proc_fields(pid, "limits", "Max open files")[0]) for pid in self.pids())

    def established(self):
        """The server's end of each established TCP connection on its port."""
        return self._sockets({"01"})

    def unclosed(self):
        """The server's ends on its port that it has not closed yet: established,
        or closed by the peer only (CLOSE_WAIT, which still holds a file)."""
        return self._sockets({"01", "08"})

    def _sockets(self, states):
        port = f":{self.port:04X}"
        count = 0
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            try:
                lines = pathlib.Path(table).read_text().splitlines()[1:]
            except FileNotFoundError:
                continue
            for line in lines:
                fields = line.split()
                count += fields[1].endswith(port) and fields[3] in states
        return count

    def snapshot(self):
        return Snapshot(self.established(), self.threads(), self.files())

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


def get(port, path):
    conn = http.client.HTTPConnection(HOST, port, timeout=30)
    try:
        conn.request("GET", path)
        response = conn.getresponse()
        return response.status, response.read()
    finally:
        conn.close()


# ------------------------------------------------------------ HTTP load with checks


def outside_markers():
    """Bytes that only a file outside the asset folder holds."""
    return [b"root:x:0:0", PAGE.read_bytes()[:200]]


def http_load(server, total, concurrency):
    port = server.port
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
                    rss.append((n, server.rss_kib()))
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
    threads = [threading.Thread(target=worker, daemon=True) for _ in range(concurrency)]
    for t in threads:
        t.start()
    deadline = time.monotonic() + 900
    for t in threads:
        t.join(timeout=max(0, deadline - time.monotonic()))
    elapsed = time.monotonic() - start
    rss.append((total, server.rss_kib()))
    return statuses, problems, elapsed, rss


# ------------------------------------------------------------ stream clients


class Loop:
    """One asyncio loop on a thread of its own for every stream client."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        threading.Thread(target=self.loop.run_forever, daemon=True).start()

    def run(self, coroutine, timeout):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(timeout)

    def close(self):
        self.loop.call_soon_threadsafe(self.loop.stop)


class Viewer:
    """A page's websocket stream as a browser holds it: the handshake, the
    first render, a pong for every ping, until it closes or resets."""

    def __init__(self):
        self.first = None
        self.seconds_to_first = None
        self.closed = asyncio.Event()
        self.writer = None

    async def open(self, port, timeout):
        start = time.monotonic()
        reader, self.writer = await asyncio.wait_for(asyncio.open_connection(HOST, port), timeout)
        self.ws = WSConnection(ConnectionType.CLIENT)
        self.writer.write(self.ws.send(Request(host=f"{HOST}:{port}", target=STREAM)))
        parts = []

        async def first_render():
            while self.first is None:
                data = await reader.read(65536)
                if not data:
                    raise ConnectionError("closed before the first render")
                self.ws.receive_data(data)
                for event in self.ws.events():
                    if isinstance(event, RejectConnection):
                        raise ConnectionError(f"handshake refused: {event.status_code}")
                    if isinstance(event, TextMessage):
                        parts.append(event.data)
                        if event.message_finished:
                            self.first = "".join(parts)
                    elif isinstance(event, Ping):
                        self.writer.write(self.ws.send(event.response()))

        await asyncio.wait_for(first_render(), timeout)
        self.seconds_to_first = time.monotonic() - start
        self.pump = asyncio.ensure_future(self._answer(reader))

    async def _answer(self, reader):
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                self.ws.receive_data(data)
                for event in self.ws.events():
                    if isinstance(event, Ping):
                        self.writer.write(self.ws.send(event.response()))
                    elif isinstance(event, CloseConnection):
                        if self.ws.state.name != "CLOSED":
                            self.writer.write(self.ws.send(event.response()))
        except Exception:  # a reset or a protocol end: the stream is gone either way
            pass
        finally:
            self.closed.set()
            self.writer.close()

    async def close(self):
        """Leaves with the closing handshake."""
        if not self.closed.is_set():
            try:
                self.writer.write(self.ws.send(CloseConnection(code=1000)))
            except Exception:
                self.writer.close()

    def reset(self):
        """Leaves with a TCP reset, at once: SO_LINGER 0 makes the close a
        reset, and SHUT_RD first wakes anything blocked reading the socket.
        False when the connection was gone already (its end not yet read)."""
        sock = self.writer.get_extra_info("socket")
        if self.writer.transport.is_closing() or sock.fileno() == -1:
            return False
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        try:
            sock.shutdown(socket.SHUT_RD)
        except OSError:
            pass
        self.writer.transport.abort()
        return True


async def open_viewers(port, count, timeout=60):
    """`count` viewers opened at once; those that failed, with their errors."""
    viewers = [Viewer() for _ in range(count)]
    results = await asyncio.gather(*(v.open(port, timeout) for v in viewers), return_exceptions=True)
    errors = [f"viewer {i}: {type(r).__name__}: {r}" for i, r in enumerate(results) if isinstance(r, BaseException)]
    return viewers, errors


async def leave(viewers, resets):
    """Each viewer leaves, by reset where its index is in `resets`; returns
    how many the server had closed already."""
    gone = 0
    for i, v in enumerate(viewers):
        if v.writer is None:
            continue
        if v.closed.is_set():
            gone += 1
        elif i in resets:
            gone += not v.reset()
        else:
            await v.close()
    return gone


def silent_peer(port):
    """A client that completes the handshake and then never reads again."""
    sock = socket.create_connection((HOST, port), timeout=30)
    ws = WSConnection(ConnectionType.CLIENT)
    sock.sendall(ws.send(Request(host=f"{HOST}:{port}", target=STREAM)))
    answer = b""
    while b"\r\n\r\n" not in answer:
        data = sock.recv(4096)
        if not data:
            raise ConnectionError("closed during the handshake")
        answer += data
    if not answer.startswith(b"HTTP/1.1 101"):
        raise ConnectionError(answer.split(b"\r\n")[0].decode())
    return sock


def same_render(viewers):
    renders = {v.first for v in viewers if v.first is not None}
    if len(renders) != 1:
        return None
    render = next(iter(renders))
    model = json.loads(render)
    return render if model.get("type") == "layout-update" and model.get("model") else None


# ------------------------------------------------------------ the check run


def check_server(kind, args, loop):
    failures = []
    server = Server(kind, args.python, args.ping_interval, workers=1, threads=args.threads)
    print(f"--- {kind} server ({'gthread, 1 worker, %d threads' % args.threads if kind == 'gunicorn' else 'werkzeug'})")
    settle = Settle(args.settle)
    try:
        fresh = server.snapshot()
        http_load(server, 500, args.concurrency)  # warm-up
        statuses, problems, elapsed, rss = http_load(server, args.requests, args.concurrency)
        failures += problems[:20] + ([f"... {len(problems) - 20} more"] if len(problems) > 20 else [])
        half = [kib for n, kib in rss if n >= args.requests // 2]
        growth = half[-1] - half[0]
        print(
            f"http: {sum(statuses.values())} requests, {args.concurrency} at a time, in {elapsed:.1f} s "
            f"({sum(statuses.values()) / elapsed:.0f}/s); statuses {dict(sorted(statuses.items(), key=str))}"
        )
        print(
            f"http: server RSS {rss[0][1] // 1024} MiB at the start, {rss[-1][1] // 1024} MiB at the end, "
            f"{growth} KiB over the second half"
        )
        if growth > args.rss_growth_kib:
            failures.append(f"server RSS grew by {growth} KiB over the second half: {rss}")
        # Until the server has closed its end of every HTTP connection (a slow
        # server holds some in CLOSE_WAIT), its files are not the baseline.
        if settle.until(lambda: server.unclosed() == 0) is None:
            failures.append(f"HTTP connections still open {settle.seconds:g} s after the load: {server.snapshot()}")
        wait_until(steady(server.files), settle.seconds)  # no failure: only a pause

        # Warm-up round: lazily made state (imports, a worker's thread pool)
        # is there before the start is read.
        before = server.snapshot()
        size = max(args.clients, args.viewers)
        viewers, errors = loop.run(open_viewers(server.port, size), 120)
        loop.run(leave(viewers, set()), 30)
        failures += errors[:5]
        # Its files are exact; a stream's threads end just after them, and a
        # worker's pool keeps the threads it grew, so the threads are read
        # once they have stayed put for a second.
        if settle.until(lambda: server.established() == 0 and server.files() == before.files) is None:
            failures.append(f"after the warm-up the server holds {server.snapshot()}, not {before}")
        wait_until(steady(server.threads), settle.seconds)  # no failure: only a pause
        start = server.snapshot()
        if kind == "dev" and start != before:  # no pool: every thread must be gone
            failures.append(f"after the warm-up the server holds {start}, not {before}")
        print(f"start: fresh {fresh}; after the warm-up {start} (limit {server.file_limit()} files)")

        def back_at_start():
            return server.snapshot() == start

        # Streams at once, then a third of them reset.
        viewers, errors = loop.run(open_viewers(server.port, args.clients), 120)
        failures += errors[:10]
        got = sum(v.first is not None for v in viewers)
        first = same_render(viewers)
        held = server.snapshot()
        per_thread = (held.threads - start.threads) / args.clients
        per_file = (held.files - start.files) / args.clients
        print(
            f"stream: {args.clients} viewers at once, {got} first renders; the server holds {held}: "
            f"{per_thread:g} threads and {per_file:g} files per stream"
        )
        if got != args.clients:
            failures.append(f"{args.clients - got} of {args.clients} viewers got no first render")
        if first is None:
            failures.append("first renders differ or are empty")

        dropped = set(range(0, args.clients, 3))
        kept = [v for i, v in enumerate(viewers) if i not in dropped]
        left = args.clients - len(dropped)
        expected = Snapshot(
            start.established + left, start.threads + round(per_thread * left), start.files + round(per_file * left)
        )
        loop.run(leave([viewers[i] for i in sorted(dropped)], set(range(len(dropped)))), 30)
        took = settle.until(lambda: server.snapshot() == expected)
        alive = sum(not v.closed.is_set() for v in kept)
        late, late_errors = loop.run(open_viewers(server.port, max(8, args.clients // 4)), 120)
        failures += late_errors[:10]
        print(
            f"drops: {len(dropped)} reset; "
            + (
                f"the server gave back their share in {took:.2f} s"
                if took is not None
                else f"the server holds {server.snapshot()}, not {expected}"
            )
            + f"; {alive} of {len(kept)} others still connected; "
            f"{sum(v.first == first for v in late)} of {len(late)} new viewers got the same first render"
        )
        if took is None:
            failures.append(
                f"{settle.seconds:g} s after {len(dropped)} resets the server holds {server.snapshot()}, not {expected}"
            )
        if alive != len(kept):
            failures.append(f"only {alive} of {len(kept)} viewers stayed connected after the drops")
        if any(v.first != first for v in late):
            failures.append("viewers after the drops got another first render")
        loop.run(leave(kept + late, set()), 30)
        if settle.until(back_at_start) is None:
            failures.append(f"after the drops and closes the server holds {server.snapshot()}, not {start}")

        # Rounds of viewers that come and go.
        for r in range(1, args.rounds + 1):
            viewers, errors = loop.run(open_viewers(server.port, args.viewers), 120)
            failures += errors[:5]
            got = sum(v.first == first for v in viewers)
            peak = server.snapshot()
            gone = loop.run(leave(viewers, set(range(0, args.viewers, 2))), 30)
            if gone:
                failures.append(f"round {r}: the server closed {gone} viewers that answer their pings")
            took = settle.until(back_at_start)
            print(
                f"round {r}: {args.viewers} viewers, {got} same first renders, {peak} at the peak; "
                f"half closed, half reset: "
                + (
                    f"back at the start in {took:.2f} s"
                    if took is not None
                    else f"the server holds {server.snapshot()}"
                )
            )
            if got != args.viewers:
                failures.append(f"round {r}: {args.viewers - got} of {args.viewers} viewers got no same first render")
            if took is None:
                failures.append(
                    f"round {r}: {settle.seconds:g} s after the viewers left the server holds "
                    f"{server.snapshot()}, not {start}"
                )

        # Silent peers, beside one viewer that answers its pings.
        if args.silent:
            interval = args.ping_interval or 25
            healthy, errors = loop.run(open_viewers(server.port, 1), 60)
            failures += errors
            with_one = server.snapshot()
            peers = [silent_peer(server.port) for _ in range(args.silent)]
            settle.until(lambda: server.established() == with_one.established + args.silent)
            took = settle.until(lambda: server.snapshot() == with_one, 2 * interval)
            still = not healthy[0].closed.is_set()
            print(
                f"silent: {args.silent} peers that stopped reading, pings every {interval:g} s: "
                + (f"closed by the server in {took:.1f} s" if took is not None else "never closed")
                + f"; the viewer that answers pings {'stayed' if still else 'was closed too'}"
            )
            if took is None:
                failures.append(
                    f"silent peers not closed within {2 * interval + settle.seconds:g} s: {server.snapshot()}"
                )
            if not still:
                failures.append("a viewer that answers its pings was closed")
            for sock in peers:
                sock.close()
            loop.run(leave(healthy, set()), 30)
            if settle.until(back_at_start) is None:
                failures.append(f"after the silent peers the server holds {server.snapshot()}, not {start}")

        for path in ("/", "/assets/css/site.css"):
            status, body = get(server.port, path)
            if status != 200 or not body:
                failures.append(f"afterwards {path}: {status}")
        print(f"afterwards: {server.snapshot()}; page and asset answer")
    finally:
        server.stop()
    if failures:
        print_server_errors(server.log.name)
    return [f"{kind}: {f}" for f in failures]


def print_server_errors(log_path, limit=80):
    """The server log less its access lines: tracebacks and warnings, if any."""
    lines = [
        line for line in pathlib.Path(log_path).read_text(errors="replace").splitlines() if not ACCESS_LINE.search(line)
    ]
    print(f"server log ({log_path}), {len(lines)} lines besides requests:")
    for line in lines[:limit]:
        print("   ", line)


ACCESS_LINE = re.compile(r'HTTP/1\.[01]\S*" \d{3} ')


# ------------------------------------------------------------ pressure

# The development server with app.config settings of the run's choosing, as a
# script of the user's own would set them.
DEV_SCRIPT = """
import json, sys
from veltra_reactpy.site import build
page, host, port, ping, config = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], json.loads(sys.argv[5])
veltra, app, _ = build(page, float(ping) if ping else None)
app.config.update(config)
try:
    veltra._run(host, port, False)
except KeyboardInterrupt:
    pass
"""


def big_page(kib):
    """A generated page of about `kib` KiB of text, whose first render no
    socket buffer holds."""
    folder = ROOT / "build" / "loadtest-big"
    folder.mkdir(parents=True, exist_ok=True)
    page = folder / "index.html"
    rows = "".join(f"<p>Paragraph {i}: text for a page too big for a socket buffer.</p>\n" for i in range(kib * 16))
    page.write_text(f"<!doctype html><html><head><title>big</title></head><body>{rows}</body></html>")
    return page


class Blocking:
    """One stream on a plain blocking socket: for what a browser never does
    (stop reading, send bad frames or huge messages)."""

    def __init__(self, port, receive_buffer=None, timeout=30):
        self.sock = socket.socket()
        if receive_buffer:  # before connecting, so that the window stays small
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.settimeout(timeout)
        self.sock.connect((HOST, port))
        self.ws = WSConnection(ConnectionType.CLIENT)
        self.texts, self.parts, self.code = [], [], None
        self.sock.sendall(self.ws.send(Request(host=f"{HOST}:{port}", target=STREAM)))
        self.accepted = False
        self.read_until(lambda: self.accepted, timeout)
        if not self.accepted:
            raise ConnectionError("no handshake")

    def read_until(self, condition, timeout):
        deadline = time.monotonic() + timeout
        while not condition() and self.code is None and time.monotonic() < deadline:
            try:
                data = self.sock.recv(65536)
            except TimeoutError:
                continue
            except OSError:
                break
            if not data:
                break
            self.ws.receive_data(data)
            for event in self.ws.events():
                if isinstance(event, AcceptConnection):
                    self.accepted = True
                elif isinstance(event, RejectConnection):
                    raise ConnectionError(f"handshake refused: {event.status_code}")
                elif isinstance(event, TextMessage):
                    self.parts.append(event.data)
                    if event.message_finished:
                        self.texts.append("".join(self.parts))
                        self.parts = []
                elif isinstance(event, Ping):
                    self.send(event.response())
                elif isinstance(event, CloseConnection):
                    self.code = event.code
        return condition()

    def first_render(self, timeout=60):
        return self.read_until(lambda: bool(self.texts), timeout)

    def closed(self, timeout=30):
        self.read_until(lambda: self.code is not None, timeout)
        return self.code

    def send(self, event):
        try:
            self.sock.sendall(self.ws.send(event))
        except OSError:  # the server closed meanwhile
            pass

    def close(self):
        self.sock.close()


MALFORMED = [
    ("text that is not JSON", TextMessage(data="{not json"), 1007),
    ("JSON that is no event", TextMessage(data="5"), 1007),
    ("a binary message", BytesMessage(data=b"{}"), 1003),
]


def given_back(server, start, pool):
    """The server holds its start's connections and files again, and its
    threads, less those a gunicorn worker's pool (of `pool`) keeps once grown."""
    now = server.snapshot()
    threads_back = now.threads == start.threads if server.kind == "dev" else now.threads <= start.threads + pool
    return now.established == start.established and now.files == start.files and threads_back


def warmed(server, settle):
    """The server's snapshot once one stream has rendered and closed and its
    threads are steady: what every later check must find again."""
    warm = Blocking(server.port)
    warm.first_render()
    warm.close()
    wait_until(lambda: server.unclosed() == 0, settle.seconds)
    wait_until(steady(lambda: (server.threads(), server.files())), settle.seconds)
    return server.snapshot()


def pressure(kind, args):
    """Slow readers on a big page, malformed events, an oversize message, a
    full server and Ctrl-C with busy streams, against a server of `kind`."""
    failures = []
    interval = args.ping_interval or 25
    settle = Settle(args.settle)
    page = big_page(args.big_page_kib)
    limit = 6
    # gunicorn: the package's settings keep two of eight threads for pages.
    server = Server(
        kind, args.python, args.ping_interval, workers=1, threads=8, page=page, config={"VELTRA_MAX_STREAMS": limit}
    )
    print(f"--- pressure, {kind} server, a page of {page.stat().st_size // 1024} KiB, at most {limit} streams")
    try:
        start = warmed(server, settle)

        def back_at_start():
            return settle.until(lambda: given_back(server, start, 8))

        for name, event, code in MALFORMED:
            stream = Blocking(server.port)
            stream.first_render()
            stream.send(event)
            got = stream.closed()
            stream.close()
            took = back_at_start()
            print(
                f"malformed: {name}: close code {got}, "
                + (f"its threads and files given back in {took:.2f} s" if took is not None else "not given back")
            )
            if got != code:
                failures.append(f"{name}: close code {got}, not {code}")
            if took is None:
                failures.append(f"after {name} the server holds {server.snapshot()}, not {start}")

        stream = Blocking(server.port)
        stream.first_render()
        before = server.rss_kib()
        stream.sock.settimeout(5)  # the server stops reading after its limit
        stream.send(TextMessage(data="x" * (100 << 20)))
        got = stream.closed()
        grew = server.rss_kib() - before
        stream.close()
        print(f"oversize: a 100 MiB message: close code {got}, the server's RSS grew {grew} KiB")
        if got != 1009:
            failures.append(f"a 100 MiB message: close code {got}, not 1009")
        if grew > 16 * 1024:
            failures.append(f"a 100 MiB message grew the server's RSS by {grew} KiB")
        back_at_start()

        full = [Blocking(server.port) for _ in range(limit)]
        with ThreadPoolExecutor(limit) as pool:  # at once: a stream that is not read misses its pings
            rendered = sum(pool.map(lambda stream: stream.first_render(), full))
        began = time.monotonic()
        extra = Blocking(server.port)
        got = extra.closed(10)
        refused_in = time.monotonic() - began
        began = time.monotonic()
        status = get(server.port, "/")[0]
        page_in = time.monotonic() - began
        print(
            f"saturation: {rendered} of {limit} streams rendered; the next closed with {got} in {refused_in:.2f} s; "
            f"the page meanwhile: {status} in {page_in:.2f} s"
        )
        if got != 1013:
            failures.append(f"a stream past the limit got {got}, not 1013")
        if status != 200:
            failures.append(f"the page answered {status} while the streams were full")
        for stream in full + [extra]:
            stream.close()
        back_at_start()
    finally:
        server.stop()
    if failures:
        print_server_errors(server.log.name)

    # Slow readers, then Ctrl-C with busy streams: senders blocked in the
    # middle of a render, as they are for a client that stopped reading.
    threads = max(args.slow, args.busy) + 16
    server = Server(kind, args.python, args.ping_interval, workers=1, threads=threads, page=page)
    settle = Settle(args.settle)
    try:
        start = warmed(server, settle)
        readers = [Blocking(server.port, receive_buffer=4096) for _ in range(args.slow)]
        # Each first render is made whole before the stream can see its
        # end: the renders of a big page take their time.
        took = settle.until(lambda: given_back(server, start, threads), 2 * interval + 60)
        print(
            f"slow readers: {args.slow} that read nothing of their first render: "
            + (
                f"everything given back in {took:.1f} s"
                if took is not None
                else f"the server holds {server.snapshot()}"
            )
        )
        if took is None:
            failures.append(f"slow readers: the server holds {server.snapshot()}, not {start}")
        for reader in readers:
            reader.close()

        busy = [Blocking(server.port, receive_buffer=4096) for _ in range(args.busy)]
        wait_until(lambda: server.established() >= args.busy, settle.seconds)
        time.sleep(1)  # their renders under way
        began = time.monotonic()
        server.process.send_signal(signal.SIGINT)
        try:
            code = server.process.wait(30)
        except subprocess.TimeoutExpired:
            code = "still running after 30 s"
        took = time.monotonic() - began
        print(f"Ctrl-C with {args.busy} busy streams: exit {code} in {took:.2f} s")
        if code != 0:
            failures.append(f"Ctrl-C with {args.busy} busy streams: exit {code}")
        for stream in busy:
            stream.close()
    finally:
        server.stop()
    return [f"{kind}: {f}" for f in failures]


# ------------------------------------------------------------ the figures run


def http_client(port, path, connections, count, start_at, results):
    """One client process: `connections` keep-alive connections sharing `count`
    requests; a server's "Connection: close" costs a new connection, which the
    request's latency includes."""
    request = f"GET {path} HTTP/1.1\r\nHost: {HOST}:{port}\r\n\r\n".encode()
    latencies, errors = [], 0
    left = [count]

    async def connection():
        nonlocal errors
        reader = writer = None
        while left[0] > 0:
            left[0] -= 1
            began = time.perf_counter()
            try:
                if writer is None:
                    reader, writer = await asyncio.open_connection(HOST, port)
                writer.write(request)
                head = await reader.readuntil(b"\r\n\r\n")
                length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
                await reader.readexactly(length)
                if not head.startswith(b"HTTP/1.1 200"):
                    errors += 1
                latencies.append(time.perf_counter() - began)
                if re.search(rb"(?i)connection: *close", head):
                    writer.close()
                    writer = None
            except (OSError, asyncio.IncompleteReadError, AttributeError):
                errors += 1
                if writer is not None:
                    writer.close()
                writer = None
        if writer is not None:
            writer.close()

    async def main():
        await asyncio.sleep(max(0, start_at - time.monotonic()))
        await asyncio.gather(*(connection() for _ in range(connections)))

    asyncio.run(main())
    results.put((latencies, errors, time.monotonic()))


def http_figures(port, path, concurrency, total):
    """Requests/s and p50/p99 latency in ms at `concurrency` clients, spread
    over up to eight client processes so that the client is not the limit."""
    processes = min(concurrency, 8)
    results = multiprocessing.get_context("fork").Queue()
    start_at = time.monotonic() + 0.5
    workers = []
    for k in range(processes):
        connections = concurrency // processes + (k < concurrency % processes)
        count = total // processes + (k < total % processes)
        p = multiprocessing.get_context("fork").Process(
            target=http_client, args=(port, path, connections, count, start_at, results), daemon=True
        )
        p.start()
        workers.append(p)
    latencies, errors, ends = [], 0, []
    for _ in workers:
        got, failed, end = results.get(timeout=600)
        latencies += got
        errors += failed
        ends.append(end)
    for p in workers:
        p.join(30)
    latencies.sort()
    seconds = max(ends) - start_at

    def quantile(q):
        return latencies[min(len(latencies) - 1, int(q * len(latencies)))] * 1000

    return {"rps": len(latencies) / seconds, "p50": quantile(0.50), "p99": quantile(0.99), "errors": errors}


def stream_figures(server, loop, count):
    """`count` simultaneous streams: how many got their first render, time to
    first render, and the server's memory per session."""
    wait_until(lambda: server.established() == 0, 60)
    before = server.rss_kib()
    viewers, errors = loop.run(open_viewers(server.port, count, timeout=120), 300)
    got = [v for v in viewers if v.first is not None]
    times = sorted(v.seconds_to_first for v in got)
    held = server.snapshot()
    after = server.rss_kib()
    loop.run(leave(viewers, set()), 60)
    wait_until(lambda: server.established() == 0, 120)
    return {
        "held": len(got),
        "errors": errors[:3],
        "ttfr_p50": times[len(times) // 2] * 1000 if times else float("nan"),
        "ttfr_p99": times[min(len(times) - 1, int(0.99 * len(times)))] * 1000 if times else float("nan"),
        "kib_per_session": (after - before) / max(1, len(got)),
        "threads_per_session": held.threads / max(1, len(got)),
        "snapshot": held,
    }


def compare(args, loop):
    levels = [1, 8, 32, 128]
    figures = {}
    for kind in ("dev", "gunicorn"):
        server = Server(kind, args.python, None, workers=args.workers, threads=args.threads)
        try:
            http_figures(server.port, "/", 8, 500)  # warm-up
            rows = {}
            for path in ("/", "/assets/css/site.css"):
                for c in levels:
                    rows[path, c] = http_figures(server.port, path, c, args.figure_requests)
                    f = rows[path, c]
                    print(
                        f"{kind}: {path} at {c}: {f['rps']:.0f}/s, p50 {f['p50']:.1f} ms, p99 {f['p99']:.1f} ms, "
                        f"{f['errors']} errors",
                        flush=True,
                    )
            streams = stream_figures(server, loop, args.streams)
            print(
                f"{kind}: {streams['held']} of {args.streams} streams with their first render, "
                f"time to first render p50 {streams['ttfr_p50']:.0f} ms, p99 {streams['ttfr_p99']:.0f} ms, "
                f"{streams['kib_per_session']:.0f} KiB per session; {streams['snapshot']} {streams['errors']}",
                flush=True,
            )
            figures[kind] = (rows, streams)
        finally:
            server.stop()

    (dev, dev_streams), (gun, gun_streams) = figures["dev"], figures["gunicorn"]
    print(
        f"\nSide by side: development server (werkzeug, threaded) and gunicorn gthread "
        f"({args.workers} workers x {args.threads} threads), {args.figure_requests} requests per row, "
        f"{os.cpu_count()} cores, client and server on one machine\n"
    )
    print("| what | clients | development server | gunicorn | ratio |")
    print("|---|---:|---:|---:|---:|")
    for path, name in (("/", "page"), ("/assets/css/site.css", "asset")):
        for c in levels:
            d, g = dev[path, c], gun[path, c]
            print(f"| {name}: requests/s | {c} | {d['rps']:.0f} | {g['rps']:.0f} | {g['rps'] / d['rps']:.1f}x |")
            print(
                f"| {name}: p50 / p99 ms | {c} | {d['p50']:.1f} / {d['p99']:.1f} | {g['p50']:.1f} / {g['p99']:.1f} "
                f"| {d['p50'] / g['p50']:.1f}x / {d['p99'] / g['p99']:.1f}x |"
            )
    n = args.streams
    print(
        f"| streams held, of {n} at once, with their first render | {n} | {dev_streams['held']} | "
        f"{gun_streams['held']} | |"
    )
    print(
        f"| time to first render p50 / p99 ms | {n} | {dev_streams['ttfr_p50']:.0f} / {dev_streams['ttfr_p99']:.0f} "
        f"| {gun_streams['ttfr_p50']:.0f} / {gun_streams['ttfr_p99']:.0f} | |"
    )
    print(
        f"| memory per session KiB | {n} | {dev_streams['kib_per_session']:.0f} | "
        f"{gun_streams['kib_per_session']:.0f} | |"
    )
    failures = []
    for c in (32, 128):
        ratio = gun["/", c]["rps"] / dev["/", c]["rps"]
        if ratio < 5:
            failures.append(f"gunicorn serves the page only {ratio:.1f}x as fast as the development server at {c}")
    for kind, streams in (("dev", dev_streams), ("gunicorn", gun_streams)):
        if streams["held"] != n:
            failures.append(f"{kind}: {n - streams['held']} of {n} streams got no first render: {streams['errors']}")
    return failures


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--server", choices=["dev", "gunicorn", "both"], default="both")
    parser.add_argument("--requests", type=int, default=20_000)
    parser.add_argument("--concurrency", type=int, default=32)
    parser.add_argument("--clients", type=int, default=64)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--viewers", type=int, default=60)
    parser.add_argument("--silent", type=int, default=2)
    parser.add_argument(
        "--settle",
        type=float,
        default=60,
        help="seconds the server may take to give back what it held (a guard against hangs)",
    )
    parser.add_argument(
        "--ping-interval",
        type=float,
        default=None,
        help="seconds between the server's pings (default: the package's 25)",
    )
    parser.add_argument("--slow", type=int, default=20, help="slow readers of a big page (0: no pressure cases)")
    parser.add_argument("--busy", type=int, default=50, help="busy streams at Ctrl-C")
    parser.add_argument("--big-page-kib", type=int, default=1024, help="the big page's size")
    parser.add_argument("--threads", type=int, default=256, help="gunicorn threads per worker")
    parser.add_argument("--workers", type=int, default=8, help="gunicorn workers for --compare")
    parser.add_argument(
        "--rss-growth-kib",
        type=int,
        default=8 * 1024,
        help="the most the server's RSS may grow over the second half of the load",
    )
    parser.add_argument("--compare", action="store_true", help="the figures of both servers side by side")
    parser.add_argument("--streams", type=int, default=1000, help="simultaneous streams for --compare")
    parser.add_argument("--figure-requests", type=int, default=5000, help="requests per row for --compare")
    parser.add_argument("--python", default=sys.executable, help="the interpreter that runs the servers")
    args = parser.parse_args(argv)
    raise_own_open_file_limit()

    loop = Loop()
    try:
        if args.compare:
            failures = compare(args, loop)
        else:
            kinds = ["dev", "gunicorn"] if args.server == "both" else [args.server]
            failures = []
            for kind in kinds:
                failures += check_server(kind, args, loop)
                if args.slow or args.busy:
                    failures += pressure(kind, args)
    finally:
        loop.close()
    for f in failures:
        print("FAIL ", f)
    print(f"loadtest: {'failed' if failures else 'passed'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

"""First paint and first layout of a page for 1 and for N viewers at once, on
the development server (veltra-reactpy serve) and gunicorn's gthread worker.

Each viewer does what a browser does: it asks for the page (its HTML answer
holds the body, so the page is painted once the answer is in: first paint),
then opens the page's stream and waits for the first layout (first layout).
Both are timed from the viewer's start. All viewers of a round start at the same
instant, spread over --clients client processes (asyncio, loopback only); each server is warmed with
one viewer first, so that no round pays for the first read of the page.

    .venv/bin/python tools/firstpaint.py [PAGE] [--viewers 1,100] [--server dev|gunicorn|both]
        [--workers 8 --threads 256] [--bare-gunicorn] [--server-cpus 11-13 --client-cpus 14]
        [--no-streams] [--rounds N] [--gunicorn-conf python:MODULE|FILE] [--port N]

gunicorn runs with the package's settings (-c python:veltra_reactpy.gunicorn_conf),
as the README runs it, unless --bare-gunicorn.

--server-cpus and --client-cpus keep the server and the clients on cores of
their own, so that the clients' work (about a millisecond of a core per
answer of this page) does not queue the server's. --port with --no-streams
times the page's answers from a server started elsewhere: a static server
(nginx) of the same bytes on the server's cores shows what the clients
themselves add to first paint.

PAGE defaults to python3.11-doc's library/mailbox.html.
"""

from __future__ import annotations

import argparse
import asyncio
import multiprocessing
import os
import pathlib
import socket
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import loadtest  # its servers and its stream viewer

DEFAULT_PAGE = pathlib.Path("/usr/share/doc/python3.11/html/library/mailbox.html")


_MARK = b"veltraMount"


async def page_answer(port, timeout):
    """Seconds until the whole HTML answer for / is in, and its size. The
    answer is read into one buffer and looked through read by read, so that
    the client's own work per answer stays small beside the server's."""
    loop = asyncio.get_running_loop()
    start = time.monotonic()
    deadline = start + timeout
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setblocking(False)
    buffer = bytearray(1 << 18)
    try:
        await asyncio.wait_for(loop.sock_connect(sock, (loadtest.HOST, port)), timeout)
        request = f"GET / HTTP/1.1\r\nHost: {loadtest.HOST}:{port}\r\nConnection: close\r\n\r\n".encode()
        await loop.sock_sendall(sock, request)
        size, kept, status, marked = 0, 0, b"", False
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise asyncio.TimeoutError("the page's answer did not end in time")
            n = await asyncio.wait_for(loop.sock_recv_into(sock, memoryview(buffer)[kept:]), left)
            if not n:
                break
            if size == 0:
                status = bytes(buffer[:40])
            size += n
            if not marked:
                end = kept + n
                marked = buffer.find(_MARK, 0, end) >= 0
                # The mark may straddle two reads: the last read's tail stays in front.
                kept = min(end, len(_MARK) - 1)
                buffer[:kept] = buffer[end - kept : end]
            else:
                kept = 0
    finally:
        sock.close()
    if not status.startswith(b"HTTP/1.1 200"):
        raise ConnectionError(f"the page answered {status!r}")
    if not marked:
        raise ConnectionError("the page's answer holds no painted body")
    return time.monotonic() - start, size


async def viewer(port, timeout, streams=True):
    start = time.monotonic()
    paint, size = await page_answer(port, timeout)
    if not streams:
        return paint, None, size
    stream = loadtest.Viewer()
    await stream.open(port, timeout)
    layout = time.monotonic() - start
    await stream.close()
    return paint, layout, size


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(share * (len(ordered) - 1))))]


async def viewers_at(port, count, start_at, timeout, streams):
    await asyncio.sleep(max(0.0, start_at - time.time()))
    results = await asyncio.gather(*(viewer(port, timeout, streams) for _ in range(count)), return_exceptions=True)
    return [r if not isinstance(r, BaseException) else f"{type(r).__name__}: {r}" for r in results]


def client(port, count, start_at, timeout, streams, out, cpus=None):
    if cpus:
        os.sched_setaffinity(0, cpus)
    out.put(asyncio.run(viewers_at(port, count, start_at, timeout, streams)))


def round_of(port, count, timeout, processes, streams=True, cpus=None):
    """`count` viewers that start at the same instant, spread over client
    processes, so that no client's own work queues another's answer."""
    processes = max(1, min(processes, count))
    out = multiprocessing.Queue()
    start_at = time.time() + 1.0
    shares = [count // processes + (i < count % processes) for i in range(processes)]
    children = [
        multiprocessing.Process(target=client, args=(port, n, start_at, timeout, streams, out, cpus)) for n in shares
    ]
    for child in children:
        child.start()
    results = [r for _ in children for r in out.get(timeout=timeout + 60)]
    for child in children:
        child.join()
    errors = [r for r in results if isinstance(r, str)]
    done = [r for r in results if not isinstance(r, str)]
    return done, errors


def cpu_list(text):
    """'11-13,14' as a set of core numbers."""
    cpus = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


class Listening:
    """A server started elsewhere."""

    def __init__(self, port):
        self.port = port

    def stop(self):
        pass


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("page", nargs="?", type=pathlib.Path, default=DEFAULT_PAGE)
    parser.add_argument("--viewers", default="1,100", help="viewers per round, comma-separated (default 1,100)")
    parser.add_argument("--server", choices=["dev", "gunicorn", "both"], default="both")
    parser.add_argument("--workers", type=int, default=8)
    parser.add_argument("--threads", type=int, default=256)
    parser.add_argument("--timeout", type=float, default=300)
    parser.add_argument("--clients", type=int, default=10, help="client processes the viewers are spread over")
    parser.add_argument(
        "--rounds",
        type=int,
        default=1,
        help="rounds of each viewer count, one after another; their figures are pooled (default 1)",
    )
    parser.add_argument(
        "--no-streams",
        action="store_true",
        help="viewers only ask for the page: first paint without other viewers' first layouts",
    )
    parser.add_argument(
        "--bare-gunicorn",
        action="store_true",
        help="gunicorn without the package's settings (python:veltra_reactpy.gunicorn_conf)",
    )
    parser.add_argument(
        "--gunicorn-conf",
        default="python:veltra_reactpy.gunicorn_conf",
        help="gunicorn's -c (default: the package's settings), to time others beside them",
    )
    parser.add_argument("--server-cpus", type=cpu_list, help="cores the server runs on, as taskset takes them (11-13)")
    parser.add_argument("--client-cpus", type=cpu_list, help="cores the client processes run on (14)")
    parser.add_argument(
        "--port",
        type=int,
        help="time page answers of a server already listening on this port (its / must answer the painted page; "
        "with --no-streams, a static server of the same bytes shows what the clients themselves cost)",
    )
    args = parser.parse_args(argv)
    if not args.page.is_file():
        parser.error(f"{args.page}: no such page (apt-get install python3.11-doc)")
    loadtest.raise_own_open_file_limit()
    counts = [int(c) for c in args.viewers.split(",")]
    kinds = ["dev", "gunicorn"] if args.server == "both" else [args.server]
    if args.port:
        kinds = ["listening"]
    rows = []
    own_cpus = os.sched_getaffinity(0)
    for kind in kinds:
        if args.port:
            server = Listening(args.port)
        else:
            # The server inherits the cores of the process that starts it.
            os.sched_setaffinity(0, args.server_cpus or own_cpus)
            try:
                # gunicorn as the README runs it: with the package's settings (any config asks for them).
                settings = (
                    {"gunicorn_conf": args.gunicorn_conf} if kind == "gunicorn" and not args.bare_gunicorn else None
                )
                server = loadtest.Server(
                    kind,
                    sys.executable,
                    workers=args.workers,
                    threads=args.threads,
                    page=args.page.resolve(),
                    config=settings,
                )
            finally:
                os.sched_setaffinity(0, args.client_cpus or own_cpus)
        try:
            # Every worker reads the page when it starts; one viewer per worker warms the streams.
            warm = args.workers if kind == "gunicorn" else 1
            round_of(server.port, warm, args.timeout, args.clients, not args.no_streams, args.client_cpus)
            for count in counts:
                done, errors = [], []
                for _ in range(max(1, args.rounds)):
                    round_done, round_errors = round_of(
                        server.port, count, args.timeout, args.clients, not args.no_streams, args.client_cpus
                    )
                    done += round_done
                    errors += round_errors
                paints = [d[0] * 1000 for d in done]
                layouts = [d[1] * 1000 for d in done if d[1] is not None]
                rows.append((kind, count, len(done), len(errors), paints, layouts, done[0][2] if done else 0))
                for error in errors[:3]:
                    print(f"{kind}, {count} viewers: {error}", file=sys.stderr)
        finally:
            server.stop()
    print(f"page: {args.page} ({rows[0][6] // 1024 if rows else 0} KiB answer)")
    print("| server | viewers | first paint p50 / p99 ms | first layout p50 / p99 ms | failed |")
    print("|---|---:|---:|---:|---:|")
    for kind, count, ok, failed, paints, layouts, _ in rows:
        name = {"dev": "development server", "listening": f"port {args.port}"}.get(
            kind, f"gunicorn ({args.workers} × {args.threads})"
        )
        if not ok:
            print(f"| {name} | {count} | - | - | {failed} |")
            continue
        layout = f"{percentile(layouts, 0.5):.0f} / {percentile(layouts, 0.99):.0f}" if layouts else "-"
        print(
            f"| {name} | {count} | {percentile(paints, 0.5):.0f} / {percentile(paints, 0.99):.0f} | {layout} | {failed} |"
        )
    return 0 if all(r[3] == 0 for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())

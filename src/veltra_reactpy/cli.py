"""The command: veltra-reactpy serve [PATH] [--host HOST] [--port PORT] [--ping-interval S] [--follow-links]"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import errno
import signal
import socket
import sys
import threading
import warnings

from . import vdom_host
from .gunicorn_conf import serving_interpreter
from .site import SiteError, build

PROG = "veltra-reactpy"
RESOLVE_SECONDS = 10


class UsageError(Exception):
    pass


class _Parser(argparse.ArgumentParser):
    # One line on stderr, not the usage text.
    def error(self, message):
        raise UsageError(message)


def _port(text):
    try:
        port = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"port {text!r} is not a number") from None
    if not 0 <= port <= 65535:
        raise argparse.ArgumentTypeError(f"port {port} is out of range (0 to 65535; 0: the first free from 8000)")
    return port


def _seconds(text):
    try:
        seconds = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"ping interval {text!r} is not a number") from None
    if not seconds > 0:
        raise argparse.ArgumentTypeError(f"ping interval {text} is not above 0 seconds")
    return seconds


def parser():
    top = _Parser(prog=PROG, description="Serve HTML pages as live ReactPy pages.")
    commands = top.add_subparsers(dest="command", required=True, metavar="serve", parser_class=_Parser)
    serve = commands.add_parser(
        "serve",
        help="serve a page or a folder of pages",
        description="Serve a page, or every page below a folder, until Ctrl-C.",
    )
    serve.add_argument("path", nargs="?", metavar="PATH", help="a page or a folder (default: the bundled example)")
    serve.add_argument("--host", default="127.0.0.1", help="the address to serve on (default: 127.0.0.1)")
    serve.add_argument("--port", type=_port, default=0, help="the port (default: the first free from 8000)")
    serve.add_argument(
        "--ping-interval",
        type=_seconds,
        default=None,
        metavar="S",
        help="seconds between websocket pings; a peer that misses one is closed (default: 25)",
    )
    serve.add_argument(
        "--follow-links",
        action="store_true",
        help="also serve what symbolic links below the folder lead to outside it (refused by default)",
    )
    return top


def resolve(host: str) -> tuple[int, tuple]:
    """The family and address the server binds for `host`, looked up once
    and within a bound time."""
    found: list = []

    def look_up():
        try:
            found.append(socket.getaddrinfo(host or None, 0, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE))
        except (OSError, UnicodeError) as error:
            found.append(error)

    thread = threading.Thread(target=look_up, daemon=True)
    thread.start()
    thread.join(RESOLVE_SECONDS)
    if not found:
        raise SiteError(f"host {host!r} did not resolve within {RESOLVE_SECONDS} s")
    if isinstance(found[0], BaseException):
        error = found[0]
        reason = getattr(error, "strerror", None) or str(error)
        raise SiteError(f"host {host!r} does not resolve: {reason}")
    family, _, _, _, address = found[0][0]
    return family, address


def url_host(host: str, family: int) -> str:
    shown = host or ("0.0.0.0" if family == socket.AF_INET else "::")
    return f"[{shown}]" if ":" in shown else shown


def bound_socket(family: int, address: tuple, port: int, host: str) -> socket.socket:
    sock = socket.socket(family, socket.SOCK_STREAM)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((address[0], port, *address[2:]))
        sock.listen(128)
    except OSError as error:
        sock.close()
        reason = "is in use" if error.errno == errno.EADDRINUSE else f"cannot be bound: {error.strerror or error}"
        raise SiteError(f"port {port} on {host or 'every address'} {reason}") from None
    return sock


def serving(shown: str, family: int, address: tuple):
    """A stand-in for ReactPy's serve_development_app that binds before it
    says so, and says why it cannot."""

    async def serve(app, host, port):
        from werkzeug.serving import make_server

        sock = bound_socket(family, address, port, host)
        try:
            server = make_server(address[0], port, app, threaded=True, fd=sock.fileno())
        finally:
            sock.close()  # the server holds its own descriptor of it
        # The server runs on a thread of its own and the loop waits for it, so
        # that Ctrl-C ends the wait as the interpreter delivers it: as
        # KeyboardInterrupt (3.10) or as the main task's cancellation (3.11).
        loop = asyncio.get_running_loop()
        stopped = asyncio.Event()

        def run():
            try:
                server.serve_forever()
            finally:
                # A Ctrl-C that ended the loop first leaves no one to tell.
                with contextlib.suppress(RuntimeError):
                    loop.call_soon_threadsafe(stopped.set)

        thread = threading.Thread(target=run, name="veltra-reactpy server", daemon=True)
        thread.start()
        try:
            print(f"Serving {shown} at http://{url_host(host, family)}:{server.port}/", flush=True)
            await stopped.wait()
        finally:
            server.shutdown()
            server.server_close()

    return serve


@contextlib.contextmanager
def bound_name(module, name, value):
    old = getattr(module, name)
    setattr(module, name, value)
    try:
        yield
    finally:
        setattr(module, name, old)


def _stop(signum, frame):
    raise KeyboardInterrupt


def serve(args) -> int:
    family, address = resolve(args.host)
    host, _, site = build(args.path, args.ping_interval, args.follow_links)
    serving_interpreter()  # its threads answer pages beside streams' renders, as a gunicorn worker's do
    # _run serves through the module's serve_development_app: this one binds first.
    with bound_name(vdom_host, "serve_development_app", serving(site.shown, family, address)):
        try:
            host._run(args.host, args.port or None, False)
        except RuntimeError as error:  # the port finder's
            raise SiteError(str(error)) from None
    return 0


def main(argv=None) -> int:
    # ReactPy keeps a temporary folder for the life of the process and leaves
    # it to the interpreter's exit, which a development interpreter reports.
    warnings.filterwarnings("ignore", message="Implicitly cleaning up", category=ResourceWarning)
    try:
        signal.signal(signal.SIGTERM, _stop)
    except ValueError:  # not the main thread
        pass
    try:
        args = parser().parse_args(argv)
        return serve(args)
    except KeyboardInterrupt:
        return 0
    except UsageError as error:
        print(f"{PROG}: {error} (see {PROG} serve --help)", file=sys.stderr)
        return 2
    except SiteError as error:
        print(f"{PROG}: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())

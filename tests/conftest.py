"""Helpers shared by the tests: fresh interpreters, real server processes and
the browser the browser tests drive."""

import gc
import http.client
import os
import socket
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import glob
import shutil

import pytest
from server_process import ServerProcess

ROOT = Path(__file__).resolve().parent.parent
IN_CI = os.environ.get("CI", "").lower() == "true"
# The script a user writes, served by _run (see its docstring).
SERVED_PAGE = Path(__file__).resolve().parent / "served_page.py"


def http_get(host, port, url, method="GET"):
    """One request on a connection of its own, the URL sent as it is: the
    status, the Content-Type and the body's bytes."""
    connection = http.client.HTTPConnection(host, port, timeout=30)
    try:
        connection.putrequest(method, url, skip_host=False, skip_accept_encoding=True)
        connection.endheaders()
        response = connection.getresponse()
        return response.status, response.getheader("Content-Type"), response.read()
    finally:
        connection.close()


def assert_no_leak(function, iterations=1000, warmups=200):
    """`function` leaves nothing behind: after warm-up calls (which fill caches),
    `iterations` more grow neither the interpreter's memory blocks nor the
    objects the collector tracks by half of `iterations`, where a leak of one
    object per call would add at least `iterations`; the other half is room
    for what the session's other threads (a server's output reader, the
    browser's connection) allocate meanwhile. Exact reference counts need a
    debug interpreter: tools/leakcheck.py."""

    def measure():
        gc.collect()
        return sys.getallocatedblocks(), len(gc.get_objects())

    for _ in range(warmups):
        function()
    blocks, objects = measure()
    for _ in range(iterations):
        function()
    after_blocks, after_objects = measure()
    assert after_blocks - blocks < iterations // 2, f"{after_blocks - blocks} blocks over {iterations} calls"
    assert after_objects - objects < iterations // 2, f"{after_objects - objects} objects over {iterations} calls"


# ---- the twin: bench/baseline.py as a second oracle


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "native_only: a test of what the native class alone does (its frame, its module's names); "
        "the plain-Python twin does not run it",
    )


def pytest_generate_tests(metafunc):
    """In a module that sets TWIN = True, a test that takes the `host` fixture
    runs on the native class and on bench/baseline.py's plain-Python twin, as
    CPython runs one suite against its C and its Python version; the module's
    `host` fixture makes the side `request.param` names."""
    if "host" in metafunc.fixturenames and getattr(metafunc.module, "TWIN", False):
        native_only = metafunc.definition.get_closest_marker("native_only")
        metafunc.parametrize("host", ["native"] if native_only else ["native", "twin"], indirect=True)


def twin_class():
    """The plain-Python twin of VeltraVdomHost that bench/ times."""
    if str(ROOT) not in sys.path:
        sys.path.insert(0, str(ROOT))
    from bench.baseline import BaselineHost

    return BaselineHost


def unavailable(reason):
    """Outside CI a missing tool skips; in CI it is a failure, never a pass."""
    if IN_CI:
        pytest.fail(f"{reason} (CI=true: .ci/run installs it)")
    pytest.skip(reason)


def chromium():
    """Debian's Chromium (CHROMIUM names another build), or None."""
    given = os.environ.get("CHROMIUM")
    for candidate in [given] if given else ["chromium", "chromium-browser", "/usr/lib/chromium/chromium"]:
        if found := shutil.which(candidate):
            return found
    return None


@pytest.fixture(scope="module")
def browser():
    """Headless Chromium through Playwright: Debian's build through
    executable_path, so that no browser is ever downloaded."""
    try:
        from playwright.sync_api import sync_playwright
    except ImportError:
        unavailable("Playwright is not installed (pip install '.[test]')")
    executable = chromium()
    if executable is None:
        unavailable("Chromium is not installed (apt-get install chromium)")
    with sync_playwright() as playwright:
        launched = playwright.chromium.launch(executable_path=executable, headless=True)
        yield launched
        launched.close()


@pytest.fixture(scope="session")
def python_docs():
    """The pages of Debian's python3.11-doc."""
    docs = Path("/usr/share/doc/python3.11/html")
    if not docs.is_dir():
        unavailable(f"{docs} is missing (apt-get install python3.11-doc)")
    return docs


@pytest.fixture(scope="session")
def other_python():
    """A CPython of another minor version than this one (OTHER_PYTHON names one)."""
    if hasattr(sys, "gettotalrefcount"):
        pytest.skip("a build for a debug interpreter loads in no other interpreter")
    given = os.environ.get("OTHER_PYTHON")
    pyenv = os.path.expanduser("~/.pyenv/versions")
    candidates = (
        [given]
        if given
        else [
            *(shutil.which(n) for n in ("python3.11", "python3.12", "python3.11-dbg", "python3.13", "python3.9")),
            *sorted(glob.glob(f"{pyenv}/3.1[1-3]*/bin/python3")),
            *sorted(glob.glob(f"{pyenv}/3.9*/bin/python3")),
        ]
    )
    mine = f"{sys.version_info[0]}.{sys.version_info[1]}"
    for candidate in filter(None, candidates):
        try:
            version = subprocess.run(
                [candidate, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                capture_output=True,
                text=True,
                timeout=30,
            ).stdout.strip()
        except OSError:
            continue
        if version and version != mine:
            return candidate
    unavailable(f"no CPython other than {mine} found (OTHER_PYTHON names one; tools/setup-debug installs 3.11)")


@pytest.fixture
def run_python():
    """Run a snippet in a fresh interpreter; returns the completed process."""

    def run(code, check=True, env=None):
        proc = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            capture_output=True,
            text=True,
            timeout=120,
            env={**os.environ, **(env or {})},
        )
        if check and proc.returncode != 0:
            raise AssertionError(f"exit {proc.returncode}\nstdout:\n{proc.stdout}\nstderr:\n{proc.stderr}")
        return proc

    return run


def wait_until(condition, timeout=60, poll=0.01):
    """True once `condition()` holds, False when `timeout` seconds pass first."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(poll)
    return True


def free_port(host="127.0.0.1"):
    with socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


@pytest.fixture(scope="session")
def start_gunicorn(start_server):
    """Starts gunicorn on a free port of 127.0.0.1 with the package's factory
    for the bundled example; returns the server, its port and its workers' pids."""
    root = Path(__file__).resolve().parent.parent

    def start(*options, workers=2):
        port = free_port()
        server = start_server(
            [
                "-m",
                "gunicorn",
                "--no-control-socket",
                "-w",
                str(workers),
                "-b",
                f"127.0.0.1:{port}",
                *options,
                "veltra_reactpy.site:create_app()",
            ],
            root,
        )
        pids = [server.wait_for(r"Booting worker with pid: (\d+)").group(1) for _ in range(workers)]
        server.wait_until_listening("127.0.0.1", port)
        return server, port, pids

    return start


@pytest.fixture(scope="session")
def start_server():
    """Starts server processes; any still running at the end of the session is killed."""
    started = []

    def start(args, cwd):
        server = ServerProcess(args, cwd)
        started.append(server)
        return server

    yield start
    for server in started:
        server.kill()

"""The reference-leak hunt of tools/leakcheck.py over the case table, run on
the debug interpreter: this one when it is a debug build, else .venv-dbg (or
VELTRA_DEBUG_PYTHON) when present; and on this release 3.10 by memory blocks,
since the debug 3.11 compiles other #if branches and no debug 3.10 is to be
had. VELTRA_LEAKCHECK=full adds the slow cases."""

import gc
import os
import pathlib
import subprocess
import sys

import pytest
from conftest import unavailable

ROOT = pathlib.Path(__file__).resolve().parent.parent


def debug_python():
    if hasattr(sys, "gettotalrefcount"):
        return sys.executable
    candidate = os.environ.get("VELTRA_DEBUG_PYTHON") or str(ROOT / ".venv-dbg" / "bin" / "python")
    if os.access(candidate, os.X_OK):
        return candidate
    unavailable("no debug interpreter: tools/setup-debug makes .venv-dbg on python3.11-dbg")


def interpreter(build):
    if build == "debug":
        return debug_python()
    if hasattr(sys, "gettotalrefcount"):
        pytest.skip("this interpreter is a debug build")
    return sys.executable


def leakcheck(build, *args):
    return subprocess.run(
        [interpreter(build), str(ROOT / "tools" / "leakcheck.py"), *args],
        capture_output=True,
        text=True,
        timeout=1800,
    )


BUILDS = ["debug", "release"]


@pytest.mark.parametrize("build", BUILDS)
def test_the_hunt_finds_a_leak(build):
    proc = leakcheck(build, "--self-test")
    assert proc.returncode == 1 and "LEAK" in proc.stdout, proc.stdout + proc.stderr


@pytest.mark.parametrize("build", BUILDS)
def test_no_method_leaks(build):
    quick = [] if os.environ.get("VELTRA_LEAKCHECK") == "full" else ["--quick"]
    proc = leakcheck(build, *quick)
    print(proc.stdout)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def _grows_by(text, call, times=50):
    """How much the reference count of the interned `text` grows over `times` calls."""
    name = sys.intern(text)
    call()
    # A collection in between could free some other holder of the name (any
    # lambda's code object holds "<lambda>") and hide a leak or fake a gain.
    gc.collect()
    gc.disable()
    try:
        before = sys.getrefcount(name)
        for _ in range(times):
            call()
        return sys.getrefcount(name) - before
    finally:
        gc.enable()


def test_names_interned_by_method_bodies_are_not_leaked_per_call(monkeypatch):
    # A name a method body interns (a nested function's, a log line's text) is
    # kept once for the process, never once more per call. Measurable on any build.
    import flask

    import veltra_reactpy.vdom_host as vdom_host
    from veltra_reactpy.vdom_host import VeltraVdomHost

    host = VeltraVdomHost()
    page = "<html><head><title>T</title></head><body>x</body></html>"
    assert _grows_by("<lambda>", lambda: host._parse_head(page)) == 0
    assert _grows_by("create_component", lambda: host._create_component([])) == 0
    assert _grows_by("Endpoint: ", lambda: host._create_app(None)) == 0

    async def no_server(app, host, port):
        return None

    monkeypatch.setattr(vdom_host, "serve_development_app", no_server)
    monkeypatch.setenv("FLASK_DEBUG", "false")
    host._app, host._options = flask.Flask("leak"), object()
    assert _grows_by("Running with ", lambda: host._run("127.0.0.1", 5000, False)) == 0

"""A short run of tools/loadtest.py against each server on loopback, checked
from the server's side in /proc: HTTP load over the page, the assets and
traversal attempts; 50 viewers at once right after start (the moment anyio's
backend import raced), a third of them reset, with their connections, threads
and files given back at once; three rounds of 60 viewers that come and go,
half closing cleanly and half by reset, each leaving the server's threads and
open files where they started; and two peers that stop reading, closed within
two ping intervals (three seconds here, through the server's setting) while a
viewer that answers its pings stays. Each condition has 30 s, a hundred times
what it takes, and once one has failed the rest wait a second: a server that
keeps what a stream held fails in under a minute. The full run
(tools/reliability) holds 64 and ten times the requests."""

import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


@pytest.mark.skipif(hasattr(sys, "gettotalrefcount"), reason="a debug interpreter's memory is not the served build's")
@pytest.mark.parametrize("server", ["dev", "gunicorn"])
def test_short_load_run(server):
    # AddressSanitizer holds freed memory back in its quarantine (256 MiB), so
    # a server's RSS under it grows until that is full, whatever the server does.
    sanitized = "libasan" in os.environ.get("LD_PRELOAD", "")
    rss = ["--rss-growth-kib", str(512 * 1024)] if sanitized else []
    proc = subprocess.run(
        [
            sys.executable,
            str(ROOT / "tools" / "loadtest.py"),
            "--server",
            server,
            "--requests",
            "2000",
            "--clients",
            "50",
            "--rounds",
            "3",
            "--viewers",
            "60",
            "--silent",
            "2",
            "--ping-interval",
            "3",
            "--settle",
            # A server under the sanitizer ends 60 streams several times slower;
            # a wait that misses shortens every later one, so one miss fails the run.
            "90" if sanitized else "30",
            "--slow",
            "0",
            "--busy",
            "0",
            *rss,
        ],  # the pressure cases: tests/test_pressure.py
        capture_output=True,
        text=True,
        timeout=600,
    )
    print(proc.stdout)
    assert proc.returncode == 0, proc.stdout + proc.stderr

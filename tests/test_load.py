"""A short run of tools/loadtest.py against the example server on loopback:
HTTP load over the page, the assets and traversal attempts, then 50 stream
clients at once right after start (the moment anyio's backend import raced,
losing some clients' first render), a third of them dropped mid-stream. The
full run (tools/reliability) holds 64 and ten times the requests."""

import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


@pytest.mark.skipif(hasattr(sys, "gettotalrefcount"), reason="a debug interpreter's memory is not the served build's")
def test_short_load_run():
    proc = subprocess.run(
        [sys.executable, str(ROOT / "tools" / "loadtest.py"), "--requests", "2000", "--clients", "50"],
        capture_output=True, text=True, timeout=600,
    )
    print(proc.stdout)
    assert proc.returncode == 0, proc.stdout + proc.stderr

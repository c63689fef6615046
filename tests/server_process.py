"""A server run as a child process, its output read line by line: shared by
the tests (conftest's start_server) and the tools that serve pages
(tools/fidelity.py, tools/random_pages.py)."""

from __future__ import annotations

import os
import queue
import re
import signal
import socket
import subprocess
import sys
import threading
import time


class ServerFailed(AssertionError):
    """The server ended, or never said or did what was waited for."""


class ServerProcess:
    """A Python script (or `-m module`) run by this interpreter as a child
    process. With `session` it runs in a session of its own, and stopping it
    ends everything it started too."""

    def __init__(self, args, cwd=None, session=False):
        # A child inherits an ignored SIGINT (background jobs of a shell
        # without job control), and Python then never raises KeyboardInterrupt
        # in it; a handled SIGINT is reset to the default on exec instead.
        if signal.getsignal(signal.SIGINT) is signal.SIG_IGN and threading.current_thread() is threading.main_thread():
            signal.signal(signal.SIGINT, signal.default_int_handler)
        self.session = session
        self.process = subprocess.Popen(
            [sys.executable, *map(str, args)],
            cwd=cwd,
            env={**os.environ, "PYTHONUNBUFFERED": "1"},
            text=True,
            encoding="utf-8",
            errors="replace",
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            start_new_session=session,
        )
        self.lines = queue.Queue()
        self.output = []
        # Read to the end, or a server that logs every request stops once the pipe is full.
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        with self.process.stdout:
            for line in self.process.stdout:
                self.output.append(line)
                self.lines.put(line)
        self.lines.put(None)

    def text(self):
        return "".join(self.output)

    def wait_for(self, pattern, timeout=60):
        """The match of the first new output line that matches `pattern`."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise ServerFailed(f"no line matching {pattern!r} within {timeout} s:\n{self.text()}") from None
            if line is None:
                raise ServerFailed(f"the process ended ({self.process.wait()}) before {pattern!r}:\n{self.text()}")
            match = re.search(pattern, line)
            if match:
                return match

    def wait_until_listening(self, host, port, timeout=30):
        """Waits for the server, which may bind on a thread of its own, to accept connections."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                with socket.create_connection((host, port), timeout=1):
                    return
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    raise ServerFailed(f"{host}:{port} never accepted a connection:\n{self.text()}") from None
                time.sleep(0.05)

    def interrupt(self, timeout=30):
        """Stops the process as Ctrl-C does; returns its exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.kill()
                raise ServerFailed(f"did not stop on SIGINT:\n{self.text()}") from None
        return self.process.returncode

    def _signal(self, sig):
        try:
            if self.session:
                os.killpg(self.process.pid, sig)
            elif self.process.poll() is None:
                self.process.send_signal(sig)
        except ProcessLookupError:
            pass

    def kill(self):
        self._signal(signal.SIGKILL)
        self.process.wait()

    def stop(self, timeout=10):
        """SIGTERM, then SIGKILL if it has not ended within `timeout` s."""
        self._signal(signal.SIGTERM)
        try:
            self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()

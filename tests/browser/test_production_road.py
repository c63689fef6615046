"""The production road in Chromium: the README's gunicorn command behind the
repository's nginx configuration (deploy/nginx.conf), and open tabs that a
rolling restart of gunicorn hands over to its new workers, behind nginx and
without it."""

import os
import pwd
import re
import shlex
import shutil
import signal
import subprocess
from pathlib import Path

import pytest
import conftest
from conftest import free_port, unavailable

ROOT = Path(__file__).resolve().parents[2]
HOST = "127.0.0.1"
HEADING = "A page served from its HTML text"
# A stream still open on a stopping worker would hold it for this long, far
# beyond any wait below.
GRACEFUL = "300"


def readme_gunicorn_command(port):
    """The README's gunicorn command, on `port` and with the bundled example
    for its site."""
    text = (ROOT / "README.md").read_text(encoding="utf-8").replace("\\\n", " ")  # a command's continued lines
    line = next(line for line in text.splitlines() if line.startswith("gunicorn "))
    words = shlex.split(line)
    words[words.index("-b") + 1] = f"{HOST}:{port}"
    assert re.fullmatch(r"veltra_reactpy\.site:create_app\(.*\)", words[-1]), line
    words[-1] = "veltra_reactpy.site:create_app()"
    return ["-m", "gunicorn", "--no-control-socket", *words[1:]]


def wait_until(condition, what, timeout=60):
    assert conftest.wait_until(condition, timeout, poll=0.05), f"no {what} within {timeout} s"


class Tab:
    """A browser tab on the page, with what each of its streams received."""

    def __init__(self, context, url):
        self.page = context.new_page()
        self.streams = []  # per websocket: its URL and the texts it received
        self.failed = []
        self.page.on("websocket", self._opened)
        self.page.on("response", lambda r: r.status >= 400 and self.failed.append(f"{r.status} {r.url}"))
        self.page.goto(url)
        self.page.wait_for_function("() => window.veltraLive === true", timeout=60_000)
        self.page.wait_for_selector(f"body > h1:has-text('{HEADING}')", timeout=60_000)

    def _opened(self, websocket):
        frames = []
        self.streams.append((websocket.url, frames))
        websocket.on("framereceived", lambda payload: frames.append(payload))

    def renders(self):
        """How many of its streams have delivered a render of the page."""
        self.page.evaluate("1")  # lets Playwright hand over the events it holds
        return sum(any('"layout-update"' in f and HEADING in f for f in frames) for _, frames in self.streams)


@pytest.fixture
def nginx(tmp_path):
    """Starts Debian's nginx with deploy/nginx.conf, its listen port free and
    its upstream `upstream`, everything it writes under tmp_path; returns the
    port and the access log."""
    executable = shutil.which("nginx") or next((p for p in ("/usr/sbin/nginx",) if os.access(p, os.X_OK)), None)
    if executable is None:
        unavailable("nginx is not installed (apt-get install nginx)")
    started = []

    def start(upstream):
        port = free_port()
        site = (ROOT / "deploy" / "nginx.conf").read_text(encoding="utf-8")
        site, listens = re.subn(r"listen 80;", f"listen {HOST}:{port};", site)
        site, servers = re.subn(r"server 127\.0\.0\.1:8000;", f"server {upstream};", site)
        assert (listens, servers) == (1, 1), "deploy/nginx.conf no longer has the lines this test changes"
        (tmp_path / "site.conf").write_text(site, encoding="utf-8")
        # A master started as root runs its workers as nobody, who cannot
        # enter a root-only tmp_path.
        user = f"user {pwd.getpwuid(os.geteuid()).pw_name};" if os.geteuid() == 0 else ""
        temp = "\n".join(
            f"{kind}_temp_path {tmp_path / kind};" for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi")
        )
        (tmp_path / "nginx.conf").write_text(
            f"""
            daemon off;
            {user}
            worker_processes 1;
            pid {tmp_path / "nginx.pid"};
            error_log {tmp_path / "error.log"} info;
            events {{ worker_connections 256; }}
            http {{
                access_log {tmp_path / "access.log"};
                {temp}
                include {tmp_path / "site.conf"};
            }}
        """,
            encoding="utf-8",
        )
        command = [
            executable,
            "-p",
            str(tmp_path),
            "-c",
            str(tmp_path / "nginx.conf"),
            "-e",
            str(tmp_path / "error.log"),
        ]
        check = subprocess.run([*command, "-t"], capture_output=True, text=True, timeout=60)
        assert check.returncode == 0, check.stderr
        process = subprocess.Popen(
            command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL
        )
        started.append(process)
        wait_until(lambda: process.poll() is not None or (tmp_path / "nginx.pid").exists(), "nginx pid file")
        assert process.poll() is None, (tmp_path / "error.log").read_text()
        return port, tmp_path / "access.log"

    yield start
    for process in started:
        process.send_signal(signal.SIGQUIT)  # nginx's graceful stop
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def test_the_readme_command_behind_the_nginx_configuration_renders_the_page(browser, start_server, nginx):
    upstream = free_port()
    server = start_server(readme_gunicorn_command(upstream), ROOT)
    server.wait_until_listening(HOST, upstream)
    port, access_log = nginx(f"{HOST}:{upstream}")
    context = browser.new_context()
    try:
        tab = Tab(context, f"http://{HOST}:{port}/")
        wait_until(lambda: tab.renders() == 1, "render through nginx")
        color = tab.page.evaluate("() => getComputedStyle(document.querySelector('body > h1')).color")
        assert color == "rgb(18, 128, 128)"  # the stylesheet beside the page came through
        assert [url for url, _ in tab.streams] == [f"ws://{HOST}:{port}/_reactpy/stream"]
        # A rolling restart behind nginx: the close reaches the tab, which
        # reconnects through nginx to a new worker.
        server.process.send_signal(signal.SIGHUP)
        wait_until(lambda: tab.renders() == 2, "render through nginx after a restart")
        assert tab.failed == []
    finally:
        context.close()
    assert server.interrupt() == 0, server.text()
    log = access_log.read_text()
    assert re.search(r'"GET /_reactpy/stream HTTP/1\.1" 101 ', log), log
    assert re.search(r'"GET /assets/css/site\.css HTTP/1\.1" 200 ', log), log


def test_a_rolling_restart_hands_open_tabs_to_the_new_workers(browser, start_gunicorn):
    server, port, old = start_gunicorn("-k", "gthread", "--threads", "16", "--graceful-timeout", GRACEFUL)
    context = browser.new_context()
    try:
        tabs = [Tab(context, f"http://{HOST}:{port}/") for _ in range(4)]
        for tab in tabs:
            wait_until(lambda tab=tab: tab.renders() == 1, "first render")
        server.process.send_signal(signal.SIGHUP)
        # The old workers end on their own, not at the graceful timeout ...
        for pid in old:
            wait_until(lambda pid=pid: f"Worker exiting (pid: {pid})" in server.text(), f"exit of worker {pid}")
        new = {pid for pid in re.findall(r"Booting worker with pid: (\d+)", server.text()) if pid not in old}
        assert len(new) == 2, server.text()
        # ... and every tab has a new stream, from a new worker, that rendered the page.
        for tab in tabs:
            wait_until(lambda tab=tab: tab.renders() == 2, "render after the restart")
            assert tab.page.locator("body > h1").inner_text() == HEADING
            assert tab.failed == []
    finally:
        context.close()
    assert server.interrupt() == 0, server.text()

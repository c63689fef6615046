"""The command, `veltra-reactpy serve`, and its factory: a real server process
serving a site folder over real sockets, and every bad input it refuses."""

import html
import http.client
import os
import re
import socket
import subprocess
import sys
import time

import pytest
import simple_websocket
from conftest import free_port


HOST = "127.0.0.1"
PNG = bytes.fromhex(
    "89504e470d0a1a0a0000000d4948445200000001000000010806000000"
    "1f15c4890000000d49444154789c6360000002000001e221bc330000000049454e44ae426082"
)

SITE = {
    "index.html": '<!DOCTYPE html><html><head><title>Home</title><link rel="stylesheet" href="style.css"></head>'
    '<body><p>home page</p><img src="img/logo.png"><a href="docs/page.html">docs</a></body></html>',
    "style.css": "p { color: teal }",
    "img/logo.png": PNG,
    "docs/index.html": "<html><head><title>Docs</title></head><body><p>docs index</p></body></html>",
    "docs/page.html": '<head><title>Docs page</title><link rel="stylesheet" href="../style.css"></head>'
    '<body><p>docs page</p><a href="../index.html">home</a></body>',
    "docs/nested/deep.html": "<title>Deep</title><p>deep page</p>",
    "table.html": "<title>Rows</title><table><tr><td>cell</td></tr></table>",
    "latin.html": '<meta charset="iso-8859-1"><title>Caf\xe9</title><p>caf\xe9</p>'.encode("latin-1"),
    "bom.html": "<title>Wide</title><p>wide</p>".encode("utf-16"),  # with its byte order mark
    ".secret": "dotfile",
    ".git/config": "dot folder",
}


def make_site(folder, files):
    for name, content in files.items():
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content if isinstance(content, bytes) else content.encode())


def request(port, url, headers=None, host=HOST):
    """One request, the URL sent as it is: status, headers and body."""
    connection = http.client.HTTPConnection(host, port, timeout=30)
    try:
        connection.putrequest("GET", url, skip_accept_encoding=True)
        for name, value in (headers or {}).items():
            connection.putheader(name, value)
        connection.endheaders()
        response = connection.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        connection.close()


def files_below(folder):
    return sorted((str(p.relative_to(folder)), p.stat().st_mtime_ns) for p in folder.rglob("*"))


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    root = tmp_path_factory.mktemp("served")
    folder, outside = root / "site", root / "outside"
    make_site(folder, SITE)
    make_site(outside, {"secret.txt": "outside the site"})
    (folder / "link-out.txt").symlink_to(outside / "secret.txt")
    (folder / "link-out-folder").symlink_to(outside, target_is_directory=True)
    (folder / "link-in.css").symlink_to(folder / "style.css")
    return folder


@pytest.fixture(scope="module")
def served(site, start_server):
    before = files_below(site)
    port = free_port()
    server = start_server(["-m", "veltra_reactpy", "serve", site, "--host", HOST, "--port", port], site.parent)
    server.wait_for(rf"^Serving {re.escape(str(site))} at http://127\.0\.0\.1:{port}/$")
    # Said once bound: the first connection is accepted at once.
    socket.create_connection((HOST, port), timeout=5).close()
    yield port
    assert server.interrupt() == 0, server.text()
    assert "Traceback" not in server.text()
    assert files_below(site) == before  # nothing written into the site


def title(body):
    found = re.search(rb"<title>(.*?)</title>", body)
    return found and html.unescape(found.group(1).decode())


@pytest.mark.parametrize(
    "url, status, kind, shows",
    [
        ("/", 200, "text/html", "Home"),
        ("/index.html", 200, "text/html", "Home"),
        ("/docs/", 200, "text/html", "Docs"),
        ("/docs/index.html", 200, "text/html", "Docs"),
        ("/docs/page.html", 200, "text/html", "Docs page"),
        ("/docs/nested/deep.html", 200, "text/html", "Deep"),  # no head: the title is the browser's head
        ("/latin.html", 200, "text/html", "Café"),  # <meta charset>
        ("/bom.html", 200, "text/html", "Wide"),  # a UTF-16 byte order mark
        ("/style.css", 200, "text/css", SITE["style.css"]),
        ("/img/logo.png", 200, "image/png", PNG),
        ("/link-in.css", 200, "text/css", SITE["style.css"]),  # a link that stays inside
        ("/docs", 301, None, "/docs/"),
        ("/missing.css", 404, None, None),
        ("/docs/missing.html", 404, None, None),
        ("/style.css/more", 404, None, None),
        ("/some/client/route", 404, None, None),
        ("/../outside/secret.txt", 404, None, None),
        ("/docs/../../outside/secret.txt", 404, None, None),
        ("/%2e%2e/outside/secret.txt", 404, None, None),
        ("/docs/..%2f..%2foutside%2fsecret.txt", 404, None, None),
        ("//etc/passwd", 404, None, None),
        ("/link-out.txt", 404, None, None),  # a link that leaves the folder
        ("/link-out-folder/secret.txt", 404, None, None),
        ("/.secret", 404, None, None),
        ("/.git/config", 404, None, None),
        ("/img/", 404, None, None),  # a folder without an index
    ],
)
def test_urls_map_to_files(served, url, status, kind, shows):
    got, headers, body = request(served, url)
    assert got == status, body[:300]
    assert headers["X-Content-Type-Options"] == "nosniff"
    if kind:
        assert headers["Content-Type"].startswith(kind)
    if status == 301:
        assert headers["Location"] == shows
    elif kind == "text/html":
        assert title(body) == shows and b"data-veltra-mount" in body  # the body painted, the client mounted on it
    elif shows is not None:
        assert body == (shows.encode() if isinstance(shows, str) else shows)


def test_static_files_answer_conditional_requests(served):
    status, headers, _ = request(served, "/style.css")
    assert status == 200 and headers["ETag"]
    assert request(served, "/style.css", {"If-None-Match": headers["ETag"]})[0] == 304
    assert request(served, "/style.css", {"If-Modified-Since": headers["Last-Modified"]})[0] == 304
    assert request(served, "/style.css", {"Range": "bytes=0-0"})[2] == b"p"


def first_render(port, path):
    client = simple_websocket.Client.connect(f"ws://{HOST}:{port}/_reactpy/stream{path}")
    try:
        return client.receive(timeout=60)
    finally:
        client.close()


@pytest.mark.parametrize(
    "path, shows, not_shown",
    [
        ("", "home page", "docs page"),  # ReactPy's client drops the trailing slash of /
        ("/index.html", "home page", "docs page"),
        ("/docs", "docs index", "docs page"),  # and of /docs/
        ("/docs/page.html", "docs page", "home page"),
        ("/docs/nested/deep.html", "deep page", "Deep"),  # the title stays in the head
        ("/table.html", '"tagName": "tbody"', "Rows"),  # read as the browser reads it
    ],
)
def test_each_stream_renders_its_own_page(served, path, shows, not_shown):
    render = first_render(served, path)
    assert '"type": "layout-update"' in render and shows in render and not_shown not in render


def test_a_page_path_serves_its_folder(site, start_server):
    port = free_port()
    page = site / "docs" / "page.html"
    server = start_server(["-m", "veltra_reactpy", "serve", page, "--host", HOST, "--port", port], site)
    server.wait_for(rf"^Serving .*page\.html at http://127\.0\.0\.1:{port}/$")
    try:
        assert title(request(port, "/")[2]) == "Docs page"
        assert title(request(port, "/page.html")[2]) == "Docs page"
        assert title(request(port, "/")[2]) == "Docs page"
        assert "docs page" in first_render(port, "")
        assert request(port, "/index.html")[0] == 200  # the folder's other pages too
        assert request(port, "/../style.css")[0] == 404  # the page's folder is the site
    finally:
        assert server.interrupt() == 0, server.text()


def test_ipv6_literal(site, start_server):
    # A port of the system's choosing: the finder's first free port from 8000
    # may be taken by another server before this one binds.
    port = free_port("::1")
    server = start_server(["-m", "veltra_reactpy", "serve", site, "--host", "::1", "--port", port], site)
    server.wait_for(rf"^Serving .* at http://\[::1\]:{port}/$")
    try:
        assert request(port, "/style.css", host="::1")[0] == 200
    finally:
        assert server.interrupt() == 0, server.text()


# ---- bad input: one line on stderr, a non-zero exit, never a traceback ----


@pytest.fixture(scope="module")
def bad(tmp_path_factory):
    root = tmp_path_factory.mktemp("bad")
    make_site(
        root,
        {
            "empty/readme.txt": "no pages here",
            "image.png": PNG,
            "not-utf8.html": b"<title>x</title>\xff\xfe",
            "declared.html": b'<meta charset="utf-8">\xe9',
            "nul.html": b"<p>\0\0\0</p>",
            "locked/index.html": "<p>x</p>",
        },
    )
    return root


def refused(args, cwd):
    started = time.monotonic()
    proc = subprocess.run(
        [sys.executable, "-m", "veltra_reactpy", "serve", *map(str, args)],
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=60,
    )
    return proc, time.monotonic() - started


@pytest.mark.parametrize(
    "args, code, message",
    [
        (["missing.html"], 1, r"^veltra-reactpy: missing\.html: no such file or folder$"),
        (["empty"], 1, r"^veltra-reactpy: empty: no HTML page \(\*\.html, \*\.htm\) below this folder$"),
        (
            ["image.png"],
            1,
            r"^veltra-reactpy: image\.png: not text: byte 0x89 at offset 0 is not utf-8 "
            r"\(tried utf-8: the default\)$",
        ),
        (["not-utf8.html"], 1, r"not text: byte 0xff at offset 16 is not utf-8 \(tried utf-8: the default\)$"),
        (["declared.html"], 1, r"not text: byte 0xe9 at offset 22 is not utf-8 \(tried utf-8: the page's charset\)$"),
        (["nul.html"], 1, r"not text: it holds NUL characters"),
        (["empty", "--port", "70000"], 2, r"port 70000 is out of range"),
        (["empty", "--port", "-1"], 2, r"port -1 is out of range"),
        (["empty", "--port", "http"], 2, r"port 'http' is not a number"),
        (["empty", "--ping-interval", "0"], 2, r"ping interval 0 is not above 0 seconds"),
        (["serve-me", "--bogus"], 2, r"unrecognized arguments: --bogus"),
        (
            ["image.png", "--host", "no-such-host.invalid"],
            1,
            r"^veltra-reactpy: host 'no-such-host.invalid' does not resolve",
        ),
        (["/dev/null"], 1, r"^veltra-reactpy: /dev/null: not a file or a folder$"),
    ],
)
def test_bad_input(bad, args, code, message):
    proc, seconds = refused(args, bad)
    assert (proc.returncode, proc.stdout) == (code, ""), proc.stderr
    assert len(proc.stderr.splitlines()) == 1 and re.search(message, proc.stderr.strip()), proc.stderr
    assert "Traceback" not in proc.stderr and seconds < 60


def test_port_in_use(bad):
    with socket.socket() as taken:
        taken.bind((HOST, 0))
        taken.listen()
        port = taken.getsockname()[1]
        proc, _ = refused([bad / "locked", "--host", HOST, "--port", port], bad)
    assert proc.returncode == 1 and proc.stdout == "", proc.stdout
    assert proc.stderr == f"veltra-reactpy: port {port} on {HOST} is in use\n"


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads any file")
def test_unreadable(bad):
    locked = bad / "locked"
    locked.chmod(0)
    try:
        proc, _ = refused([locked], bad)
    finally:
        locked.chmod(0o755)
    assert proc.returncode == 1 and "cannot read" in proc.stderr and len(proc.stderr.splitlines()) == 1


def test_the_factory_is_the_same_site(site):
    from veltra_reactpy.site import SiteError, create_app

    client = create_app(site).test_client()
    assert title(client.get("/docs/page.html").data) == "Docs page"
    assert client.get("/img/logo.png").data == PNG
    assert client.get("/missing").status_code == 404
    with pytest.raises(SiteError, match="no such file or folder"):
        create_app(site / "missing")


def test_a_page_that_cannot_be_read_answers_with_why(tmp_path):
    from veltra_reactpy.site import create_app

    make_site(tmp_path, {"index.html": "<p>fine</p>", "broken.html": b"<p>\xff</p>"})
    client = create_app(tmp_path).test_client()
    assert client.get("/").status_code == 200
    answer = client.get("/broken.html")
    assert answer.status_code == 500 and b"broken.html: not text: byte 0xff at offset 3" in answer.data


def test_pages_are_read_as_the_browser_reads_them(tmp_path):
    import asyncio

    from reactpy.core.layout import Layout

    import veltra_reactpy.vdom_host as vdom_host
    from veltra_reactpy.site import build_page

    before = vdom_host.BeautifulSoup
    (tmp_path / "p.html").write_text(
        '<!DOCTYPE html><p class="a\tb " class=c>x<table><tr><td>1</td></tr></table>', encoding="utf-8"
    )
    page = build_page(tmp_path / "p.html")
    assert vdom_host.BeautifulSoup is before  # the class's own reading outside the site's

    async def render():
        async with Layout(page.body()) as layout:
            return (await layout.render())["model"]

    # the table closes the p, and has its tbody; class as written, the first of two
    p, table = asyncio.run(render())["children"][0]["children"]
    assert p == {"tagName": "p", "attributes": {"class": "a\tb "}, "children": ["x"]}
    assert [c["tagName"] for c in table["children"] if c] == ["tbody"]


def test_links_out_are_followed_only_when_asked(site, caplog):
    from veltra_reactpy.site import create_app

    refusing, following = create_app(site).test_client(), create_app(site, follow_links=True).test_client()
    assert refusing.get("/link-out.txt").status_code == 404
    assert refusing.get("/link-out-folder/secret.txt").status_code == 404
    # The reader learns once why, and what serves it.
    told = [r.getMessage() for r in caplog.records if "--follow-links" in r.getMessage()]
    assert len(told) == 1 and told[0].startswith("link-out.txt leads out of the folder"), told
    assert following.get("/link-out.txt").data == b"outside the site"
    assert following.get("/link-out-folder/secret.txt").status_code == 200
    assert following.get("/.secret").status_code == 404  # dotfiles stay refused

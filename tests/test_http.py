"""The HTTP surface of a served page, through raw requests that keep their
paths exactly as written (no client-side normalisation)."""

import http.client
import socket
from collections import Counter
from concurrent.futures import ThreadPoolExecutor

import pytest
from conftest import SERVED_PAGE, free_port, http_get

from veltra_reactpy.vdom_host import VeltraVdomHost

HOST = "127.0.0.1"
SECRET = "secret-outside-the-asset-folder"

FILES = {
    "assets/css/site.css": "h1 { color: teal }",
    "assets/css/café.css": "p { color: olive }",
    "assets/js/lib/a.js": "export const a = 1;",
    "assets/fonts/a.woff": "not really a font",
    "assets/index.html": "the asset folder's own file",
    "secret.txt": SECRET,
    "assets2/secret.txt": SECRET,
    "assets/.env": SECRET,
    "assets/.git/config": SECRET,
    "assets/css/.hidden.css": SECRET,
}
# Links below the asset folder: name -> where they lead, from the site folder.
LINKS = {
    "assets/css/out.txt": "secret.txt",
    "assets/linked": "assets2",
    "assets/css/inside.css": "assets/css/site.css",
}


@pytest.fixture(scope="module")
def port(tmp_path_factory, start_server):
    site = tmp_path_factory.mktemp("site")
    for name, text in FILES.items():
        (site / name).parent.mkdir(parents=True, exist_ok=True)
        (site / name).write_text(text, encoding="utf-8")
    (site / "assets" / "img" / "empty").mkdir(parents=True)
    for name, target in LINKS.items():
        (site / name).symlink_to(site / target)
    number = free_port(HOST)
    server = start_server([SERVED_PAGE, HOST, number, "HTTP surface"], site)
    server.wait_for(rf"^Running with flask\.app\.Flask at http://127\.0\.0\.1:{number}$")
    server.wait_until_listening(HOST, number)
    yield number
    assert server.interrupt() == 0, server.text()


def get(port, url, method="GET"):
    status, content_type, body = http_get(HOST, port, url, method)
    return status, content_type, body.decode("utf-8", "replace")


@pytest.mark.parametrize(
    "url, status, body",
    [
        ("/css/site.css", 200, "h1 { color: teal }"),
        ("/css/caf%C3%A9.css", 200, "p { color: olive }"),
        ("/js/lib/a.js", 200, "export const a = 1;"),
        ("/fonts/a.woff", 200, "not really a font"),  # first segment not listed
        ("/css/./site.css", 200, "h1 { color: teal }"),
        ("/css/../css/site.css", 200, "h1 { color: teal }"),  # climbs, but stays inside
        ("/css/../index.html", 200, "the asset folder's own file"),
        ("/css/missing.css", 404, None),
        ("/nowhere/missing.css", 404, None),
        ("/js/lib", 404, None),  # folders
        ("/js/lib/", 404, None),
        ("/img/empty", 404, None),
        ("/css/site.css/more", 404, None),  # a file used as a folder
        ("/css/site.css%00.png", 404, None),
        ("/css/" + "x" * 300 + ".css", 404, None),  # a name too long for the file system
    ],
)
def test_asset_rule(port, url, status, body):
    got_status, _, got_body = get(port, url)
    assert got_status == status
    if body is not None:
        assert got_body == body


def test_asset_content_type(port):
    assert get(port, "/css/site.css")[1].startswith("text/css")
    assert get(port, "/js/lib/a.js")[1].startswith("text/javascript")


@pytest.mark.parametrize("url", ["/", "/favicon.ico", "/css/"])
def test_other_urls_get_the_page(port, url):
    status, content_type, body = get(port, url)
    assert status == 200 and content_type.startswith("text/html")
    assert "<title>HTTP surface</title>" in body and '<div id="app"></div>' in body


TRAVERSALS = [
    "/css/../../secret.txt",
    "/css/../../../../../../../../etc/passwd",
    "/../secret.txt",
    "/css/lib/../../../secret.txt",
    "/css/../../assets2/secret.txt",
    "/css/%2e%2e/%2e%2e/secret.txt",
    "/css/%2E%2E/%2E%2E/secret.txt",
    "/%2e%2e/secret.txt",
    "/css/.%2e/.%2e/secret.txt",
    "/css/..%2f..%2fsecret.txt",
    "/css/..%2F..%2Fsecret.txt",
    "/css%2f..%2f..%2fsecret.txt",
    "/css/%2e%2e%2f%2e%2e%2fsecret.txt",
    "/css/..%5c..%5csecret.txt",
    "//etc/passwd",
    "///etc/passwd",
    "/css//etc/passwd",
    "/css///etc/passwd",
    "/css/%2fetc%2fpasswd",
    "/css/%2f%2fetc%2fpasswd",
    "/css//../../secret.txt",
]


@pytest.mark.parametrize("url", TRAVERSALS)
def test_traversal_is_not_found(port, url):
    status, _, body = get(port, url)
    assert status == 404
    assert SECRET not in body and "root:" not in body


def test_concurrent_requests_never_fail(port):
    urls = {
        "/css/site.css": 200,
        "/js/lib/a.js": 200,
        "/fonts/a.woff": 200,
        "/css/missing.css": 404,
        "/js/lib": 404,
        "/css/../../secret.txt": 404,
        "/css/%2e%2e/%2e%2e/secret.txt": 404,
        "/": 200,
    }
    plan = [url for url in urls for _ in range(40)]
    with ThreadPoolExecutor(max_workers=32) as pool:
        results = list(pool.map(lambda url: (url, get(port, url)[0]), plan))
    assert Counter(status for _, status in results) == Counter(urls[url] for url in plan)
    assert all(status == urls[url] for url, status in results)


# Files below the asset folder that a site rarely means to publish, and links
# that lead out of it: refused as if they were not there. A link that stays
# inside is served.
@pytest.mark.parametrize(
    "url, status",
    [
        ("/css/out.txt", 404),  # a link to a file outside
        ("/linked/secret.txt", 404),  # a linked folder outside
        ("/css/inside.css", 200),  # a link that stays inside
        ("/.git/config", 404),
        ("/css/.hidden.css", 404),
        ("/css/../.env", 404),
    ],
)
def test_links_out_and_dotfiles(port, url, status):
    got, _, body = get(port, url)
    assert got == status
    assert SECRET not in body


def test_assets_are_not_sniffed(port):
    connection = http.client.HTTPConnection(HOST, port, timeout=30)
    try:
        connection.request("GET", "/css/site.css")
        response = connection.getresponse()
        response.read()
        assert response.getheader("X-Content-Type-Options") == "nosniff"
    finally:
        connection.close()


# ReactPy's own routes, which answer a client's mistake with a server error
# unless mended.
@pytest.mark.parametrize(
    "url",
    [
        "/_reactpy/assets/../x",
        "/_reactpy/assets/../../../../etc/passwd",
        "/_reactpy/assets/missing.js",
        "/_reactpy/modules/../x",
        "/_reactpy/modules/missing.js",
    ],
)
def test_reactpy_assets_refuse_with_404(port, url):
    assert get(port, url)[0] == 404


UPGRADE = "GET /_reactpy/stream HTTP/1.1\r\nHost: {host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n{headers}\r\n"


@pytest.mark.parametrize(
    "headers",
    [
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n",
        "Sec-WebSocket-Version: 13\r\n",
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n",
    ],
)
def test_a_bad_websocket_upgrade_gets_400(port, headers):
    with socket.create_connection((HOST, port), timeout=30) as sock:
        sock.sendall(UPGRADE.format(host=f"{HOST}:{port}", headers=headers).encode())
        answer = b""
        while b"\r\n\r\n" not in answer:
            data = sock.recv(4096)
            if not data:
                break
            answer += data
    assert answer.startswith(b"HTTP/1.1 400"), answer[:200]
    assert b"Sec-WebSocket-Version: 13" in answer


def test_links_out_are_followed_where_the_app_allows_them(tmp_path, monkeypatch):
    (tmp_path / "shared.js").write_text("shared")
    (tmp_path / "assets" / "js").mkdir(parents=True)
    (tmp_path / "assets" / "js" / "shared.js").symlink_to(tmp_path / "shared.js")
    monkeypatch.chdir(tmp_path)
    app = VeltraVdomHost()._create_app(["js"])
    with app.test_client() as client:
        assert client.get("/js/shared.js").status_code == 404
        app.config["VELTRA_ASSET_LINKS_OUT"] = True
        response = client.get("/js/shared.js")
        assert (response.status_code, response.data) == (200, b"shared")
        response.close()

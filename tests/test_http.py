"""The HTTP surface of a served page, through raw requests that keep their
paths exactly as written (no client-side normalisation)."""

from collections import Counter
from concurrent.futures import ThreadPoolExecutor

import pytest
from conftest import SERVED_PAGE, http_get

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
}


@pytest.fixture(scope="module")
def port(tmp_path_factory, start_server):
    site = tmp_path_factory.mktemp("site")
    for name, text in FILES.items():
        (site / name).parent.mkdir(parents=True, exist_ok=True)
        (site / name).write_text(text, encoding="utf-8")
    (site / "assets" / "img" / "empty").mkdir(parents=True)
    number = VeltraVdomHost._find_available_port(HOST)
    server = start_server([SERVED_PAGE, HOST, number, "HTTP surface"], site)
    server.wait_for(rf"^Running with flask\.app\.Flask at http://127\.0\.0\.1:{number}$")
    server.wait_until_listening(HOST, number)
    yield number
    assert server.interrupt() == 0, server.text()


def get(port, url, method="GET"):
    status, content_type, body = http_get(HOST, port, url, method)
    return status, content_type, body.decode("utf-8", "replace")


@pytest.mark.parametrize("url, status, body", [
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
])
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
        "/css/site.css": 200, "/js/lib/a.js": 200, "/fonts/a.woff": 200,
        "/css/missing.css": 404, "/js/lib": 404, "/css/../../secret.txt": 404,
        "/css/%2e%2e/%2e%2e/secret.txt": 404, "/": 200,
    }
    plan = [url for url in urls for _ in range(40)]
    with ThreadPoolExecutor(max_workers=32) as pool:
        results = list(pool.map(lambda url: (url, get(port, url)[0]), plan))
    assert Counter(status for _, status in results) == Counter(urls[url] for url in plan)
    assert all(status == urls[url] for url, status in results)

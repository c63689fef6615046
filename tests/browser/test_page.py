"""The example page in a real browser: headless Chromium (Debian's package)
driven by Playwright, against the example server run as its own process."""

import socket
from pathlib import Path

import pytest

from veltra_reactpy.site import EXAMPLE

ROOT = Path(__file__).resolve().parents[2]
ARTIFACTS = ROOT / "artifacts"
HOST = "127.0.0.1"


@pytest.fixture(scope="module")
def example_url(start_server):
    with socket.socket() as s:
        s.bind((HOST, 0))
        port = s.getsockname()[1]
    server = start_server(["-m", "veltra_reactpy", "serve", "--host", HOST, "--port", port], ROOT)
    url = server.wait_for(rf"^Serving {EXAMPLE} at (http://127\.0\.0\.1:{port}/)$").group(1)
    server.wait_until_listening(HOST, port)
    yield url
    assert server.interrupt() == 0, server.text()


@pytest.fixture(scope="module")
def page(browser, example_url):
    context = browser.new_context(viewport={"width": 1000, "height": 1000})
    tab = context.new_page()
    problems = []
    tab.on("console", lambda m: m.type == "error" and problems.append(f"console: {m.text} {m.location}"))
    tab.on("pageerror", lambda error: problems.append(f"page error: {error}"))
    tab.on("response", lambda r: r.status >= 400 and problems.append(f"response {r.status} {r.url}"))
    tab.goto(example_url)
    tab.wait_for_function("() => window.veltraLive === true", timeout=30_000)
    tab.wait_for_load_state("networkidle")
    tab.problems = problems
    yield tab
    ARTIFACTS.mkdir(exist_ok=True)
    tab.screenshot(path=str(ARTIFACTS / "example-page.png"), full_page=True)
    context.close()


def test_title(page):
    assert page.title() == "Veltra example page"


def test_body_is_rendered_inside_the_root_div(page):
    root = page.locator("body")
    assert root.locator("h1").inner_text() == "A page served from its HTML text"
    assert root.locator("p").count() == 4
    assert "parsed, turned into ReactPy elements" in root.locator("p.lead").inner_text()
    assert [li.strip() for li in root.locator("ul > li").all_inner_texts()] == [
        "Beautiful Soup parses the text and its comments are stripped.",
        "The head becomes the page head, the body a ReactPy component.",
        "ReactPy's Flask backend serves the component under that head.",
    ]
    rows = root.locator("table tr")
    assert rows.count() == 4
    assert [c.strip() for c in rows.nth(0).locator("th").all_inner_texts()] == ["Part", "URL", "File"]
    assert [c.strip() for c in rows.nth(3).locator("td").all_inner_texts()] == [
        "Image",
        "/assets/img/logo.png",
        "assets/img/logo.png",
    ]
    assert root.locator("p br").count() == 1
    assert root.locator("img").get_attribute("alt") == "Veltra logo"


def test_stylesheet_applies(page):
    assert page.locator('head link[href="assets/css/site.css"]').get_attribute("rel") == "stylesheet"
    style = page.evaluate("""() => {
        const of = (selector, property) => getComputedStyle(document.querySelector(selector))[property];
        return {
            h1: of('body > h1', 'color'),
            background: of('body', 'backgroundColor'),
            lead: of('body > p.lead', 'fontSize'),
            collapse: of('body > table', 'borderCollapse'),
        };
    }""")
    assert style == {
        "h1": "rgb(18, 128, 128)",
        "background": "rgb(246, 248, 248)",
        "lead": "19.2px",
        "collapse": "collapse",
    }


def test_asset_image_and_script_load(page):
    image = page.locator("body img")
    assert image.get_attribute("src") == "assets/img/logo.png"
    assert image.evaluate("img => img.complete && img.naturalWidth") == 96
    assert page.evaluate("() => document.documentElement.dataset.siteScript") == "loaded"


def test_console_shows_no_error(page):
    assert page.problems == []

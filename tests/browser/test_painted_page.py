"""The served page in Chromium: painted from its HTML response, taken over by
the live layout without a frame of nothing, read without scripts, the body's
attributes on the body, and the page's scripts run once, in document order,
when the body is in place."""

import shutil
import socket
from pathlib import Path

import pytest

PAGES = Path(__file__).resolve().parent / "pages"
SERVER = Path(__file__).resolve().parent / "fidelity_checks.py"
HOST = "127.0.0.1"

# Every frame from the first with the page's heading: how many headings it
# shows, and whether the live layout has taken over.
FRAMES = """
window.frames_seen = [];
const tick = () => {
  const body = document.body;
  if (body && (window.frames_seen.length || body.querySelector("h1"))) {
    window.frames_seen.push({headings: body.querySelectorAll("h1").length, live: window.veltraLive === true});
  }
  if (window.frames_seen.length < 600 && !window.veltraLive) requestAnimationFrame(tick);
};
requestAnimationFrame(tick);
"""


def serve(start_server, work, page):
    # A port of the kernel's choosing: several suites run on this machine at once.
    with socket.socket() as probe:
        probe.bind((HOST, 0))
        port = probe.getsockname()[1]
    server = start_server([SERVER, page, HOST, port], work)
    server.wait_for(rf"^Running with flask\.app\.Flask at http://{HOST}:{port}$")
    server.wait_until_listening(HOST, port)
    return server, f"http://{HOST}:{port}/"


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    work = tmp_path_factory.mktemp("painted")
    shutil.copytree(PAGES / "assets", work / "assets")
    return work


def open_page(browser, url, scripts=True, frames=False):
    context = browser.new_context(java_script_enabled=scripts)
    tab = context.new_page()
    tab.problems = []
    tab.on("pageerror", lambda error: tab.problems.append(f"page error: {error}"))
    tab.on("console", lambda m: m.type == "error" and tab.problems.append(f"console: {m.text}"))
    if frames:
        tab.add_init_script(FRAMES)
    tab.goto(url)
    return context, tab


@pytest.fixture(scope="module")
def scripts_url(start_server, site):
    server, url = serve(start_server, site, PAGES / "scripts.html")
    yield url
    assert server.interrupt() == 0, server.text()


@pytest.fixture(scope="module")
def body_url(start_server, site):
    server, url = serve(start_server, site, PAGES / "body.html")
    yield url
    assert server.interrupt() == 0, server.text()


@pytest.fixture(scope="module")
def scripts_page(browser, scripts_url):
    context, tab = open_page(browser, scripts_url, frames=True)
    tab.wait_for_function("() => window.veltraLive === true", timeout=30_000)
    yield tab
    context.close()


def test_scripts_run_once_in_document_order_with_the_body_in_place(scripts_page):
    assert scripts_page.evaluate("() => window.log") == [
        "early",
        "head inline: 2 pre",
        "body inline: 1 h1",
        "body end: 1 main",
        "deferred: 2 pre",
        "module: 2 pre",
        "DOMContentLoaded: 2 pre",
        "load",
    ]
    assert scripts_page.problems == []


def test_a_ready_handler_adds_working_buttons_to_the_live_layout(scripts_page):
    assert scripts_page.locator("pre > button.copy").count() == 2
    scripts_page.locator("pre >> nth=1").locator("button").click()
    assert scripts_page.locator("pre >> nth=1").get_attribute("data-copied") == "yes"


def test_body_scripts_stand_where_the_page_has_them(scripts_page):
    nodes = scripts_page.evaluate("""() => ({
        between: [...document.querySelector('#between').childNodes].map(n => n.nodeName + ':' + n.textContent.length),
        written: [...document.querySelector('#written').childNodes].map(n => n.nodeName),
        row: [...document.querySelector('#row').childNodes].map(n => n.nodeType === 1
            ? n.localName + [...n.attributes].map(a => ` ${a.name}=${a.value}`).join('') : n.data),
        ran: window.row,
        wrapped: document.querySelectorAll('div > script:only-child').length,
        inert: document.querySelectorAll('script[type="text/x-veltra-later"]').length,
        data: document.querySelector('head script#data').type,
    })""")
    assert (
        nodes["between"][0] == "#text:1"
        and nodes["between"][1].startswith("SCRIPT:")
        and nodes["between"][2] == "#text:1"
    )
    assert nodes["written"] == ["SCRIPT", "B", "I"]  # what a script writes follows it
    # scripts side by side keep their order and their attributes as the page wrote them
    assert nodes["row"] == [
        "span",
        "\n",
        "script type=text/javascript data-n=1",
        "\n",
        "script data-n=2 type=text/javascript",
        "\n",
        "script data-n=3",
        "\n",
        "span",
    ]
    assert nodes["ran"] == [1, 2, 3]
    assert nodes["wrapped"] == 0 and nodes["inert"] == 0
    assert nodes["data"] == "application/json"  # a data block is left as it is


def test_the_live_layout_takes_over_without_a_frame_of_nothing(scripts_page):
    frames = scripts_page.evaluate("() => window.frames_seen")
    assert frames and all(f["headings"] == 1 for f in frames), frames  # never none, never two
    assert scripts_page.evaluate("() => [...document.body.children].map(e => e.localName)") == ["main", "script"]


def test_without_scripts_the_page_reads_its_text_and_links(browser, scripts_url, body_url):
    context, tab = open_page(browser, body_url, scripts=False)
    try:
        assert "First" in tab.inner_text("body") and "next page" in tab.inner_text("body")
        assert tab.get_attribute("a", "href") == "/next.html"
        assert tab.evaluate("() => document.body.className") == "home wide"
    finally:
        context.close()
    context, tab = open_page(browser, scripts_url, scripts=False)
    try:
        assert tab.locator("pre").all_inner_texts() == ["one", "two"]
        # the scripts as the page wrote them: only a browser that runs them holds them
        assert tab.evaluate("() => [...document.querySelectorAll('#row script')].map(s => s.getAttribute('type'))") == [
            "text/javascript",
            "text/javascript",
            None,
        ]
        assert tab.locator("script[data-veltra-type]").count() == 0
    finally:
        context.close()


def test_body_and_html_attributes_reach_the_served_page(browser, body_url):
    context, tab = open_page(browser, body_url)
    try:
        tab.wait_for_function("() => window.veltraLive === true", timeout=30_000)
        seen = tab.evaluate("""() => ({
            body: [...document.body.attributes].map(a => [a.name, a.value]),
            html: [...document.documentElement.attributes].map(a => [a.name, a.value]),
            background: getComputedStyle(document.body).backgroundColor,
            main: getComputedStyle(document.querySelector('main')).color,
            first: getComputedStyle(document.querySelector('main > p')).fontWeight,
        })""")
        assert seen["body"] == [["class", "home wide"], ["id", "top"], ["data-theme", "dark"]]
        assert seen["html"] == [["lang", "de"], ["dir", "ltr"], ["class", "page"]]
        assert seen["background"] == "rgb(1, 2, 3)" and seen["first"] == "700"
        assert seen["main"] == "rgb(4, 5, 6)"  # body > main: the body's children are the body's
        assert tab.problems == []
    finally:
        context.close()


def test_python_docs_copy_buttons_and_sidebar_work(browser, python_docs, start_server, tmp_path):
    page = python_docs / "tutorial" / "introduction.html"
    (tmp_path / "assets").symlink_to(python_docs)  # the page's ../_static/x is /_static/x
    server, url = serve(start_server, tmp_path, page)
    counts = (
        "() => [document.querySelectorAll('.copybutton').length, document.querySelectorAll('#sidebarbutton').length]"
    )
    context, original = open_page(browser, page.as_uri())
    try:
        original.wait_for_selector(".copybutton", state="attached", timeout=30_000)
        expected = original.evaluate(counts)
    finally:
        context.close()
    context, tab = open_page(browser, url)
    try:
        tab.wait_for_function("() => window.veltraLive === true", timeout=30_000)
        tab.wait_for_selector(".copybutton", state="attached", timeout=30_000)
        assert tab.evaluate(counts) == expected and expected[0] > 9
        button = tab.locator(".copybutton").first
        button.click()
        assert button.get_attribute("title") == "Show the prompts and output"
        tab.locator("#sidebarbutton").first.click()
        assert tab.locator(".sphinxsidebarwrapper").is_hidden()
        assert tab.problems == []
    finally:
        context.close()
        assert server.interrupt() == 0, server.text()

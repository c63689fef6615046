"""Pages read as the browser reads them (veltra_reactpy.reading), served and
compared in Chromium with the same files opened directly, JavaScript off: a
page of one case per way html.parser's tree differs from the browser's,
compared also on its raw text (whitespace and all)."""

import re
from pathlib import Path

import fidelity_checks
import pytest
from conftest import free_port
from fidelity_checks import LIVE, SERVED_ROOT, differences, read

HERE = Path(__file__).resolve().parent
TREE_PAGE = HERE / "tree_cases.html"
CASES = re.findall(r'<section data-case="([^"]+)"', TREE_PAGE.read_text(encoding="utf-8"))
HOST = "127.0.0.1"

# What each case section shows, raw: innerText keeps what the layout shows of
# whitespace (a pre-wrap line's indentation, a line feed between inline boxes).
RAW = "sel => document.querySelector(sel).innerText"


def serve_page(start_server, tmp_path_factory, page):
    port = free_port(HOST)
    work = tmp_path_factory.mktemp("tree")
    server = start_server([Path(fidelity_checks.__file__), page, HOST, port, "browser"], work)
    server.wait_for(rf"^Running with flask\.app\.Flask at http://{HOST}:{port}$")
    server.wait_until_listening(HOST, port)
    return server, f"http://{HOST}:{port}/"


def open_served(browser, url, timeout=30_000):
    context = browser.new_context()
    tab = context.new_page()
    tab.problems = []
    tab.on("pageerror", lambda error: tab.problems.append(f"page error: {error}"))
    tab.goto(url)
    tab.wait_for_function(LIVE, timeout=timeout)
    return context, tab


def open_original(browser, path):
    context = browser.new_context(java_script_enabled=False)
    tab = context.new_page()
    tab.goto(path.as_uri())
    return context, tab


@pytest.fixture(scope="module")
def served(browser, start_server, tmp_path_factory):
    server, url = serve_page(start_server, tmp_path_factory, TREE_PAGE)
    context, tab = open_served(browser, url)
    yield tab
    context.close()
    assert server.interrupt() == 0, server.text()


@pytest.fixture(scope="module")
def original(browser):
    context, tab = open_original(browser, TREE_PAGE)
    yield tab
    context.close()


@pytest.mark.parametrize("case", CASES)
def test_case_shows_what_the_original_shows(case, original, served):
    selector = f'[data-case="{case}"]'
    seen = differences(read(original, selector), read(served, f"{SERVED_ROOT} {selector}"))
    assert [f"{d.kind}: {d.detail}" for d in seen] == []
    assert served.evaluate(RAW, f"{SERVED_ROOT} {selector}") == original.evaluate(RAW, selector)


def test_no_page_error(served):
    assert served.problems == []


# Chromium's parser nests 512 elements deep; the served page, whose deepest
# elements reach the client as HTML, must show the same.
DEEP_PAGE = (
    "<!DOCTYPE html><html><head><title>deep</title></head><body>"
    + "".join(f'<div class="d{i % 7}">{i}' for i in range(2000))
    + "<p>the deepest <b>text</b></p>"
    + "</div>" * 2000
    + "<p>after</p></body></html>"
)
# Each element's path of names from the body, as one text per element.
PATHS = """sel => { const root = document.querySelector(sel), paths = [];
    const walk = (el, path) => { for (const c of el.children) { const p = path + '/' + c.localName;
        paths.push(p + ' ' + c.className); walk(c, p); } };
    walk(root, ''); return paths.join('\\n'); }"""


@pytest.mark.parametrize(
    "reading, scripts",
    [("browser", True), ("browser", False), ("html.parser", True)],
    ids=["browser", "painted", "html.parser"],
)
def test_a_page_2000_levels_deep_renders(browser, start_server, tmp_path_factory, reading, scripts):
    page = tmp_path_factory.mktemp("deep") / "deep.html"
    page.write_text(DEEP_PAGE, encoding="utf-8")
    port = free_port(HOST)
    server = start_server([Path(fidelity_checks.__file__), page, HOST, port, reading], page.parent)
    server.wait_for(rf"^Running with flask\.app\.Flask at http://{HOST}:{port}$")
    server.wait_until_listening(HOST, port)
    if scripts:
        context, served = open_served(browser, f"http://{HOST}:{port}/", timeout=60_000)
    else:  # the page's HTML answer alone
        context = browser.new_context(java_script_enabled=False)
        served = context.new_page()
        served.problems = []
        served.goto(f"http://{HOST}:{port}/")
    original_context, original = open_original(browser, page)
    try:
        served.wait_for_function("() => document.body.innerText.includes('after')", timeout=60_000)
        assert served.problems == []
        shown, seen = served.evaluate(RAW, SERVED_ROOT), original.evaluate(RAW, "body")
        if reading == "browser":  # the same tree, element for element
            assert shown == seen
            assert served.evaluate(PATHS, SERVED_ROOT) == original.evaluate(PATHS, "body")
        else:
            # html.parser's tree nests 2000 deep, past what the walk takes
            # under the default recursion limit: it says so, and shows the rest.
            assert "the page nests deeper than the recursion limit" in server.text()
            assert seen.startswith(shown.rpartition("\n\nafter")[0]) and shown.endswith("\n\nafter")
    finally:
        context.close()
        original_context.close()
        assert server.interrupt() == 0, server.text()


def test_random_pages_show_what_the_originals_show(browser):
    """A bounded sample of tools/random_pages.py: valid pages must show the
    same text and elements served as opened directly; invalid ones are
    printed, not judged (html5lib and Chromium part on a few repairs)."""
    import subprocess
    import sys

    tool = Path(__file__).resolve().parents[2] / "tools" / "random_pages.py"
    proc = subprocess.run(
        [sys.executable, str(tool), "--count", "24", "--seed", "7", "--jobs", "3"],
        capture_output=True,
        text=True,
        timeout=600,
    )
    print(proc.stdout)
    assert proc.returncode == 0, proc.stdout + proc.stderr

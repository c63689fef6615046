"""Pages read as the browser reads them (veltra_reactpy.reading), served and
compared in Chromium with the same files opened directly, JavaScript off: a
page of one case per way html.parser's tree differs from the browser's,
compared also on its raw text (whitespace and all)."""

import re
from pathlib import Path

import fidelity_checks
import pytest
from fidelity_checks import SERVED_ROOT, differences, read

HERE = Path(__file__).resolve().parent
TREE_PAGE = HERE / "tree_cases.html"
CASES = re.findall(r'<section data-case="([^"]+)"', TREE_PAGE.read_text(encoding="utf-8"))
HOST = "127.0.0.1"

# What each case section shows, raw: innerText keeps what the layout shows of
# whitespace (a pre-wrap line's indentation, a line feed between inline boxes).
RAW = "sel => document.querySelector(sel).innerText"


def serve_page(start_server, tmp_path_factory, page):
    from veltra_reactpy.vdom_host import VeltraVdomHost

    port = VeltraVdomHost._find_available_port(HOST)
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
    tab.wait_for_selector(SERVED_ROOT, state="attached", timeout=timeout)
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

"""What Chromium shows of pages served through the package, against what it
shows of the same files opened directly (with JavaScript off): a page of
awkward cases, one per way a served page can differ from its original, and a small sample
of real pages through tools/fidelity.py."""

import re
import subprocess
import sys
from pathlib import Path

import fidelity_checks
import pytest
from fidelity_checks import LIVE, SERVED_ROOT, differences, read

ROOT = Path(__file__).resolve().parents[2]
CASES_PAGE = Path(__file__).resolve().parent / "cases.html"
CASES = re.findall(r'<section data-case="([^"]+)"', CASES_PAGE.read_text(encoding="utf-8"))
HOST = "127.0.0.1"


@pytest.fixture(scope="module")
def cases_url(start_server, tmp_path_factory):
    from veltra_reactpy.vdom_host import VeltraVdomHost

    port = VeltraVdomHost._find_available_port(HOST)
    work = tmp_path_factory.mktemp("cases")  # no asset folder: the page has no files
    server = start_server([Path(fidelity_checks.__file__), CASES_PAGE, HOST, port], work)
    server.wait_for(rf"^Running with flask\.app\.Flask at http://{HOST}:{port}$")
    server.wait_until_listening(HOST, port)
    yield f"http://{HOST}:{port}/"
    assert server.interrupt() == 0, server.text()


@pytest.fixture(scope="module")
def served(browser, cases_url):
    context = browser.new_context()
    tab = context.new_page()
    tab.problems = []
    tab.on("console", lambda m: m.type == "error" and tab.problems.append(f"console: {m.text}"))
    tab.on("pageerror", lambda error: tab.problems.append(f"page error: {error}"))
    tab.goto(cases_url)
    tab.wait_for_function(LIVE, timeout=30_000)
    yield tab
    context.close()


@pytest.fixture(scope="module")
def original(browser):
    context = browser.new_context(java_script_enabled=False)
    tab = context.new_page()
    tab.goto(CASES_PAGE.as_uri())
    yield tab
    context.close()


def test_every_case_is_on_the_page(original):
    assert original.evaluate("() => [...document.querySelectorAll('[data-case]')].map(e => e.dataset.case)") == CASES


# ReactPy 1.0's client (Preact) creates only SVG elements in a namespace of
# their own: MathML is built under its names but lands in the HTML namespace,
# so its text shows without the formula's layout.
KNOWN = {"math": "ReactPy's client makes MathML elements in the HTML namespace"}


@pytest.mark.parametrize(
    "case", [pytest.param(c, marks=pytest.mark.xfail(strict=True, reason=KNOWN[c])) if c in KNOWN else c
             for c in CASES])
def test_case_shows_what_the_original_shows(case, original, served):
    selector = f'[data-case="{case}"]'
    seen = differences(read(original, selector), read(served, f"{SERVED_ROOT} {selector}"))
    # Only what stays by design (an inline handler left out) may differ.
    assert [f"{d.kind}: {d.detail}" for d in seen if not (d.cause and d.cause.out_of_scope)] == []


def test_clicking_a_left_out_handler_raises_nothing(served):
    button = '[data-case="event-handler"] button'
    assert served.get_attribute(button, "onclick") is None
    # No listener of any kind on the button: what the client would make of a handler.
    cdp = served.context.new_cdp_session(served)
    found = cdp.send("Runtime.evaluate", {"expression": f"document.querySelector('{button}')"})
    assert cdp.send("DOMDebugger.getEventListeners", {"objectId": found["result"]["objectId"]})["listeners"] == []
    served.click(button)
    # The click's own errors come in before the answer to a later evaluate.
    served.evaluate("() => 0")
    assert served.problems == []
    assert served.title() != "clicked"


def test_sample_of_python_docs(browser, python_docs):
    """A handful of real pages, spread over python3.11-doc, through the corpus tool."""
    proc = subprocess.run([sys.executable, str(ROOT / "tools" / "fidelity.py"), "--sample", "6", "--jobs", "3",
                           "--quiet", str(python_docs)], capture_output=True, text=True, timeout=600)
    print(proc.stdout)
    assert proc.returncode == 0, proc.stdout + proc.stderr

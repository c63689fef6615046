"""What Chromium shows of pages served through the package, against what it
shows of the same files opened directly (with JavaScript off): a page of
awkward cases, one per way a served page can differ from its original; and
the corpus tool, tools/fidelity.py, over a small site of its own and a small
sample of each corpus of real pages."""

import json
import os
import re
import socket
import subprocess
import sys
import time
import uuid
from pathlib import Path

import fidelity_checks
import pytest
from conftest import free_port, unavailable
from fidelity_checks import CORPORA, LIVE, SERVED_ROOT, differences, read

ROOT = Path(__file__).resolve().parents[2]
CASES_PAGE = Path(__file__).resolve().parent / "cases.html"
CASES = re.findall(r'<section data-case="([^"]+)"', CASES_PAGE.read_text(encoding="utf-8"))
HOST = "127.0.0.1"


@pytest.fixture(scope="module")
def cases_url(start_server, tmp_path_factory):
    port = free_port(HOST)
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
    tab.wait_for_function(LIVE, timeout=90_000)  # a guard against a hang on a loaded machine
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
    "case", [pytest.param(c, marks=pytest.mark.xfail(strict=True, reason=KNOWN[c])) if c in KNOWN else c for c in CASES]
)
def test_case_shows_what_the_original_shows(case, original, served):
    selector = f'[data-case="{case}"]'
    seen = differences(read(original, selector), read(served, f"{SERVED_ROOT} {selector}"), scripts_differ=True)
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


TOOL = ROOT / "tools" / "fidelity.py"


def marked(marker):
    """The processes whose environment holds `marker`: the tool and all it started."""
    found = []
    for environ in Path("/proc").glob("[0-9]*/environ"):
        try:
            if marker in environ.read_bytes():
                found.append(environ.parent.name)
        except OSError:  # ended, or not ours to read
            pass
    return found


def tool(args, tmp_path):
    """Starts the tool as a background job of a shell starts it (SIGINT
    ignored, no terminal), every process it starts marked by an environment
    entry; returns the process, its JSON report's path and the marker."""
    marker = f"FIDELITY_RUN={uuid.uuid4()}"
    report = tmp_path / "report.json"
    name, value = marker.split("=")
    proc = subprocess.Popen(
        [
            "bash",
            "-c",
            'trap "" INT; exec "$@"',
            "bash",
            sys.executable,
            str(TOOL),
            "--quiet",
            "--json",
            str(report),
            *map(str, args),
        ],
        env={**os.environ, name: value},
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    return proc, report, marker.encode()


def serving(pid):
    """Whether the process is one of the tool's servers and accepts
    connections: the checks' module (PAGE HOST PORT), or the command it
    becomes (veltra_reactpy serve FOLDER --host HOST --port PORT)."""
    try:
        args = Path(f"/proc/{pid}/cmdline").read_bytes().decode().split("\0")[:-1]
    except OSError:
        return False
    if "veltra_reactpy" in args and "--port" in args:
        address = args[args.index("--host") + 1], int(args[args.index("--port") + 1])
    elif any(a.endswith("fidelity_checks.py") for a in args):
        address = args[-2], int(args[-1])
    else:
        return False
    try:
        with socket.create_connection(address, timeout=1):
            return True
    except OSError:
        return False


def no_process_left(marker, guard=30):
    """Waits (a guard against a hang, not a measure) until no marked process runs."""
    deadline = time.monotonic() + guard
    while (left := marked(marker)) and time.monotonic() < deadline:
        time.sleep(0.2)
    return left == []


@pytest.fixture(scope="module")
def small_site(tmp_path_factory):
    """A site of three pages: a stylesheet beside the first and one level up
    from the second, one linked from outside the site (as Debian links its
    shared files), an image, the same image root-absolute (which only a
    reading of the original over HTTP, rooted at the site, loads), an image
    that is missing, an svg link, links of
    other schemes, an attribute a script sets anew on each load, a meta
    refresh."""
    site = tmp_path_factory.mktemp("site")
    (site / "sub").mkdir()
    (site / "style.css").write_text("p { color: rgb(1, 2, 3); margin: 7px }")
    shared = tmp_path_factory.mktemp("shared") / "linked.css"
    shared.write_text("p { font-style: italic }")
    (site / "sub" / "linked.css").symlink_to(shared)
    (site / "dot.png").write_bytes(
        bytes.fromhex(
            "89504e470d0a1a0a0000000d4948445200000001000000010806000000"
            "1f15c4890000000d4944415478da63f8cfc0f01f0005000201a2d5b7d30000000049454e44ae426082"
        )
    )
    (site / "index.html").write_text(
        '<!DOCTYPE html><html><head><title>Home</title><link rel="stylesheet" href="style.css"></head>'
        '<body><p>Home <a href="sub/page.html">on</a></p><img src="dot.png" alt="">'
        '<img src="gone.png" alt="gone"><svg width="40" height="20"><a href="sub/page.html"><text y="15">on</text>'
        '</a></svg><p><a href="file:~/.bashrc">rc</a> <a href="mailto:a@b.c">mail</a> <a href="http://[x">bad</a>'
        '</p><p id="made">made</p><script>document.getElementById("made").dataset.n = Math.random()</script>'
        "</body></html>"
    )
    (site / "sub" / "page.html").write_text(
        '<!DOCTYPE html><html><head><title>Page</title><link rel="stylesheet" href="../style.css">'
        '<link rel="stylesheet" href="linked.css"></head>'
        '<body><p>Below <a href="../index.html">home</a></p><img src="/dot.png" alt=""></body></html>'
    )
    (site / "redirect.html").write_text(
        '<!DOCTYPE html><html><head><meta http-equiv="refresh" content="0; url=sub/page.html">'
        "<title>Redirecting</title></head><body>Redirecting...</body></html>"
    )
    return site


@pytest.mark.parametrize("follow_links", [False, True], ids=["links-refused", "follow-links"])
def test_tool_reads_a_site_in_both_modes_in_the_background(small_site, tmp_path, follow_links):
    proc, report, marker = tool(["--jobs", "2", *["--follow-links"] * follow_links, small_site], tmp_path)
    out, err = proc.communicate(timeout=600)
    assert proc.returncode == 0, out + err
    assert no_process_left(marker), "a process of the tool outlived it"
    pages = {p["path"]: p["modes"] for p in json.loads(report.read_text())["pages"]}
    assert sorted(pages) == ["index.html", "redirect.html", "sub/page.html"]
    for path, modes in pages.items():
        assert sorted(modes) == ["off", "on"]
        for mode in modes.values():
            assert mode["error"] is None, (path, mode["error"])
            # The original's stylesheets and images count, the root-absolute
            # one too; the missing image fails for the original and does not.
            assert mode["resources_loaded"] == (2 if path == "index.html" else 3), (path, mode)
            # The stylesheet linked from outside the site is served only
            # with the command's --follow-links.
            missing = [key for key, _ in mode["resources_missing"]]
            assert missing == ([] if follow_links or path == "index.html" else ["sub/linked.css"]), (path, mode)
    # A link of another scheme, or one that does not resolve, is compared as
    # written; what a script sets anew on each load is not compared.
    assert [m["equal"]["links"] for m in pages["index.html"].values()] == [True, True], pages["index.html"]
    assert pages["index.html"]["on"]["equal"]["attributes"], pages["index.html"]["on"]
    # The refresh is followed with scripts off as with scripts on.
    assert [m["locations"][0] for m in pages["redirect.html"].values()] == ["sub/page.html"] * 2
    assert f"| {small_site.name} | off |" in out and f"| {small_site.name} | on |" in out, out


def test_an_original_that_is_not_there_is_not_read(small_site, tmp_path):
    """Over HTTP a missing page still shows the static server's error page,
    which must not be compared as if it were the original."""
    proc, report, _ = tool(["--modes", "off", "--only", "index.html", "gone.html", "--", small_site], tmp_path)
    out, err = proc.communicate(timeout=300)
    assert proc.returncode == 1, out + err
    errors = {p["path"]: p["modes"]["off"]["error"] for p in json.loads(report.read_text())["pages"]}
    assert errors["index.html"] is None and "404" in errors["gone.html"], errors


def test_a_stopped_tool_leaves_no_process(small_site, tmp_path):
    """Killed without a chance to clean up, the tool's servers die with it."""
    proc, _, marker = tool(["--jobs", "2", "--only", "index.html", "sub/page.html", "--", small_site], tmp_path)
    deadline = time.monotonic() + 120
    # Once a server of the tool serves: a marked process of the checks'
    # module (PAGE HOST PORT, or --site FOLDER HOST PORT) accepts connections.
    while not any(serving(pid) for pid in marked(marker)):
        assert proc.poll() is None and time.monotonic() < deadline, proc.communicate()
        time.sleep(0.05)
    proc.kill()
    proc.communicate(timeout=60)
    assert no_process_left(marker), "a process of the tool outlived it"


def test_sample_of_every_corpus(tmp_path):
    """Two pages spread over each corpus, both modes: the tool runs through
    and measures; what differs is reported, not asserted here."""
    missing = [name for name, folder in CORPORA.items() if not Path(folder).is_dir()]
    if missing:
        unavailable(f"corpora missing (apt-get install {' '.join(missing)})")
    proc, report, marker = tool(["--sample", "2", "--jobs", "3", "--follow-links", *CORPORA], tmp_path)
    out, err = proc.communicate(timeout=1200)
    print(out)
    assert proc.returncode == 0, out + err
    assert no_process_left(marker), "a process of the tool outlived it"
    pages = json.loads(report.read_text())["pages"]
    assert sorted({p["corpus"] for p in pages}) == sorted(CORPORA)
    for page in pages:
        for mode in page["modes"].values():
            assert mode["error"] is None, (page["path"], mode["error"])
    for name in CORPORA:
        # Every corpus's originals load files of their site, which are measured.
        assert any(m["resources_loaded"] for p in pages if p["corpus"] == name for m in p["modes"].values()), name

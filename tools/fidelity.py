"""What a reader sees of pages served through the package, against what the
same reader sees of the original files.

Each sampled HTML page of each corpus (a folder, or the name of one of the
Debian documentation packages below) is read in headless Chromium (Debian's,
never downloaded) twice per mode: the original, from a plain static server of
the corpus folder (or with --original file as a file:// URL), and the page
served through the package. The modes are JavaScript off on both sides
and JavaScript on on both sides; with scripts on, the served page is read once
ReactPy's first layout has arrived and the page has settled. Redirects (meta
refresh, location set by a script) are followed on both sides.

A corpus is served as a user serves a site, by `veltra-reactpy serve FOLDER`,
each page at its own path; where the installed package has no such command,
one server per page serves that page at / with FOLDER as its asset folder.
Every server is tied to this process and ends with it.

Measured per page and mode (tests/browser/fidelity_checks.py holds the
readings): every stylesheet, image, font, script and media file that the
original loads loads served (a request that fails for the original does not
count), the body's visible text with its whitespace, the text of every pre,
the elements by name, their attributes, the state of controls, what every svg
draws, the computed style of every element, where every link leads (as a path
below the site's root), the body's own attributes and children, the title, and
the share of differing pixels between screenshots of the two (same viewport,
the page's full height up to a limit).

    .venv/bin/python tools/fidelity.py [--sample N | --only PAGE...] [--modes off,on]
        [--original http|file] [--jobs N] [--json FILE] [CORPUS...]

It prints a table per corpus and mode, and the differences grouped by kind.
The exit status is 1 when an original page could not be read; differences
are results, not failures.
"""

from __future__ import annotations

import argparse
import asyncio
import base64
import collections
import dataclasses
import functools
import http.server
import importlib.util
import json
import os
import pathlib
import re
import signal
import sys
import tempfile
import threading
import time
import urllib.parse

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "tests"), str(ROOT / "tests" / "browser")]

import fidelity_checks  # noqa: E402
from conftest import chromium, free_port  # noqa: E402
from fidelity_checks import CAUSES, CORPORA, LIVE, MORE_CORPORA, MEASURES, PAINTED_ROOT, SERVED_ROOT  # noqa: E402
from server_process import ServerFailed, ServerProcess  # noqa: E402

CHECKS = ROOT / "tests" / "browser" / "fidelity_checks.py"
MODES = {"off": False, "on": True}
HOST = "127.0.0.1"
VIEWPORT = {"width": 1280, "height": 1000}
# Screenshots stop here: the top of a long page shows what the rest does.
SHOT_HEIGHT = 6000
# A page whose screenshots differ in fewer pixels than this share looks the same.
PIXELS_EQUAL = 0.005
# What a reader sees comes from these requests.
RESOURCE_TYPES = {"stylesheet", "image", "font", "script", "media"}
# The served page's body: where ReactPy mounts it, where the HTML response
# paints it before the layout arrives, or the body itself.
SERVED_ROOTS = list(dict.fromkeys([SERVED_ROOT, PAINTED_ROOT, "body"]))

# Every measure, in the table's order, with its heading; "resources" and
# "pixels" are this tool's own, the others the readings'.
ALL_MEASURES = ["read", "resources", *MEASURES, "pixels"]
HEADINGS = {
    "read": "read in both",
    "resources": "every resource of the site loads",
    "text": "visible text, as laid out",
    "words": "visible text, blanks as one",
    "pre": "text of every pre",
    "elements": "elements by name",
    "attributes": "attributes",
    "state": "state of controls",
    "svg": "what every svg draws",
    "styles": "computed styles",
    "links": "where links lead",
    "body": "body and html element, rendering mode",
    "title": "title",
    "pixels": f"screenshot < {PIXELS_EQUAL:.1%} pixels differ",
}


@dataclasses.dataclass
class ModeResult:
    differences: list = dataclasses.field(default_factory=list)
    resources: list = dataclasses.field(default_factory=list)  # (path, why) the served page lacks
    resources_loaded: int = 0  # of the original, from its site
    outside: list = dataclasses.field(default_factory=list)  # what the original loads from outside its site
    pixels: float | None = None  # share of differing pixels
    error: str | None = None  # the original could not be read
    served_error: str | None = None  # the served page could not be read
    page_errors: list = dataclasses.field(default_factory=list)  # raised by scripts, served
    locations: tuple = (None, None)  # where each side ended, below its site's root

    def read(self):
        return self.error is None and self.served_error is None

    def equal(self, measure):
        if not self.read():
            return False
        if measure == "read":
            return True
        if measure == "resources":
            return not self.resources
        if measure == "pixels":
            return self.pixels is not None and self.pixels < PIXELS_EQUAL
        if measure == "words":
            return not any(d.measure == "text" and d.kind != "text: whitespace differs" for d in self.differences)
        return not any(d.measure == measure for d in self.differences)

    def as_json(self):
        return {
            "read": self.read(),
            "error": self.error,
            "served_error": self.served_error,
            "equal": {m: self.equal(m) for m in [*ALL_MEASURES, "words"]},
            "pixels": self.pixels,
            "resources_loaded": self.resources_loaded,
            "resources_missing": self.resources,
            "outside": self.outside,
            "locations": self.locations,
            "page_errors": self.page_errors,
            "differences": [dataclasses.asdict(d) for d in self.differences],
        }


@dataclasses.dataclass
class PageResult:
    corpus: str
    path: str  # below the corpus folder
    modes: dict = dataclasses.field(default_factory=dict)


class Child(ServerProcess):
    """A server process of this tool: started on the main thread (the one
    thread that lives as long as the tool, which the kernel's tie follows), in
    a session of its own, so that stopping it ends everything it started."""

    running: set = set()

    def __init__(self, args, cwd=None):
        assert threading.current_thread() is threading.main_thread()
        super().__init__([CHECKS, "--tied", *args], cwd, session=True)
        Child.running.add(self)

    async def started(self, pattern, host, port, timeout=60):
        """Once the process has printed `pattern` and accepts connections."""
        await asyncio.to_thread(self.wait_for, pattern, timeout)
        await asyncio.to_thread(self.wait_until_listening, host, port, timeout)

    def stop(self, timeout=10):
        super().stop(timeout)
        Child.running.discard(self)

    @classmethod
    def stop_all(cls):
        for child in list(cls.running):
            child.stop()


async def start(args, pattern, cwd=None, tries=2):
    """A server process and its port, once it serves. A port that another
    process takes between the probe and the bind costs one more try."""
    for attempt in range(tries):
        port = free_port(HOST)
        child = Child([*args, HOST, port], cwd)
        try:
            await child.started(pattern.format(port=port), HOST, port)
            return child, port
        except ServerFailed:
            await asyncio.to_thread(child.stop)
            if attempt == tries - 1:
                raise


def has_site_command():
    return importlib.util.find_spec("veltra_reactpy.__main__") is not None


class SiteServer:
    """The whole corpus through `veltra-reactpy serve FOLDER`: each page at its
    own path below the server's root."""

    def __init__(self, folder, follow_links=False):
        self.folder = folder
        self.options = ["--follow-links"] * follow_links
        self.child = None
        self.base = None
        self.lock = asyncio.Lock()

    async def page(self, path):
        """The served URL of `path`, and how to let go of it."""
        async with self.lock:
            if self.child is None or self.child.process.poll() is not None:
                if self.child is not None:
                    await asyncio.to_thread(self.child.stop)
                self.child, port = await start(
                    [*self.options, "--site", self.folder], rf"^Serving .* at http://{HOST}:{{port}}/"
                )
                self.base = f"http://{HOST}:{port}/"
        relative = path.relative_to(self.folder).as_posix()
        return self.base + urllib.parse.quote(relative), self.base, None

    async def close(self):
        if self.child is not None:
            await asyncio.to_thread(self.child.stop)


class OriginalSite:
    """The corpus folder as a plain static site, rooted where the command is
    rooted: what a reader of the original reads. A file:// reading differs
    by its transport alone (a root-absolute link leads to the disk's root,
    a script sees no http origin and no cookies, a file:// script loads);
    this server follows every symlink, as a static server does by default."""

    def __init__(self, folder):
        class Handler(http.server.SimpleHTTPRequestHandler):
            protocol_version = "HTTP/1.1"  # keep-alive, as the served side has

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer((HOST, 0), functools.partial(Handler, directory=str(folder)))
        self.server.daemon_threads = True
        self.base = f"http://{HOST}:{self.server.server_address[1]}/"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class PageServers:
    """One server per page, as a user's script serves one page: at /, from a
    working folder whose "assets" is the corpus folder."""

    def __init__(self, folder, work):
        self.folder = folder
        self.work = work

    async def page(self, path):
        child, port = await start([path], rf"^Running with .* at http://{HOST}:{{port}}$", cwd=self.work)
        base = f"http://{HOST}:{port}/"
        return base, base, child

    async def close(self):
        pass


# Resolves once no node has changed for `quiet` ms, or after `limit` ms in all.
QUIET = """([quiet, limit]) => new Promise(done => {
    const finish = () => { observer.disconnect(); clearTimeout(cap); done(); };
    let timer = setTimeout(finish, quiet);
    const observer = new MutationObserver(() => { clearTimeout(timer); timer = setTimeout(finish, quiet); });
    observer.observe(document, {subtree: true, childList: true, attributes: true, characterData: true});
    const cap = setTimeout(finish, limit);
})"""

# Once the fonts that the page uses have loaded, and with scripts on two
# frames later (the layout of what came last is painted); with scripts off
# no frame callback runs, and the screenshot waits for its own frame.
FONTS = "() => document.fonts.ready.then(() => true)"
PAINTED = """() => document.fonts.ready.then(() => new Promise(done =>
    requestAnimationFrame(() => requestAnimationFrame(() => done(true)))))"""

# Transitions and animations end where they would end (endless ones are
# stopped): a computed style or a pixel is read at rest, not part way.
AT_REST = """() => { for (const a of document.getAnimations()) { try { a.finish(); } catch (e) { a.cancel(); } } }"""

# The delay of a meta refresh that leads elsewhere, or null.
REFRESH = """() => {
    const meta = document.querySelector('meta[http-equiv="refresh" i]');
    const match = meta && /^\\s*(\\d+(?:\\.\\d*)?)\\s*[;,]\\s*(?:url\\s*=\\s*)?\\S/i.exec(meta.content || '');
    return match ? parseFloat(match[1]) : null;
}"""

# Whether the served page runs ReactPy's client by its own script (a page
# with the handover says so in its HTML: it sets veltraLive once the live
# layout is in and the page's scripts have run, and leaves the document).
HANDOVER = "window.veltraLive"
HAS_CLIENT = "() => !!document.querySelector('script[src*=\"/_reactpy/\"]')"

PIXEL_DIFF = """async ([a, b]) => {
    const load = async data => createImageBitmap(await (await fetch('data:image/png;base64,' + data)).blob());
    const [first, second] = await Promise.all([load(a), load(b)]);
    const width = Math.max(first.width, second.width), height = Math.max(first.height, second.height);
    const pixels = image => {
        const canvas = new OffscreenCanvas(width, height);
        const context = canvas.getContext('2d');
        context.drawImage(image, 0, 0);
        return new Uint32Array(context.getImageData(0, 0, width, height).data.buffer);
    };
    // Outside the smaller image the pixels are transparent, which no screenshot is.
    const x = pixels(first), y = pixels(second);
    let differing = 0;
    for (let i = 0; i < x.length; i++) if (x[i] !== y[i]) differing++;
    return differing / x.length;
}"""


class InFlight:
    """The requests of a tab that have not yet ended (a websocket is none)."""

    def __init__(self, tab):
        self.pending = set()
        self.started = 0
        self.changed = asyncio.Event()
        tab.on("request", self._start)
        tab.on("requestfinished", self._end)
        tab.on("requestfailed", self._end)

    def _start(self, request):
        self.pending.add(request)
        self.started += 1

    def _end(self, request):
        self.pending.discard(request)
        self.changed.set()

    async def idle(self, deadline):
        """Once no request is in flight, or at `deadline`."""
        while self.pending and time.monotonic() < deadline:
            self.changed.clear()
            try:
                await asyncio.wait_for(self.changed.wait(), deadline - time.monotonic())
            except asyncio.TimeoutError:
                return


# With scripts on, a page is at rest once no request is in flight and no node
# has changed for this long (ms): what a page's scripts do later than that
# comes from a timer of their own, which runs at the same time on both sides.
QUIET_MS = 300
# How long a page may take to come to rest (s) before it is read as it is.
SETTLE_LIMIT = 20


async def settle(tab, scripts, requests):
    """Waits until the page is at rest: no request in flight, with scripts on
    also no change to the document for QUIET_MS (a request that starts
    meanwhile begins the wait anew), its fonts loaded and painted; then ends
    its animations."""
    deadline = time.monotonic() + SETTLE_LIMIT
    while True:
        await requests.idle(deadline)
        if not scripts:  # without scripts no node changes and no timer runs
            break
        started = requests.started
        await tab.evaluate(QUIET, [QUIET_MS, max(QUIET_MS, (deadline - time.monotonic()) * 1000)])
        if (requests.started == started and not requests.pending) or time.monotonic() >= deadline:
            break
    await asyncio.wait_for(tab.evaluate(PAINTED if scripts else FONTS), max(5.0, deadline - time.monotonic()))
    await tab.evaluate(AT_REST)


async def has_handover(documents):
    """Whether the last HTML answer of the main frame (past redirects, which
    have no body) holds the handover."""
    for response in reversed(documents):
        if 300 <= response.status < 400:
            continue
        try:
            return HANDOVER in await response.text()
        except Exception:  # a body the browser did not keep
            return False
    return False


async def open_page(tab, url, scripts, layout, redirects=5, timeout=60):
    """Opens `url` and waits until the page has settled: its load event
    fired, where the page runs ReactPy's client (`layout`) the live layout in
    and the page's scripts run after it (veltraLive), then at rest (see
    settle), and a meta refresh or a script's redirect followed (up to
    `redirects` of them). Returns the main frame's HTML responses, the last
    one last."""
    navigations = [0]
    arrived = asyncio.Event()

    def navigated(frame):
        if frame == tab.main_frame:
            navigations[0] += 1
            arrived.clear()

    tab.on("framenavigated", navigated)
    requests = InFlight(tab)
    documents = []  # the main frame's HTML responses, the last one last

    def answered(response):
        if response.request.is_navigation_request() and response.frame == tab.main_frame:
            documents.append(response)

    tab.on("response", answered)
    if layout:
        tab.on("websocket", lambda ws: ws.on("framereceived", lambda _: arrived.set()))
    await tab.goto(url, wait_until="load", timeout=timeout * 1000)
    deadline = time.monotonic() + timeout
    followed = 0
    while True:
        before = navigations[0]
        try:
            await tab.wait_for_load_state("load", timeout=timeout * 1000)
            if layout and await has_handover(documents):
                await tab.wait_for_function(LIVE, timeout=max(1.0, deadline - time.monotonic()) * 1000)
            elif layout and await tab.evaluate(HAS_CLIENT):
                await asyncio.wait_for(arrived.wait(), max(1.0, deadline - time.monotonic()))
            await settle(tab, scripts, requests)
            delay = await tab.evaluate(REFRESH)
        except asyncio.TimeoutError:
            raise TimeoutError(f"no layout within {timeout} s") from None
        except Exception as error:  # the page navigated while it was being looked at
            if "navigat" not in str(error) or time.monotonic() > deadline:
                raise
            await asyncio.sleep(0.1)
            continue
        if navigations[0] != before:
            continue
        if delay is None or delay > 5 or followed == redirects:
            return documents
        try:
            await tab.wait_for_event(
                "framenavigated", predicate=lambda f: f == tab.main_frame, timeout=(delay + 10) * 1000
            )
        except Exception:  # a refresh that leads nowhere
            return documents
        followed += 1


def watch_requests(tab, served):
    """What the page requests: path or URL -> [resource type, loaded, why not]."""
    seen = {}

    def note(url, kind, ok, why):
        entry = seen.setdefault(url.partition("#")[0], [kind, False, why])
        if ok:
            entry[1:] = [True, None]

    def response(r):
        kind = r.request.resource_type
        if kind not in RESOURCE_TYPES:
            return
        # file: answers have no status of their own
        ok = r.status < 400 or (not served and r.status == 0)
        why = None if ok else f"status {r.status}"
        if ok and served:
            # A file answered with the wrong type is a file the browser refuses.
            kind_of = r.headers.get("content-type", "")
            wanted = {"stylesheet": "text/css", "image": "image/"}.get(kind)
            if wanted and not kind_of.startswith(wanted):
                ok, why = False, f"answered as {kind_of or 'no type'}"
        note(r.url, kind, ok, why)

    tab.on("response", response)
    tab.on(
        "requestfailed",
        lambda r: r.resource_type in RESOURCE_TYPES and note(r.url, r.resource_type, False, r.failure or "failed"),
    )
    return seen


def missing_resources(original, served, base_a, base_b):
    """What the original loads from its site that the served page does not
    load, how many files the original loads from its site, and what it loads
    from outside it (files elsewhere on the disk, which no site server
    serves). A request that fails for the original does not count."""
    outside = sorted(u for u, (_, ok, _) in original.items() if ok and not u.startswith(base_a))
    a = {fidelity_checks.site_path(u, base_a): e for u, e in original.items() if u.startswith(base_a)}
    b = {fidelity_checks.site_path(u, base_b): e for u, e in served.items()}
    missing = [
        (key, f"{kind}: " + (b[key][2] if key in b else "not requested"))
        for key, (kind, ok, _) in sorted(a.items())
        if ok and not (key in b and b[key][1])
    ]
    return missing, sum(1 for _, ok, _ in a.values() if ok), outside


async def screenshot(tab):
    height = await tab.evaluate(
        "() => Math.max(document.documentElement.scrollHeight, document.body ? document.body.scrollHeight : 0)"
    )
    clip = {"x": 0, "y": 0, "width": VIEWPORT["width"], "height": max(1, min(height, SHOT_HEIGHT))}
    # A long page on a loaded machine takes longer than the default 30 s.
    return await tab.screenshot(full_page=True, clip=clip, animations="disabled", caret="hide", timeout=180_000)


def short_error(error):
    return f"{type(error).__name__}: {(str(error).splitlines() or [''])[0][:300]}"


async def check_mode(browser, compare, original_url, served_url, bases, scripts, shots=None):
    """One page in one mode: both readings, their differences, the resources
    and the screenshots. With scripts on, where attributes differ, the
    original is read a second time (in a context of its own), and what the
    page's scripts set otherwise on each load is not compared."""
    result = ModeResult()
    contexts = []

    async def tab_of():
        contexts.append(await browser.new_context(java_script_enabled=scripts, viewport=VIEWPORT))
        return await contexts[-1].new_page()

    async def original_reading():
        tab = await tab_of()
        requests = watch_requests(tab, served=False)
        documents = await open_page(tab, original_url, scripts, layout=False)
        # Over HTTP a page that is not there still shows (the server's error
        # page): it is an original that could not be read, as from a file.
        status = next((r.status for r in reversed(documents) if not 300 <= r.status < 400), 200)
        if status >= 400:
            raise RuntimeError(f"the original answered with status {status}")
        return requests, await asyncio.wait_for(fidelity_checks.read_async(tab), 120), tab

    async def served_reading():
        tab = await tab_of()
        requests = watch_requests(tab, served=True)
        tab.on("pageerror", lambda error: result.page_errors.append(str(error).splitlines()[0][:120]))
        await open_page(tab, served_url, scripts, layout=scripts)
        reading = await asyncio.wait_for(fidelity_checks.read_async(tab, SERVED_ROOTS), 120)
        return requests, reading, await screenshot(tab)

    async def again():
        try:
            return (await original_reading())[1]
        except Exception:  # then every attribute is compared
            return None

    try:
        try:
            requests_a, original, tab = await original_reading()
            shot_a = await screenshot(tab)
        except Exception as error:
            result.error = short_error(error)
            return result
        try:
            requests_b, served, shot_b = await served_reading()
        except Exception as error:
            result.served_error = short_error(error)
            return result
        try:
            result.resources, result.resources_loaded, result.outside = missing_resources(
                requests_a, requests_b, *bases
            )
            result.differences = fidelity_checks.differences(original, served, site=bases)
            if scripts and any(d.measure == "attributes" for d in result.differences):
                second = await again()
                if second is not None:
                    result.differences = fidelity_checks.differences(
                        original, served, site=bases, unsteady_attributes=fidelity_checks.unsteady(original, second)
                    )
            result.locations = tuple(
                fidelity_checks.site_path(reading["page"]["location"], base)
                for reading, base in ((original, bases[0]), (served, bases[1]))
            )
            result.pixels = await compare.evaluate(
                PIXEL_DIFF, [base64.b64encode(shot_a).decode(), base64.b64encode(shot_b).decode()]
            )
            if shots and result.pixels >= PIXELS_EQUAL:
                shots.mkdir(parents=True, exist_ok=True)
                stem = re.sub(r"[^\w.-]+", "_", served_url.split("/", 3)[-1]) + ("-on" if scripts else "-off")
                (shots / f"{stem}-original.png").write_bytes(shot_a)
                (shots / f"{stem}-served.png").write_bytes(shot_b)
        except Exception as error:  # the tool's own fault, reported with the page
            result.error = f"comparing: {short_error(error)}"
        return result
    finally:
        for context in contexts:
            await context.close()


async def check_corpus(
    browser, compare, name, folder, paths, modes, jobs, progress, follow_links, shots, original="http"
):
    with tempfile.TemporaryDirectory(prefix="fidelity-") as work:
        if has_site_command():
            servers = SiteServer(folder, follow_links)
        else:
            # The app serves ./assets/<folder>/...: the pages' own folder, so
            # that /_static/pygments.css is FOLDER/_static/pygments.css.
            os.symlink(folder, pathlib.Path(work) / "assets")
            servers = PageServers(folder, work)
        site = OriginalSite(folder) if original == "http" else None
        original_base = site.base if site else folder.as_uri() + "/"

        def original_url(path):
            if site is None:
                return path.as_uri()
            return original_base + urllib.parse.quote(path.relative_to(folder).as_posix())

        gate = asyncio.Semaphore(jobs)
        done = 0

        async def one(path):
            nonlocal done
            result = PageResult(name, path.relative_to(folder).as_posix())
            async with gate:
                child = None
                try:
                    url, base, child = await servers.page(path)
                except Exception as error:
                    for mode in modes:
                        result.modes[mode] = ModeResult(served_error=f"the server did not start: {short_error(error)}")
                else:
                    try:
                        for mode in modes:
                            result.modes[mode] = await check_mode(
                                browser, compare, original_url(path), url, (original_base, base), MODES[mode], shots
                            )
                    finally:
                        if child is not None:
                            await asyncio.to_thread(child.stop)
            done += 1
            if progress:
                print(f"\r{name}: {done}/{len(paths)} pages", end="", file=sys.stderr, flush=True)
            return result

        try:
            return await asyncio.gather(*(one(p) for p in paths))
        finally:
            if progress:
                print(file=sys.stderr)
            await servers.close()
            if site is not None:
                await asyncio.to_thread(site.close)


async def check_all(corpora, modes, jobs, progress, follow_links=False, shots=None, original="http"):
    from playwright.async_api import async_playwright

    executable = chromium()
    if executable is None:
        sys.exit("Chromium is not installed (apt-get install chromium)")
    results = []
    async with async_playwright() as playwright:
        browser = await playwright.chromium.launch(executable_path=executable, headless=True)
        try:
            compare = await (await browser.new_context()).new_page()
            for name, folder, paths in corpora:
                results += await check_corpus(
                    browser,
                    compare,
                    name,
                    folder,
                    paths,
                    modes,
                    jobs,
                    progress,
                    follow_links,
                    shots and shots / name,
                    original,
                )
        finally:
            await browser.close()
    return results


def percent(n, total):
    return f"{n} of {total} ({100 * n / total:.0f} %)" if total else "-"


def report(results, corpora, modes, seconds, road):
    """Prints the tables and the differences by kind; returns the exit status."""
    print(
        f"fidelity: {len(results)} pages of {len(corpora)} corpora, modes {', '.join(modes)}, "
        f"{seconds:.0f} s, served {road}"
    )
    measures = ALL_MEASURES[:2] + ["text", "words"] + ALL_MEASURES[3:]
    print()
    print("Pages equal on each measure, per corpus and mode (scripts off / on on both sides):")
    print()
    print("| corpus | scripts | " + " | ".join(HEADINGS[m] for m in measures) + " | all of these |")
    print("| --- | --- |" + " --- |" * (len(measures) + 1))
    for name, _, _ in corpora:
        for mode in modes:
            here = [r.modes[mode] for r in results if r.corpus == name]
            cells = [percent(sum(m.equal(measure) for m in here), len(here)) for measure in measures]
            every = percent(sum(all(m.equal(x) for x in ALL_MEASURES) for m in here), len(here))
            print(f"| {name} | {mode} | " + " | ".join(cells) + f" | {every} |")
    print()
    for mode in modes:
        shares = sorted(r.modes[mode].pixels for r in results if r.modes[mode].pixels is not None)
        if shares:
            print(
                f"scripts {mode}: pixels differing, median {shares[len(shares) // 2]:.2%}, "
                f"worst {shares[-1]:.2%}, over {len(shares)} pages"
            )
        errors = collections.Counter(e for r in results for e in r.modes[mode].page_errors)
        if errors:
            print(
                f"scripts {mode}: errors raised by the pages' scripts, served, {sum(errors.values())} times; "
                "most often:"
            )
            for message, times in errors.most_common(3):
                print(f"  {times:>6} × {message}")

    status = 0
    for label, attribute in (
        ("pages not read or compared: the original, or the tool failed", "error"),
        ("served pages not read", "served_error"),
    ):
        failed = [(r, mode) for r in results for mode in modes if getattr(r.modes[mode], attribute)]
        if failed:
            status |= attribute == "error"
            print(f"\n{label} ({len(failed)}):")
            for r, mode in failed[:20]:
                print(f"  {r.corpus} {r.path} (scripts {mode}): {getattr(r.modes[mode], attribute)}")

    missing = collections.Counter()
    where = {}
    for r in results:
        for mode in modes:
            for key, why in r.modes[mode].resources:
                kind = f"{r.corpus}: {why}"
                missing[kind] += 1
                where.setdefault(kind, f"{key} from {r.path}")
    outside = collections.Counter(u for r in results for mode in modes for u in r.modes[mode].outside)
    if outside:
        pages = sum(1 for r in results for mode in modes if r.modes[mode].outside)
        print(
            f"\nfiles from outside the site that the originals load (not counted; no site server serves "
            f"them), over {pages} pages and modes:"
        )
        for url, times in outside.most_common(4):
            print(f"  {times:>6} × {url}")
    if missing:
        print("\nresources that the original loads from its site and the served page does not (requests, by why):")
        for kind, times in missing.most_common(12):
            print(f"  {times:>6} × {kind}  (e.g. {where[kind]})")

    by_kind = collections.defaultdict(list)
    for r in results:
        for mode in modes:
            for d in r.modes[mode].differences:
                by_kind[d.kind].append((r, mode, d))
    if by_kind:
        print("\ndifferences by kind (pages and mode, occurrences):")
    for kind, found in sorted(by_kind.items(), key=lambda item: -len({(r.path, m) for r, m, _ in item[1]})):
        cause = CAUSES.get(kind)
        print(f"\n{kind}: {len({(r.corpus, r.path, m) for r, m, _ in found})} pages, {len(found):,} times")
        print(f"  cause: {cause.text if cause else 'not known'}")
        if cause and cause.out_of_scope:
            print(f"  stays: {cause.out_of_scope}")
        details = collections.Counter(d.detail for _, _, d in found)
        for detail, times in details.most_common(4):
            r = next(r for r, _, d in found if d.detail == detail)
            print(f"  {times:>6} × {detail}  ({r.corpus} {r.path})")
    return status


def sample(paths, n):
    """`n` pages spread evenly over the sorted list: the same on every run."""
    if not n or n >= len(paths):
        return paths
    step = len(paths) / n
    return [paths[int(i * step)] for i in range(n)]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "corpora",
        nargs="*",
        metavar="CORPUS",
        help=f"folders or names of: {', '.join([*CORPORA, *MORE_CORPORA])} (default: the first five installed)",
    )
    parser.add_argument("--sample", type=int, default=0, help="only N pages of each corpus, spread over it")
    parser.add_argument("--only", nargs="+", metavar="PAGE", help="only these pages (paths below the one CORPUS)")
    parser.add_argument("--modes", default="off,on", help="off, on or both (default: off,on)")
    parser.add_argument("--jobs", type=int, default=4, help="pages at once (default: 4)")
    parser.add_argument("--json", type=pathlib.Path, help="write every result to this file")
    parser.add_argument(
        "--follow-links",
        action="store_true",
        help="serve with the command's --follow-links (what links out of the folder lead to is served)",
    )
    parser.add_argument(
        "--shots", type=pathlib.Path, metavar="FOLDER", help="keep both screenshots of every page that differs here"
    )
    parser.add_argument(
        "--original",
        choices=["http", "file"],
        default="http",
        help="read the originals from a static server of the corpus folder (default) or as file:// URLs",
    )
    parser.add_argument("--quiet", action="store_true", help="no progress line")
    args = parser.parse_args(argv)

    modes = [m for m in args.modes.split(",") if m]
    if not modes or set(modes) - set(MODES):
        parser.error("--modes takes off, on or off,on")
    names = args.corpora or [n for n, f in CORPORA.items() if pathlib.Path(f).is_dir()]
    if not names:
        sys.exit(f"no corpus installed (apt-get install {' '.join(CORPORA)})")
    if args.only and len(names) != 1:
        parser.error("--only takes one CORPUS")
    corpora = []
    known = {**CORPORA, **MORE_CORPORA}
    for name in names:
        folder = pathlib.Path(known.get(name, name)).resolve()
        label = name if name in known else folder.name
        paths = sorted(folder.rglob("*.html"))
        if not paths:
            sys.exit(f"no pages below {folder}" + (f" (apt-get install {name})" if name in known else ""))
        if args.only:
            paths = [folder / p for p in args.only]
        corpora.append((label, folder, sample(paths, args.sample)))

    # Stopped by a signal, the tool stops its servers first.
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda number, frame: sys.exit(128 + number))
    start = time.perf_counter()
    try:
        results = asyncio.run(
            check_all(corpora, modes, args.jobs, not args.quiet, args.follow_links, args.shots, args.original)
        )
    finally:
        Child.stop_all()
    road = "by `veltra-reactpy serve FOLDER`" if has_site_command() else "one process per page (examples/serve.py)"
    if has_site_command() and args.follow_links:
        road = road.replace("FOLDER", "FOLDER --follow-links")
    if args.json:
        args.json.write_text(
            json.dumps(
                {
                    "road": "site" if has_site_command() else "page",
                    "follow_links": args.follow_links,
                    "original": args.original,
                    "modes": modes,
                    "pages": [
                        {"corpus": r.corpus, "path": r.path, "modes": {m: x.as_json() for m, x in r.modes.items()}}
                        for r in results
                    ],
                },
                indent=1,
            )
        )
    road += ", originals " + ("from a static server of FOLDER" if args.original == "http" else "as file:// URLs")
    return report(results, corpora, modes, time.perf_counter() - start, road)


if __name__ == "__main__":
    sys.exit(main())

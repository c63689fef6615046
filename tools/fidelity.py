"""What a browser shows of pages served through the package, against what it
shows of the same files opened directly.

Each HTML page below FOLDER (default Debian's python3.11-doc,
/usr/share/doc/python3.11/html) is served by its own process, as a user's
script serves a page (`_create_app`, `_parse_head`, `_parse_body`,
`_configure`, `_run`), from a working folder whose "assets" is FOLDER, so the
page's stylesheets and images (`../_static/...`) are served by the asset route.
Headless Chromium (Debian's, never downloaded) opens the served page, waits for
ReactPy's first render and reads it; it reads the original file opened
directly with JavaScript off; the readings are compared (tests/browser/
fidelity_checks.py): the visible text of the body, the text of every pre, the
elements by name, their attributes, the state of controls, what each svg draws.
It prints a table and the differences grouped by kind, each with its cause.
The exit status is 1 when a page could not be read or a difference has a cause
that the package can mend.

    .venv/bin/python tools/fidelity.py [--sample N | --only PAGE...] [--jobs N] [FOLDER]
"""

from __future__ import annotations

import argparse
import asyncio
import collections
import dataclasses
import os
import pathlib
import socket
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "tests"), str(ROOT / "tests" / "browser")]

import fidelity_checks  # noqa: E402
from conftest import ServerProcess, chromium  # noqa: E402
from fidelity_checks import CAUSES, MEASURES, PAINTED_ROOT  # noqa: E402

DOCS = pathlib.Path("/usr/share/doc/python3.11/html")
HOST = "127.0.0.1"
VIEWPORT = {"width": 1280, "height": 1000}


@dataclasses.dataclass
class PageResult:
    path: pathlib.Path
    differences: list = dataclasses.field(default_factory=list)
    pres: int = 0
    pres_equal: int = 0
    svgs: int = 0
    svgs_equal: int = 0
    error: str | None = None
    page_errors: list = dataclasses.field(default_factory=list)

    def equal(self, measure):
        return self.error is None and not any(d.measure == measure for d in self.differences)


def free_port():
    with socket.socket() as sock:
        sock.bind((HOST, 0))
        return sock.getsockname()[1]


def start_server(page, cwd, tries=2):
    """The page's server process, once it accepts connections, and its port.
    A port that another process takes between the probe and the bind costs
    one more try."""
    for attempt in range(tries):
        port = free_port()
        server = ServerProcess([ROOT / "tests" / "browser" / "fidelity_checks.py", page, HOST, port], cwd)
        try:
            server.wait_for(rf"^Running with .* at http://{HOST}:{port}$")
            server.wait_until_listening(HOST, port)
            return server, port
        except AssertionError:
            server.kill()
            if attempt == tries - 1:
                raise


async def check_page(browser, path, cwd, stopping):
    """Reads the original and the served page; the server's stop is left to
    `stopping`, so that the next page need not wait for it."""
    result = PageResult(path)
    starting = asyncio.create_task(asyncio.to_thread(start_server, path, cwd))
    original_context = await browser.new_context(java_script_enabled=False, viewport=VIEWPORT)
    # With scripts the served page runs the page's own: both are read without.
    served_context = await browser.new_context(java_script_enabled=False, viewport=VIEWPORT)
    server = None
    try:
        tab = await original_context.new_page()
        await tab.goto(path.as_uri())
        original = await fidelity_checks.read_async(tab)
        try:
            server, port = await starting
        except AssertionError as error:
            result.error = f"the server did not start: {str(error)[-300:]}"
            return result
        tab = await served_context.new_page()
        tab.on("pageerror", lambda error: result.page_errors.append(str(error).splitlines()[0][:120]))
        await tab.goto(f"http://{HOST}:{port}/")
        await tab.wait_for_selector(PAINTED_ROOT, state="attached", timeout=60_000)
        served = await fidelity_checks.read_async(tab, PAINTED_ROOT)
    except Exception as error:  # a page that cannot be read is a result of its own
        result.error = f"{type(error).__name__}: {str(error).splitlines()[0][:300]}"
        return result
    finally:
        if server is None and not starting.done():
            server, _ = await starting
        if server is not None:
            stopping.append(asyncio.create_task(asyncio.to_thread(server.interrupt)))
        await original_context.close()
        await served_context.close()
    result.differences = fidelity_checks.differences(original, served)
    result.pres = len(original["pres"])
    result.pres_equal = sum(a == b for a, b in zip(original["pres"], served["pres"]))
    result.svgs = len(original["drawn"])
    result.svgs_equal = sum(a == b for a, b in zip(original["drawn"], served["drawn"]))
    return result


async def check_all(paths, folder, jobs, progress):
    from playwright.async_api import async_playwright

    executable = chromium()
    if executable is None:
        sys.exit("Chromium is not installed (apt-get install chromium)")
    with tempfile.TemporaryDirectory(prefix="fidelity-") as work:
        # The app serves ./assets/<folder>/...: the pages' own folder, so that
        # /_static/pygments.css is FOLDER/_static/pygments.css.
        os.symlink(folder.resolve(), pathlib.Path(work) / "assets")
        async with async_playwright() as playwright:
            browser = await playwright.chromium.launch(executable_path=executable, headless=True)
            gate = asyncio.Semaphore(jobs)
            stopping = []
            done = 0

            async def one(path):
                nonlocal done
                async with gate:
                    result = await check_page(browser, path, work, stopping)
                done += 1
                if progress:
                    print(f"\r{done}/{len(paths)} pages", end="", file=sys.stderr, flush=True)
                return result

            try:
                return await asyncio.gather(*(one(p) for p in paths))
            finally:
                if progress:
                    print(file=sys.stderr)
                await asyncio.gather(*stopping, return_exceptions=True)
                await browser.close()


def percent(n, total):
    return f"{n:,} of {total:,} ({100 * n / total:.1f} %)" if total else "0 of 0"


def report(results, folder, seconds):
    """Prints the table and the differences by kind; returns the exit status."""
    read = [r for r in results if r.error is None]
    n = len(results)
    pres = sum(r.pres for r in read)
    svgs = sum(r.svgs for r in read)
    print(f"fidelity: {n} pages below {folder}, {seconds:.0f} s")
    print()
    print("| measure | pages equal |")
    print("| --- | --- |")
    print(f"| read in both | {percent(len(read), n)} |")
    names = {"text": "visible text", "pre": "text of every pre", "elements": "elements by name",
             "attributes": "attributes", "state": "state of controls", "svg": "what every svg draws"}
    for measure in MEASURES:
        print(f"| {names[measure]} | {percent(sum(r.equal(measure) for r in results), n)} |")
    print(f"| all of these | {percent(sum(all(r.equal(m) for m in MEASURES) for r in results), n)} |")
    print()
    with_pre = sum(1 for r in read if r.pres)
    print(f"pre blocks with the same text: {percent(sum(r.pres_equal for r in read), pres)}, over {with_pre} pages")
    print(f"svg drawing the same: {percent(sum(r.svgs_equal for r in read), svgs)}")
    errors = collections.Counter(e for r in read for e in r.page_errors)
    if errors:
        # The page's own scripts run before ReactPy has rendered the body.
        print(f"errors raised by the pages' own scripts, served: {sum(errors.values())} over "
              f"{sum(1 for r in read if r.page_errors)} pages; most often:")
        for message, times in errors.most_common(3):
            print(f"  {times:>6} × {message}")

    status = 0
    failed = [r for r in results if r.error]
    if failed:
        status = 1
        print(f"\npages not read ({len(failed)}):")
        for r in failed:
            print(f"  {r.path.relative_to(folder)}: {r.error}")

    by_kind = collections.defaultdict(list)
    for r in read:
        for d in r.differences:
            by_kind[d.kind].append((r.path, d))
    if by_kind:
        print("\ndifferences by kind (pages, occurrences):")
    for kind, found in sorted(by_kind.items(), key=lambda item: -len({p for p, _ in item[1]})):
        cause = CAUSES.get(kind)
        pages = len({p for p, _ in found})
        print(f"\n{kind}: {pages} pages, {len(found):,} times")
        if cause is None:
            print("  cause: not known")
        else:
            print(f"  cause: {cause.text}")
            if cause.out_of_scope:
                print(f"  stays: {cause.out_of_scope}")
        if cause is None or cause.out_of_scope is None:
            status = 1
        details = collections.Counter(d.detail for _, d in found)
        for detail, times in details.most_common(4):
            where = next(p for p, d in found if d.detail == detail).relative_to(folder)
            print(f"  {times:>6} × {detail}  ({where})")
    return status


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("folder", nargs="?", type=pathlib.Path, default=DOCS)
    parser.add_argument("--sample", type=int, default=0, help="only N pages, spread over the folder")
    parser.add_argument("--only", nargs="+", metavar="PAGE", help="only these pages (paths below FOLDER)")
    parser.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 1), help="pages at once")
    parser.add_argument("--quiet", action="store_true", help="no progress line")
    args = parser.parse_args(argv)

    folder = args.folder.resolve()
    paths = sorted(folder.rglob("*.html"))
    if not paths:
        sys.exit(f"no pages below {folder} (apt-get install python3.11-doc)")
    if args.only:
        paths = [folder / name for name in args.only]
    if args.sample and args.sample < len(paths):
        step = len(paths) / args.sample
        paths = [paths[int(i * step)] for i in range(args.sample)]
    start = time.perf_counter()
    results = asyncio.run(check_all(paths, folder, args.jobs, not args.quiet))
    return report(results, folder, time.perf_counter() - start)


if __name__ == "__main__":
    sys.exit(main())

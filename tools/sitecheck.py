"""Serves a folder of pages with the command and checks a sample of them in
headless Chromium against the original files opened directly:

- every stylesheet, image and font the original loads, the served page loads
  too (a request that fails for the original is not counted);
- every link of the original to another page of the folder answers on the
  served site with that page, its title the original's.

    .venv/bin/python tools/sitecheck.py FOLDER [--sample N] [--links N] [--follow-links] [--shots DIR]

Prints the figures and every file or link the served site missed; exits 1
when there is one.
"""

import argparse
import html
import os
import re
import signal
import socket
import subprocess
import sys
import time
import urllib.parse
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from conftest import chromium

KINDS = ("stylesheet", "image", "font")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def title_of(html_bytes):
    found = re.search(rb"<title[^>]*>(.*?)</title>", html_bytes, re.S | re.I)
    return re.sub(r"\s+", " ", html.unescape(found.group(1).decode("utf-8", "replace"))).strip() if found else None


def loads(page, url, served):
    """The folder-relative paths of what `url` loaded (stylesheets, images,
    fonts), and the links of its DOM."""
    loaded, failed = set(), set()

    def finished(request):
        if request.resource_type not in KINDS:
            return
        response = request.response()
        (loaded if response is None or response.status < 400 else failed).add(request.url)

    page.on("requestfinished", finished)
    page.on("requestfailed", lambda r: r.resource_type in KINDS and failed.add(r.url))
    page.goto(url, wait_until="load", timeout=60_000)
    if served:
        page.wait_for_function("() => window.veltraLive === true", timeout=60_000)
    try:
        page.wait_for_load_state("networkidle", timeout=15_000)
    except Exception:
        pass
    links = page.eval_on_selector_all("a[href]", "as => as.map(a => a.href)")
    page.remove_listener("requestfinished", finished)
    return loaded - failed, links


def relative(url, base):
    if not url.startswith(base):
        return None
    return urllib.parse.unquote(url[len(base) :].split("#")[0].split("?")[0])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder", type=Path)
    parser.add_argument("--sample", type=int, default=20)
    parser.add_argument("--follow-links", action="store_true")
    parser.add_argument("--shots", type=Path)
    parser.add_argument("--links", type=int, default=15, help="new link targets asked per page")
    args = parser.parse_args()
    folder = args.folder.resolve()
    pages = sorted(p for p in folder.rglob("*.html") if not any(part.startswith(".") for part in p.parts))
    step = max(1, len(pages) // args.sample)
    sample = pages[::step][: args.sample]

    port = free_port()
    command = [sys.executable, "-m", "veltra_reactpy", "serve", str(folder), "--port", str(port)]
    if args.follow_links:
        command.append("--follow-links")
    server = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = server.stdout.readline()
    if not line.startswith("Serving"):
        sys.exit(f"sitecheck: the server did not start: {line}")
    site = f"http://127.0.0.1:{port}/"
    origin = folder.as_uri() + "/"

    from playwright.sync_api import sync_playwright

    figures = dict(pages=0, original=0, served=0, links=0, reached=0)
    missed = []
    checked = set()  # link targets already asked
    started = time.monotonic()
    try:
        with sync_playwright() as playwright:
            browser = playwright.chromium.launch(executable_path=chromium(), headless=True)
            context = browser.new_context(viewport={"width": 1200, "height": 900})
            for file in sample:
                rel = file.relative_to(folder).as_posix()
                page = context.new_page()
                original, links = loads(page, file.as_uri(), served=False)
                page.close()
                page = context.new_page()
                served, _ = loads(page, site + urllib.parse.quote(rel), served=True)
                if args.shots:
                    args.shots.mkdir(parents=True, exist_ok=True)
                    page.screenshot(path=str(args.shots / (rel.replace("/", "_") + ".png")))
                page.close()
                original = {r for u in original if (r := relative(u, origin))}
                served = {r for u in served if (r := relative(u, site))}
                figures["pages"] += 1
                figures["original"] += len(original)
                figures["served"] += len(original & served)
                missed += [f"{rel}: file {r}" for r in sorted(original - served)]
                targets = sorted({r for u in links if (r := relative(u, origin)) and r.endswith(".html")} - checked)
                checked.update(targets[: args.links])
                for target in targets[: args.links]:
                    figures["links"] += 1
                    want = title_of((folder / target).read_bytes())
                    try:
                        with urllib.request.urlopen(site + urllib.parse.quote(target), timeout=60) as response:
                            got = title_of(response.read())
                    except OSError as error:
                        got = f"error {error}"
                    if got == want:
                        figures["reached"] += 1
                    else:
                        missed.append(f"{rel}: link {target}: title {got!r}, not {want!r}")
            browser.close()
    finally:
        server.send_signal(signal.SIGINT)
        server.wait(30)

    print(
        f"{folder}: {figures['pages']} pages of {len(pages)} in {time.monotonic() - started:.0f} s; "
        f"stylesheets, images and fonts the originals load: {figures['original']}, served: {figures['served']}; "
        f"links to pages asked (up to {args.links} new ones per page): {figures['links']}, "
        f"reached with their title: {figures['reached']}"
    )
    for line in missed[:40]:
        print("  missed", line)
    if len(missed) > 40:
        print(f"  ... and {len(missed) - 40} more")
    return 1 if missed else 0


if __name__ == "__main__":
    os.environ.setdefault("PYTHONUNBUFFERED", "1")
    sys.exit(main())

"""Random pages through `veltra-reactpy serve`, compared in Chromium with the
same files opened directly (JavaScript off): the text each page shows (raw
innerText, whitespace and all) and its elements' names in document order.

    tools/random_pages.py [--count N] [--seed S] [--invalid SHARE] [--jobs J] [--keep FOLDER]

Valid pages are HTML5 that no tree builder has to repair: every end tag
written, only content that its parent may hold, no misnesting. Invalid pages
are the same with faults of the kinds real pages have (omitted end tags, a
block inside a p, misnested formatting, rows without tbody, stray end tags,
nested links, bare & and <, duplicate attributes, upper-case and unquoted
markup). Each page is made from its own seed (SEED + its number), so a page
that differs is made again by `--seed` and its number. Exits 1 when any
valid page differs, and prints each difference.
"""

from __future__ import annotations

import argparse
import asyncio
import random
import shutil
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

from server_process import ServerFailed, ServerProcess  # noqa: E402

WORDS = (
    "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi rho sigma tau "
    "upsilon phi chi psi omega déjà vu naïve café 東京 Ελλάδα"
).split()
ENTITIES = ["&amp;", "&lt;", "&gt;", "&quot;", "&#39;", "&nbsp;", "&copy;", "&eacute;", "&#x263A;", "&#8212;"]
BLANKS = [" ", " ", " ", "  ", "\n", "\n  ", "\t", " \n\n "]

PHRASING = "span b i em strong code small sub sup mark abbr q s u kbd var samp cite dfn bdi".split()
FLOW = "div section article aside nav blockquote figure".split()
HEADINGS = "h1 h2 h3 h4 h5 h6".split()
INTERACTIVE = {"a", "button", "label", "select", "textarea", "input", "details"}


class Page:
    def __init__(self, rng: random.Random, valid: bool):
        self.rng = rng
        self.valid = valid
        self.ids = 0
        self.budget = rng.randint(30, 160)  # elements

    # ---- pieces ----

    def words(self, n=None):
        rng = self.rng
        out = []
        for _ in range(n or rng.randint(1, 6)):
            out.append(rng.choice(WORDS) if rng.random() > 0.15 else rng.choice(ENTITIES))
            out.append(rng.choice(BLANKS))
        text = "".join(out)
        if not self.valid and rng.random() < 0.1:
            text += rng.choice([" a & b ", " 1 < 2 ", " &notit; ", " x&y "])
        return text

    def attributes(self, tag):
        rng = self.rng
        parts = []
        if rng.random() < 0.3:
            self.ids += 1
            parts.append(f'id="e{self.ids}"')
        if rng.random() < 0.4:
            classes = [rng.choice(["note", "x", "y-z", "w_1", "big"]) for _ in range(rng.randint(1, 3))]
            parts.append('class="' + rng.choice([" ", "  ", "\t", " \n"]).join(classes) + rng.choice(["", " "]) + '"')
        if rng.random() < 0.15:
            parts.append(f'title="{self.words(2).strip()}"')
        if rng.random() < 0.1:
            parts.append(f'data-n="{rng.randint(0, 99)}"')
        if rng.random() < 0.05 and tag not in ("option",):
            parts.append("hidden")
        if rng.random() < 0.05:
            parts.append('lang="en"' if rng.random() < 0.5 else 'dir="rtl"')
        if not self.valid and rng.random() < 0.05:
            parts.append('class="first" class="second"')
        if not self.valid and rng.random() < 0.05:
            parts.append(f"data-u={rng.choice(['a', 'a&amp;b', '1&copy=2'])}")
        text = "".join(" " + p for p in parts)
        return text

    def tag(self, name, attrs=None):
        name = name.upper() if not self.valid and self.rng.random() < 0.05 else name
        return f"<{name}{self.attributes(name.lower()) if attrs is None else attrs}>", f"</{name}>"

    def end(self, close, optional):
        # Omitted end tags are valid for some elements but every reader must imply them.
        if not self.valid and optional and self.rng.random() < 0.35:
            return ""
        return close

    # ---- content ----

    def phrasing(self, depth, forbid=frozenset()):
        rng = self.rng
        out = []
        for _ in range(rng.randint(1, 5)):
            r = rng.random()
            if r < 0.45 or self.budget <= 0 or depth > 9:
                out.append(self.words())
                continue
            self.budget -= 1
            if r < 0.8:
                name = rng.choice(PHRASING)
                open_, close = self.tag(name)
                out.append(open_ + self.phrasing(depth + 1, forbid) + close)
            elif r < 0.85:
                out.append(rng.choice(["<br>", "<wbr>", '<img alt="pic">']))
            elif r < 0.9 and "a" not in forbid:
                open_, close = self.tag("a", f' href="#e{rng.randint(1, 9)}"')
                out.append(open_ + self.phrasing(depth + 1, forbid | INTERACTIVE) + close)
                if not self.valid and rng.random() < 0.3:
                    out.append('<a href="#o">outer<a href="#i">inner</a></a>')
            elif r < 0.93 and not (forbid & INTERACTIVE):
                out.append(self.control())
            elif not self.valid and r < 0.97:
                out.append(rng.choice(["<b>1<i>2</b>3</i>", "</span>", "<i>x</b>y</i>", "<u>open", "</p>"]))
            else:
                out.append(self.words())
        return "".join(out)

    def control(self):
        rng = self.rng
        r = rng.random()
        if r < 0.3:
            return f'<input type="{rng.choice(["text", "checkbox"])}" name="c{rng.randint(0, 9)}">'
        if r < 0.55:
            options = "".join(f"<option>{rng.choice(WORDS)}</option>" for _ in range(rng.randint(1, 4)))
            return f"<select>{options}</select>"
        if r < 0.75:
            return f"<textarea>{self.words()}</textarea>"
        if r < 0.9:
            return f'<button type="button">{self.phrasing(9, INTERACTIVE)}</button>'
        return f'<label>{self.words(2)}<input type="checkbox"></label>'

    def flow(self, depth, forbid=frozenset()):
        rng = self.rng
        out = [rng.choice(BLANKS)]
        for _ in range(rng.randint(1, 4)):
            if self.budget <= 0 or depth > 8:
                out.append(self.words())
                break
            self.budget -= 1
            r = rng.random()
            if r < 0.3:
                open_, close = self.tag("p")
                out.append(open_ + self.phrasing(depth + 1, forbid) + self.end(close, True))
                if not self.valid and rng.random() < 0.15:
                    out.append("<p>a block<div>inside</div>the p</p>")
            elif r < 0.5:
                open_, close = self.tag(rng.choice(FLOW))
                out.append(open_ + self.flow(depth + 1, forbid) + close)
            elif r < 0.58:
                open_, close = self.tag(rng.choice(HEADINGS))
                out.append(open_ + self.phrasing(depth + 1, forbid) + close)
            elif r < 0.68:
                out.append(self.list(depth, forbid))
            elif r < 0.74:
                out.append(self.table(depth, forbid))
            elif r < 0.8:
                open_, close = self.tag("pre")
                out.append(open_ + rng.choice(["", "\n", "\n\n"]) + self.phrasing(depth + 1, forbid) + close)
            elif r < 0.85 and not (forbid & INTERACTIVE):
                summary = f"<summary>{self.phrasing(depth + 1, forbid | INTERACTIVE)}</summary>"
                open_, close = self.tag("details")
                out.append(open_ + summary + self.flow(depth + 1, forbid | {"details"}) + close)
            elif r < 0.88:
                out.append("<hr>")
            elif r < 0.92:
                out.append(f"<!-- {rng.choice(WORDS)} -->")
            else:
                out.append(self.phrasing(depth + 1, forbid))
            out.append(rng.choice(BLANKS))
        return "".join(out)

    def list(self, depth, forbid):
        rng = self.rng
        if rng.random() < 0.7:
            open_, close = self.tag(rng.choice(["ul", "ol"]))
            items = "".join(
                rng.choice(BLANKS) + self.tag("li")[0] + self.flow(depth + 2, forbid) + self.end("</li>", True)
                for _ in range(rng.randint(1, 4))
            )
            return open_ + items + close
        open_, close = self.tag("dl")
        items = "".join(
            f"<dt>{self.phrasing(depth + 2, forbid)}{self.end('</dt>', True)}"
            f"<dd>{self.flow(depth + 2, forbid)}{self.end('</dd>', True)}"
            for _ in range(rng.randint(1, 3))
        )
        return open_ + items + close

    def table(self, depth, forbid):
        rng = self.rng
        cols = rng.randint(1, 3)
        rows = []
        for _ in range(rng.randint(1, 3)):
            cells = "".join(f"<td>{self.flow(depth + 4, forbid)}{self.end('</td>', True)}" for _ in range(cols))
            rows.append(f"<tr>{cells}{self.end('</tr>', True)}")
        head = "".join(f"<th>{self.words(1)}</th>" for _ in range(cols))
        caption = f"<caption>{self.words(2)}</caption>" if rng.random() < 0.3 else ""
        if not self.valid and rng.random() < 0.5:
            return f"<table>{caption}{''.join(rows)}</table>"  # the rows without their tbody
        return f"<table>{caption}<thead><tr>{head}</tr></thead><tbody>{''.join(rows)}</tbody></table>"

    def document(self, number):
        body = self.flow(0)
        if not self.valid and self.rng.random() < 0.3:
            body += "<li>an item outside any list</li></div>"
        return (
            '<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n'
            f"<title>random page {number}</title>\n</head>\n<body>\n{body}\n</body>\n</html>\n"
        )


def make(seed: int, number: int, valid: bool) -> str:
    return Page(random.Random(seed * 1_000_003 + number), valid).document(number)


# What is compared: the raw text shown, and every element's name in order.
READ = """sel => { const root = document.querySelector(sel); const names = [];
    const SVG = 'http://www.w3.org/2000/svg';
    for (const el of root.querySelectorAll('*')) names.push((el.namespaceURI === SVG ? 'svg:' : '') + el.localName);
    return JSON.stringify({text: root.innerText, names}); }"""
SERVED_ROOT = "body"


def first_change(a, b, width=40):
    i = 0
    while i < min(len(a), len(b)) and a[i] == b[i]:
        i += 1
    return f"{a[max(0, i - width) : i + width]!r} served as {b[max(0, i - width) : i + width]!r}"


async def compare(browser, url, path, semaphore):
    import json

    async with semaphore:
        served_context = await browser.new_context()
        original_context = await browser.new_context(java_script_enabled=False)
        try:
            served = await served_context.new_page()
            await served.goto(url, wait_until="domcontentloaded", timeout=120_000)
            await served.wait_for_function("() => window.veltraLive === true", timeout=120_000)
            original = await original_context.new_page()
            await original.goto(path.as_uri(), timeout=120_000)
            a = json.loads(await original.evaluate(READ, "body"))
            b = json.loads(await served.evaluate(READ, SERVED_ROOT))
        except Exception as error:  # one page's failure is its result
            return [f"not read: {type(error).__name__}: {str(error).splitlines()[0]}"]
        finally:
            await served_context.close()
            await original_context.close()
    found = []
    if a["names"] != b["names"]:
        found.append(
            f"elements: {len(a['names'])} in the original, {len(b['names'])} served; first change "
            + first_change(" ".join(a["names"]), " ".join(b["names"]))
        )
    if a["text"] != b["text"]:
        found.append("text: " + first_change(a["text"], b["text"]))
    return found


async def run_all(pages, base_url, folder, jobs):
    from conftest import chromium
    from playwright.async_api import async_playwright

    semaphore = asyncio.Semaphore(jobs)
    async with async_playwright() as playwright:
        browser = await playwright.chromium.launch(executable_path=chromium(), headless=True)
        try:
            tasks = [compare(browser, f"{base_url}{name}", folder / name, semaphore) for name, _ in pages]
            return await asyncio.gather(*tasks)
        finally:
            await browser.close()


def serve(folder):
    """`veltra-reactpy serve FOLDER` on a free port; the process and its URL."""
    server = ServerProcess(["-m", "veltra_reactpy", "serve", folder, "--port", "0"], session=True)
    try:
        return server, server.wait_for(r"at (http://\S+/)").group(1)
    except ServerFailed:
        server.kill()
        raise


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--count", type=int, default=100)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--invalid", type=float, default=0.3, help="share of invalid pages (default 0.3)")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--keep", type=Path, help="write the pages here and keep them")
    args = parser.parse_args(argv)

    folder = args.keep or Path(tempfile.mkdtemp(prefix="random-pages-"))
    folder.mkdir(parents=True, exist_ok=True)
    chooser = random.Random(args.seed)
    pages = []
    for number in range(args.count):
        valid = chooser.random() >= args.invalid
        name = f"{'valid' if valid else 'invalid'}-{number:04d}.html"
        (folder / name).write_text(make(args.seed, number, valid), encoding="utf-8")
        pages.append((name, valid))

    server, base_url = serve(folder)
    try:
        results = asyncio.run(run_all(pages, base_url, folder, args.jobs))
    finally:
        server.stop(timeout=20)
        if not args.keep:
            shutil.rmtree(folder, ignore_errors=True)

    for kind in (True, False):
        these = [(name, found) for (name, valid), found in zip(pages, results) if valid == kind]
        same = sum(1 for _, found in these if not found)
        print(f"{'valid' if kind else 'invalid'} pages: {same} of {len(these)} show the same text and elements")
        for name, found in these:
            for line in found:
                print(f"  {name}: {line}")
    return 1 if any(found for (name, valid), found in zip(pages, results) if valid) else 0


if __name__ == "__main__":
    sys.exit(main())

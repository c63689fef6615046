"""Real pages through the whole reading and building road: every HTML page of
a folder (by default Debian's python3.11-doc, /usr/share/doc/python3.11/html)
through `_parse_head`, `_parse_body` with a render through ReactPy's Layout,
and `_parse_text`; every top-level entry's source text must evaluate, with
`html` bound to ReactPy's, equal to the element the builder makes.

With --leaks (a debug interpreter: .venv-dbg) the pages go through once more
as warm-up and then three times measured; growth of the total reference count (or of the
allocated blocks) in every measured pass is a leak.

    .venv/bin/python tools/corpus.py [--sample N] [FOLDER]
    .venv-dbg/bin/python tools/corpus.py --leaks --sample 40
"""

from __future__ import annotations

import argparse
import gc
import logging
import pathlib
import sys
import time
import warnings

import bs4

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

import fuzz_checks  # noqa: E402
from fuzz_checks import HOST, check_round_trip, quiet, render  # noqa: E402

DOCS = pathlib.Path("/usr/share/doc/python3.11/html")


def one_page(text):
    """Runs one page through everything; returns the number of entries compared."""
    head = HOST._parse_head(text)
    body = HOST._parse_body(text)
    model = render(body)["model"]
    if "error" in model or not model.get("children"):
        raise fuzz_checks.Finding(f"render failed: {str(model)[:300]}")
    head_text, body_text = quiet(HOST._parse_text, text)
    check_round_trip(head)
    # The body's content list, as _parse_body walks it, for the comparison.
    soup = bs4.BeautifulSoup(text, "html.parser")
    for comment in soup.find_all(string=lambda t: isinstance(t, bs4.Comment)):
        comment.extract()
    body_list = HOST._parse_contents(soup.body.contents)
    check_round_trip(body_list)
    if len(body_text) != len(body_list) or len(head_text) != len(head):
        raise fuzz_checks.Finding("the source lists do not match the content lists")
    return len(head) + len(body_list)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("folder", nargs="?", type=pathlib.Path, default=DOCS)
    parser.add_argument("--sample", type=int, default=0, help="only N pages, spread over the corpus")
    parser.add_argument("--leaks", action="store_true", help="measure reference growth (debug interpreter)")
    parser.add_argument("--slice", default="1/1", help="K/N: only the K-th of N equal parts (to run N at once)")
    args = parser.parse_args(argv)

    pages = sorted(args.folder.rglob("*.html"))
    if not pages:
        sys.exit(f"no pages below {args.folder} (apt-get install python3.11-doc)")
    if args.sample and args.sample < len(pages):
        step = len(pages) / args.sample
        pages = [pages[int(i * step)] for i in range(args.sample)]
    k, n = (int(x) for x in args.slice.split("/"))
    pages = pages[k - 1 :: n]
    texts = [(p, p.read_text(encoding="utf-8", errors="surrogateescape")) for p in pages]
    logging.disable(logging.CRITICAL)
    warnings.simplefilter("ignore")

    failures = []
    entries = 0
    start = time.perf_counter()

    def one_pass(collect):
        nonlocal entries
        for path, text in texts:
            try:
                n = one_page(text)
            except Exception as error:
                if collect:
                    failures.append(path)
                    print(f"FAIL  {path}: {type(error).__name__}: {error}"[:500])
                continue
            if collect:
                entries += n

    one_pass(True)
    print(
        f"corpus: {len(texts)} pages, {sum(len(t) for _, t in texts) // 1024} KiB, {entries} top-level entries "
        f"compared with their source text, {len(failures)} failed ({time.perf_counter() - start:.0f} s)"
    )
    status = 1 if failures else 0

    if args.leaks:
        if not hasattr(sys, "gettotalrefcount"):
            sys.exit("--leaks needs a debug interpreter (tools/setup-debug makes .venv-dbg)")
        gc.collect()
        gc.freeze()
        from leakcheck import measure

        # Per-pass growth, filled in place with small numbers: keeping the
        # figures allocates nothing.
        deltas = [[0, 0] for _ in range(4)]
        before = measure()
        for row in deltas:
            one_pass(False)
            after = measure()
            row[0] = after[0] - before[0]
            row[1] = after[1] - before[1]
            before = after
        refs = [row[0] for row in deltas[1:]]
        blocks = [row[1] for row in deltas[1:]]
        leaked = all(d >= 1 for d in refs) or all(d >= 1 for d in blocks)
        print(
            f"corpus leaks: references {refs} blocks {blocks} over three passes after a warm-up: "
            f"{'LEAK' if leaked else 'none'}"
        )
        status |= leaked
    return status


if __name__ == "__main__":
    sys.exit(main())

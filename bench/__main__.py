"""python -m bench: times the native host against plain Python, prints the
table of ratios and writes results/latest.md and results/plot.png."""

import argparse
import gc
import shutil
import sys
import time
from pathlib import Path

from . import pages, report, rows
from .baseline import BaselineHost
from .timing import Rounds

ROOT = Path(__file__).resolve().parent.parent
ROWS = ["memory", "walk", "flatten", "build", "source", "css", "page", "scale", "counted"]
NEEDS = {"build": {"walk"}, "source": {"walk"}, "page": {"walk", "build"}}


STARTED = time.perf_counter()


def log(message):
    print(f"[{time.perf_counter() - STARTED:6.1f} s] {message}", file=sys.stderr, flush=True)


def arguments(argv):
    parser = argparse.ArgumentParser(prog="python -m bench", description=__doc__)
    parser.add_argument(
        "--quick", action="store_true", help="a short run: 12 doc pages, fewer rounds (figures are rougher)"
    )
    parser.add_argument(
        "--pages", type=int, default=None, help="use this many doc pages, spread over the sizes (default: all)"
    )
    parser.add_argument(
        "--out",
        type=Path,
        default=ROOT / "bench" / "results",
        help="folder for latest.md and plot.png (default: bench/results)",
    )
    parser.add_argument(
        "--only",
        type=lambda text: set(text.split(",")),
        default=set(ROWS),
        help="comma-separated rows to run, of " + ",".join(ROWS) + " (rows they need run too)",
    )
    parser.add_argument("--no-plot", action="store_true", help="write no plot")
    parser.add_argument(
        "--against-itself",
        action="store_true",
        help="time the baseline against itself instead of the native host "
        "(checks the harness: every ratio should be near 1)",
    )
    return parser.parse_args(argv)


def main(argv=None):
    args = arguments(argv)
    unknown = args.only - set(ROWS)
    if unknown:
        raise SystemExit(f"unknown rows: {', '.join(sorted(unknown))}")
    for row in list(args.only):
        args.only |= NEEDS.get(row, set())
    if args.against_itself:
        host = BaselineHost()
    else:
        from veltra_reactpy.vdom_host import VeltraVdomHost

        host = VeltraVdomHost()
    base = BaselineHost()
    if args.quick and args.pages is None:
        args.pages = 12
    # Many pages: their sum is steady with few rounds each; small pages get more.
    corpus_rounds = Rounds(min_rounds=3, max_rounds=15, min_seconds=0.01)
    single_rounds = Rounds(min_rounds=5 if args.quick else 11, max_rounds=200, min_seconds=0.5 if args.quick else 2.0)
    road_rounds = Rounds(min_rounds=3 if args.quick else 5, max_rounds=20, min_seconds=0.2 if args.quick else 1.0)
    scale_rounds = Rounds(min_rounds=3 if args.quick else 7, max_rounds=100, min_seconds=0.2 if args.quick else 1.0)
    notes = []

    started = time.perf_counter()
    machine = report.machine(ROOT)  # the revision as the run starts
    files = pages.spread(pages.doc_files(), args.pages)
    if files:
        log(f"parsing {len(files)} pages of {pages.DOCS} with html.parser ...")
        corpus = [pages.load_file(path) for path in files]
        source_note = f"doc pages: {len(corpus)} HTML pages of {pages.DOCS} (python3.11-doc)"
    else:
        message = pages.MISSING_DOCS.format(docs=pages.DOCS)
        log(message)
        notes.append(message)
        corpus = []
        source_note = "doc pages: missing, the page rows use a generated page"
    generated = []
    if "scale" in args.only:
        log("generating pages of 1,000, 10,000 and 100,000 elements ...")
        generated = [pages.generated_page(n) for n in (1_000, 10_000, 100_000)]
    if not corpus:
        corpus = [pages.generated_page(10_000, seed=1)]
    notes.append(source_note)
    gc.collect()
    gc.freeze()  # the parse trees stay for the whole run: keep them out of the collector's way
    log(f"inputs ready in {time.perf_counter() - started:.0f} s")

    table = []
    run = args.only
    walk_times = build_times = scale = None
    if "memory" in run:
        log("memory ...")
        table.append(rows.memory(host, base, max(corpus, key=lambda p: p.elements)))
    if "walk" in run:
        log("walk ...")
        walk_row, walk_times = rows.walk(host, base, corpus, corpus_rounds)
        table.append(walk_row)
    if "flatten" in run:
        log("flatten ...")
        table += rows.flatten(host, base, corpus, corpus_rounds)
    if "build" in run:
        log("build ...")
        build_rows, build_times = rows.build(host, base, corpus, corpus_rounds)
        table += build_rows
    if "source" in run:
        log("source ...")
        table.append(rows.source(host, base, corpus, corpus_rounds))
    if "css" in run:
        log("css ...")
        table.append(rows.css(host, base, single_rounds))
    if "page" in run:
        log("page ...")
        by_size = sorted(corpus, key=lambda p: p.elements)
        picks = [by_size[int(q * (len(by_size) - 1))] for q in (0.1, 0.3, 0.5, 0.7, 0.9)]
        road_pages = list({id(p): p for p in picks}.values())
        table += rows.page_road(host, base, road_pages, road_rounds, walk_times, build_times)
    if "scale" in run:
        log("scale ...")
        scale_rows, scale = rows.scale(host, base, generated, scale_rounds)
        table += scale_rows
    if "counted" in run and not args.against_itself:
        if not shutil.which("valgrind") or not rows.counted_pages_present():
            notes.append("counted rows: skipped, they need valgrind and the doc pages")
            log(notes[-1])
        else:
            log("counted (callgrind) ...")
            try:
                table += rows.counted(ROOT, sys.executable)
            except (OSError, RuntimeError) as error:
                # The timed rows are kept: a run is long, and its table still stands.
                notes.append(f"counted rows: failed ({error})")
                log(notes[-1])

    notes += [
        "Each row: both sides run in this one process, interleaved (A B A B ...) for at least "
        f"{corpus_rounds.min_rounds} rounds per doc page and {scale_rounds.min_rounds} per generated page; the figure is "
        "the sum over the pages of each side's median. The collector is off while a side runs.",
        "Every baseline was checked to give results equal to the native method's on the same input before it was timed.",
        "Baselines: bench/baseline.py, the same algorithms written as a plain Python class.",
    ]
    if args.against_itself:
        notes.insert(0, "Harness check: the baseline timed against itself, not the native host.")
    print()
    print(report.text_table(table))
    print()
    for line in machine:
        print(line)
    args.out.mkdir(parents=True, exist_ok=True)
    command = "scripts/bench" + "".join(f" {a}" for a in (argv if argv is not None else sys.argv[1:]))
    report.write_markdown(args.out / "latest.md", table, machine, notes, command)
    whole_run = not args.quick and args.pages is None and args.only == set(ROWS) and not args.against_itself
    if whole_run and args.out == ROOT / "bench" / "results":
        report.update_readme(ROOT / "bench" / "README.md", table, machine, command)
    if not args.no_plot and scale and walk_times and build_times:
        doc_points = {
            "walk": [
                (p.elements, [m[0] / p.elements, m[1] / p.elements])
                for p, m in zip(walk_times.pages, walk_times.medians)
                if p.elements
            ],
            "build": [
                (p.elements, [m[0] / p.elements, m[1] / p.elements])
                for p, m in zip(build_times.pages, build_times.medians)
                if p.elements
            ],
        }
        report.plot(args.out / "plot.png", scale, doc_points)
    log(
        f"wrote {args.out / 'latest.md'}"
        + (f" and {args.out / 'plot.png'}" if scale else "")
        + f" in {time.perf_counter() - started:.0f} s"
    )
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except rows.Mismatch as error:
        log(f"error: {error}")
        sys.exit(1)

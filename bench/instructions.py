"""Instruction counts of the walk, flatten, build, source and css rows under callgrind, which a
shared machine does not disturb: one pass of each row over three fixed doc
pages, native and twin, of the tree given (its own package and its own
bench/baseline.py, so two checkouts compare as each stands against its twin).

    python bench/instructions.py [--tree PATH] [--rows walk,flatten,again,build,floor,source,css]

runs valgrind once per row and side with that tree's .venv/bin/python and
prints a table. The floor row sets the native build against its constructor
floor: the same constructor calls, recorded by bench/rows.py's plan_calls, made
in a loop with ready arguments. Counting is on only inside the timed call (callgrind toggles
on functools.reduce, which nothing on these paths calls; the set-up runs
uninstrumented, which is quicker), the collector is off around it and
PYTHONHASHSEED is 0, so a count repeats to a few hundred instructions."""

import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

PAGES = ["library/functions.html", "library/re.html", "tutorial/controlflow.html"]
ROWS = {
    "walk": "walk",
    "flatten": "flatten",
    "again": "flatten, again",
    "build": "build",
    "floor": "build vs floor",
    "source": "source",
    "css": "css",
}


def one_pass(tree, row, side):
    """Run inside valgrind: set up, then the counted call."""
    import functools
    import gc

    sys.path.insert(0, str(tree))
    from bench import baseline, pages, rows
    from veltra_reactpy.vdom_host import VeltraVdomHost

    host = VeltraVdomHost() if side == "native" else baseline.BaselineHost()
    loaded = [pages.load_file(pages.DOCS / name) for name in PAGES]
    bodies = [p.body for p in loaded]
    mappings = [m for p in loaded for m in p.attribute_mappings()]
    if row == "walk":
        args = [(b,) for b in bodies]
        method = host._parse_contents
    elif row == "floor" and side != "native":
        lists = [VeltraVdomHost()._parse_contents(b) for b in bodies]
        calls = []
        for contents_list in lists:
            VeltraVdomHost()._create_contents_list_component(contents_list)
            rows.plan_calls(contents_list, calls)
        method = rows.make_calls
        args = [(calls,)]
    elif row in ("build", "source", "floor"):
        # Both sides build from the same walked lists; each build warms once,
        # as a served page's builds after the first do.
        lists = [VeltraVdomHost()._parse_contents(b) for b in bodies]
        method = host._create_contents_list_component_file if row == "source" else host._create_contents_list_component
        for contents_list in lists:
            method(contents_list)
        args = [(c,) for c in lists]
    elif row == "css":
        text = pages.css_text(2_000)
        method = host._css
        args = [(text,)]
    else:
        method = host._find_lists
        if row == "again":
            VeltraVdomHost()._find_lists(mappings)
            args = [(mappings,)]
        else:
            args = [(rows.fresh_mappings(mappings),)]
    results = []
    ready, go = Path(os.environ["VELTRA_CG_READY"]), Path(os.environ["VELTRA_CG_GO"])
    ready.touch()
    while not go.exists():  # busy: callgrind reads its controls only while code runs
        pass
    gc.collect()
    gc.disable()
    functools.reduce(lambda _, a: results.append(method(*a)), args, None)
    gc.enable()


def count(tree, row, side, keep=None, python=None):
    """Instructions of one pass of `row` on `side`, run by `python` (the
    tree's .venv by default)."""
    python = python or tree / ".venv" / "bin" / "python"
    with tempfile.TemporaryDirectory() as out:
        log = (keep or Path(out)) / f"{row}.{side}.cg"
        ready, go = Path(out) / "ready", Path(out) / "go"
        cmd = [
            "valgrind",
            "--tool=callgrind",
            "--instr-atstart=no",
            "--collect-atstart=no",
            "--toggle-collect=functools_reduce",
            f"--callgrind-out-file={log}",
            str(python),
            __file__,
            "--run",
            row,
            side,
            "--tree",
            str(tree),
        ]
        env = dict(os.environ, PYTHONHASHSEED="0", VELTRA_CG_READY=str(ready), VELTRA_CG_GO=str(go))
        proc = subprocess.Popen(cmd, env=env, cwd=tree, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while not ready.exists():
            if proc.poll() is not None:
                raise RuntimeError(f"the counted run ended early ({proc.returncode})")
            time.sleep(0.1)
        subprocess.run(
            ["callgrind_control", "-i", "on", str(proc.pid)],
            check=True,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        go.touch()
        if proc.wait() != 0:
            raise RuntimeError(f"the counted run failed ({proc.returncode})")
        for line in log.read_text().splitlines():
            if line.startswith("summary:") or line.startswith("totals:"):
                return int(line.split()[1])
    raise RuntimeError("callgrind wrote no totals")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tree", type=Path, default=Path(__file__).resolve().parent.parent)
    parser.add_argument("--rows", default=",".join(ROWS))
    parser.add_argument("--keep", type=Path, help="keep callgrind's files in this folder (for callgrind_annotate)")
    parser.add_argument("--run", nargs=2, metavar=("ROW", "SIDE"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    tree = args.tree.resolve()
    if args.run:
        sys.path[:] = [p for p in sys.path if Path(p or ".").resolve() != Path(__file__).resolve().parent]
        one_pass(tree, *args.run)
        return
    print(f"| row | native | twin | ratio |  ({tree})")
    print("|---|---|---|---|")
    for row in args.rows.split(","):
        native, twin = count(tree, row, "native", args.keep), count(tree, row, "twin", args.keep)
        if row == "floor":
            print(
                f"| {ROWS[row]} | {native / 1e6:.1f} M | floor {twin / 1e6:.1f} M | {native / twin:.3f}x floor |",
                flush=True,
            )
            continue
        print(f"| {ROWS[row]} | {native / 1e6:.1f} M | {twin / 1e6:.1f} M | {twin / native:.2f}x |", flush=True)


if __name__ == "__main__":
    main()

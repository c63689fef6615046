"""Reference-leak hunt over every method of vdom_host and vdom_scan, in the
manner of the interpreter's own `python -m test -R`: each case of
tests/method_cases.py runs `--loops` times per run, first for `--warmups` runs
that fill caches, then for `--runs` measured runs; after each run the garbage
collector and the interpreter's caches are cleared and the total reference
count (sys.gettotalrefcount, exact on a debug build), the allocated memory
blocks and the open file descriptors are read. A case leaks when every
measured run grew the references or every one grew the blocks (the rule of
-R, which tolerates a one-off cache fill), or when any run grew the
descriptors. Exits 1 on any leak or wrong outcome.

The exact reference total needs a debug interpreter (tools/setup-debug makes
.venv-dbg on Debian's 3.11, the only debug build to be had here). On a
release build, such as the product's 3.10, the hunt reads the blocks and the
descriptors alone, with more calls per run, and a case leaks when every run
grew the blocks by one per call: a leaked reference shows there whenever it
keeps an object alive, which is how the 3.10-only branches (the exception
state's three fields) are hunted.

    .venv-dbg/bin/python tools/leakcheck.py            # every case
    .venv-dbg/bin/python tools/leakcheck.py --quick    # without the slow ones
    .venv-dbg/bin/python tools/leakcheck.py -k _css -v
"""

from __future__ import annotations

import argparse
import gc
import logging
import os
import pathlib
import re
import sys
import tempfile
import time
import warnings

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def clear_caches():
    sys._clear_type_cache()
    re.purge()
    import linecache

    linecache.clearcache()
    for _ in range(3):
        gc.collect()


DEBUG_BUILD = hasattr(sys, "gettotalrefcount")


def measure():
    clear_caches()
    return sys.gettotalrefcount() if DEBUG_BUILD else 0, sys.getallocatedblocks(), open_fds()


def hunt(case, ws, warmups, runs, loops):
    """The per-run growth of (references, blocks, descriptors), measured runs only."""

    def run():
        for _ in range(loops):
            case.check(ws)

    # Filled in place, so that keeping the figures allocates nothing per run.
    deltas = [[0, 0, 0] for _ in range(warmups + runs)]
    before = measure()
    for i in range(warmups + runs):
        run()
        after = measure()
        row = deltas[i]
        row[0] = after[0] - before[0]
        row[1] = after[1] - before[1]
        row[2] = after[2] - before[2]
        before = after
    return [tuple(row) for row in deltas[warmups:]]


def leaked(deltas, loops):
    refs, blocks, fds = zip(*deltas)
    # On a release build the blocks move by a few per run with the libraries'
    # own caches (werkzeug compiles code per rule); an object leaked per call
    # still adds at least one block per call in every run.
    floor = 1 if DEBUG_BUILD else loops
    return all(d >= 1 for d in refs) or all(d >= floor for d in blocks) or any(fds)


class LeakingCase:
    """A case that leaks one reference per call, to show the hunt finds it."""

    id = "self-test/leaks one reference per call"
    method = "self-test"

    def check(self, ws):
        import ctypes

        ctypes.pythonapi.Py_IncRef(ctypes.py_object(object()))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--warmups", type=int, default=3)
    parser.add_argument("--runs", type=int, default=4)
    parser.add_argument("--loops", type=int, default=3 if DEBUG_BUILD else 20, help="calls per run")
    parser.add_argument("--quick", action="store_true", help="leave out the slow cases")
    parser.add_argument("-k", dest="select", help="only cases whose id holds this text")
    parser.add_argument("-v", dest="verbose", action="store_true", help="print every case's deltas")
    parser.add_argument("--self-test", action="store_true", help="run only a case that leaks (must fail)")
    args = parser.parse_args(argv)

    if not DEBUG_BUILD:
        print("leakcheck: a release build: memory blocks and descriptors only, no reference total")

    # Log lines and warnings of the cases would only grow buffers and registries.
    logging.disable(logging.CRITICAL)
    warnings.simplefilter("ignore")

    from method_cases import CASES, Workspace

    if args.self_test:
        cases = [LeakingCase()]
    else:
        cases = [c for c in CASES if not (args.quick and c.slow)]
        if args.select:
            cases = [c for c in cases if args.select in c.id]

    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        ws = Workspace(tmp, leak_hunt=True)
        # What the imports made is never garbage: keep the collector off it.
        gc.collect()
        gc.freeze()
        for case in cases:
            start = time.perf_counter()
            try:
                deltas = hunt(case, ws, args.warmups, args.runs, args.loops)
            except BaseException as error:  # a wrong outcome: tests/test_bad_input.py tells more
                failures.append(case.id)
                print(f"FAIL  {case.id}: {type(error).__name__}: {error}"[:400])
                continue
            bad = leaked(deltas, args.loops)
            if bad:
                failures.append(case.id)
            if bad or args.verbose:
                refs, blocks, fds = (list(x) for x in zip(*deltas))
                print(
                    f"{'LEAK' if bad else 'ok  '}  {case.id}: references {refs} blocks {blocks} descriptors {fds}"
                    f" ({time.perf_counter() - start:.1f} s)"
                )

    methods = {c.method for c in cases}
    print(
        f"leakcheck: {len(cases)} cases over {len(methods)} methods, "
        f"{args.warmups}+{args.runs} runs of {args.loops} calls each: "
        f"{len(failures)} failed" + (f" ({', '.join(failures)})" if failures else "")
    )
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

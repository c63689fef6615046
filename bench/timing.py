"""Interleaved timing: every round runs each side once, in turn (A B A B ...),
so that a machine that slows down or speeds up moves both sides alike."""

import gc
import statistics
import time
from dataclasses import dataclass
from typing import Any
from collections.abc import Callable


@dataclass
class Side:
    name: str
    run: Callable[..., Any]
    # Makes the arguments of one run, outside the timed region (fresh input).
    prepare: Callable[[], tuple] | None = None


@dataclass
class Rounds:
    min_rounds: int = 5
    max_rounds: int = 200
    min_seconds: float = 0.1  # per side, so that small inputs get many rounds


def interleave(sides, rounds=Rounds()):
    """The times of each side, one list per side, one entry per round.

    The collector is off while a side runs (as in timeit) and the result is
    dropped only after the clock stops, so neither side pays for the other's
    garbage."""
    times = [[] for _ in sides]
    while True:
        for side, bucket in zip(sides, times):
            args = side.prepare() if side.prepare else ()
            was_enabled = gc.isenabled()
            gc.disable()
            start = time.perf_counter()
            result = side.run(*args)
            stop = time.perf_counter()
            if was_enabled:
                gc.enable()
            del result, args
            bucket.append(stop - start)
        done = len(times[0])
        if done >= rounds.max_rounds:
            break
        if done >= rounds.min_rounds and all(sum(b) >= rounds.min_seconds for b in times):
            break
    return times


def median(values):
    return statistics.median(values)


def spread(values):
    """Relative half-width of the middle half of the values."""
    if len(values) < 4:
        return 0.0
    q1, _, q3 = statistics.quantiles(values, n=4)
    mid = statistics.median(values)
    return (q3 - q1) / (2 * mid) if mid else 0.0

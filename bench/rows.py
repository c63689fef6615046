"""The rows of the benchmark table: each times the native host against its
plain-Python baseline (or a floor, or ReactPy's own parser) on the same input,
after checking that both give equal results on that input."""

import asyncio
import copy
from concurrent.futures import ThreadPoolExecutor
import gc
import tracemalloc
from dataclasses import dataclass, field

from reactpy import component, vdom
from reactpy.core.layout import Layout
from reactpy.core.types import ComponentType
from reactpy.utils import html_to_vdom

from . import baseline, instructions
from . import pages as pages_mod
from .timing import Side, interleave, median, spread


class Mismatch(Exception):
    """A baseline gave a result different from the native method's."""


def check_equal(what, native, baseline):
    if native != baseline or type(native) is not type(baseline):
        raise Mismatch(f"{what}: the baseline's result differs from the native method's")


@dataclass
class Row:
    name: str
    input: str
    native: float | None  # seconds, or bytes for memory
    other: float | None
    other_name: str  # what `other` is: baseline, floor, html_to_vdom ...
    ratio: float
    ratio_text: str
    goal: str
    met: bool | None
    unit: str = "s"
    note: str = ""


@dataclass
class PageTimes:
    """Per-page medians of one corpus row, one list per side."""

    pages: list
    medians: list = field(default_factory=list)

    def total(self, side):
        return sum(m[side] for m in self.medians)


def speedup_row(name, input_text, native, other, minimum, other_name="baseline", note="", unit="s"):
    ratio = other / native
    return Row(
        name,
        input_text,
        native,
        other,
        other_name,
        ratio,
        f"{ratio:.2f}x faster",
        f">= {minimum:g}x faster",
        ratio >= minimum,
        unit=unit,
        note=note,
    )


def floor_row(name, input_text, native, floor, maximum, note, unit="s"):
    ratio = native / floor
    return Row(
        name,
        input_text,
        native,
        floor,
        "floor",
        ratio,
        f"{ratio:.3f}x floor",
        f"<= {maximum:g}x floor",
        ratio <= maximum,
        unit=unit,
        note=note,
    )


def describe(pages):
    elements = sum(p.elements for p in pages)
    if len(pages) == 1:
        return f"{pages[0].name} ({elements:,} el.)"
    return f"{len(pages)} doc pages ({elements:,} el.)"


def per_page(pages, make_sides, rounds):
    """Interleaved rounds for each page; the sides' medians per page."""
    result = PageTimes(pages)
    for page in pages:
        times = interleave(make_sides(page), rounds)
        result.medians.append([median(t) for t in times])
    return result


# walk ---------------------------------------------------------------------


def check_walk(host, base, pages):
    for page in pages:
        page.contents_list = host._parse_contents(page.body)
        check_equal(f"walk of {page.name}", page.contents_list, base._parse_contents(page.body))


def walk(host, base, pages, rounds):
    check_walk(host, base, pages)

    def sides(page):
        body = page.body
        return [
            Side("native", lambda: host._parse_contents(body)),
            Side("baseline", lambda: base._parse_contents(body)),
        ]

    times = per_page(pages, sides, rounds)
    row = speedup_row("walk", describe(pages), times.total(0), times.total(1), 3)
    return row, times


# flatten -------------------------------------------------------------------


def fresh_mappings(mappings):
    """Copies of the mappings as the parser made them: the same classes, list
    values copied, so a flattening pass finds them unflattened."""
    out = []
    for m in mappings:
        c = m.__class__()
        for k, v in m.items():
            c[k] = v.__class__(v) if isinstance(v, list) else v
        out.append(c)
    return out


def check_flatten(host, base, pages):
    for page in pages:
        page.mappings = page.attribute_mappings()
        page.fresh = fresh_mappings(page.mappings)
        a, b = fresh_mappings(page.fresh), fresh_mappings(page.fresh)
        check_equal(f"flatten of {page.name}", host._find_lists(a), base._find_lists(b))
        check_equal(f"flattened mappings of {page.name}", a, b)
        host._find_lists(page.mappings)  # the steady state: flattened once
        check_equal(f"steady flatten of {page.name}", host._find_lists(page.mappings), base._find_lists(page.mappings))


def flatten(host, base, pages, rounds):
    """First pass (fresh copies each round) and steady state (the page's own
    mappings, already flattened, which a further pass leaves equal)."""
    check_flatten(host, base, pages)

    def first_sides(page):
        return [
            Side("native", host._find_lists, lambda: (fresh_mappings(page.fresh),)),
            Side("baseline", base._find_lists, lambda: (fresh_mappings(page.fresh),)),
        ]

    def steady_sides(page):
        mappings = page.mappings
        return [
            Side("native", lambda: host._find_lists(mappings)),
            Side("baseline", lambda: base._find_lists(mappings)),
        ]

    first = per_page(pages, first_sides, rounds)
    steady = per_page(pages, steady_sides, rounds)
    mappings = sum(len(p.mappings) for p in pages)
    text = f"{describe(pages)[:-1]}, {mappings:,} mappings)"
    return [
        speedup_row(
            "flatten",
            text,
            first.total(0),
            first.total(1),
            5,
            note="first pass: each round gets fresh copies of the parsed mappings",
        ),
        speedup_row(
            "flatten, again",
            text,
            steady.total(0),
            steady.total(1),
            5,
            note="steady state: the mappings are already flattened; a pass leaves them equal",
        ),
    ]


# build ---------------------------------------------------------------------


def plan_calls(contents_list, calls, space="html"):
    """Builds like the host and records each constructor call with its ready
    arguments (the attributes as the host mends them), in call order; a call
    that raises is recorded as failing (the host then calls again without the
    "" that stands in for no attributes)."""
    built = []
    for entry in contents_list:
        if isinstance(entry, str):
            built.append(entry)
            continue
        for key, value in entry.items():
            name, own_space, children_space = baseline.foreign_name(key, space)
            attrs = value[0].get("attrs")
            args = [attrs] if attrs else [""]
            textarea_value = None
            is_textarea = own_space == "html" and name == "textarea"
            if value[1]:
                children = plan_calls(value[1], calls, children_space)
                if own_space == "html" and name in baseline.LEADING_LINE_FEED:
                    children = baseline.without_leading_line_feed(children)
                if is_textarea:
                    textarea_value = "".join(c for c in children if isinstance(c, str))
                args.append(children)
            elif is_textarea:
                textarea_value = ""
            call = baseline.ElementCall(baseline.Arguments(args, not attrs, name, own_space, textarea_value), False)
            if call.generic:
                constructor, args = vdom, [call.name, *call.items]
            elif call.constructor is baseline.MISSING:
                break
            else:
                constructor, args = call.constructor, call.items
            try:
                element = constructor(*args)
            except Exception:
                calls.append((constructor, tuple(args), True))
                if attrs:
                    break
                args = args[1:] if not call.generic else [args[0], *args[2:]]
                try:
                    element = constructor(*args)
                except Exception:
                    calls.append((constructor, tuple(args), True))
                    break
            calls.append((constructor, tuple(args), False))
            built.append(element)
    return built


def make_calls(calls):
    """The recorded calls; the elements are kept, as a build keeps them, and
    dropped after the clock stops."""
    made = []
    append = made.append
    for constructor, args, fails in calls:
        if fails:
            try:
                constructor(*args)
            except Exception:
                pass
        else:
            append(constructor(*args))
    return made


def check_build(host, base, pages):
    for page in pages:
        native = host._create_contents_list_component(page.contents_list)
        check_equal(f"build of {page.name}", native, base._create_contents_list_component(page.contents_list))
        page.calls = []
        check_equal(f"floor plan of {page.name}", native, plan_calls(page.contents_list, page.calls))


def build(host, base, pages, rounds):
    """Steady state: the content lists' mappings are flattened by the check
    run, as they are after a component's first render."""
    check_build(host, base, pages)

    def sides(page):
        contents_list, calls = page.contents_list, page.calls
        return [
            Side("native", lambda: host._create_contents_list_component(contents_list)),
            Side("baseline", lambda: base._create_contents_list_component(contents_list)),
            Side("floor", lambda: make_calls(calls)),
        ]

    times = per_page(pages, sides, rounds)
    native, baseline, floor = times.total(0), times.total(1), times.total(2)
    calls = sum(len(p.calls) for p in pages)
    rows = [
        speedup_row(
            "build",
            describe(pages),
            native,
            baseline,
            2,
            note=f"the constructor calls alone (floor) take {floor / baseline:.0%} of the baseline's time",
        ),
        floor_row(
            "build vs floor",
            f"{calls:,} constructor calls",
            native,
            floor,
            1.15,
            "floor: the same html.<tag>(...) calls made in a loop with ready arguments",
        ),
    ]
    return rows, times


# source --------------------------------------------------------------------


def check_source(host, base, pages):
    for page in pages:
        check_equal(
            f"source of {page.name}",
            host._create_contents_list_component_file(page.contents_list),
            base._create_contents_list_component_file(page.contents_list),
        )


def source(host, base, pages, rounds):
    check_source(host, base, pages)

    def sides(page):
        contents_list = page.contents_list
        return [
            Side("native", lambda: host._create_contents_list_component_file(contents_list)),
            Side("baseline", lambda: base._create_contents_list_component_file(contents_list)),
        ]

    times = per_page(pages, sides, rounds)
    return speedup_row("source", describe(pages), times.total(0), times.total(1), 2)


# css -----------------------------------------------------------------------


def check_css(host, base, text):
    native, baseline = host._css(text), base._css(text)
    check_equal("css", list(native.items()), list(baseline.items()))
    return native


def css(host, base, rounds, declarations=20_000):
    text = pages_mod.css_text(declarations)
    native = check_css(host, base, text)
    times = interleave([Side("native", lambda: host._css(text)), Side("baseline", lambda: base._css(text))], rounds)
    return speedup_row(
        "css", f"{declarations:,} declarations, {len(native):,} keys", median(times[0]), median(times[1]), 3
    )


# page ----------------------------------------------------------------------


def render(loop, root):
    """The first layout update of a root component (or of the element that a
    component constructor, what the host's component factory returns, makes)."""
    if not isinstance(root, ComponentType):
        root = root()

    async def first_render():
        async with Layout(root) as layout:
            return await layout.render()

    return loop.run_until_complete(first_render())


def check_road(host, base, page, loop):
    check_equal(
        f"render of {page.name}", render(loop, host._parse_body(page.text)), render(loop, base._parse_body(page.text))
    )


def page_road(host, base, pages, rounds, walk_times, build_times):
    """Page text to the first render of the body component through ReactPy's
    Layout, against the plain-Python road and against html_to_vdom.

    The share of native code is the walk plus what the native build costs
    above its floor, both measured on the same pages in this run."""
    loop = asyncio.new_event_loop()

    @component
    def reference(text):
        return html_to_vdom(text, strict=False)

    try:
        walk_of = {id(p): m for p, m in zip(walk_times.pages, walk_times.medians)}
        build_of = {id(p): m for p, m in zip(build_times.pages, build_times.medians)}
        road = [0.0, 0.0, 0.0]
        share_time = 0.0
        for page in pages:
            text = page.text
            check_road(host, base, page, loop)
            times = interleave(
                [
                    Side("native", lambda: render(loop, host._parse_body(text))),
                    Side("baseline", lambda: render(loop, base._parse_body(text))),
                    Side("html_to_vdom", lambda: render(loop, reference(text))),
                ],
                rounds,
            )
            medians = [median(t) for t in times]
            road = [r + m for r, m in zip(road, medians)]
            walk_native = walk_of[id(page)][0]
            build_native, _, floor = build_of[id(page)]
            share_time += walk_native + max(0.0, build_native - floor)
            gc.collect()
    finally:
        loop.close()
    share = share_time / road[0]
    text = describe(pages)
    return [
        Row(
            "page",
            text,
            road[0],
            road[2],
            "html_to_vdom",
            road[2] / road[0],
            f"{road[0] / road[2]:.2f}x the time",
            "report",
            None,
            note=f"the plain-Python road takes {road[1] / road[0]:.2f}x the native road's time",
        ),
        Row(
            "page, native share",
            text,
            share_time,
            road[0],
            "road",
            share,
            f"{share:.1%} of the road",
            "<= 10%",
            share <= 0.10,
            note="walk + (build - floor) over the native road; the rest is Beautiful Soup and ReactPy",
        ),
    ]


# scale ---------------------------------------------------------------------


def scale(host, base, generated, rounds):
    """Walk and build on the generated pages; time per element."""
    out = {}
    for page in generated:
        body = page.body
        contents_list = host._parse_contents(body)
        check_equal(f"walk of {page.name}", contents_list, base._parse_contents(body))
        check_equal(
            f"build of {page.name}",
            host._create_contents_list_component(contents_list),
            base._create_contents_list_component(contents_list),
        )
        walk_t = interleave(
            [Side("native", lambda: host._parse_contents(body)), Side("baseline", lambda: base._parse_contents(body))],
            rounds,
        )
        build_t = interleave(
            [
                Side("native", lambda: host._create_contents_list_component(contents_list)),
                Side("baseline", lambda: base._create_contents_list_component(contents_list)),
            ],
            rounds,
        )
        out[page.elements] = {
            "walk": [median(t) / page.elements for t in walk_t],
            "build": [median(t) / page.elements for t in build_t],
            "spread": max(spread(t) for t in walk_t + build_t),
        }
    rows = []
    sizes = sorted(out)
    for what in ("walk", "build"):
        for n in sizes:
            native, baseline = out[n][what]
            rows.append(
                Row(
                    f"scale {what} {n:,}",
                    f"generated, {n:,} el.",
                    native,
                    baseline,
                    "baseline",
                    baseline / native,
                    f"{baseline / native:.2f}x faster",
                    "(per element)",
                    None,
                    unit="s/el",
                )
            )
        if 10_000 in out and 100_000 in out:
            growth = out[100_000][what][0] * 100_000 / (out[10_000][what][0] * 10_000)
            base_growth = out[100_000][what][1] * 100_000 / (out[10_000][what][1] * 10_000)
            rows.append(
                Row(
                    f"scale {what} 100k/10k",
                    "native, time of the 100k page over the 10k page",
                    out[100_000][what][0] * 100_000,
                    out[10_000][what][0] * 10_000,
                    "10k",
                    growth,
                    f"{growth:.2f}x",
                    "<= 11x",
                    growth <= 11,
                    note=f"baseline: {base_growth:.2f}x",
                )
            )
    return rows, out


# memory --------------------------------------------------------------------


def peak_of(host, page):
    tracemalloc.start()
    try:
        tracemalloc.clear_traces()
        start = tracemalloc.get_traced_memory()[0]
        contents_list = host._parse_contents(page.body)
        elements = host._create_contents_list_component(contents_list)
        peak = tracemalloc.get_traced_memory()[1] - start
    finally:
        tracemalloc.stop()
    del contents_list, elements
    return peak


def memory(host, base, page, repeats=2):
    """Peak traced memory of the content list and the built elements of one
    freshly parsed page, the mappings restored before each side's run."""
    originals = [(tag.attrs, copy.copy(tag.attrs)) for tag in page.soup.body.find_all(True)]

    def restore():
        for attrs, saved in originals:
            attrs.clear()
            attrs.update(saved)

    peaks = {"native": [], "baseline": []}
    for _ in range(repeats):
        for name, side in (("native", host), ("baseline", base)):
            restore()
            gc.collect()
            peaks[name].append(peak_of(side, page))
    restore()
    native, baseline = max(peaks["native"]), max(peaks["baseline"])
    return Row(
        "memory",
        f"{page.name} ({page.elements:,} el.)",
        native,
        baseline,
        "baseline",
        native / baseline,
        f"{native / baseline:.3f}x the baseline",
        "<= 1x",
        native <= baseline,
        unit="B",
        note="tracemalloc peak of walk + build on a freshly parsed page",
    )


# counted -------------------------------------------------------------------


def counted_pages_present():
    return all((pages_mod.DOCS / name).is_file() for name in instructions.PAGES)


def counted(tree, python):
    """The walk and the build against its floor as callgrind counts their
    instructions (bench/instructions.py): figures that the load of a shared
    machine and the placement of objects in memory do not move, where the
    timed build row moves by several percent from one pass to the next.
    Four valgrind runs, side by side."""
    runs = [("walk", "native"), ("walk", "twin"), ("floor", "native"), ("floor", "twin")]
    with ThreadPoolExecutor(len(runs)) as pool:
        futures = [pool.submit(instructions.count, tree, row, side, None, python) for row, side in runs]
        walk, walk_twin, build, floor = (f.result() for f in futures)
    pages = f"{len(instructions.PAGES)} fixed doc pages"
    return [
        speedup_row("walk, counted", pages, walk, walk_twin, 2.1, note="callgrind instructions, one pass", unit="Ir"),
        floor_row(
            "build vs floor, counted",
            pages,
            build,
            floor,
            1.12,
            "callgrind instructions of one pass; the floor's calls as in the timed row",
            unit="Ir",
        ),
    ]

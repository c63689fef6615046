"""The table, the machine it ran on, latest.md and the plot."""

import os
import platform
import subprocess
from datetime import datetime, timezone
from importlib import metadata
from pathlib import Path


def amount(value, unit):
    if value is None:
        return ""
    if unit == "B":
        return f"{value / 2**20:,.1f} MiB"
    if unit == "Ir":
        return f"{value / 1e6:,.1f} M instr."
    suffix = "/el" if unit == "s/el" else ""
    for scale, name in ((1, "s"), (1e-3, "ms"), (1e-6, "µs"), (1e-9, "ns")):
        if value >= scale:
            return f"{value / scale:,.3g} {name}{suffix}"
    return f"{value / 1e-9:.3g} ns{suffix}"


def verdict(met):
    return {True: "yes", False: "NO", None: ""}[met]


def table_lines(rows):
    head = ["row", "input", "native", "compared with", "ratio", "bound", "within"]
    body = [
        [
            r.name,
            r.input,
            amount(r.native, r.unit),
            f"{r.other_name} {amount(r.other, r.unit)}".strip(),
            r.ratio_text,
            r.goal,
            verdict(r.met),
        ]
        for r in rows
    ]
    return head, body


def text_table(rows):
    head, body = table_lines(rows)
    widths = [max(len(str(c)) for c in col) for col in zip(head, *body)]
    fmt = "  ".join(f"{{:<{w}}}" for w in widths)
    lines = [fmt.format(*head), fmt.format(*("-" * w for w in widths))]
    lines += [fmt.format(*r) for r in body]
    return "\n".join(line.rstrip() for line in lines)


def markdown_table(rows):
    head, body = table_lines(rows)
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    lines += ["| " + " | ".join(str(c).replace("|", "\\|") for c in r) + " |" for r in body]
    return "\n".join(lines)


def cpu_name():
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def memory_total():
    try:
        for line in Path("/proc/meminfo").read_text().splitlines():
            if line.startswith("MemTotal:"):
                return f"{int(line.split()[1]) / 2**20:.0f} GiB"
    except OSError:
        pass
    return "?"


def git_revision(root):
    try:
        rev = subprocess.run(
            ["git", "rev-parse", "--short", "HEAD"], cwd=root, capture_output=True, text=True, check=True
        ).stdout.strip()
        dirty = subprocess.run(
            ["git", "status", "--porcelain", "--untracked-files=no"], cwd=root, capture_output=True, text=True
        ).stdout.strip()
        return rev + (" (with uncommitted changes)" if dirty else "")
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def machine(root):
    versions = ", ".join(f"{name} {metadata.version(name)}" for name in ("reactpy", "beautifulsoup4"))
    return [
        f"CPU: {cpu_name()}, {os.cpu_count()} logical CPUs, {memory_total()} memory",
        f"System: {platform.system()} {platform.release()} ({platform.machine()})",
        f"Python: {platform.python_implementation()} {platform.python_version()}; {versions}",
        f"Revision: {git_revision(root)}; {datetime.now(timezone.utc):%Y-%m-%d %H:%M} UTC",
    ]


def write_markdown(path, rows, machine_lines, notes, command):
    lines = [
        "# Latest benchmark run",
        "",
        f"Command: `{command}`",
        "",
        *[f"- {line}" for line in machine_lines],
        "",
        markdown_table(rows),
        "",
        "Notes:",
        "",
        *[f"- {r.name}: {r.note}" for r in rows if r.note],
        *[f"- {n}" for n in notes],
        "",
    ]
    path.write_text("\n".join(lines), encoding="utf-8")


BEGIN, END = "<!-- scripts/bench writes from here -->", "<!-- to here -->"


def update_readme(path, rows, machine_lines, command):
    """Writes the run's table and machine between the two marks of `path`
    (bench/README.md), so the figures there are always a whole run's."""
    text = path.read_text(encoding="utf-8")
    start, end = text.index(BEGIN) + len(BEGIN), text.index(END)
    block = ["", "", f"`{command}`:", "", *[f"- {line}" for line in machine_lines], "", markdown_table(rows), "", ""]
    path.write_text(text[:start] + "\n".join(block) + text[end:], encoding="utf-8")


def plot(path, scale, doc_points):
    """Time per element against page size, native and baseline, walk and build."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, 2, figsize=(11, 4.2), constrained_layout=True)
    sizes = sorted(scale)
    for ax, what in zip(axes, ("walk", "build")):
        for side, colour in ((0, "tab:blue"), (1, "tab:orange")):
            label = "native" if side == 0 else "plain-Python baseline"
            points = doc_points.get(what, [])
            if points:
                ax.scatter(
                    [n for n, _ in points],
                    [t[side] * 1e6 for _, t in points],
                    s=6,
                    alpha=0.35,
                    color=colour,
                    label=f"{label}, doc pages",
                )
            ax.plot(
                sizes,
                [scale[n][what][side] * 1e6 for n in sizes],
                "o-",
                color=colour,
                label=f"{label}, generated pages",
            )
        ax.set_xscale("log")
        ax.set_ylim(bottom=0)
        ax.set_xlabel("elements in the page")
        ax.set_ylabel("time per element (µs)")
        ax.set_title("walk (_parse_contents)" if what == "walk" else "build (_create_contents_list_component)")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=8)
    fig.savefig(path, dpi=110)
    plt.close(fig)

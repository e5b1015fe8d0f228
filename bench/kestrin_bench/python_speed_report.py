"""Section 2 of RESULTS.md (Python speed), its plot and its rows in the summary of aims."""

from __future__ import annotations

from pathlib import Path

from kestrin_bench.plotting import plt
from kestrin_bench.report_common import ratio, table

PYTHON_OPERATIONS = {"get_hit": "get (hit)", "get_hit_map": "get (hit), map(operator.getitem)",
                     "set_new": "set (evicts)", "mix": "Zipf 90/10 get/set mix"}


def section(python: dict, out: Path) -> str:
    results = python["results"]
    by_key = {(r["contender"], r["operation"]): r for r in results}
    contenders = list(dict.fromkeys(r["contender"] for r in results))
    capacity = results[0]["capacity"]
    lines = [
        "## 2. Python speed",
        "",
        f"Million operations per second (median of the repetitions), cache of {capacity} items, "
        "and in brackets the speed relative to KestrinImpl (below 1: slower than it). All "
        "contenders in one process on one stream of int keys, their order rotated every "
        "repetition, garbage collection paused inside the timed loops. KestrinImpl is the "
        "three-block pipeline at sample_rate 64, adapting; its sets store a (cost, size) tuple "
        "and drain the evicted item with one popitem. Gets of the mix use get(), which may miss. "
        "The map column drains map(operator.getitem, ...) (map of get() for the caches that "
        "offer only methods) with no Python loop around it. \"KestrinImpl, generic slots\" is a "
        "subclass adding nothing, which reaches the same members through CPython's generic slots "
        "and pybind11's dispatcher, as every call did before the C slots.",
        "",
    ]
    rows = []
    for contender in contenders:
        cells = [contender]
        for operation in PYTHON_OPERATIONS:
            entry = by_key.get((contender, operation))
            reference = by_key.get(("KestrinImpl", operation))
            if entry is None or reference is None:
                cells.append("n/a")
                continue
            cells.append(f"{entry['ops_per_second'] / 1e6:.2f} "
                         f"({ratio(entry['ops_per_second'], reference['ops_per_second'])})")
        note = next((r["note"] for r in results if r["contender"] == contender), "")
        rows.append(cells + [note])
    lines += [table(["contender"] + list(PYTHON_OPERATIONS.values()) + ["note"], rows,
                    "l" + "r" * len(PYTHON_OPERATIONS) + "l"), ""]
    _plot(results, contenders, out / "python_speed.png")
    lines += ["![python speed](python_speed.png)", ""]
    return "\n".join(lines)


def aims(python: dict) -> list[list[str]]:
    """The summary's rows: KestrinImpl against the fastest peer and against cachetools."""
    by_key = {(r["contender"], r["operation"]): r for r in python["results"]}
    rows = []
    # kestrin.Cache is the package over the same engine, not a peer.
    peers = [c for (c, op) in by_key
             if not c.startswith("KestrinImpl") and c != "kestrin.Cache" and op == "get_hit"]
    for operation in ("get_hit", "set_new"):
        ours = by_key.get(("KestrinImpl", operation))
        candidates = [by_key[(c, operation)] for c in peers if (c, operation) in by_key]
        if not ours or not candidates:
            continue
        fastest = max(candidates, key=lambda r: r["ops_per_second"])
        slowdown = fastest["ops_per_second"] / ours["ops_per_second"]
        rows.append([f"Python {PYTHON_OPERATIONS[operation]}: no slower than 1.5x the fastest "
                     "peer",
                     f"{slowdown:.2f}x the time of {fastest['contender']}",
                     "met" if slowdown <= 1.5 else f"not met ({slowdown / 1.5:.2f}x over)"])
        lru = by_key.get(("cachetools.LRUCache", operation))
        if lru:
            speedup = ours["ops_per_second"] / lru["ops_per_second"]
            rows.append([f"Python {PYTHON_OPERATIONS[operation]}: at least 3x faster than "
                         "cachetools.LRUCache", f"{speedup:.2f}x its speed",
                         "met" if speedup >= 3 else f"not met ({3 / speedup:.2f}x short)"])
    return rows


def _plot(results: list[dict], contenders: list[str], path: Path) -> None:
    figure, axis = plt.subplots(figsize=(12, 5))
    width = 0.8 / len(PYTHON_OPERATIONS)
    for index, (operation, title) in enumerate(PYTHON_OPERATIONS.items()):
        values = [next((r["ops_per_second"] / 1e6 for r in results
                        if r["contender"] == c and r["operation"] == operation), 0.0)
                  for c in contenders]
        axis.bar([i + index * width for i in range(len(contenders))], values, width, label=title)
    axis.set_xticks([i + width for i in range(len(contenders))])
    axis.set_xticklabels(contenders, rotation=30, ha="right")
    axis.set_ylabel("million operations per second (median)")
    axis.grid(axis="y", alpha=0.3)
    axis.legend()
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    plt.close(figure)

"""Section 3 of RESULTS.md (memory), its plot and its rows in the summary of aims."""

from __future__ import annotations

from pathlib import Path

from kestrin_bench import small_report
from kestrin_bench.plotting import plt
from kestrin_bench.report_common import ratio, table


def section(memory: dict, out: Path) -> str:
    python = memory["python"]
    capacity = memory["capacity"]
    reference = next(p for p in python if p["contender"] == "KestrinImpl")
    lines = [
        "## 3. Memory",
        "",
        f"Peak resident memory per cached item after filling {capacity} distinct int keys, each "
        "cache in a fresh Python process (peak resident size after the fill minus resident size "
        "before construction, over the item count), and the ratio to KestrinImpl. Keys are made "
        "during the fill, so caches that keep the key objects pay for them; every value is one "
        "shared tuple. KestrinImpl is the three-block pipeline at sample_rate 64: the shadow and "
        "the six candidates are included.",
        "",
    ]
    rows = [[p["contender"], f"{p['bytes_per_item']:.1f}",
             ratio(p["bytes_per_item"], reference["bytes_per_item"]),
             f"{p['construct_seconds'] * 1e3:.2f}", f"{p['fill_seconds']:.2f}"] for p in python]
    lines += [table(["contender", "bytes per item", "x KestrinImpl", "construct (ms)",
                     "fill (s)"], rows), ""]
    native = {n["cache"]: n for n in memory["native"]}
    if "kestrin" in native and "pipeline" in native:
        whole, bare = native["kestrin"], native["pipeline"]
        mib = 2 ** 20
        lines += [
            "Native breakdown (C++, same configuration, one fresh process each):",
            "",
            table(["", "bare three-block PipelineCache", "Kestrin (live + shadow + 6 candidates)",
                   "Kestrin / bare"], [
                ["peak bytes per item after the fill", f"{bare['per_item_bytes']:.1f}",
                 f"{whole['per_item_bytes']:.1f}",
                 ratio(whole["per_item_bytes"], bare["per_item_bytes"])],
                ["construction (ms)", f"{bare['construct_ms']:.2f}", f"{whole['construct_ms']:.2f}",
                 ratio(whole["construct_ms"], bare["construct_ms"])],
                ["resident after construction (MiB)", f"{bare['construct_resident_bytes'] / mib:.1f}",
                 f"{whole['construct_resident_bytes'] / mib:.1f}",
                 ratio(whole["construct_resident_bytes"], bare["construct_resident_bytes"])],
                ["fill (ms)", f"{bare['fill_ms']:.0f}", f"{whole['fill_ms']:.0f}",
                 ratio(whole["fill_ms"], bare["fill_ms"])],
            ]),
            "",
            f"One rebuild of the six candidates from the filled shadow ({whole['shadow_size']} "
            f"items), taken step by step as the controller takes it on a copy of the shadow: "
            f"{whole['rebuild_ms']:.2f} ms into existing candidates ({whole['first_rebuild_ms']:.2f} "
            f"ms the first time, when the candidates grow to "
            f"{whole['candidates_resident_bytes'] / mib:.1f} MiB, "
            f"{whole['candidates_resident_bytes'] / capacity:.1f} bytes per live item). "
            f"That is {whole['rebuild_ms'] / whole['fill_ms'] * 100:.1f} % of the time to fill the "
            "cache once, and it runs at most once per decision window.",
            "",
        ]
    if memory.get("large_bound"):
        lines += _large_bound_lines(memory["large_bound"])
    if memory.get("small"):
        lines += small_report.lines(memory["small"])
    _plot(python, out / "memory.png")
    lines += ["![memory per item](memory.png)", ""]
    return "\n".join(lines)


def aims(memory: dict) -> list[list[str]]:
    """The summary's row for KestrinImpl's memory per item."""
    reference = next(p for p in memory["python"] if p["contender"] == "KestrinImpl")
    per_item = reference["bytes_per_item"]
    return [[f"memory: at most 128 bytes per item at {reference['capacity']} items, "
             "shadow and candidates included", f"{per_item:.1f} bytes",
             "met" if per_item <= 128 else f"not met ({per_item - 128:.1f} bytes over)"]]


def package_aims(memory: dict) -> list[list[str]]:
    """The summary's rows for kestrin.Cache: per item, under a generous bound, and small."""
    rows = []
    python = {p["contender"]: p for p in memory.get("python", [])}
    if "kestrin.Cache" in python:
        ours = python["kestrin.Cache"]["bytes_per_item"]
        peers = [(p["bytes_per_item"], name) for name, p in python.items()
                 if not name.startswith("KestrinImpl") and name != "kestrin.Cache"]
        least = min(peers)
        rows.append([f"kestrin.Cache memory: at most 120 bytes per item at {memory['capacity']} "
                     "items, keys counted, and below every peer",
                     f"{ours:.1f} bytes; the least of the peers {least[0]:.1f} ({least[1]})",
                     "met" if ours <= 120 and ours < least[0] else "not met"])
    bound = next((b for b in memory.get("large_bound", []) if b["contender"] == "kestrin.Cache"),
                 None)
    if bound:
        mib = bound["one_item_bytes"] / 2 ** 20
        rows.append([f"kestrin.Cache(maxsize={bound['maxsize']}) holding one item: at most 8 MiB, "
                     "built in about the time of a small cache",
                     f"{mib:.1f} MiB, built in {bound['construct_seconds'] * 1e3:.2f} ms; "
                     f"{bound['items_bytes'] / 2 ** 20:.1f} MiB holding {bound['items']} keys",
                     "met" if mib <= 8 else "not met"])
    if memory.get("small"):
        rows += small_report.aims(memory["small"])
    return rows


def _large_bound_lines(large_bound: list[dict]) -> list[str]:
    mib = 2 ** 20
    first = large_bound[0]
    rows = [[b["contender"], f"{b['construct_seconds'] * 1e3:.2f}",
             f"{b['one_item_bytes'] / mib:.1f}", f"{b['items_bytes'] / mib:.1f}"]
            for b in large_bound]
    return [
        f"A generous bound: each mapping built with maxsize {first['maxsize']} in a fresh "
        f"process, resident memory over what it was before construction once it holds one item "
        f"and once it holds {first['items']} int keys (values None). Aim for kestrin.Cache: at "
        "most 8 MiB holding one item, built in about the time of a small cache.",
        "",
        table(["contender", "construct (ms)", "holding 1 item (MiB)",
               f"holding {first['items']} (MiB)"], rows),
        "",
    ]


def _plot(python: list[dict], path: Path) -> None:
    figure, axis = plt.subplots(figsize=(10, 4.5))
    names = [p["contender"] for p in python]
    axis.bar(names, [p["bytes_per_item"] for p in python])
    axis.axhline(128, color="red", linestyle="--", label="aim: 128 bytes per item")
    axis.set_ylabel("peak resident bytes per cached item")
    axis.set_xticks(range(len(names)))
    axis.set_xticklabels(names, rotation=30, ha="right")
    axis.grid(axis="y", alpha=0.3)
    axis.legend()
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    plt.close(figure)

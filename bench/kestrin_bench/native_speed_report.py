"""Section 1 of RESULTS.md (native speed), its plot and its rows in the summary of aims."""

from __future__ import annotations

from pathlib import Path

from kestrin_bench.plotting import plt
from kestrin_bench.report_common import ratio, size_label, table

NATIVE_REFERENCE = "kestrin_sr64"
NATIVE_NAMES = {
    "classic_lru": "classic LRU (yardstick)",
    "fifo": "FIFO block alone",
    "alru": "ALRU block alone",
    "cost_aware_lfu": "cost-aware LFU block alone",
    "kestrin_held_still": "Kestrin, held still, nothing sampled",
    "kestrin_held_still_sr64": "Kestrin, held still, sample_rate 64",
    "kestrin_sr1": "Kestrin, adapting, sample_rate 1",
    "kestrin_sr16": "Kestrin, adapting, sample_rate 16",
    "kestrin_sr64": "Kestrin, adapting, sample_rate 64",
    "kestrin_sr64_counted": "Kestrin, adapting, sample_rate 64, operation clock, scaled shadow sketch",
    "floor": "floor: open-addressing lookup + sketch add (gets only)",
}
NATIVE_OPERATIONS = {"get_hit": "get (hit)", "set_evicting": "set (evicts)",
                     "zipf_mix": "Zipf 90/10 get/set mix",
                     "erase_reinsert": "erase of a held key, then its set (no eviction)",
                     "evict_then_set": "eviction on demand, then a set of a new key"}


def section(native: dict, out: Path) -> str:
    results = native["results"]
    sizes = sorted({r["log2_size"] for r in results})
    by_key = {(r["operation"], r["contender"], r["log2_size"]): r for r in results}
    lines = [
        "## 1. Native speed",
        "",
        "Nanoseconds per operation (median of "
        f"{native['repetitions']} repetitions), and in brackets the ratio to Kestrin adapting at "
        "sample_rate 64 (above 1: slower than it). Google Benchmark; all contenders in one "
        "process run on the same key stream, one repetition of each in turn, the order rotated "
        "by one every repetition. Each contender's cache is filled once per operation and size "
        "and carries on from one repetition to the next, so that decision windows span "
        "repetitions as they would a long run. A get hits a full cache on uniformly drawn "
        "present keys; a set stores a new key into a full cache and drains what it evicted; the "
        "mix draws keys from Zipf 1.0 over four times the capacity, 90 % lookups (which may "
        "miss) and 10 % sets. One-block pipelines are bare PipelineCache objects; the Kestrin "
        "rows are the three-block pipeline (FIFO 4, ALRU 8, cost-aware LFU 4 of 16 quanta, "
        "decision window 2 x capacity operations). Debian's Google Benchmark library calls "
        "itself a debug build; that concerns the harness around the timed loops, not the code "
        "under test, which is built as the build type above says. \"Held still\" has a decision window no run "
        "reaches; \"nothing sampled\" also samples practically no key (sample_rate 2^62), "
        "leaving only the sampling hash per operation. Counts per repetition: "
        f"{native['results'][0]['iterations'] if native['results'] else 0} gets; sets a quarter "
        "of that; the mix at least one decision window. Sample rate 1 runs a quarter of each "
        "count. Sets at 2^20 items span less than one decision window per repetition, so no "
        "decision falls in their measurement; the mix at 2^20 spans one per repetition.",
        "",
    ]

    def figure_rows(operation: str, field: str) -> list[list[str]]:
        rows = []
        for contender, name in NATIVE_NAMES.items():
            cells = [name]
            for size in sizes:
                entry = by_key.get((operation, contender, size))
                reference = by_key.get((operation, NATIVE_REFERENCE, size))
                cells.append("n/a" if entry is None or reference is None else
                             f"{entry[field]:.0f} ({ratio(entry[field], reference[field])})")
            rows.append(cells)
        return rows

    header = ["contender"] + [f"{size_label(s)} items" for s in sizes]
    for operation, title in NATIVE_OPERATIONS.items():
        lines += [f"### {title}", "", table(header, figure_rows(operation, "ns_per_op")), ""]
        if operation == "zipf_mix":
            lines += ["The same mix by the mean over all timed operations, which spreads the "
                      "decisions and rebuilds over the run:", "",
                      table(header, figure_rows(operation, "ns_mean")), ""]
    _plot(results, sizes, out / "native_speed.png")
    lines += ["![native speed](native_speed.png)", ""]
    return "\n".join(lines)


def aims(native: dict) -> list[list[str]]:
    """The summary's rows for the mix at the largest size: against the classic LRU, and what
    adapting costs over the pipeline held still."""
    by_key = {(r["operation"], r["contender"], r["log2_size"]): r for r in native["results"]}
    if not by_key:
        return []
    rows = []
    size = max(s for (_, _, s) in by_key)
    mix = {c: by_key.get(("zipf_mix", c, size)) for c in NATIVE_NAMES}
    if mix["kestrin_sr64"] and mix["classic_lru"]:
        slowdown = mix["kestrin_sr64"]["ns_per_op"] / mix["classic_lru"]["ns_per_op"]
        rows.append([f"native mix at {size_label(size)}, adapting at sample_rate 64: no slower than "
                     "the classic LRU", f"{slowdown:.2f}x the LRU's time",
                     "met" if slowdown <= 1 else f"not met ({slowdown:.2f}x)"])
    for reference in ("kestrin_held_still", "kestrin_held_still_sr64"):
        if mix["kestrin_sr64"] and mix[reference]:
            median = mix["kestrin_sr64"]["ns_per_op"] / mix[reference]["ns_per_op"] - 1
            mean = mix["kestrin_sr64"]["ns_mean"] / mix[reference]["ns_mean"] - 1
            worse = max(median, mean)
            rows.append([f"native mix at {size_label(size)}: adapting at sample_rate 64 costs at "
                         "most 20 % over "
                         f"{NATIVE_NAMES[reference].lower().replace('kestrin, ', '')}",
                         f"{median:+.0%} by the median, {mean:+.0%} by the mean over all "
                         "operations (decisions and rebuilds included)",
                         "met" if worse <= 0.2 else f"not met ({worse:+.0%})"])
    return rows


def _plot(results: list[dict], sizes: list[int], path: Path) -> None:
    figure, axes = plt.subplots(1, len(NATIVE_OPERATIONS), figsize=(16, 5.5), sharey=True)
    contenders = list(NATIVE_NAMES)
    width = 0.8 / len(sizes)
    for axis, (operation, title) in zip(axes, NATIVE_OPERATIONS.items()):
        for index, size in enumerate(sizes):
            values = [next((r["ns_per_op"] for r in results if r["operation"] == operation and
                            r["contender"] == c and r["log2_size"] == size), 0.0)
                      for c in contenders]
            axis.bar([i + index * width for i in range(len(contenders))], values, width,
                     label=f"{size_label(size)} items")
        axis.set_title(title)
        axis.set_xticks([i + width * (len(sizes) - 1) / 2 for i in range(len(contenders))])
        axis.set_xticklabels(contenders, rotation=60, ha="right", fontsize=8)
        axis.set_yscale("log")
        axis.grid(axis="y", which="both", alpha=0.3)
    axes[0].set_ylabel("ns per operation (median, log scale)")
    axes[0].legend()
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    plt.close(figure)

"""Section 4 of RESULTS.md (miss ratio and miss cost), its plots and its rows in the summary of
aims."""

from __future__ import annotations

import math
from pathlib import Path

from kestrin_bench.plotting import plt
from kestrin_bench.report_common import table

OUR_POLICIES = {"fifo": "FIFO only", "alru": "ALRU only", "cost_aware_lfu": "cost-aware LFU only",
                "kestrin": "Kestrin (adaptive)",
                "kestrin_wide_sketch": "Kestrin, sketch as wide as the cache"}
ONLINE_PEERS = ("LRU", "ARC", "LIRS", "W-TinyLFU", "S3-FIFO", "SIEVE")
BELADY = "Belady (offline optimum)"


def section(miss: dict, out: Path) -> str:
    streams = {s["name"]: s for s in miss["streams"]}
    fractions = {(r["stream"], r["capacity"]): r["fraction"] for r in miss["records"]}
    layouts = {(r["stream"], r["capacity"]): r for r in miss["records"]
               if r["policy"] == "kestrin" and r["costs"] == "unit"}
    policies = list(OUR_POLICIES.values()) + list(ONLINE_PEERS) + [BELADY]
    lines = [
        "## 4. Miss ratio and miss cost",
        "",
        "Each stream replays through our pipelines natively (C++) with the engine's clock "
        "advanced one millisecond per request (a ManualClock), so that recency means what it "
        "does in a simulator, and through libcachesim's policies request by request on the very "
        "same keys. A hit is a get; a miss is a set of the key followed by draining what was "
        "evicted. Cache sizes are 0.1 %, 1 % and 10 % of the stream's distinct keys, rounded to "
        "the nearest power of two (our capacity must be one), each policy given the same number "
        "of items; sizes below 64 items are left out. Every item has size 1: object sizes in the "
        f"traces are not used. Traces are capped at their first {miss['request_cap']} requests. "
        "Kestrin is the three-block pipeline (FIFO 4, ALRU 8, cost-aware LFU 4 of 16 quanta, "
        "decision window 2 x capacity) with the highest sample_rate up to 64 that leaves eight "
        "items in a quantum of the shadow. Every benchmark's count-min sketch has four rows an "
        "eighth of the capacity wide (at least 256 counters); \"Kestrin, sketch as wide as the "
        "cache\" shows what eight times that buys. It is not free: the live cache, the shadow "
        "and each candidate carry a sketch of the configured size, so such sketches alone take "
        "8 x 4 rows x 4 bytes = 128 bytes per cached item.",
        "",
        "Each cell is the value in % and, in brackets, its difference from Kestrin in percentage "
        "points (positive: worse than Kestrin). \"best online\" is the best of libcachesim's "
        "online policies (Belady's offline optimum excluded).",
        "",
    ]
    for costs, title, what in (
            ("unit", "Miss ratio, every cost 1", "misses per request"),
            ("heavy", "Miss cost, heavy-tailed costs",
             "cost of the misses over the cost of all requests (cost-weighted miss ratio); each "
             "key's cost is fixed, Pareto with shape 1.2 and minimum 1, derived from the key. "
             "libcachesim's policies ignore cost, so their misses are those of the row above")):
        cells = _cells(miss, costs)
        rows = []
        for (stream, capacity), values in sorted(cells.items(),
                                                 key=lambda item: (list(streams).index(item[0][0]),
                                                                   item[0][1])):
            ours = values.get(OUR_POLICIES["kestrin"])
            row = [stream, f"{capacity} ({fractions[(stream, capacity)]:.1%})"]
            for policy in policies:
                value = values.get(policy)
                if value is None or ours is None:
                    row.append("n/a")
                elif policy == OUR_POLICIES["kestrin"]:
                    row.append(f"**{value:.2f}**")
                else:
                    row.append(f"{value:.2f} ({value - ours:+.2f})")
            best = min((values[p], p) for p in ONLINE_PEERS if p in values)
            row.append(f"{best[1]} ({ours - best[0]:+.2f})")
            rows.append(row)
        lines += [f"### {title}", "", f"Value: {what}.", "",
                  table(["stream", "items"] + policies + ["best online (Kestrin minus it)"],
                        rows), ""]
        plot = out / f"miss_{costs}.png"
        _plot(cells, list(streams), policies, plot,
              "miss ratio (%)" if costs == "unit" else "cost-weighted miss ratio (%)")
        lines += [f"![{title}]({plot.name})", ""]
    rows = []
    for key in sorted(layouts, key=lambda k: (list(streams).index(k[0]), k[1])):
        run = layouts[key]
        rows.append([key[0], str(key[1]), str(run["sample_rate"]), str(run["moves"]),
                     f"{run['miss_ratio'] * 100:.2f}",
                     f"{run['shadow_cost_per_access'] * 100:.2f} "
                     f"({(run['shadow_cost_per_access'] - run['miss_ratio']) * 100:+.2f})",
                     run["layout"]])
    lines += ["### Kestrin's layouts (every cost 1)", "",
              "The sample_rate used, the quantum moves made during the replay, the live cache's "
              "miss ratio beside the shadow's over the whole replay (the shadow is the "
              "scaled-down twin the candidates are copied from; its statistics are never reset), "
              "and the layout at the end. A decision compares the live cache's cost with the "
              "candidates', so a shadow that misses less than the live cache makes some candidate "
              "look cheaper at nearly every decision, and one that misses more holds the layout "
              "still.", "",
              table(["stream", "items", "sample_rate", "moves", "live miss %",
                     "shadow miss % (minus live)", "final layout"], rows, "lrrrrrl"), ""]
    stream_rows = [[s["name"], str(s["requests"]) + (" (capped)" if s["capped"] else ""),
                    str(s["distinct"]), s["note"]] for s in miss["streams"]]
    lines += ["### Streams", "", table(["stream", "requests", "distinct keys", "note"],
                                       stream_rows, "lrrl"), ""]
    if miss["notes"]:
        lines += ["Left out:", ""] + [f"- {note}" for note in miss["notes"]] + [""]
    missing_all = sorted({(r["policy"], r["capacity"], r["stream"]) for r in miss["records"]
                          if r["family"] == "libcachesim" and r["miss_ratio"] >= 1.0})
    if missing_all:
        lines += ["libcachesim runs that missed every request (taken as they are): " +
                  ", ".join(f"{policy} at {capacity} items on {stream}"
                            for policy, capacity, stream in missing_all) +
                  ". W-TinyLFU's default window is 1 % of the cache, which at these sizes holds "
                  "no item; a recency policy misses every request of a loop longer than the "
                  "cache.", ""]
    lines += [f"The heavy-tailed costs are computed natively and, for libcachesim's runs, in "
              f"Python; their totals per stream agree to a relative "
              f"{miss['cost_check_max_relative_difference']:.1e}.", ""]
    return "\n".join(lines)


def aims(miss: dict) -> list[list[str]]:
    """The summary's rows: Kestrin against the best online policy and against LRU."""
    rows = []
    for costs in ("unit", "heavy"):
        cells = _cells(miss, costs)
        ours_name = OUR_POLICIES["kestrin"]
        gaps, below_lru = [], 0
        for key, values in cells.items():
            if ours_name not in values:
                continue
            best = min((values[p], p) for p in ONLINE_PEERS if p in values)
            gaps.append((values[ours_name] - best[0], key, best[1]))
            below_lru += values[ours_name] < values.get("LRU", math.inf)
        if not gaps:
            continue
        within = sum(gap <= 1.0 for gap, _, _ in gaps)
        worst = max(gaps)
        what = "miss ratio" if costs == "unit" else "miss cost (heavy-tailed costs)"
        rows.append([f"{what}: within 1 percentage point of the best libcachesim policy on "
                     "every trace and size",
                     f"{within} of {len(gaps)} cells; worst {worst[0]:+.2f} pp on "
                     f"{worst[1][0]} at {worst[1][1]} items (vs {worst[2]})",
                     "met" if within == len(gaps) else "not met"])
        rows.append([f"{what}: below LRU", f"{below_lru} of {len(gaps)} cells",
                     "met" if below_lru == len(gaps) else "not met"])
    return rows


def _cells(miss: dict, costs: str) -> dict:
    """(stream, capacity) -> {policy name: value in %}."""
    key = "miss_ratio" if costs == "unit" else "cost_miss_ratio"
    cells: dict = {}
    for record in miss["records"]:
        if record["costs"] != costs:
            continue
        name = OUR_POLICIES.get(record["policy"], record["policy"])
        cells.setdefault((record["stream"], record["capacity"]), {})[name] = record[key] * 100
    return cells


def _plot(cells: dict, streams: list[str], policies: list[str], path: Path,
          label: str) -> None:
    shown = [s for s in streams if any(key[0] == s for key in cells)]
    columns = 4
    rows = max(1, math.ceil(len(shown) / columns))
    figure, axes = plt.subplots(rows, columns, figsize=(4.2 * columns, 3.4 * rows), squeeze=False)
    palette = plt.get_cmap("tab10").colors
    # Our single blocks dashed, libcachesim's policies solid.
    styles = {policy: dict(color=palette[index % len(palette)], marker=".", linewidth=1,
                           linestyle="--" if policy in OUR_POLICIES.values() else "-")
              for index, policy in enumerate(p for p in policies
                                             if p not in (OUR_POLICIES["kestrin"], BELADY))}
    styles[OUR_POLICIES["kestrin"]] = dict(color="black", linewidth=2.5, marker="o")
    styles[BELADY] = dict(color="grey", linestyle=":", marker=".")
    for axis, stream in zip(axes.flat, shown):
        capacities = sorted(c for s, c in cells if s == stream)
        for policy in policies:
            points = [(c, cells[(stream, c)][policy]) for c in capacities
                      if policy in cells[(stream, c)]]
            if points:
                axis.plot(*zip(*points), label=policy, **styles[policy])
        axis.set_xscale("log", base=2)
        axis.set_title(stream, fontsize=9)
        axis.set_xlabel("cache size (items)", fontsize=8)
        axis.set_ylabel(label, fontsize=8)
        axis.grid(alpha=0.3)
    for axis in list(axes.flat)[len(shown):]:
        axis.axis("off")
    handles, names = axes.flat[0].get_legend_handles_labels()
    figure.legend(handles, names, loc="lower center", ncol=6, fontsize=8)
    figure.tight_layout(rect=(0, 0.06 if rows > 1 else 0.12, 1, 1))
    figure.savefig(path, dpi=100)
    plt.close(figure)

"""The cache-aside part's section of RESULTS.md."""

from __future__ import annotations

from kestrin_bench.cache_aside import REFERENCE
from kestrin_bench.report_common import table

# kestrin.Cache's aim: at most this many times cachebox.LRUCache's time, geometric mean.
AIM = 1.5


def section(part: dict) -> str:
    ratios = part["against_reference"]
    lines = ["## 9. Cache-aside replay through each package's API (part aside)", "",
             f"Every request a get, a miss a set, up to {part['request_cap']:,} requests a trace, "
             "at 0.1 %, 1 % and 10 % of its distinct keys; the median of the repetitions. "
             f"Geometric mean over the cells of each package's time over {REFERENCE}'s "
             f"(aim for kestrin.Cache: at most {AIM}x):", ""]
    lines.append(table(["package", f"time / {REFERENCE}"],
                       [[name, f"{value:.2f}x"] for name, value in
                        sorted(ratios.items(), key=lambda item: item[1])]))
    lines += ["", "Per cell, ns a request (miss ratio):", ""]
    names = sorted(ratios, key=ratios.get)
    cells: dict[tuple[str, int], dict[str, dict]] = {}
    for record in part["records"]:
        cells.setdefault((record["stream"], record["capacity"]), {})[record["contender"]] = record
    rows = []
    for (stream, capacity), by_name in cells.items():
        rows.append([stream, str(capacity)] +
                    [f"{by_name[n]['ns_per_request']:.0f} ({by_name[n]['miss_ratio']:.3f})"
                     for n in names])
    lines.append(table(["trace", "size", *names], rows))
    lines += [f"- {note}" for note in part.get("notes", [])]
    lines.append("")
    return "\n".join(lines)

"""The memory part's table of many small caches and its standing against the small-cache aims."""

from __future__ import annotations

from kestrin_bench.report_common import ratio, table

OURS = "kestrin.Cache"
REFERENCE = "cachetools.LRUCache"
FEW_BYTES_AIM = 4096
FEW_TIME_ALLOWANCE = 3.0
FULL_MEMORY_ALLOWANCE = 3.0
FULL_MEMORY_BOUND = 128


def _cells(small: list[dict]) -> dict[tuple[str, int], dict[str, dict]]:
    cells: dict[tuple[str, int], dict[str, dict]] = {}
    for record in small:
        cells.setdefault((record["fill"], record["maxsize"]), {})[record["contender"]] = record
    return cells


def lines(small: list[dict]) -> list[str]:
    cells = _cells(small)
    rows = []
    for (fill, maxsize), records in sorted(cells.items(), key=lambda item: (item[0][0] != "few",
                                                                            item[0][1])):
        ours = records[OURS]
        what = (f"{ours['items']} sets" if fill == "few" else
                f"full: {ours['items']} sets, then {ours['mixed_operations']} gets and sets")
        for name, record in sorted(records.items(), key=lambda item: item[1]["bytes_per_cache"]):
            rows.append([str(maxsize), what, name, f"{record['bytes_per_cache'] / 1024:.1f}",
                         ratio(record["bytes_per_cache"], ours["bytes_per_cache"]),
                         f"{record['microseconds_per_cache']:.1f}",
                         ratio(record["microseconds_per_cache"], ours["microseconds_per_cache"])])
    first = small[0]
    return [
        "### Many small caches",
        "",
        "Each row builds many caches of one maxsize in a fresh process and keeps them all, as "
        "per-instance and per-request caches are kept: resident memory over what it was before, "
        "and the time to build and fill, per cache (int keys below 4 x maxsize, one shared "
        f"value; {first['caches']} caches and more in a row, as many as the fill allows).",
        "",
        table(["maxsize", "held", "contender", "KiB per cache", "x kestrin", "µs per cache",
               "x kestrin"], rows),
        "",
    ]


def aims(small: list[dict]) -> list[list[str]]:
    """Rows of the summary's aims: holding a few items, and full at FULL_MEMORY_BOUND."""
    rows = []
    for (fill, maxsize), records in sorted(_cells(small).items()):
        if OURS not in records or REFERENCE not in records:
            continue
        ours, peer = records[OURS], records[REFERENCE]
        if fill == "few":
            kib = ours["bytes_per_cache"] / 1024
            slowdown = ours["microseconds_per_cache"] / peer["microseconds_per_cache"]
            met = ours["bytes_per_cache"] <= FEW_BYTES_AIM and slowdown <= FEW_TIME_ALLOWANCE
            rows.append([f"kestrin.Cache(maxsize={maxsize}) after {ours['items']} sets: at "
                         f"most {FEW_BYTES_AIM // 1024} KiB and {FEW_TIME_ALLOWANCE:.0f}x "
                         f"{REFERENCE}'s time to build and fill",
                         f"{kib:.1f} KiB, {slowdown:.1f}x the time", "met" if met else "not met"])
        elif maxsize == FULL_MEMORY_BOUND:
            times = ours["bytes_per_cache"] / peer["bytes_per_cache"]
            rows.append([f"kestrin.Cache(maxsize={maxsize}) full: at most "
                         f"{FULL_MEMORY_ALLOWANCE:.0f}x {REFERENCE}'s memory",
                         f"{times:.1f}x ({ours['bytes_per_cache'] / 1024:.1f} KiB)",
                         "met" if times <= FULL_MEMORY_ALLOWANCE else "not met"])
    return rows

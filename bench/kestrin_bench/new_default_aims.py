"""Section 4b's table of the new default against issue 21's aims."""

from __future__ import annotations

from kestrin_bench.new_default_figures import (NEW_DEFAULT, SHIFT_STREAM, STATIONARY_STREAM,
                                               cell_figures, settling_after)
from kestrin_bench.report_common import table


def lines(runs: dict, order: list, shift_request: int | None) -> list[str]:
    """Issue 21's aims, computed from the rows of section 4b, for the new default and the
    package."""
    cells = {key: cell_figures(runs[key]) for key in order}
    cells = {key: figures for key, figures in cells.items() if figures is not None}

    def standing(name: str) -> list[str]:
        unit = [(f, key) for key, f in cells.items() if key[2] == "unit" and f[name] is not None]
        heavy = [(f, key) for key, f in cells.items() if key[2] == "heavy" and f[name] is not None]
        if not unit:
            return ["n/a"] * 6

        def where(key: tuple) -> str:
            return f"{key[0]} at {key[1]}"

        lru = [(f[name] - f["lru"], key) for f, key in unit if f["lru"] is not None]
        worst_lru = max(lru)
        online = [(f[name] - f["online"][0], key) for f, key in unit if f["online"] is not None]
        mean_gap = sum(gap for gap, _ in online) / len(online)
        at_or_below = sum(gap <= 0 for gap, _ in online)
        # Only where GDSF itself is at least 10 % below the best cost-unaware policy.
        unaware = [(f[name] / f["online"][0] - 1 if f["online"][0] else 0.0, key)
                   for f, key in heavy if f["online"] is not None and f["gdsf"] is not None
                   and f["gdsf"] <= 0.9 * f["online"][0]]
        gdsf = [(f[name] - f["gdsf"], key) for f, key in heavy if f["gdsf"] is not None]
        moves_key = {"new": "moves_new", "package": "moves_package"}[name]
        stationary = [f[moves_key] for key, f in cells.items()
                      if key[0] == STATIONARY_STREAM and f[moves_key] is not None]
        result = [
            f"{sum(gap <= 0.2 for gap, _ in lru)} of {len(lru)} cells; worst "
            f"{worst_lru[0]:+.2f} pp ({where(worst_lru[1])})",
            f"mean {mean_gap:+.2f} pp; at or below on {at_or_below} of {len(online)}",
        ]

        def cells_meeting(gaps: list, limit: float, worst_format: str, unit: str) -> str:
            if not gaps:
                return "n/a"
            worst = max(gaps)
            return (f"{sum(gap <= limit for gap, _ in gaps)} of {len(gaps)} cells; worst "
                    f"{worst[0]:{worst_format}}{unit} ({where(worst[1])})")

        result.append(cells_meeting(unaware, -0.1, "+.1%", ""))
        result.append(cells_meeting(gdsf, 0.0, "+.2f", " pp"))
        result.append(f"{max(stationary):.0f} % at most ({len(stationary)} runs)"
                      if stationary else "n/a")
        sketch = [policies[NEW_DEFAULT].get("sketch_bytes_per_item") for policies in runs.values()
                  if NEW_DEFAULT in policies]
        sketch = [value for value in sketch if value is not None]
        result.append(f"sketch {max(sketch):.1f} bytes per item of capacity at most "
                      f"({len(sketch)} runs)" if sketch and name == "new" else "same settings")
        return result

    new, package = standing("new"), standing("package")
    settle = []
    for (name, capacity, costs), policies in runs.items():
        record = policies.get(NEW_DEFAULT)
        if name == SHIFT_STREAM and record and record.get("decision_at") is not None:
            settle.append(settling_after(record, shift_request)[2])
    settled = ("n/a" if not settle else
               f"{sum(s is not None and s <= 10 for s in settle)} of {len(settle)} runs; "
               + ", ".join("never" if s is None else str(s) for s in settle) + " decisions")
    aims = ["never worse than LRU by more than 0.2 pp on any cell, every cost 1",
            "mean gap to the best online policy <= 0 pp and at or below it on half the cells",
            "heavy costs: at least 10 % below the best cost-unaware policy on every cell where "
            "GDSF is",
            "heavy costs: at or below GDSF on every cell",
            f"moves per decision <= 20 % on {STATIONARY_STREAM}",
            "the policy's memory per item not above the settings before issue 21 (three rows of "
            "2 x capacity 32-bit counters: 24 bytes per item)"]
    rows = [[aim, n, p] for aim, n, p in zip(aims, new, package)]
    rows.append([f"settled within ten decision windows after the shift of {SHIFT_STREAM}",
                 settled, "not measured (no decision log through the package)"])
    return ["### The new default against issue 21's aims", "",
            "Computed from the rows above (cells of every stream and size).", "",
            table(["aim", "new default (engine)", "kestrin.Cache"], rows, "lll"), ""]

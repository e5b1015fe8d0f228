"""Writes RESULTS.md and its PNG plots from the raw results of whichever parts have run."""

from __future__ import annotations

from pathlib import Path

from kestrin_bench import (memory_report, miss_ratio_report, native_speed_report,
                           package_speed_report, python_speed_report, shared_tier, slot_speed)
from kestrin_bench.miss_ratio_report import ONLINE_PEERS
from kestrin_bench.native_speed_report import NATIVE_NAMES, NATIVE_OPERATIONS
from kestrin_bench.report_common import load_parts, ratio, size_label, table

# --- the parts ---------------------------------------------------------------------------------


# --- summary -----------------------------------------------------------------------------------


def _summary(parts: dict, expiry_aims: list[list[str]]) -> str:
    rows = []
    if "python" in parts:
        rows += python_speed_report.aims(parts["python"])
    if "native" in parts:
        rows += native_speed_report.aims(parts["native"])
    if "memory" in parts:
        rows += memory_report.aims(parts["memory"])
    if "miss" in parts:
        rows += miss_ratio_report.aims(parts["miss"])
    rows += expiry_aims
    if "package" in parts:
        rows += package_speed_report.aims(parts["package"])
    if "memory" in parts:
        rows += memory_report.package_aims(parts["memory"])
    if not rows:
        return ""
    quick = any(p.get("quick") for p in parts.values())
    lines = ["## Summary against the aims", ""]
    if quick:
        lines += ["**Quick run: sizes and repetitions are too small for these figures to mean "
                  "anything.**", ""]
    lines += ["Where we stand, not pass/fail; details in the sections below.", "",
              table(["aim", "measured", "standing"], rows, "lll"), ""]
    return "\n".join(lines)


def _header(parts: dict) -> str:
    latest = max(parts.values(), key=lambda p: p["machine"]["date"])["machine"]
    versions = [[name, version] for name, version in latest["packages"].items()]
    ran = [[part, p["machine"]["date"], f"{p['seconds']:.0f} s", "quick" if p["quick"] else "full"]
           for part, p in parts.items()]
    return "\n".join([
        "# Kestrin benchmarks",
        "",
        "Written by `scripts/bench` (every part; `--parts miss` runs one part alone, "
        "`--quick --out DIR` is a smoke test).",
        "",
        f"- Date: {latest['date']}",
        f"- Machine: {latest['cpu']}, {latest['cores']} cores, {latest['memory_gib']} GiB, "
        f"Linux {latest['kernel']}",
        f"- Kestrin: commit {latest['kestrin']}, {latest['compiler']}, build type "
        f"{latest['build_type']}",
        f"- Python {latest['python']}; Google Benchmark {latest['google_benchmark']} (Debian)",
        "",
        table(["package (PyPI)", "version"], [list(map(str, v)) for v in versions], "ll"),
        "",
        table(["part", "run at", "took", "mode"], ran, "llrl"),
        "",
    ])


def _soak_section(out: Path) -> str:
    """The last scripts/soak run, as it printed itself: memory every 10^7 (native) or 2x10^6
    (Python) operations, the accounting of every key that entered, and the undrained phase."""
    logs = [(title, out / "raw" / name) for title, name in
            (("Native, Kestrin", "soak_native.log"), ("Python, KestrinImpl", "soak_python.log"))]
    if not any(path.is_file() for _, path in logs):
        return ""
    lines = ["## 5. Soak (the last run of scripts/soak)", ""]
    for title, path in logs:
        if path.is_file():
            lines += [f"### {title}", "", "```", path.read_text().rstrip(), "```", ""]
    return "\n".join(lines)


def write(out: Path) -> None:
    parts = load_parts(out)
    sections = []
    if "native" in parts:
        sections.append(native_speed_report.section(parts["native"], out))
    if "python" in parts:
        sections.append(python_speed_report.section(parts["python"], out))
    if "package" in parts:
        sections.append(package_speed_report.section(parts["package"]))
    if "memory" in parts:
        sections.append(memory_report.section(parts["memory"], out))
    if "miss" in parts:
        sections.append(miss_ratio_report.section(parts["miss"], out))
        sections.append(_new_default_section(parts["miss"]))
    sections.append(_soak_section(out))
    if "change" in parts:
        sections.append(_change_section(parts["change"]))
    expiry_aims = []
    if "expiry" in parts:
        # Imported here: the expiry section borrows this module's table helpers.
        from kestrin_bench import expiry_report

        text, expiry_aims = expiry_report.section(parts["expiry"])
        sections.append(text)
    if "shared" in parts:
        sections.append(shared_tier.section(parts["shared"], table))
    if "aside" in parts:
        from kestrin_bench import cache_aside_report

        sections.append(cache_aside_report.section(parts["aside"]))
    document = [_header(parts), _summary(parts, expiry_aims)]
    document += sections
    (out / "RESULTS.md").write_text("\n".join(part for part in document if part))


# --- the new default (issues 13 and 9) ----------------------------------------------------------

NEW_DEFAULT = "recommended"
PACKAGE = "kestrin.Cache"
TODAYS_DEFAULT = "kestrin"
GDSF = "gdsf"
SHIFT_STREAM = "generated/zipf-1.0-shift"
STATIONARY_STREAM = "generated/zipf-1.0-stationary"
# The layout has settled at the first decision from which, to the end of the run and over at
# least SETTLED_DECISIONS decisions, at most SETTLED_MOVING of the decisions move it.
SETTLED_DECISIONS = 10
SETTLED_MOVING = 0.2


def _fixed_label(policy: str) -> str:
    """fixed_4_8_4 -> "F4 A8 L4" (sixteenths of the quanta), blocks of none left out."""
    shares = policy.split("_")[1:]
    return " ".join(f"{letter}{share}" for letter, share in zip("FAL", shares) if share != "0")


def _runs(miss: dict) -> dict:
    """(stream, capacity, costs) -> {policy: record}."""
    runs: dict = {}
    for record in miss["records"]:
        runs.setdefault((record["stream"], record["capacity"], record["costs"]), {})[
            record["policy"]] = record
    return runs


def _value(record: dict) -> float:
    key = "miss_ratio" if record["costs"] == "unit" else "cost_miss_ratio"
    return record[key] * 100


def _moves_per_decision(record: dict | None) -> float | None:
    """Quanta moved per decision, in %; the package reports the layout changes it made."""
    if not record or not record.get("decisions"):
        return None
    moved = record.get("quantum_moves")
    return (record["moves"] if moved is None else moved) / record["decisions"] * 100


def _cell_figures(policies: dict) -> dict | None:
    """The figures of one cell that the tables and the aims use, in %."""
    if NEW_DEFAULT not in policies:
        return None
    fixed = [(_value(r), p) for p, r in policies.items() if p.startswith("fixed_")]
    online = [(_value(r), p) for p, r in policies.items() if p in ONLINE_PEERS]
    return {
        "new": _value(policies[NEW_DEFAULT]),
        "package": _value(policies[PACKAGE]) if PACKAGE in policies else None,
        "today": _value(policies[TODAYS_DEFAULT]) if TODAYS_DEFAULT in policies else None,
        "fixed": min(fixed) if fixed else None,
        "lru": _value(policies["LRU"]) if "LRU" in policies else None,
        "online": min(online) if online else None,
        "gdsf": _value(policies[GDSF]) if GDSF in policies else None,
        "moves_new": _moves_per_decision(policies.get(NEW_DEFAULT)),
        "moves_today": _moves_per_decision(policies.get(TODAYS_DEFAULT)),
        "moves_package": _moves_per_decision(policies.get(PACKAGE)),
    }


def _settling(record: dict, shift_request: int) -> tuple[int, int, int | None, float | None]:
    """Decisions after the shift, moves among them, how many came before the layout settled
    (None: it never did) and the quanta moved per decision after that, in %."""
    after = [moved for at, moved in zip(record["decision_at"], record["decision_moves"])
             if at > shift_request]
    moving_from = [0] * (len(after) + 1)
    for index in range(len(after) - 1, -1, -1):
        moving_from[index] = moving_from[index + 1] + (after[index] != 0)
    moved = moving_from[0]
    for index in range(len(after) - SETTLED_DECISIONS + 1):
        remaining = len(after) - index
        if moving_from[index] <= SETTLED_MOVING * remaining:
            return len(after), moved, index, sum(after[index:]) / remaining * 100
    return len(after), moved, None, None


def _new_default_section(miss: dict) -> str:
    streams = [s["name"] for s in miss["streams"]]
    runs = _runs(miss)
    if not any(NEW_DEFAULT in policies for policies in runs.values()):
        return ""
    order = sorted(runs, key=lambda key: (streams.index(key[0]), key[1]))
    lines = [
        "## 4b. The new default",
        "",
        "The same replays as section 4. **New default**: the engine with the kestrin package's "
        "default settings (`recommended_settings(capacity)`, as built into this commit), replayed "
        "natively on its own operation clock with each request's cost and size 1. "
        "**kestrin.Cache**: the package itself, `kestrin.Cache(maxsize=capacity)`, replayed in "
        "Python (a hit is a `get`, a miss is `cache.set(key, value, cost=cost)`); its engine "
        "keys are its entry indices tagged with a 32-bit tag of each key's hash, which the sampling "
        "and the sketch see instead of the replay's keys, so which items it samples into the "
        "shadow differ "
        "from the native replay's, and so may its layout and misses. **Today's default**: the "
        "bench's three-block pipeline of section 4. **Best fixed layout**: the best of the "
        "package's settings held still (a decision window no run reaches) in every layout of "
        "FIFO (F), ALRU (A) and cost-aware LFU (L) in quarters of the quanta, the one- and "
        "two-block pipelines among them (F4 A8 L4: 4, 8 and 4 sixteenths). **Best online**: the "
        "best of libcachesim's online policies, all cost-unaware, with its name and the new "
        "default's gap to it (new default minus best online, in percentage points: at or below 0 "
        "where the new default misses no more). **GDSF**: our reference "
        "GreedyDual-Size-Frequency (bench/greedy_dual_size_frequency.h; priority L + references "
        "while cached x cost / size, L rising to each evicted priority). Moves: quanta moved per "
        "decision, in % (kestrin.Cache: the layout changes its stats() report per decision).",
        "",
        "Each value is in %, and in brackets its difference from the new default in percentage "
        "points (positive: worse than it).",
        "",
    ]

    def cell(value: float | None, new: float) -> str:
        return "n/a" if value is None else f"{value:.2f} ({value - new:+.2f})"

    def moves(value: float | None) -> str:
        return "n/a" if value is None else f"{value:.0f}"

    for costs, title in (("unit", "Miss ratio, every cost 1"),
                         ("heavy", "Cost-weighted miss ratio, heavy-tailed costs")):
        rows = []
        for key in order:
            if key[2] != costs:
                continue
            figures = _cell_figures(runs[key])
            if figures is None:
                continue
            new = figures["new"]
            fixed, online = figures["fixed"], figures["online"]
            rows.append([
                key[0], str(key[1]), f"**{new:.2f}**", cell(figures["package"], new),
                cell(figures["today"], new),
                "n/a" if fixed is None else f"{cell(fixed[0], new)} {_fixed_label(fixed[1])}",
                cell(figures["lru"], new),
                "n/a" if online is None else cell(online[0], new),
                "n/a" if online is None else online[1],
                "n/a" if online is None else f"{new - online[0]:+.2f}",
                cell(figures["gdsf"], new), moves(figures["moves_new"]),
                moves(figures["moves_package"]), moves(figures["moves_today"])])
        lines += [f"### {title}", "",
                  table(["stream", "items", "new default", "kestrin.Cache", "today's default",
                          "best fixed layout", "LRU", "best online", "best online policy",
                          "new default minus best online", "GDSF",
                          "moves new", "moves kestrin.Cache", "moves today"], rows,
                         "lrrrrrrrlrrrrr"), ""]
    lines += _settling_lines(miss, runs)
    lines += _aims_lines(runs, order, _shift_request(miss))
    return "\n".join(lines)


def _shift_request(miss: dict) -> int | None:
    """The request at which the hot set of SHIFT_STREAM shifts; None when it did not run."""
    stream = next((s for s in miss["streams"] if s["name"] == SHIFT_STREAM), None)
    return None if stream is None else int(stream["requests"] * miss["shift_at"])


def _settling_lines(miss: dict, runs: dict) -> list[str]:
    shift_request = _shift_request(miss)
    if shift_request is None:
        return []
    rows = []
    for (name, capacity, costs), policies in sorted(runs.items()):
        if name != SHIFT_STREAM:
            continue
        for policy, label in ((NEW_DEFAULT, "new default"), (TODAYS_DEFAULT, "today's default")):
            record = policies.get(policy)
            if not record or record.get("decision_at") is None:
                continue
            after, moved, settled, rest = _settling(record, shift_request)
            rows.append([str(capacity), costs, label, str(after), str(moved),
                         "never" if settled is None else str(settled),
                         "n/a" if rest is None else f"{rest:.0f}"])
    if not rows:
        return []
    return [f"### Settling after a shift ({SHIFT_STREAM})", "",
            f"The hot set shifts at request {shift_request}. Decisions after it, those that moved "
            f"the layout, the decisions that came before the layout settled (from there to the "
            f"end, over at least {SETTLED_DECISIONS} decisions, at most {SETTLED_MOVING:.0%} of "
            "them move it; never: no such point) and the quanta moved per decision from there to "
            "the end, in %.", "",
            table(["items", "costs", "policy", "decisions after the shift", "moved",
                    "decisions until settled", "moves per decision after"], rows, "rllrrrr"),
            ""]


def _aims_lines(runs: dict, order: list, shift_request: int | None) -> list[str]:
    """Issue 21's aims, computed from the rows above, for the new default and the package."""
    cells = {key: _cell_figures(runs[key]) for key in order}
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
            settle.append(_settling(record, shift_request)[2])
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

# --- speed against the starting commit -------------------------------------------------------


def _change_section(change: dict) -> str:
    before = "before" in change["trees"]
    lines = ["## 6. Speed against the commit the speed work started from", "",
             "Built from that commit's engine with this tree's benchmark programs (scripts/bench "
             "builds it in build/before; KESTRIN_BEFORE names another commit). The before and "
             "after programs alternate run by run in this one run; the instruction counts are "
             "callgrind's, the difference between 2N and N operations over N."
             + ("" if before else " No before tree was built in this run: after only."), ""]
    columns = ["before", "after", "after / before"] if before else ["after"]

    def cells(values: dict[str, float], digits: int = 0) -> list[str]:
        row = [f"{values[t]:.{digits}f}" if t in values else "n/a" for t in change["trees"]]
        if before:
            row.append(ratio(values["after"], values["before"])
                       if "after" in values and "before" in values else "n/a")
        return row

    instructions = change.get("native_instructions", [])
    if instructions:
        names = {"get": "get (hit), adapting, sample_rate 64",
                 "set": "set (evicts) + popitem, adapting, sample_rate 64",
                 "floor_get": "floor get: open-addressing lookup + sketch add"}
        rows = []
        for capacity in sorted({r["capacity"] for r in instructions}):
            for operation, name in names.items():
                values = {r["tree"]: r["instructions_per_op"] for r in instructions
                          if r["capacity"] == capacity and r["operation"] == operation}
                rows.append([f"{capacity}", name] + cells(values))
        lines += ["### Native instructions per operation (callgrind)", "",
                  table(["items", "operation"] + columns, rows, "ll" + "r" * len(columns)), ""]

    times = change["native_times"]
    by = {(r["tree"], r["operation"], r["contender"], r["log2_size"]): r["ns_per_op"]
          for r in times}
    rows = []
    for operation in ("get_hit", "set_evicting"):
        for contender in TIMED_ORDER:
            for size in sorted({r["log2_size"] for r in times}):
                values = {t: by[(t, operation, contender, size)] for t in change["trees"]
                          if (t, operation, contender, size) in by}
                if values:
                    rows.append([NATIVE_OPERATIONS[operation], NATIVE_NAMES[contender],
                                 size_label(size)] + cells(values))
    lines += ["### Native nanoseconds per operation (median over the runs)", "",
              table(["operation", "contender", "items"] + columns, rows,
                     "lll" + "r" * len(columns)), ""]
    floor_rows = []
    for size in sorted({r["log2_size"] for r in times}):
        values = {}
        for tree in change["trees"]:
            ours = by.get((tree, "get_hit", "kestrin_sr64", size))
            floor = by.get((tree, "get_hit", "floor", size))
            if ours and floor:
                values[tree] = ours / floor
        floor_rows.append([size_label(size)] + [f"{values[t]:.2f}x" if t in values else "n/a"
                                           for t in change["trees"]])
    lines += ["Get hit of Kestrin adapting at sample_rate 64 over the floor get (the aim: at "
              "most 1.2x):", "", table(["items"] + change["trees"], floor_rows), ""]

    python = change.get("python_instructions", [])
    if python:
        lines += ["### KestrinImpl from Python: instructions per operation (callgrind)", "",
                  "\"generic slots\" is a subclass that adds nothing, which CPython serves "
                  "through pybind11's dispatcher, as every call (popitem's too) was served "
                  "before the C paths.", "", slot_speed.instructions_table(python), ""]
    python_times = change.get("python_times", [])
    if python_times:
        lines += ["### KestrinImpl from Python: nanoseconds per operation", "",
                  "Medians over the repetitions, every contender in one process, order rotated "
                  "each repetition. The aims: a get at most 1.5x the fastest peer's, a set (with "
                  "its popitem) at most 3x.", "", slot_speed.speed_table(python_times), ""]
    package = change.get("package_instructions", [])
    if package:
        rows = []
        for contender, operation, keys in sorted({(r["contender"], r["operation"], r["keys"])
                                                  for r in package}):
            values = {r["tree"]: r["instructions_per_op"] for r in package
                      if (r["contender"], r["operation"], r["keys"]) == (contender, operation,
                                                                         keys)}
            rows.append([contender, operation, keys] + cells(values))
        lines += ["### The kestrin package: instructions per operation (callgrind)", "",
                  f"Capacity {package[0]['capacity']}, default settings, as in section 2b (the "
                  "Python loop included); the before tree's package built from its own sources "
                  "in build/before/package. The peers, which do not change, are counted once, "
                  "in the after column.", "",
                  table(["contender", "operation", "keys"] + columns, rows,
                         "lll" + "r" * len(columns)), ""]
    return "\n".join(lines)


TIMED_ORDER = ("kestrin_sr64", "cost_aware_lfu", "floor")

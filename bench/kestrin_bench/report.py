"""Writes RESULTS.md and its PNG plots from the raw results of whichever parts have run."""

from __future__ import annotations

from pathlib import Path

from kestrin_bench import (memory_report, miss_ratio_report, native_speed_report,
                           new_default_report, package_speed_report, python_speed_report,
                           shared_tier, slot_speed)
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
        sections.append(new_default_report.section(parts["miss"]))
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

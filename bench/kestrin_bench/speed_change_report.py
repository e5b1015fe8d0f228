"""Section 6 of RESULTS.md: speed and instructions against the engine of an earlier commit."""

from __future__ import annotations

from kestrin_bench import slot_speed
from kestrin_bench.native_speed_report import NATIVE_NAMES, NATIVE_OPERATIONS
from kestrin_bench.report_common import ratio, size_label, table

TIMED_ORDER = ("kestrin_sr64", "cost_aware_lfu", "floor")


def section(change: dict) -> str:
    before = "before" in change["trees"]
    lines = ["## 6. Speed against an earlier commit's engine", "",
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

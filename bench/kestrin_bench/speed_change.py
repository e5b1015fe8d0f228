"""Speed against the engine of an earlier commit (KESTRIN_BEFORE), side by side in one run.

scripts/bench builds that commit's engine with this tree's benchmark programs in a scratch
folder (build/before) and passes it here. Four measurements:

- instructions per operation under callgrind (valgrind) of the native get hit, evicting set
  (with its popitem) and the floor get, from kestrin_instruction_count: the difference between
  a run of 2N and a run of N operations, divided by N, so that start-up and filling cancel out;
- nanoseconds per native get hit and evicting set, the before and after programs alternating
  run by run, each run one repetition of the contenders named below;
- instructions per operation of KestrinImpl from Python beside its generic slots (the
  dispatcher path every call took before the C slots, popitem's included) and the peers;
- nanoseconds per operation of the same contenders, side by side in one process;
- instructions per operation of the kestrin package (kestrin.Cache and @kestrin.cached), when
  scripts/bench could build the before tree's package too (build/before/package).

Without a before tree only the after columns are measured; without valgrind no instructions.
"""

from __future__ import annotations

import re
import shutil
import statistics
import subprocess
import tempfile
from collections.abc import Callable
from pathlib import Path

from kestrin_bench import package_speed, slot_speed

NATIVE_OPERATIONS = ("get", "set", "floor_get")
TIMED_CONTENDERS = ("kestrin_sr64", "cost_aware_lfu", "floor")
FULL = {"capacities": (1 << 12, 1 << 16), "count": 20_000, "sizes": (12, 16, 20), "rounds": 5,
        "iterations": 1 << 18, "python": True}
# The Python times: operations per timed loop and repetitions, at each of slot_speed's sizes.
PYTHON_OPERATIONS, PYTHON_REPETITIONS = 100_000, 5
PACKAGE_CAPACITY = 1 << 12
QUICK = {"capacities": (1 << 12,), "count": 2_000, "sizes": (12,), "rounds": 1,
         "iterations": 1 << 12, "python": False}


def _collected(program: Path, operation: str, capacity: int, count: int) -> int:
    with tempfile.TemporaryDirectory(prefix="kestrin-callgrind-") as scratch:
        done = subprocess.run(
            ["valgrind", "--tool=callgrind", f"--callgrind-out-file={scratch}/out", str(program),
             operation, str(capacity), str(count)],
            capture_output=True, text=True, check=True)
    return int(re.search(r"Collected : (\d+)", done.stderr).group(1))


def _native_instructions(programs: dict[str, Path], settings: dict) -> list[dict]:
    results = []
    count = settings["count"]
    for tree, folder in programs.items():
        program = folder / "bench" / "kestrin_instruction_count"
        for capacity in settings["capacities"]:
            for operation in NATIVE_OPERATIONS:
                per_op = (_collected(program, operation, capacity, 2 * count) -
                          _collected(program, operation, capacity, count)) / count
                results.append({"tree": tree, "operation": operation, "capacity": capacity,
                                "instructions_per_op": per_op})
    return results


def _native_times(programs: dict[str, Path], settings: dict,
                  log: Callable[[str], None]) -> list[dict]:
    pattern = f"^(get_hit|set_evicting)/({'|'.join(TIMED_CONTENDERS)})/"
    times: dict[tuple[str, str, str, int], list[float]] = {}
    for _ in range(settings["rounds"]):
        for tree, folder in programs.items():
            command = [str(folder / "bench" / "kestrin_native_speed"),
                       "--sizes=" + ",".join(map(str, settings["sizes"])),
                       f"--iterations={settings['iterations']}", "--repetitions=1",
                       f"--benchmark_filter={pattern}", "--benchmark_format=console",
                       "--benchmark_color=false"]
            log("speed change: " + " ".join(command))
            output = subprocess.run(command, check=True, capture_output=True, text=True).stdout
            for line in output.splitlines():
                match = re.match(r"(get_hit|set_evicting)/(\w+)/(\d+)/\S*\s+([\d.]+) ns", line)
                if match:
                    operation, contender, size, ns = match.groups()
                    times.setdefault((tree, operation, contender, int(size)), []).append(
                        float(ns))
    return [{"tree": tree, "operation": operation, "contender": contender, "log2_size": size,
             "ns_per_op": statistics.median(values), "runs": len(values)}
            for (tree, operation, contender, size), values in times.items()]


def run(after: Path, before: Path | None, quick: bool, configs,
        log: Callable[[str], None] = print) -> dict:
    settings = QUICK if quick else FULL
    programs = {"after": after}
    if before is not None:
        programs = {"before": before, "after": after}
    result: dict = {"trees": list(programs), "native_times": _native_times(programs, settings, log)}
    if settings["python"]:
        log("speed change: Python times, C slots against generic slots and the peers")
        result["python_times"] = slot_speed.measure_speed(configs, PYTHON_OPERATIONS,
                                                          PYTHON_REPETITIONS)
    if shutil.which("valgrind") is None:
        log("speed change: valgrind not found, no instruction counts")
        return result
    log("speed change: native instructions under callgrind")
    result["native_instructions"] = _native_instructions(programs, settings)
    if settings["python"]:
        log("speed change: Python instructions under callgrind")
        result["python_instructions"] = slot_speed.count_instructions(configs, workers=4)
    package = before.parents[1] / "package" if before is not None else None
    if settings["python"] and package is not None and (package / "kestrin").is_dir():
        log("speed change: the package's instructions under callgrind, before and after")
        result["package_instructions"] = [
            {**case, "tree": tree}
            for tree, folder in (("before", str(package)), ("after", None))
            for case in package_speed.instructions(PACKAGE_CAPACITY, settings["count"], log,
                                                   folder)]
    return result

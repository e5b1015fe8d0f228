"""Native speed: runs the Google Benchmark program and keeps each contender's median.

The program itself alternates the contenders, repetition by repetition, inside one process,
and lets each contender's cache carry on from one repetition to the next; besides the median
over repetitions this keeps the mean over all timed operations, which spreads the rare
decisions and rebuilds of the adaptive pipelines over the whole run.
"""

from __future__ import annotations

import json
import statistics
import subprocess
import tempfile
from collections.abc import Callable
from pathlib import Path

FULL = {"sizes": (12, 16, 20), "repetitions": 5, "iterations": 1 << 20}
QUICK = {"sizes": (12,), "repetitions": 3, "iterations": 1 << 14}


def run(program: Path, quick: bool, log: Callable[[str], None] = print) -> dict:
    settings = QUICK if quick else FULL
    with tempfile.TemporaryDirectory() as scratch:
        out = Path(scratch) / "native.json"
        command = [str(program), "--sizes=" + ",".join(map(str, settings["sizes"])),
                   f"--iterations={settings['iterations']}",
                   f"--repetitions={settings['repetitions']}",
                   f"--benchmark_out={out}", "--benchmark_out_format=json"]
        log("native speed: " + " ".join(command))
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
        report = json.loads(out.read_text())
    runs: dict[tuple[str, str, int], list[dict]] = {}
    for entry in report["benchmarks"]:
        operation, contender, log2_size = entry["run_name"].split("/")[:3]
        runs.setdefault((operation, contender, int(log2_size)), []).append(entry)
    results = []
    for (operation, contender, log2_size), repetitions in runs.items():
        times = [r["real_time"] for r in repetitions]
        operations = sum(r["iterations"] for r in repetitions)
        counters = {key: statistics.median(r[key] for r in repetitions)
                    for key in ("hit_ratio", "size") if key in repetitions[0]}
        results.append({"operation": operation, "contender": contender, "log2_size": log2_size,
                        "ns_per_op": statistics.median(times),
                        "ns_mean": sum(r["real_time"] * r["iterations"] for r in repetitions)
                        / operations,
                        "ns_all": times, "iterations": repetitions[0]["iterations"],
                        **counters})
    return {"context": report["context"], "results": results,
            "repetitions": settings["repetitions"]}

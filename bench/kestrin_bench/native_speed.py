"""Native speed: runs the Google Benchmark program and keeps each benchmark's median.

Repetitions of all contenders are interleaved in one process run (Google Benchmark's random
interleaving), so that drift in the machine touches every contender alike.
"""

from __future__ import annotations

import json
import statistics
import subprocess
import tempfile
from collections.abc import Callable
from pathlib import Path

# Full runs: three sizes; quick runs: the smallest, with short timed loops.
FULL = {"sizes": (12, 16, 20), "repetitions": 5, "min_iterations": 1 << 21}
QUICK = {"sizes": (12,), "repetitions": 3, "min_iterations": 1 << 14}


def run(program: Path, quick: bool, log: Callable[[str], None] = print) -> dict:
    settings = QUICK if quick else FULL
    with tempfile.TemporaryDirectory() as scratch:
        out = Path(scratch) / "native.json"
        command = [str(program), "--sizes=" + ",".join(map(str, settings["sizes"])),
                   f"--min-iterations={settings['min_iterations']}",
                   f"--benchmark_repetitions={settings['repetitions']}",
                   "--benchmark_enable_random_interleaving=true",
                   f"--benchmark_out={out}", "--benchmark_out_format=json",
                   "--benchmark_format=console"]
        log("native speed: " + " ".join(command))
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
        report = json.loads(out.read_text())
    runs: dict[str, list[dict]] = {}
    for entry in report["benchmarks"]:
        if entry.get("run_type") == "iteration":
            runs.setdefault(entry["run_name"], []).append(entry)
    results = []
    for name, repetitions in runs.items():
        operation, contender, log2_size = name.split("/")[:3]
        times = [r["real_time"] for r in repetitions]
        counters = {key: statistics.median(r[key] for r in repetitions)
                    for key in ("hit_ratio", "size") if key in repetitions[0]}
        results.append({"operation": operation, "contender": contender,
                        "log2_size": int(log2_size), "ns_per_op": statistics.median(times),
                        "ns_all": times, "iterations": repetitions[0]["iterations"],
                        **counters})
    return {"context": report["context"], "results": results,
            "repetitions": settings["repetitions"]}

"""KestrinImpl's C slots against the generic slots and the peers: a focused Python speed run.

Runs the get hit (for loop and map), and the set that evicts (KestrinImpl's with its popitem),
at 4096 and 65536 items, for every contender of the Python speed benchmark and for KestrinImpl
reached through CPython's generic slots (the path before the C slots), all in one process as
that benchmark runs them. Prints nanoseconds per operation and the ratios side by side. With
--callgrind it also counts instructions per operation under callgrind: each count is the
difference between a run of 2N and a run of N operations over the same prebuilt streams,
divided by N, so start-up, import and fill cancel out.

    python -m kestrin_bench.slot_speed --build build/bench [--callgrind]
"""

from __future__ import annotations

import argparse
import concurrent.futures
import json
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

from kestrin_bench import python_speed
from kestrin_bench.kestrin_configs import KestrinConfigs

CAPACITIES = (1 << 12, 1 << 16)
MEASURED = ("get_hit", "get_hit_map", "set_new")
OURS, BEFORE = "KestrinImpl", "KestrinImpl, generic slots"
CALLGRIND_CONTENDERS = (OURS, BEFORE, "lru-dict LRU", "cachebox.LRUCache", "cachetools.LRUCache")
CALLGRIND_OPERATIONS = 20_000

# Run under callgrind: builds the streams for 2N operations whatever it is asked to run, so that
# the runs of N and 2N differ only in the measured loop.
CALLGRIND_CHILD = """
import sys
from kestrin_bench import python_speed
name, operation, capacity, count, config = sys.argv[1:6]
capacity, count = int(capacity), int(count)
streams = python_speed.make_streams(capacity, 2 * {operations})
kestrin, *peers = python_speed.contenders(lambda _: config)
everyone = [kestrin, python_speed.generic_slots_contender(lambda _: config), *peers]
contender = next(c for c in everyone if c.name == name)
cache = contender.make(capacity)
contender.fill(cache, streams.fill)
stream = streams.new if operation == "set_new" else streams.hits
getattr(contender, operation)(cache, stream[:count])
""".format(operations=CALLGRIND_OPERATIONS)


def measure_speed(configs: KestrinConfigs, operations: int, repetitions: int) -> list[dict]:
    results = []
    for capacity in CAPACITIES:
        results += python_speed.run(configs, capacity, operations, repetitions,
                                    lambda message: print(f"--> {capacity}: {message}",
                                                          file=sys.stderr),
                                    MEASURED)
    return results


def _instructions(name: str, operation: str, capacity: int, count: int, config: str) -> int:
    with tempfile.TemporaryDirectory(prefix="kestrin-callgrind-") as scratch:
        done = subprocess.run(
            # -P: the installed kestrin package, not the checkout's (which has no _core).
            ["valgrind", "--tool=callgrind", f"--callgrind-out-file={scratch}/out",
             sys.executable, "-P", "-c", CALLGRIND_CHILD, name, operation, str(capacity),
             str(count), config],
            capture_output=True, text=True,
            env={**os.environ, "PYTHONHASHSEED": "0",
                 "PYTHONPATH": os.pathsep.join(filter(None, [
                     str(Path(__file__).resolve().parents[1]), os.environ.get("PYTHONPATH")]))})
    if done.returncode != 0:
        raise RuntimeError(f"callgrind run of {name} {operation} {capacity} {count} failed:\n"
                           + done.stderr[-4000:])
    return int(re.search(r"Collected : (\d+)", done.stderr).group(1))


def count_instructions(configs: KestrinConfigs, workers: int) -> list[dict]:
    cases = [(name, operation, capacity) for capacity in CAPACITIES for operation in MEASURED
             for name in CALLGRIND_CONTENDERS]
    paths = {capacity: configs(capacity) for capacity in CAPACITIES}
    # Instruction counts do not depend on what else the machine runs: the runs may overlap.
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        counts = {(case, count): pool.submit(_instructions, *case, count, paths[case[2]])
                  for case in cases for count in (CALLGRIND_OPERATIONS, 2 * CALLGRIND_OPERATIONS)}
        return [{"contender": name, "operation": operation, "capacity": capacity,
                 "instructions_per_op":
                     (counts[((name, operation, capacity), 2 * CALLGRIND_OPERATIONS)].result() -
                      counts[((name, operation, capacity), CALLGRIND_OPERATIONS)].result()) /
                     CALLGRIND_OPERATIONS}
                for name, operation, capacity in cases]


def speed_table(results: list[dict]) -> str:
    ns = {(r["contender"], r["operation"], r["capacity"]): 1e9 / r["ops_per_second"]
          for r in results}
    lines = ["| items | operation | KestrinImpl ns | generic slots ns | generic / C slots | "
             "fastest peer | its ns | C slots / peer | generic / peer |",
             "|---|---|---|---|---|---|---|---|---|"]
    for capacity in CAPACITIES:
        for operation in MEASURED:
            peers = {c: t for (c, o, s), t in ns.items()
                     if o == operation and s == capacity and not c.startswith(OURS)}
            peer = min(peers, key=peers.get)
            ours, before = ns[(OURS, operation, capacity)], ns[(BEFORE, operation, capacity)]
            lines.append(f"| {capacity} | {operation} | {ours:.0f} | {before:.0f} | "
                         f"{before / ours:.2f}x | {peer} | {peers[peer]:.0f} | "
                         f"{ours / peers[peer]:.2f}x | {before / peers[peer]:.2f}x |")
    return "\n".join(lines)


def instructions_table(results: list[dict]) -> str:
    lines = ["| items | operation | " + " | ".join(CALLGRIND_CONTENDERS) + " |",
             "|---|---|" + "---|" * len(CALLGRIND_CONTENDERS)]
    for capacity in CAPACITIES:
        for operation in MEASURED:
            cells = [next(r["instructions_per_op"] for r in results
                          if (r["contender"], r["operation"], r["capacity"]) ==
                          (name, operation, capacity)) for name in CALLGRIND_CONTENDERS]
            lines.append(f"| {capacity} | {operation} | " +
                         " | ".join(f"{cell:.0f}" for cell in cells) + " |")
    return "\n".join(lines)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="kestrin_bench.slot_speed", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", type=Path, required=True,
                        help="the CMake build folder with the benchmark programs")
    parser.add_argument("--operations", type=int, default=200_000)
    parser.add_argument("--repetitions", type=int, default=7)
    parser.add_argument("--callgrind", action="store_true",
                        help="also count instructions per operation under callgrind")
    parser.add_argument("--workers", type=int, default=4,
                        help="callgrind runs at a time")
    parser.add_argument("--json", type=Path, help="where to write the raw figures")
    args = parser.parse_args(argv)
    with tempfile.TemporaryDirectory(prefix="kestrin-bench-") as scratch:
        configs = KestrinConfigs(args.build / "bench" / "kestrin_trace_replay", Path(scratch))
        speed = measure_speed(configs, args.operations, args.repetitions)
        print(speed_table(speed))
        instructions = count_instructions(configs, args.workers) if args.callgrind else []
        if instructions:
            print()
            print(instructions_table(instructions))
    if args.json:
        args.json.write_text(json.dumps({"speed": speed, "instructions": instructions}, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())

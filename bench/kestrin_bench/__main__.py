"""Runs the benchmark parts and writes RESULTS.md with its plots.

Each part stores its raw results as raw/<part>.json in the output folder; the report is built
from every part found there, so a part run on its own refreshes only its own section.
"""

from __future__ import annotations

import argparse
import json
import sys
import tempfile
import time
from pathlib import Path

from kestrin_bench import (cache_aside, expiry, machine, memory, miss_ratio, native_speed,
                           package_speed, python_speed, report, shared_tier, speed_change)
from kestrin_bench.kestrin_configs import KestrinConfigs
from kestrin_bench.report_common import PARTS

ROOT = Path(__file__).resolve().parents[2]


def log(message: str) -> None:
    print(f"--> {message}", file=sys.stderr, flush=True)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="kestrin_bench", description=__doc__)
    parser.add_argument("--build", type=Path, required=True,
                        help="the CMake build folder with the benchmark programs")
    parser.add_argument("--out", type=Path, default=ROOT / "bench" / "results",
                        help="where RESULTS.md, the plots and raw/ go")
    parser.add_argument("--quick", action="store_true",
                        help="small sizes and few repetitions: a smoke test, not a measurement")
    parser.add_argument("--parts", default=",".join(PARTS),
                        help=f"comma-separated parts to run, of {', '.join(PARTS)}")
    parser.add_argument("--before", type=Path,
                        help="the bench build folder of the commit to compare with (part change)")
    args = parser.parse_args(argv)
    parts = [part for part in args.parts.split(",") if part]
    unknown = sorted(set(parts) - set(PARTS))
    if unknown:
        parser.error(f"unknown parts: {', '.join(unknown)}")

    programs = args.build / "bench"
    raw = args.out / "raw"
    raw.mkdir(parents=True, exist_ok=True)
    # Taken before any part runs: the programs were just built from this tree.
    built_from = machine.describe(args.build)
    with tempfile.TemporaryDirectory(prefix="kestrin-bench-") as scratch:
        workdir = Path(scratch)
        configs = KestrinConfigs(programs / "kestrin_trace_replay", workdir)
        for part in parts:
            started = time.monotonic()
            log(f"part {part}")
            if part == "native":
                result = native_speed.run(programs / "kestrin_native_speed", args.quick, log)
            elif part == "python":
                capacity, operations = (1 << 12, 20_000) if args.quick else (1 << 16, 200_000)
                result = {"results": python_speed.run(configs, capacity, operations,
                                                      3 if args.quick else 7, log),
                          "config": Path(configs(capacity)).read_text()}
            elif part == "package":
                capacities = [1 << 12] if args.quick else [1 << 12, 1 << 16]
                result = {"results": package_speed.run(capacities, 20_000 if args.quick else 200_000,
                                                       3 if args.quick else 7, log),
                          # Small caches too: below 512 items a larger share of keys is
                          # simulated, and many per-instance caches are that small.
                          "instructions": [
                              case for capacity in ([1 << 12] if args.quick
                                                    else [64, 256, 1 << 12])
                              for case in package_speed.instructions(
                                  capacity, 2_000 if args.quick else 20_000, log)]}
            elif part == "memory":
                result = memory.run(configs, programs / "kestrin_adaptation_cost", args.quick,
                                    log)
                result["config"] = Path(configs(result["capacity"])).read_text()
            elif part == "change":
                result = speed_change.run(args.build, args.before, args.quick, configs, log)
            elif part == "expiry":
                result = expiry.run(programs / "kestrin_trace_replay", workdir, args.quick, log)
            elif part == "shared":
                result = shared_tier.run(args.quick, log)
            elif part == "aside":
                result = cache_aside.run(programs / "kestrin_trace_replay", workdir, args.quick, log)
            else:
                result = miss_ratio.run(programs / "kestrin_trace_replay", workdir, args.quick,
                                        log)
            result["machine"] = {**built_from, "date": machine.describe(args.build)["date"]}
            result["quick"] = args.quick
            result["seconds"] = time.monotonic() - started
            (raw / f"{part}.json").write_text(json.dumps(result, indent=1))
            log(f"part {part} took {result['seconds']:.0f} s")
    report.write(args.out)
    log(f"wrote {args.out / 'RESULTS.md'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

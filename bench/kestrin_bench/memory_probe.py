"""Fills one cache to its capacity in this (fresh) process and prints its memory as JSON.

Run as ``python -m kestrin_bench.memory_probe CONTENDER CAPACITY [CONFIG]``. Keys are distinct
62-bit ints made as the fill goes, so that a cache that keeps its key objects pays for them and
one that converts keys does not; every value is one shared tuple.
"""

from __future__ import annotations

import json
import sys
import time

from kestrin_bench.python_speed import contenders

GOLDEN = 0x9E3779B97F4A7C15
MASK = (1 << 62) - 1


def memory() -> tuple[int, int]:
    """Resident and peak resident bytes of this process."""
    fields = {}
    with open("/proc/self/status") as status:
        for line in status:
            name, _, rest = line.partition(":")
            if name in ("VmRSS", "VmHWM"):
                fields[name] = int(rest.split()[0]) * 1024
    return fields["VmRSS"], fields["VmHWM"]


def main(name: str, capacity: int, config: str | None) -> dict:
    contender = next(c for c in contenders(lambda _: config) if c.name == name)
    resident_before, _ = memory()
    start = time.perf_counter()
    cache = contender.make(capacity)
    construct_seconds = time.perf_counter() - start
    resident_built, _ = memory()
    start = time.perf_counter()
    contender.fill(cache, ((i * GOLDEN) & MASK for i in range(capacity)))
    fill_seconds = time.perf_counter() - start
    _, peak = memory()
    return {"contender": name, "capacity": capacity, "construct_seconds": construct_seconds,
            "construct_bytes": resident_built - resident_before, "fill_seconds": fill_seconds,
            "peak_bytes": peak - resident_before,
            "bytes_per_item": (peak - resident_before) / capacity}


if __name__ == "__main__":
    print(json.dumps(main(sys.argv[1], int(sys.argv[2]), sys.argv[3] if len(sys.argv) > 3 else None)))

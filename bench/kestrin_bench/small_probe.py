"""Many small caches in this (fresh) process: the memory and the time of each, built and filled.

Run as ``python -m kestrin_bench.small_probe CONTENDER MAXSIZE FILL COUNT``, FILL being ``few``
(FEW_ITEMS sets) or ``full`` (maxsize sets, then MIXED_OPERATIONS gets and sets of keys drawn
from four times maxsize, half of them sets); prints JSON. Every cache is kept until the end, as
per-instance and per-request caches are, so the resident memory over what it was before is what
COUNT of them take; keys are small ints and every value one shared object, so that neither
counts. Garbage collection is paused while the caches are built.
"""

from __future__ import annotations

import gc
import json
import random
import sys
import time

from kestrin_bench.memory_probe import memory
from kestrin_bench.python_speed import contenders

FEW_ITEMS = 4
MIXED_OPERATIONS = 2000
# Python speed's contenders that stand for a package in this part: its mappings.
CONTENDERS = ("kestrin.Cache", "cachetools.LRUCache", "cachebox.LRUCache", "lru-dict LRU",
              "moka-py Moka", "theine Cache")


def operations(maxsize: int, fill: str) -> tuple[list[int], list[tuple[int, bool]]]:
    """The keys set first and the mixed operations after them, the same for every cache."""
    if fill == "few":
        return list(range(FEW_ITEMS)), []
    draw = random.Random(maxsize)
    mixed = [(draw.randrange(4 * maxsize), draw.random() < 0.5) for _ in range(MIXED_OPERATIONS)]
    return list(range(maxsize)), mixed


def main(name: str, maxsize: int, fill: str, count: int) -> dict:
    contender = next(c for c in contenders(lambda _: "") if c.name == name)
    keys, mixed = operations(maxsize, fill)
    caches = []
    gc.collect()
    gc.disable()
    resident_before, _ = memory()
    start = time.perf_counter()
    for _ in range(count):
        cache = contender.make(maxsize)
        contender.fill(cache, keys)
        if mixed:
            contender.mix(cache, mixed)
        caches.append(cache)
    seconds = time.perf_counter() - start
    resident_after, _ = memory()
    gc.enable()
    return {"contender": name, "distribution": contender.distribution, "maxsize": maxsize,
            "fill": fill, "items": len(keys), "mixed_operations": len(mixed), "caches": count,
            "bytes_per_cache": (resident_after - resident_before) / count,
            "microseconds_per_cache": 1e6 * seconds / count}


if __name__ == "__main__":
    print(json.dumps(main(sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]))))

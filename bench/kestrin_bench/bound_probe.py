"""Memory and build time of a cache whose bound is far above what it holds, in this (fresh)
process: the package's mappings built with a large maxsize, measured holding one item and then
a few more.

Run as ``python -m kestrin_bench.bound_probe CONTENDER MAXSIZE ITEMS``; prints JSON.
"""

from __future__ import annotations

import json
import sys
import time

from kestrin_bench.memory_probe import memory
from kestrin_bench.package_speed import mappings


def main(name: str, maxsize: int, items: int) -> dict:
    make = mappings()[name]
    resident_before, _ = memory()
    start = time.perf_counter()
    cache = make(maxsize)
    construct_seconds = time.perf_counter() - start
    cache[0] = None
    resident_one, _ = memory()
    for key in range(1, items):
        cache[key] = None
    resident_items, _ = memory()
    return {"contender": name, "maxsize": maxsize, "items": items,
            "construct_seconds": construct_seconds, "one_item_bytes": resident_one - resident_before,
            "items_bytes": resident_items - resident_before}


if __name__ == "__main__":
    print(json.dumps(main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]))))

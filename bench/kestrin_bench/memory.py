"""Memory: peak resident bytes per cached item, each cache filled in a fresh process.

The Python contenders are those of the speed benchmark; KestrinImpl runs the three-block
pipeline at sample rate 64, so its shadow and six candidates are included. The native program
adds the breakdown (the bare pipeline against the whole adaptive cache) and the time and memory
of construction and of one rebuild of the candidates. The package's mappings are also built with
a large bound and measured holding one item, then a few more; and many small caches are built
side by side with the peers', holding a few items and full (small_probe).
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
from collections.abc import Callable
from pathlib import Path

from kestrin_bench import small_probe
from kestrin_bench.package_speed import mappings
from kestrin_bench.python_speed import contenders

FULL_CAPACITY = 1 << 20
QUICK_CAPACITY = 1 << 16
# A generous bound, as people give lru_cache and cachetools, and what a cache under it holds.
LARGE_BOUND = 50_000_000
LARGE_BOUND_ITEMS = 100_000
QUICK_LARGE_BOUND = 1 << 20
QUICK_LARGE_BOUND_ITEMS = 1000
# Many small caches: the bounds, and how many caches of each are built in one process.
SMALL_BOUNDS = (2, 128, 4096)
SMALL_COUNTS = {"few": {2: 2000, 128: 2000, 4096: 2000}, "full": {2: 2000, 128: 500, 4096: 40}}
QUICK_SMALL_COUNTS = {"few": {2: 200, 128: 200, 4096: 200}, "full": {2: 200, 128: 50, 4096: 4}}


def run(kestrin_config: Callable[[int], str], cost_program: Path, quick: bool,
        log: Callable[[str], None] = print) -> dict:
    capacity = QUICK_CAPACITY if quick else FULL_CAPACITY
    config = kestrin_config(capacity)
    here = str(Path(__file__).resolve().parent.parent)
    environment = {**os.environ,
                   "PYTHONPATH": os.pathsep.join(filter(None, [here, os.environ.get("PYTHONPATH")]))}
    python = []
    for contender in contenders(kestrin_config):
        completed = subprocess.run(
            # -P: the kestrin package comes from the environment, never from the checkout.
            [sys.executable, "-P", "-m", "kestrin_bench.memory_probe", contender.name, str(capacity),
             config], check=True, capture_output=True, text=True, env=environment)
        python.append({**json.loads(completed.stdout), "distribution": contender.distribution})
        log(f"memory: {contender.name} done")
    native = []
    for kind in ("pipeline", "kestrin"):
        completed = subprocess.run(
            [str(cost_program), "--cache", kind, "--capacity", str(capacity), "--sample-rate",
             "64"], check=True, capture_output=True, text=True)
        native.append(json.loads(completed.stdout))
    log("memory: native breakdown done")
    bound, items = (QUICK_LARGE_BOUND, QUICK_LARGE_BOUND_ITEMS) if quick else (LARGE_BOUND,
                                                                               LARGE_BOUND_ITEMS)
    large_bound = []
    for name in mappings():
        completed = subprocess.run(
            [sys.executable, "-P", "-m", "kestrin_bench.bound_probe", name, str(bound), str(items)],
            check=True, capture_output=True, text=True, env=environment)
        large_bound.append(json.loads(completed.stdout))
    log("memory: large bound done")
    small = []
    counts = QUICK_SMALL_COUNTS if quick else SMALL_COUNTS
    for fill in ("few", "full"):
        for bound in SMALL_BOUNDS:
            for name in small_probe.CONTENDERS:
                completed = subprocess.run(
                    [sys.executable, "-P", "-m", "kestrin_bench.small_probe", name, str(bound),
                     fill, str(counts[fill][bound])],
                    check=True, capture_output=True, text=True, env=environment)
                small.append(json.loads(completed.stdout))
    log("memory: small caches done")
    return {"capacity": capacity, "python": python, "native": native, "large_bound": large_bound,
            "small": small}

"""Speed of the kestrin package beside the Python caches it replaces, side by side in one run.

Mappings (kestrin.Cache, lru-dict, cachebox.LRUCache, cachetools.LRUCache): a get that hits a
full cache and a set of a new key into a full cache (which evicts), with int keys and with str
keys, at each capacity. Memoizers (@kestrin.cached, functools.lru_cache, cachetools.cached over
an LRUCache): a call that hits. All in this one process, in an order rotated every repetition,
garbage collection paused inside the timed loops; the figure kept is the median. The machine is
shared and noisy, so the same cases are also counted in instructions per operation under
callgrind, where valgrind is installed.
"""

from __future__ import annotations

import functools
import gc
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from collections.abc import Callable
from typing import Any

VALUE = object()


def _get(cache, keys):
    for key in keys:
        cache[key]


def _set(cache, keys):
    for key in keys:
        cache[key] = VALUE


def _call(function, keys):
    for key in keys:
        function(key)


def mappings() -> dict[str, Callable[[int], Any]]:
    import cachebox
    import cachetools
    import lru

    import kestrin

    return {
        "kestrin.Cache": lambda capacity: kestrin.Cache(capacity),
        "lru-dict LRU": lambda capacity: lru.LRU(capacity),
        "cachebox.LRUCache": lambda capacity: cachebox.LRUCache(maxsize=capacity),
        "cachetools.LRUCache": lambda capacity: cachetools.LRUCache(maxsize=capacity),
    }


def memoizers() -> dict[str, Callable[[int], Callable[[Any], Any]]]:
    import cachetools

    import kestrin

    def identity(key):
        return key

    return {
        "@kestrin.cached": lambda capacity: kestrin.cached(maxsize=capacity)(identity),
        "functools.lru_cache": lambda capacity: functools.lru_cache(maxsize=capacity)(identity),
        "cachetools.cached": lambda capacity: cachetools.cached(
            cachetools.LRUCache(maxsize=capacity))(identity),
    }


def _keys(kind: str, numbers: list[int]) -> list:
    return numbers if kind == "int" else [f"key:{number}" for number in numbers]


def _timed(loop: Callable, target: Any, stream: list) -> float:
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        loop(target, stream)
        return time.perf_counter() - start
    finally:
        gc.enable()


def _rotated(names: list[str], repetition: int) -> list[str]:
    shift = repetition % len(names)
    return names[shift:] + names[:shift]


def run(capacities: list[int], operations: int, repetitions: int,
        log: Callable[[str], None] = print) -> list[dict]:
    rng = random.Random(5)
    makers, memos = mappings(), memoizers()
    results = []
    for capacity in capacities:
        numbers = rng.sample(range(1 << 62), capacity)
        hits = [rng.choice(numbers) for _ in range(operations)]
        new = [rng.randrange(1 << 62, 1 << 63) for _ in range(operations)]
        for kind in ("int", "str"):
            fill, hit_keys, new_keys = _keys(kind, numbers), _keys(kind, hits), _keys(kind, new)
            cases = [("get_hit", makers, _set, _get, hit_keys),
                     ("set_new", makers, _set, _set, new_keys),
                     ("call_hit", memos, _call, _call, hit_keys)]
            for operation, contenders, prepare, loop, stream in cases:
                seconds: dict[str, list[float]] = {name: [] for name in contenders}
                for repetition in range(repetitions):
                    for name in _rotated(list(contenders), repetition):
                        target = contenders[name](capacity)
                        prepare(target, fill)
                        seconds[name].append(_timed(loop, target, stream))
                        del target
                for name, times in seconds.items():
                    results.append({"contender": name, "operation": operation, "keys": kind,
                                    "capacity": capacity, "operations": operations,
                                    "seconds": times,
                                    "ns_per_op": statistics.median(times) / operations * 1e9})
            log(f"package speed: {kind} keys at {capacity} done")
    return results


INSTRUCTION_CASES = (
    [(name, operation) for name in ("kestrin.Cache", "lru-dict LRU", "cachebox.LRUCache")
     for operation in ("get_hit", "set_new")]
    + [(name, "call_hit") for name in ("@kestrin.cached", "functools.lru_cache")])


PROBE = "kestrin_bench.package_probe"


def instructions_per_op(probe: str, arguments: list[str], operations: int,
                        environment: dict[str, str]) -> float:
    """Instructions per operation of one case of the probe module `probe`: two fresh processes
    under callgrind, with `operations` operations and with none, their difference over the
    count."""
    def total(count: int) -> int:
        completed = subprocess.run(
            ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", sys.executable,
             "-P", "-m", probe, *arguments, str(count)],
            check=True, capture_output=True, text=True, env=environment)
        return int(re.search(r"Collected : (\d+)", completed.stderr).group(1))

    return (total(operations) - total(0)) / operations


def instructions(capacity: int, operations: int, log: Callable[[str], None] = print,
                 package: str | None = None) -> list[dict]:
    """Instructions per operation of each case: two fresh processes under callgrind, with and
    without the operations, and their difference over the count. Empty without valgrind.
    With `package`, a folder holding another build of the kestrin package, only the kestrin
    cases run, importing that build."""
    if shutil.which("valgrind") is None:
        log("package instructions: valgrind is not installed, skipped")
        return []
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    # One str hash seed for both runs of a case, so that their tables are laid out alike.
    environment = {**os.environ, "PYTHONHASHSEED": "0",
                   "PYTHONPATH": os.pathsep.join(filter(None, [package, here,
                                                               os.environ.get("PYTHONPATH")]))}
    cases = [(name, operation, kind) for name, operation in INSTRUCTION_CASES
             for kind in ("int", "str") if package is None or "kestrin" in name]

    def count(case: tuple[str, str, str]) -> dict:
        name, operation, kind = case
        arguments = [name, operation, kind, str(capacity), str(operations)]
        return {"contender": name, "operation": operation, "keys": kind, "capacity": capacity,
                "operations": operations,
                "instructions_per_op": instructions_per_op(PROBE, arguments, operations,
                                                           environment)}

    with ThreadPoolExecutor(max_workers=6) as pool:
        results = list(pool.map(count, cases))
    log(f"package instructions at {capacity} done")
    return results

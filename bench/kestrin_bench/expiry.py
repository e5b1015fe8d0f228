"""Expiring caches: speed, memory and an expiring cache-aside replay, side by side in one run.

Speed: a get that hits a full cache and a set of a new key into a full cache (which evicts),
int keys, for kestrin.TTLCache against cachetools.TTLCache, cachebox.TTLCache, moka-py with ttl
and theine with ttl, at each capacity, with a time to live of an hour so that nothing expires
while timed. Each peer is driven as it is meant to be: a mapping by subscript, moka-py and
theine by their get and set methods. Rotated order, garbage collection paused inside the
timed loops, median of the repetitions (as the package part does). kestrin.Cache without expiry
runs beside them, to show what expiry itself adds.

Instructions: the same get and set counted under callgrind, which the noise of a shared machine
does not move (expiry_probe.py runs one case).

Memory: peak resident bytes per item of kestrin.Cache and of kestrin.TTLCache (and of a Cache
with per-item ttls and with tti) filled to capacity, each in a fresh process.

Replay: every shared trace as a cache-aside loop (a miss sets the key) in which every item lives
LIFETIME_CAPACITIES times the cache's size in requests. kestrin.TTLCache and cachetools.TTLCache
take a timer that counts requests; cachebox.TTLCache reads the wall clock only, so its lifetimes
are kept by the loop: a hit on an item set too long ago counts as a miss, and the item is set
again after it is deleted, as its expiry would have removed it.
"""

from __future__ import annotations

import gc
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import time
from collections.abc import Callable
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor
from datetime import timedelta
from pathlib import Path

import numpy as np

from kestrin_bench import miss_ratio
from kestrin_bench.memory_probe import memory
from kestrin_bench.package_speed import instructions_per_op

HOUR = 3600.0
OURS = "kestrin.TTLCache"
REFERENCE = "kestrin.Cache (no expiry)"
LIFETIME_CAPACITIES = 4
VALUE = object()
GOLDEN = 0x9E3779B97F4A7C15
MASK = (1 << 62) - 1


def _subscript_get(cache, keys):
    for key in keys:
        cache[key]


def _subscript_set(cache, keys):
    for key in keys:
        cache[key] = VALUE


def _method_get(cache, keys):
    get = cache.get
    for key in keys:
        get(key)


def _method_set(cache, keys):
    set_item = cache.set
    for key in keys:
        set_item(key, VALUE)


def _theine_set(cache, keys):
    set_item = cache.set
    lifetime = timedelta(seconds=HOUR)
    for key in keys:
        set_item(key, VALUE, lifetime)


def contenders() -> dict[str, tuple[Callable, Callable, Callable]]:
    """name -> (make(capacity), get loop, set loop)."""
    import cachebox
    import cachetools
    import moka_py
    import theine

    import kestrin

    return {
        "kestrin.TTLCache": (lambda capacity: kestrin.TTLCache(capacity, ttl=HOUR),
                             _subscript_get, _subscript_set),
        # Not a peer: what the same operations cost without expiry.
        REFERENCE: (lambda capacity: kestrin.Cache(capacity), _subscript_get, _subscript_set),
        "cachetools.TTLCache": (lambda capacity: cachetools.TTLCache(capacity, ttl=HOUR),
                                _subscript_get, _subscript_set),
        "cachebox.TTLCache": (lambda capacity: cachebox.TTLCache(capacity, HOUR),
                              _subscript_get, _subscript_set),
        "moka-py (ttl)": (lambda capacity: moka_py.Moka(capacity, ttl=HOUR),
                          _method_get, _method_set),
        "theine (ttl)": (lambda capacity: theine.Cache(capacity), _method_get, _theine_set),
    }


def _timed(loop: Callable, cache, keys: list) -> float:
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        loop(cache, keys)
        return time.perf_counter() - start
    finally:
        gc.enable()


def speed(capacities: list[int], operations: int, repetitions: int,
          log: Callable[[str], None]) -> list[dict]:
    rng = random.Random(19)
    makers = contenders()
    results = []
    for capacity in capacities:
        fill = rng.sample(range(1 << 62), capacity)
        streams = {"get_hit": [rng.choice(fill) for _ in range(operations)],
                   "set_new": [rng.randrange(1 << 62, 1 << 63) for _ in range(operations)]}
        for operation, keys in streams.items():
            seconds: dict[str, list[float]] = {name: [] for name in makers}
            for repetition in range(repetitions):
                names = list(makers)
                shift = repetition % len(names)
                for name in names[shift:] + names[:shift]:
                    make, get_loop, set_loop = makers[name]
                    cache = make(capacity)
                    set_loop(cache, fill)
                    loop = get_loop if operation == "get_hit" else set_loop
                    seconds[name].append(_timed(loop, cache, keys))
                    del cache
            for name, times in seconds.items():
                results.append({"contender": name, "operation": operation, "capacity": capacity,
                                "operations": operations, "seconds": times,
                                "ns_per_op": statistics.median(times) / operations * 1e9})
        log(f"expiry speed: {capacity} items done")
    return results


PROBE = "kestrin_bench.expiry_probe"


def instructions(capacities: list[int], operations: int, names: list[str],
                 log: Callable[[str], None]) -> list[dict]:
    """Instructions per operation of the named contenders: two fresh processes under callgrind,
    with and without the operations, and their difference over the count. Empty without
    valgrind."""
    if shutil.which("valgrind") is None:
        log("expiry instructions: valgrind is not installed, skipped")
        return []
    here = str(Path(__file__).resolve().parent.parent)
    # One str hash seed for both runs of a case; numpy (imported with this module) starts no
    # threads, whose spinning would count differently in each run.
    environment = {**os.environ, "PYTHONHASHSEED": "0", "OPENBLAS_NUM_THREADS": "1",
                   "PYTHONPATH": os.pathsep.join(filter(None, [here, os.environ.get("PYTHONPATH")]))}
    cases = [(name, operation, capacity) for capacity in capacities
             for operation in ("get_hit", "set_new") for name in names]

    def count(case: tuple[str, str, int]) -> dict:
        name, operation, capacity = case
        arguments = [name, operation, str(capacity), str(operations)]
        return {"contender": name, "operation": operation, "capacity": capacity,
                "operations": operations,
                "instructions_per_op": instructions_per_op(PROBE, arguments, operations,
                                                           environment)}

    with ThreadPoolExecutor(max_workers=6) as pool:
        results = list(pool.map(count, cases))
    log("expiry instructions done")
    return results


MEMORY_CASES = {
    "kestrin.Cache": lambda capacity, kestrin: (kestrin.Cache(capacity), None),
    "kestrin.TTLCache": lambda capacity, kestrin: (kestrin.TTLCache(capacity, ttl=HOUR), None),
    "kestrin.Cache, set(ttl=) per item": lambda capacity, kestrin: (kestrin.Cache(capacity), HOUR),
    "kestrin.Cache(tti=)": lambda capacity, kestrin: (kestrin.Cache(capacity, tti=HOUR), None),
    "kestrin.TTLCache(tti=)": lambda capacity, kestrin: (
        kestrin.TTLCache(capacity, ttl=HOUR, tti=HOUR), None),
}


def _memory_probe(name: str, capacity: int) -> dict:
    import kestrin

    before, _ = memory()
    cache, item_ttl = MEMORY_CASES[name](capacity, kestrin)
    for i in range(capacity):
        key = (i * GOLDEN) & MASK
        if item_ttl is None:
            cache[key] = VALUE
        else:
            cache.set(key, VALUE, ttl=item_ttl)
    _, peak = memory()
    return {"contender": name, "capacity": capacity, "bytes_per_item": (peak - before) / capacity}


def memory_per_item(capacity: int, log: Callable[[str], None]) -> list[dict]:
    here = str(Path(__file__).resolve().parent.parent)
    environment = {**os.environ,
                   "PYTHONPATH": os.pathsep.join(filter(None, [here, os.environ.get("PYTHONPATH")]))}
    results = []
    for name in MEMORY_CASES:
        completed = subprocess.run(
            [sys.executable, "-P", "-m", "kestrin_bench.expiry", name, str(capacity)],
            check=True, capture_output=True, text=True, env=environment)
        results.append(json.loads(completed.stdout))
    log("expiry memory done")
    return results


class RequestClock:
    """A timer that reads the number of requests replayed so far."""

    __slots__ = ("now",)

    def __init__(self) -> None:
        self.now = 0

    def __call__(self) -> int:
        return self.now


def _replay_timed(cache, clock: RequestClock, keys: list[int]) -> int:
    """Cache-aside over a cache whose timer is `clock`; the number of misses."""
    get = cache.get
    misses = 0
    for request, key in enumerate(keys):
        clock.now = request
        if get(key) is None:
            misses += 1
            cache[key] = key
    return misses


def _replay_kept_by_loop(cache, lifetime: int, keys: list[int]) -> int:
    """Cache-aside over a cache that cannot read our clock: each value is the request it was set
    at, and an item older than `lifetime` requests is expired here."""
    get = cache.get
    misses = 0
    for request, key in enumerate(keys):
        born = get(key)
        if born is not None and request - born < lifetime:
            continue
        misses += 1
        if born is not None:
            del cache[key]
        cache[key] = request
    return misses


def _replay_job(stream: dict, contender: str, capacity: int) -> dict:
    import cachebox
    import cachetools

    import kestrin

    keys = np.fromfile(stream["path"], dtype="<u8").tolist()
    lifetime = capacity * LIFETIME_CAPACITIES
    clock = RequestClock()
    counted = {}
    if contender == "kestrin.TTLCache":
        cache = kestrin.TTLCache(capacity, ttl=lifetime, timer=clock)
        misses = _replay_timed(cache, clock, keys)
        stats = cache.stats()
        counted = {"counted_misses": stats["misses"], "expirations": stats["expirations"],
                   "evictions": stats["evictions"]}
    elif contender == "cachetools.TTLCache":
        misses = _replay_timed(cachetools.TTLCache(capacity, ttl=lifetime, timer=clock), clock,
                               keys)
    else:
        # A lifetime in seconds that nothing reaches while the replay runs: the loop expires.
        misses = _replay_kept_by_loop(cachebox.TTLCache(capacity, 100 * HOUR), lifetime, keys)
    return {"stream": stream["name"], "contender": contender, "capacity": capacity,
            "requests": len(keys), "miss_ratio": misses / len(keys), **counted}


REPLAY_CONTENDERS = ("kestrin.TTLCache", "cachetools.TTLCache", "cachebox.TTLCache")


def replay(replay_tool: Path, workdir: Path, quick: bool, request_cap: int,
           log: Callable[[str], None]) -> tuple[list[dict], list[str]]:
    streams, notes = miss_ratio.prepare_streams(replay_tool, workdir, quick, request_cap, log)
    # The shared traces where they are; without them, the generated streams made for no
    # particular size (the others are the miss part's own).
    shared = [s for s in streams if not s.name.startswith("generated/")]
    if not shared:
        shared = [s for s in streams if not s.capacities]
        notes.append("No shared traces: the expiry replay ran the generated streams.")
        log("expiry replay: no shared traces, replaying the generated streams instead")
    jobs = []
    with ProcessPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as pool:
        for stream in sorted(shared, key=lambda s: -s.requests):
            for capacity in sorted(miss_ratio.sizes_for(stream).values()):
                for contender in REPLAY_CONTENDERS:
                    jobs.append(pool.submit(_replay_job, stream.__dict__, contender, capacity))
        results = [job.result() for job in jobs]
    log(f"expiry replay: {len(results)} runs done")
    return results, notes


def run(replay_tool: Path, workdir: Path, quick: bool, log: Callable[[str], None] = print) -> dict:
    capacities = [1 << 12] if quick else [1 << 12, 1 << 16]
    memory_capacity = 1 << 14 if quick else 1 << 18
    request_cap = 20_000 if quick else 500_000
    records, notes = replay(replay_tool, workdir, quick, request_cap, log)
    return {"speed": speed(capacities, 20_000 if quick else 200_000, 3 if quick else 7, log),
            "instructions": instructions(
                capacities, 2_000 if quick else 20_000,
                [OURS, REFERENCE, "cachebox.TTLCache"] if quick else list(contenders()), log),
            "memory": memory_per_item(memory_capacity, log),
            "replay": records, "replay_notes": notes, "request_cap": request_cap,
            "lifetime_capacities": LIFETIME_CAPACITIES}


if __name__ == "__main__":
    print(json.dumps(_memory_probe(sys.argv[1], int(sys.argv[2]))))

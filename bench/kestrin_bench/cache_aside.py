"""The shared traces replayed as a cache-aside loop through each package's own Python API.

Every request is a get; a miss sets the key. Each package runs the same keys at the miss part's
sizes (0.1 %, 1 % and 10 % of a trace's distinct keys), in this one process, in an order rotated
every repetition, garbage collection paused inside the timed loop; the time kept is the median.
Beside ns a request, the misses each package counted, and the geometric mean over the traces of
each package's time against cachebox.LRUCache's. Without the trace folder the generated streams
of the miss part stand in.
"""

from __future__ import annotations

import gc
import math
import statistics
import time
from collections.abc import Callable
from pathlib import Path

import numpy as np

from kestrin_bench import miss_ratio

REFERENCE = "cachebox.LRUCache"


def _mapping_aside(cache, keys: list) -> int:
    get = cache.get
    misses = 0
    for key in keys:
        if get(key) is None:
            misses += 1
            cache[key] = key
    return misses


def _method_aside(cache, keys: list) -> int:
    get, store = cache.get, cache.set
    misses = 0
    for key in keys:
        if get(key) is None:
            misses += 1
            store(key, key)
    return misses


def _theine_aside(cache, keys: list) -> int:
    get, store = cache.get, cache.set
    misses = 0
    for key in keys:
        if not get(key)[1]:
            misses += 1
            store(key, key)
    return misses


def contenders() -> dict[str, tuple[Callable, Callable]]:
    """name -> (make(capacity), replay loop returning the misses)."""
    import cachebox
    import cachetools
    import lru
    import moka_py
    import theine

    import kestrin

    return {
        "kestrin.Cache": (lambda capacity: kestrin.Cache(capacity), _mapping_aside),
        "cachebox.LRUCache": (lambda capacity: cachebox.LRUCache(capacity), _mapping_aside),
        "lru-dict LRU": (lambda capacity: lru.LRU(capacity), _mapping_aside),
        "cachetools.LRUCache": (lambda capacity: cachetools.LRUCache(capacity), _mapping_aside),
        "moka-py": (lambda capacity: moka_py.Moka(capacity), _method_aside),
        "theine": (lambda capacity: theine.Cache(capacity), _theine_aside),
    }


def _timed(make: Callable, loop: Callable, capacity: int, keys: list) -> tuple[float, int]:
    cache = make(capacity)
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        misses = loop(cache, keys)
        return time.perf_counter() - start, misses
    finally:
        gc.enable()


def _streams(replay_tool: Path, workdir: Path, quick: bool, request_cap: int,
             log: Callable[[str], None]) -> tuple[list, list[str]]:
    streams, notes = miss_ratio.prepare_streams(replay_tool, workdir, quick, request_cap, log)
    shared = [s for s in streams if not s.name.startswith("generated/")]
    if shared:
        return shared, notes
    # The two generated streams with scans and shifts; the loops and hot sets are per size.
    return [s for s in streams if s.name in ("generated/zipf-0.8", "generated/zipf-1.0")], notes


def run(replay_tool: Path, workdir: Path, quick: bool, log: Callable[[str], None] = print,
        request_cap: int | None = None, repetitions: int | None = None) -> dict:
    request_cap = request_cap or (20_000 if quick else 200_000)
    repetitions = repetitions or (2 if quick else 3)
    streams, notes = _streams(replay_tool, workdir, quick, request_cap, log)
    makers = contenders()
    names = list(makers)
    records = []
    for stream in streams:
        keys = np.fromfile(stream.path, dtype="<u8").tolist()
        for capacity in sorted(miss_ratio.sizes_for(stream).values()):
            seconds: dict[str, list[float]] = {name: [] for name in names}
            misses: dict[str, int] = {}
            for repetition in range(repetitions):
                shift = repetition % len(names)
                for name in names[shift:] + names[:shift]:
                    make, loop = makers[name]
                    elapsed, misses[name] = _timed(make, loop, capacity, keys)
                    seconds[name].append(elapsed)
            for name in names:
                ns = statistics.median(seconds[name]) / len(keys) * 1e9
                records.append({"stream": stream.name, "contender": name, "capacity": capacity,
                                "requests": len(keys), "seconds": seconds[name],
                                "ns_per_request": ns, "miss_ratio": misses[name] / len(keys)})
        log(f"cache-aside: {stream.name} done")
    return {"records": records, "notes": notes, "request_cap": request_cap,
            "reference": REFERENCE, "against_reference": against_reference(records)}


def against_reference(records: list[dict]) -> dict[str, float]:
    """Each contender's geometric mean, over every stream and size, of its ns a request over the
    reference's in the same cell."""
    reference = {(r["stream"], r["capacity"]): r["ns_per_request"] for r in records
                 if r["contender"] == REFERENCE}
    logs: dict[str, list[float]] = {}
    for record in records:
        cell = (record["stream"], record["capacity"])
        if cell in reference:
            logs.setdefault(record["contender"], []).append(
                math.log(record["ns_per_request"] / reference[cell]))
    return {name: math.exp(sum(values) / len(values)) for name, values in logs.items()}

"""Python speed: operations per second of KestrinImpl and of the PyPI caches beside it.

Four operations, each on one shared stream of int keys: a get that hits a full cache, written
as a for loop and again as map(operator.getitem, ...) (or map of the get method) drained by a
zero-length deque, which takes the loop's own bytecode out of the figure; a set of a new key
into a full cache (which evicts); and a Zipf-distributed mix of 90 % gets and 10 % sets. Every
contender is used the way its documentation shows; KestrinImpl's sets store a (cost, size)
tuple and drain the evicted item with one popitem, as the Python layer above it does. Beside
KestrinImpl runs a subclass of it that adds nothing: CPython gives such a subclass its generic
slots, which look each method up and call it through pybind11's dispatcher, so that row is the
path every KestrinImpl call took before its C slots. All contenders run in this one process,
in an order rotated every repetition, with the garbage collector paused while a loop is timed;
the figure kept is the median over repetitions.
"""

from __future__ import annotations

import bisect
import collections
import functools
import gc
import itertools
import operator
import random
import statistics
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

VALUE = (1.0, 1)


@dataclass
class Contender:
    """One cache under test: how to build it for a capacity and how each operation runs.

    Each loop takes the cache and its key stream and returns nothing; ``None`` marks an
    operation the contender does not offer.
    """

    name: str
    distribution: str | None
    make: Callable[[int], Any]
    fill: Callable[[Any, list[int]], None]
    get_hit: Callable[[Any, list[int]], None]
    set_new: Callable[[Any, list[int]], None] | None
    mix: Callable[[Any, list[tuple[int, bool]]], None] | None
    get_hit_map: Callable[[Any, list[int]], None]
    note: str = ""


# Loops written out per contender, so that each uses its own documented calls and nothing else.


def _subscript_fill(cache, keys):
    for key in keys:
        cache[key] = VALUE


def _subscript_get(cache, keys):
    for key in keys:
        cache[key]


def _subscript_set(cache, keys):
    for key in keys:
        cache[key] = VALUE


def _subscript_mix(cache, ops):
    for key, is_set in ops:
        if is_set:
            cache[key] = VALUE
        else:
            cache.get(key)


def _subscript_get_map(cache, keys):
    collections.deque(map(operator.getitem, itertools.repeat(cache), keys), maxlen=0)


def _kestrin_set(cache, keys):
    for key in keys:
        cache[key] = VALUE
        cache.popitem()


def _kestrin_mix(cache, ops):
    for key, is_set in ops:
        if is_set:
            cache[key] = VALUE
            cache.popitem()
        else:
            cache.get(key)


def _method_fill(cache, keys):
    for key in keys:
        cache.set(key, VALUE)


def _method_get(cache, keys):
    for key in keys:
        cache.get(key)


def _method_get_map(cache, keys):
    collections.deque(map(cache.get, keys), maxlen=0)


def _method_set(cache, keys):
    for key in keys:
        cache.set(key, VALUE)


def _method_mix(cache, ops):
    for key, is_set in ops:
        if is_set:
            cache.set(key, VALUE)
        else:
            cache.get(key)


def _memo_fill(function, keys):
    for key in keys:
        function(key)


def _memo_get(function, keys):
    for key in keys:
        function(key)


def _memo_get_map(function, keys):
    collections.deque(map(function, keys), maxlen=0)


def _lru_cache(capacity: int):
    @functools.lru_cache(maxsize=capacity)
    def load(key):
        return VALUE

    return load


def contenders(kestrin_config: Callable[[int], str]) -> list[Contender]:
    """Every contender; ``kestrin_config(capacity)`` gives KestrinImpl's configuration path."""
    import cachebox
    import cachetools
    import lru
    import moka_py
    import theine

    import _kestrin_impl
    import kestrin

    return [
        Contender("KestrinImpl", None,
                  lambda capacity: _kestrin_impl.KestrinImpl(kestrin_config(capacity)),
                  _kestrin_set, _subscript_get, _kestrin_set, _kestrin_mix, _subscript_get_map),
        Contender("kestrin.Cache", None, lambda capacity: kestrin.Cache(capacity),
                  _subscript_fill, _subscript_get, _subscript_set, _subscript_mix,
                  _subscript_get_map, "the package's mapping over the engine, default settings"),
        Contender("cachetools.LRUCache", "cachetools",
                  lambda capacity: cachetools.LRUCache(maxsize=capacity),
                  _subscript_fill, _subscript_get, _subscript_set, _subscript_mix,
                  _subscript_get_map),
        Contender("cachetools.LFUCache", "cachetools",
                  lambda capacity: cachetools.LFUCache(maxsize=capacity),
                  _subscript_fill, _subscript_get, _subscript_set, _subscript_mix,
                  _subscript_get_map),
        Contender("cachebox.LRUCache", "cachebox",
                  lambda capacity: cachebox.LRUCache(maxsize=capacity),
                  _subscript_fill, _subscript_get, _subscript_set, _subscript_mix,
                  _subscript_get_map),
        Contender("cachebox.LFUCache", "cachebox",
                  lambda capacity: cachebox.LFUCache(maxsize=capacity),
                  _subscript_fill, _subscript_get, _subscript_set, _subscript_mix,
                  _subscript_get_map),
        Contender("lru-dict LRU", "lru-dict", lambda capacity: lru.LRU(capacity),
                  _subscript_fill, _subscript_get, _subscript_set, _subscript_mix,
                  _subscript_get_map),
        Contender("moka-py Moka", "moka-py", lambda capacity: moka_py.Moka(capacity),
                  _method_fill, _method_get, _method_set, _method_mix, _method_get_map,
                  "TinyLFU by default; evicts in deferred maintenance"),
        Contender("theine Cache", "theine", lambda capacity: theine.Cache(capacity, nolock=True),
                  _method_fill, _method_get, _method_set, _method_mix, _method_get_map,
                  "nolock=True, as its README advises for single-threaded use"),
        Contender("functools.lru_cache", None, _lru_cache, _memo_fill, _memo_get, None, None,
                  _memo_get_map, "hit path only: a memoised function, not a mapping"),
    ]


def generic_slots_contender(kestrin_config: Callable[[int], str]) -> Contender:
    """KestrinImpl the way every call reached it before its C slots: through a subclass."""
    import _kestrin_impl

    class GenericSlots(_kestrin_impl.KestrinImpl):
        pass

    return Contender("KestrinImpl, generic slots", None,
                     lambda capacity: GenericSlots(kestrin_config(capacity)),
                     _kestrin_set, _subscript_get, _kestrin_set, _kestrin_mix, _subscript_get_map,
                     "a subclass adding nothing: CPython's generic slots and pybind11's "
                     "dispatcher, the path before the C slots")


@dataclass
class Streams:
    fill: list[int]
    hits: list[int]
    new: list[int]
    mix_fill: list[int]
    mix: list[tuple[int, bool]]


def make_streams(capacity: int, operations: int, seed: int = 11) -> Streams:
    rng = random.Random(seed)
    universe = rng.sample(range(1 << 62), 5 * capacity)
    fill, zipf_universe = universe[:capacity], universe[capacity:]
    hits = [rng.choice(fill) for _ in range(operations)]
    # Drawn from above the universe, so that no new key is in the cache.
    new = [rng.randrange(1 << 62, 1 << 63) for _ in range(operations)]
    # Zipf 1.0 over four times the capacity; the cache starts with the hottest keys.
    cdf = list(itertools.accumulate(1.0 / (rank + 1) for rank in range(len(zipf_universe))))
    last = len(cdf) - 1
    mix = [(zipf_universe[min(bisect.bisect_left(cdf, rng.random() * cdf[-1]), last)],
            rng.random() < 0.1) for _ in range(operations)]
    return Streams(fill, hits, new, zipf_universe[:capacity], mix)


OPERATIONS = ("get_hit", "get_hit_map", "set_new", "mix")


@dataclass
class Measurement:
    contender: str
    operation: str
    capacity: int
    seconds: list[float] = field(default_factory=list)
    operations: int = 0

    @property
    def ops_per_second(self) -> float:
        return self.operations / statistics.median(self.seconds)


def _timed(loop: Callable, cache: Any, stream: list) -> float:
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        loop(cache, stream)
        return time.perf_counter() - start
    finally:
        gc.enable()


def run(kestrin_config: Callable[[int], str], capacity: int, operations: int,
        repetitions: int, log: Callable[[str], None] = print,
        measured: tuple[str, ...] = OPERATIONS) -> list[dict]:
    streams = make_streams(capacity, operations)
    kestrin, *peers = contenders(kestrin_config)
    everyone = [kestrin, generic_slots_contender(kestrin_config), *peers]
    results: dict[tuple[str, str], Measurement] = {}
    for operation in measured:
        active = [c for c in everyone if getattr(c, operation)]
        for repetition in range(repetitions):
            shift = repetition % len(active)
            for contender in active[shift:] + active[:shift]:
                cache = contender.make(capacity)
                if operation == "mix":
                    contender.fill(cache, streams.mix_fill)
                    seconds = _timed(contender.mix, cache, streams.mix)
                elif operation == "set_new":
                    contender.fill(cache, streams.fill)
                    seconds = _timed(contender.set_new, cache, streams.new)
                else:
                    contender.fill(cache, streams.fill)
                    seconds = _timed(getattr(contender, operation), cache, streams.hits)
                del cache
                entry = results.setdefault((contender.name, operation),
                                           Measurement(contender.name, operation, capacity))
                entry.seconds.append(seconds)
                entry.operations = operations
        log(f"python speed: {operation} done")
    notes = {c.name: c.note for c in everyone}
    distributions = {c.name: c.distribution for c in everyone}
    return [{"contender": m.contender, "distribution": distributions[m.contender],
             "operation": m.operation, "capacity": m.capacity, "operations": m.operations,
             "seconds": m.seconds, "ops_per_second": m.ops_per_second,
             "note": notes[m.contender]} for m in results.values()]

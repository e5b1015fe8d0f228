"""Memoizing decorators over kestrin.Cache: each miss is valued by what it cost."""

from __future__ import annotations

import asyncio
import functools
import inspect
import math
import time
from collections import namedtuple
from contextlib import nullcontext

from kestrin._core import Cache, _CachedCall

CacheInfo = namedtuple("CacheInfo", ["hits", "misses", "maxsize", "currsize"])

_MISSING = object()
_FAST_TYPES = frozenset({int, str})


class _KeyMark:
    """Separates positional from keyword arguments in a made key; one instance, never equal to
    an argument."""

    __slots__ = ()

    def __reduce__(self):
        return "_KWD_MARK"


_KWD_MARK = _KeyMark()


def make_key(args: tuple, kwargs: dict, typed: bool = False):
    """The key of one call, as functools.lru_cache makes it: a lone int or str argument is its
    own key; otherwise a tuple of the arguments (and, typed, of their types)."""
    if not kwargs and len(args) == 1 and type(args[0]) in _FAST_TYPES and not typed:
        return args[0]
    key = args
    if kwargs:
        key += (_KWD_MARK,)
        for item in kwargs.items():
            key += item
    if typed:
        key += tuple(type(value) for value in args)
        if kwargs:
            key += tuple(type(value) for value in kwargs.values())
    return _HashedTuple(key)


class _HashedTuple(list):
    """The arguments with their hash computed once, as functools keeps them: the cache may hash
    a key more than once per call."""

    __slots__ = ("hashvalue",)

    def __init__(self, values: tuple) -> None:
        self[:] = values
        self.hashvalue = hash(values)

    def __hash__(self) -> int:  # type: ignore[override]
        return self.hashvalue


def _measure(cost):
    """What a miss costs: seconds of the call for "time", 1 for None, cost(result) otherwise."""
    if cost == "time":
        return None
    if cost is None:
        return lambda result: 1.0
    if callable(cost):
        return cost
    raise TypeError(f'cost must be "time", None or a callable, not {cost!r}')


class _Counters:
    __slots__ = ("hits", "misses", "miss_cost")

    def __init__(self):
        self.hits = 0
        self.misses = 0
        self.miss_cost = 0.0


class _NativeCounters:
    """Counters whose hits the native wrapper keeps."""

    __slots__ = ("call", "misses", "miss_cost")

    def __init__(self):
        self.misses = 0
        self.miss_cost = 0.0

    @property
    def hits(self):
        return self.call._hits

    @hits.setter
    def hits(self, value):
        self.call._hits = value


def _store(cache, key, value, cost, ttl=None):
    try:
        if isinstance(cache, Cache):
            cache.set(key, value, cost=cost, ttl=ttl)
        elif ttl is not None:
            raise TypeError(f"ttl needs a kestrin.Cache, not {type(cache).__name__}")
        else:
            cache[key] = value
    except ValueError:
        pass  # too large to keep: the call's result is still returned


def _pricer(cost):
    """priced(result, started): the cost of a miss whose call started at perf_counter()."""
    measure = _measure(cost)

    def priced(result, started):
        if measure is None:
            return time.perf_counter() - started
        return float(measure(result))

    return priced


def _native(func, cache, cost):
    """The wrapper whose hit path is in C (kestrin._core._CachedCall) and its counters."""
    priced = _pricer(cost)
    counters = _NativeCounters()

    def miss(key, args, kwargs):
        counters.misses += 1
        started = time.perf_counter()
        result = func(*args, **kwargs)
        price = priced(result, started)
        counters.miss_cost += price
        _store(cache, key, result, price)
        return result

    counters.call = _CachedCall(cache, miss)
    return counters.call, counters


def _checked_ttl(ttl):
    """ttl, refused as a Cache refuses it (before any call) when it is not a time to live."""
    if ttl is not None:
        Cache(0, ttl=ttl)
    return ttl


def _wrap(func, cache_of, make, cost, lock, counters, ttl=None):
    """The sync or async wrapper of func; cache_of(args) gives the cache of one call (or None
    to call through) and make(args, kwargs) its key."""
    priced = _pricer(cost)
    lock = lock if lock is not None else nullcontext()

    def lookup(cache, key):
        """The cached value, counted as a hit, or _MISSING, counted as a miss; under the lock."""
        value = cache.get(key, _MISSING)
        if value is _MISSING:
            counters.misses += 1
        else:
            counters.hits += 1
        return value

    def store(cache, key, result, started):
        price = priced(result, started)
        with lock:
            counters.miss_cost += price
            _store(cache, key, result, price, ttl)

    if inspect.iscoroutinefunction(func):
        pending: dict = {}

        async def run(cache, key, args, kwargs):
            started = time.perf_counter()
            result = await func(*args, **kwargs)
            store(cache, key, result, started)
            return result

        async def async_wrapper(*args, **kwargs):
            cache = cache_of(args)
            if cache is None:
                return await func(*args, **kwargs)
            key = make(args, kwargs)
            with lock:
                value = lookup(cache, key)
                if value is not _MISSING:
                    return value
                task = pending.get((id(cache), key))
                if task is None:
                    task = asyncio.ensure_future(run(cache, key, args, kwargs))
                    pending[(id(cache), key)] = task
                    task.add_done_callback(lambda done, slot=(id(cache), key): pending.pop(slot, None))
            return await asyncio.shield(task)

        return async_wrapper

    def wrapper(*args, **kwargs):
        cache = cache_of(args)
        if cache is None:
            return func(*args, **kwargs)
        key = make(args, kwargs)
        with lock:
            value = lookup(cache, key)
        if value is not _MISSING:
            return value
        started = time.perf_counter()
        result = func(*args, **kwargs)
        store(cache, key, result, started)
        return result

    return wrapper


def cached(maxsize=128, *, typed=False, key=None, cost="time", lock=None, info=True, ttl=None):
    """Memoizes a function in a kestrin.Cache of maxsize items (None for no bound), like
    functools.lru_cache, pricing each miss: by the measured time of the call ("time"), as 1
    (None), or by cost(result). A call that raises caches nothing. Coroutine functions are
    awaited, and concurrent misses of one key await a single call. With ttl, each result
    expires that many seconds after it was cached.

    The wrapper has cache (the Cache), cache_clear(), cache_parameters(), cache_stats() and,
    with info, cache_info()."""
    if callable(maxsize) and not isinstance(maxsize, int):
        return cached(128, typed=typed, key=key, cost=cost, lock=lock, info=info, ttl=ttl)(maxsize)
    if maxsize is not None and (not isinstance(maxsize, int) or isinstance(maxsize, bool)):
        raise TypeError(f"maxsize must be an int or None, not {type(maxsize).__name__}")
    bound = math.inf if maxsize is None else max(maxsize, 0)
    _measure(cost)
    _checked_ttl(ttl)

    def decorator(func):
        cache = Cache(bound, ttl=ttl)
        if key is None and not typed and lock is None and not inspect.iscoroutinefunction(func):
            wrapper, counters = _native(func, cache, cost)
        else:
            counters = _Counters()
            if key is None:
                make = _typed_key if typed else _plain_key
            else:
                def make(args, kwargs):
                    return key(*args, **kwargs)
            wrapper = _wrap(func, lambda args: cache, make, cost, lock, counters)
        _attach(wrapper, func, lambda: cache, counters, lock,
                {"maxsize": maxsize, "typed": typed, "cost": cost, "ttl": ttl}, info)
        return wrapper

    return decorator


def _plain_key(args, kwargs):
    if not kwargs and len(args) == 1 and type(args[0]) in _FAST_TYPES:
        return args[0]
    return make_key(args, kwargs)


def _typed_key(args, kwargs):
    return make_key(args, kwargs, True)


def _method_key(key, args, kwargs):
    return key(*args, **kwargs) if key is not None else make_key(args[1:], kwargs)


def cachedmethod(cache, *, key=None, cost="time", lock=None, ttl=None):
    """Memoizes a method in a per-instance cache: cache(self) gives the instance's mapping
    (a kestrin.Cache, or any mapping; None calls through). key(self, *args, **kwargs) makes
    the key, as cachetools' methodkey does; by default from the arguments after self. With
    ttl, each result expires that many seconds after it was cached (the cache must then be a
    kestrin.Cache)."""
    if not callable(cache):
        raise TypeError("cache must be a callable that returns the instance's cache")
    _measure(cost)
    _checked_ttl(ttl)

    def decorator(method):
        counters = _Counters()
        make = functools.partial(_method_key, key)
        wrapper = _wrap(method, lambda args: cache(args[0]), make, cost, lock, counters, ttl)
        functools.update_wrapper(wrapper, method)
        wrapper.cache_parameters = lambda: {"cost": cost, "ttl": ttl}
        return wrapper

    return decorator


def _attach(wrapper, func, cache_of, counters, lock, parameters, info):
    lock = lock if lock is not None else nullcontext()
    functools.update_wrapper(wrapper, func)

    def cache_clear():
        with lock:
            cache_of().clear()
            counters.hits = counters.misses = 0
            counters.miss_cost = 0.0

    def cache_stats():
        with lock:
            stats = cache_of().stats()
            stats.update(hits=counters.hits, misses=counters.misses, miss_cost=counters.miss_cost)
            calls = counters.hits + counters.misses
            stats["hit_ratio"] = counters.hits / calls if calls else 0.0
            return stats

    wrapper.cache = cache_of()
    wrapper.cache_clear = cache_clear
    wrapper.cache_stats = cache_stats
    wrapper.cache_parameters = lambda: dict(parameters)
    if info:
        def cache_info():
            with lock:
                cache = cache_of()
                maxsize = parameters["maxsize"]
                return CacheInfo(counters.hits, counters.misses, maxsize, len(cache))

        wrapper.cache_info = cache_info

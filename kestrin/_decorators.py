"""Memoizing decorators over kestrin.Cache in the maxsize form, functools.lru_cache's (and
cachedmethod's function wrapper): each miss is valued by what it cost."""

from __future__ import annotations

import functools
import inspect
import math
import time
import weakref
from collections import namedtuple
from collections.abc import Awaitable, Callable, Hashable, Iterable, Mapping, MutableMapping
from contextlib import AbstractContextManager, nullcontext
from datetime import timedelta
from typing import TYPE_CHECKING, Any, Protocol

from kestrin._async_flight import AsyncFlights
from kestrin._core import Cache, _CachedCall
from kestrin._keys import KEYWORD_MARK, hashkey, methodkey, typedkey
from kestrin._shared import RedisTier
from kestrin._shared_steps import run_steps, run_steps_async
from kestrin._single_flight import MISSING as _MISSING
from kestrin._single_flight import SingleFlight

if TYPE_CHECKING:
    from kestrin._shared_steps import LocalCache, SharedFunction

CacheInfo = namedtuple("CacheInfo", ["hits", "misses", "maxsize", "currsize"])

# A call's arguments as a wrapper holds them, and what makes its key of them.
Args = tuple[Any, ...]
Kwargs = dict[str, Any]
KeyMaker = Callable[[Args, Kwargs], Hashable]
Lock = AbstractContextManager[Any]
Time = float | timedelta


class Tally(Protocol):
    """What a wrapper's statistics are counted in."""

    @property
    def hits(self) -> int: ...
    @property
    def misses(self) -> int: ...
    @property
    def miss_cost(self) -> float: ...


def _measure(cost: object) -> Callable[[Any], Any] | None:
    """What a miss costs: seconds of the call for "time", 1 for None, cost(result) otherwise."""
    if cost == "time":
        return None
    if cost is None:
        return lambda result: 1.0
    if callable(cost):
        return cost
    raise TypeError(f'cost must be "time", None or a callable, not {cost!r}')


class _Counters:
    """Hits, and the misses the single flight counts."""

    __slots__ = ("hits", "flight")

    def __init__(self) -> None:
        self.hits = 0
        self.flight = SingleFlight()

    @property
    def misses(self) -> int:
        return self.flight.misses

    @property
    def miss_cost(self) -> float:
        return self.flight.miss_cost

    def reset(self) -> None:
        self.hits = 0
        self.flight.reset()


class _NativeCounters(_Counters):
    """Counters whose hits the native wrapper keeps."""

    __slots__ = ("call",)

    def __init__(self) -> None:
        self.flight = SingleFlight()
        self.call: _CachedCall  # set by _native once the wrapper is made

    @property
    def hits(self) -> int:
        return self.call._hits

    @hits.setter
    def hits(self, value: int) -> None:
        self.call._hits = value


def _store(cache: MutableMapping[Any, Any], key: Any, value: Any, cost: float,
           ttl: Time | None = None) -> None:
    try:
        if isinstance(cache, Cache):
            cache.set(key, value, cost=cost, ttl=ttl)
        elif ttl is not None:
            raise TypeError(f"ttl needs a kestrin.Cache, not {type(cache).__name__}")
        else:
            cache[key] = value
    except ValueError as error:
        # Too large to keep: the call's result is still returned. Any other refusal (a bad
        # getsizeof, a bad ttl) is the caller's to see.
        if str(error) != "value too large":
            raise


def _pricer(cost: object) -> Callable[[Any, float], float]:
    """priced(result, started): the cost of a miss whose call started at perf_counter()."""
    measure = _measure(cost)

    def priced(result: Any, started: float) -> float:
        if measure is None:
            return time.perf_counter() - started
        return _checked_price(measure(result))

    return priced


def _checked_price(price: Any) -> float:
    """What cost= gave, as a float: a finite number >= 0, or refused naming cost."""
    kind = type(price)
    if not (hasattr(kind, "__float__") or hasattr(kind, "__index__")):
        raise TypeError(f"cost must return a number, not {kind.__name__}")
    number = float(price)
    if not 0.0 <= number < math.inf:
        raise ValueError(f"cost must return a finite number >= 0, not {price!r}")
    return number


def _present(cache: Mapping[Any, Any], key: Any) -> Any:
    """The value a computation stored since the caller's lookup missed, or _MISSING; asks with
    `in` first, so that a key still absent is not counted as a second access."""
    return cache.get(key, _MISSING) if key in cache else _MISSING


def _producer(func: Callable[..., Any], cost: object,
              shared: SharedFunction | None) -> Callable[[Any, Args, Kwargs], Any]:
    """produce(key, args, kwargs) -> (result, cost) of one miss of a plain function: the call
    itself, or, with a shared tier, the value another process computed or the call."""
    priced = _pricer(cost)

    def computed(args: Args, kwargs: Kwargs) -> tuple[Any, float]:
        started = time.perf_counter()
        result = func(*args, **kwargs)
        return result, priced(result, started)

    if shared is None:
        return lambda key, args, kwargs: computed(args, kwargs)
    return lambda key, args, kwargs: run_steps(shared.tier, shared.steps(key),
                                               lambda: computed(args, kwargs))


def _async_producer(func: Callable[..., Any], cost: object, shared: SharedFunction | None
                    ) -> Callable[[Any, Args, Kwargs], Awaitable[Any]]:
    """The same for a coroutine function: produce(...) is awaited."""
    priced = _pricer(cost)

    async def computed(args: Args, kwargs: Kwargs) -> tuple[Any, float]:
        started = time.perf_counter()
        result = await func(*args, **kwargs)
        return result, priced(result, started)

    async def produce(key: Any, args: Args, kwargs: Kwargs) -> Any:
        if shared is None:
            return await computed(args, kwargs)
        await shared.tier._listening()
        return await run_steps_async(shared.tier, shared.steps(key),
                                     lambda: computed(args, kwargs))

    return produce


def _native(func: Callable[..., Any], cache: Cache[Any, Any], cost: object,
            shared: SharedFunction | None) -> tuple[_CachedCall, _NativeCounters]:
    """The wrapper whose hit path is in C (kestrin._core._CachedCall) and its counters."""
    produce = _producer(func, cost, shared)
    counters = _NativeCounters()
    flight = counters.flight

    def compute(key: Any, args: Args, kwargs: Kwargs) -> Any:
        result, price = produce(key, args, kwargs)
        flight.add_cost(price)
        _store(cache, key, result, price)
        return result

    def miss(key: Any, args: Args, kwargs: Kwargs) -> Any:
        return flight.run(key, lambda: _present(cache, key), lambda: compute(key, args, kwargs),
                          lambda: func(*args, **kwargs))

    counters.call = _CachedCall(cache, miss, KEYWORD_MARK)
    return counters.call, counters


def _checked_ttl(ttl: Time | None, in_seconds: bool = False) -> Time | None:
    """ttl, refused as a Cache refuses it (before any call) when it is not a time to live; with
    in_seconds, for a cache on the default timer, also when it is not a number of seconds,
    which is all that timer's times add to."""
    if ttl is not None:
        # A timer of Python's own, so that a timedelta passes for a cache whose timer gives
        # datetimes; with in_seconds the kind is checked below.
        Cache(0, ttl=ttl, timer=time.time)
        if in_seconds and not isinstance(ttl, (int, float)):
            raise TypeError(f"ttl must be a number of seconds, as the cache's timer is "
                            f"time.monotonic, not {type(ttl).__name__}")
    return ttl


def _wrap(func: Callable[..., Any], cache_of: Callable[[Args], MutableMapping[Any, Any] | None],
          make: KeyMaker, cost: object, lock: Lock | None, counters: _Counters,
          shared: SharedFunction | None = None, seen: Callable[[Args], None] | None = None,
          ttl: Time | None = None) -> Callable[..., Any]:
    """The sync or async wrapper of func; cache_of(args) gives the cache of one call (or None
    to call through) and make(args, kwargs) its key; seen(args), when given, is told of each
    call that reaches a cache."""
    lock = lock if lock is not None else nullcontext()
    flight = counters.flight

    def lookup(cache: MutableMapping[Any, Any], key: Any) -> Any:
        """The cached value, counted as a hit, or _MISSING; under the lock."""
        value = cache.get(key, _MISSING)
        if value is not _MISSING:
            counters.hits += 1
        return value

    def store(cache: MutableMapping[Any, Any], key: Any, result: Any, price: float) -> None:
        # The flight's lock is never held with the caller's.
        flight.add_cost(price)
        with lock:
            _store(cache, key, result, price, ttl)

    if inspect.iscoroutinefunction(func):
        flights = AsyncFlights()
        produce_async = _async_producer(func, cost, shared)

        async def run(cache: MutableMapping[Any, Any], key: Any, args: Args,
                      kwargs: Kwargs) -> Any:
            result, price = await produce_async(key, args, kwargs)
            store(cache, key, result, price)
            return result

        async def async_wrapper(*args: Any, **kwargs: Any) -> Any:
            cache = cache_of(args)
            if cache is None:
                return await func(*args, **kwargs)
            key = make(args, kwargs)
            if seen is not None:
                seen(args)
            with lock:
                value = lookup(cache, key)
                if value is not _MISSING:
                    return value
                flight.misses += 1
            return await flights.run((id(cache), key), lambda: run(cache, key, args, kwargs),
                                     lambda: func(*args, **kwargs))

        return async_wrapper

    produce = _producer(func, cost, shared)

    def compute(cache: MutableMapping[Any, Any], key: Any, args: Args, kwargs: Kwargs) -> Any:
        result, price = produce(key, args, kwargs)
        store(cache, key, result, price)
        return result

    def present(cache: MutableMapping[Any, Any], key: Any) -> Any:
        with lock:
            return _present(cache, key)

    def wrapper(*args: Any, **kwargs: Any) -> Any:
        cache = cache_of(args)
        if cache is None:
            return func(*args, **kwargs)
        key = make(args, kwargs)
        if seen is not None:
            seen(args)
        with lock:
            value = lookup(cache, key)
        if value is not _MISSING:
            return value
        return flight.run((id(cache), key), lambda: present(cache, key),
                          lambda: compute(cache, key, args, kwargs), lambda: func(*args, **kwargs))

    return wrapper


def lru_cached(maxsize: object = 128, *, typed: bool = False,
               key: Callable[..., Hashable] | None = None, cost: object = "time",
               lock: Lock | None = None, info: bool = True, ttl: Time | None = None,
               shared: RedisTier | None = None, name: str | None = None) -> Any:
    """Memoizes a function in a kestrin.Cache of maxsize items (None for no bound), like
    functools.lru_cache, pricing each miss: by the measured time of the call ("time"), as 1
    (None), or by cost(result). A call that raises caches nothing. Concurrent misses of one key,
    from threads or coroutines, share a single call. With ttl, each result expires that many
    seconds after it was cached. shared, a kestrin.RedisTier, adds a second tier that the
    processes share (ttl applies there too); name, the function's name there, defaults to its
    module and qualified name.

    The wrapper has cache (the Cache), cache_clear(), cache_invalidate(*args, **kwargs),
    cache_parameters(), cache_stats() and, with info, cache_info()."""
    if callable(maxsize) and not isinstance(maxsize, int):
        return lru_cached(128, typed=typed, key=key, cost=cost, lock=lock, info=info, ttl=ttl,
                          shared=shared, name=name)(maxsize)
    if maxsize is not None and (not isinstance(maxsize, int) or isinstance(maxsize, bool)):
        raise TypeError(f"maxsize must be an int or None, not {type(maxsize).__name__}")
    bound = math.inf if maxsize is None else max(maxsize, 0)
    _measure(cost)
    _checked_ttl(ttl, in_seconds=True)
    _check_tier(shared, name)

    def decorator(func: Callable[..., Any]) -> Any:
        cache: Cache[Any, Any] = Cache(bound, ttl=ttl)
        view = _share(shared, func, lambda: (cache,), lock, ttl, name)
        wrapper: Any
        counters: _Counters
        key_of: Callable[..., Hashable]
        if key is None and not typed and lock is None and not inspect.iscoroutinefunction(func):
            wrapper, counters = _native(func, cache, cost, view)
            key_of = wrapper._key
        else:
            counters = _Counters()
            make = _key_maker(key if key is not None else typedkey if typed else hashkey)
            wrapper = _wrap(func, lambda args: cache, make, cost, lock, counters, view)

            def key_of(*args: Any, **kwargs: Any) -> Hashable:
                return make(args, kwargs)
        _attach(wrapper, func, lambda: cache, counters, lock,
                {"maxsize": maxsize, "typed": typed, "cost": cost, "ttl": ttl}, info, view)

        def cache_invalidate(*args: Any, **kwargs: Any) -> Any:
            call_key = key_of(*args, **kwargs)
            with _lock_or_nothing(lock):
                cache.pop(call_key, None)
            return _spread(view, call_key)

        wrapper.cache_invalidate = cache_invalidate
        return wrapper

    return decorator


def _lock_or_nothing(lock: Lock | None) -> Lock:
    return lock if lock is not None else nullcontext()


def _check_tier(shared: object, name: str | None) -> None:
    if shared is not None and not isinstance(shared, RedisTier):
        raise TypeError(f"shared must be a kestrin.RedisTier or None, not {type(shared).__name__}")
    if name is not None and shared is None:
        raise TypeError("name= is the function's name in a shared tier: it needs shared=")


def _share(tier: RedisTier | None, func: Callable[..., Any],
           caches: Callable[[], Iterable[LocalCache]], lock: Lock | None,
           ttl: Time | None, name: str | None) -> SharedFunction | None:
    """func's view of the tier, or None without one; caches() gives its local caches, changed
    under lock; ttl, the decorator's, bounds the life of what it writes to Redis too."""
    if tier is None:
        return None
    if inspect.iscoroutinefunction(func) != tier.is_async:
        wanted = "a redis.asyncio.Redis" if inspect.iscoroutinefunction(func) else "a redis.Redis"
        raise TypeError(f"shared: {func.__qualname__} needs a RedisTier on {wanted} client")
    return tier._attach(func, caches, _lock_or_nothing(lock), ttl, name)


def _spread(view: SharedFunction | None, key: Any) -> Any:
    """Removes key's entry (every entry for None) from Redis and every process's local cache:
    at once on a blocking client; on an asyncio client, in the awaitable returned."""
    if view is None:
        return None
    steps = view.invalidation(key)
    if view.tier.is_async:
        return run_steps_async(view.tier, steps, None)
    return run_steps(view.tier, steps, None)


def _key_maker(key: Callable[..., Hashable]) -> KeyMaker:
    """make(args, kwargs): key(*args, **kwargs), for wrappers that hold a call's arguments."""
    return lambda args, kwargs: key(*args, **kwargs)


def instance_cached(cache: Callable[[Any], MutableMapping[Any, Any] | None], *,
                    key: Callable[..., Hashable] | None = None, cost: object = "time",
                    lock: Lock | None = None, ttl: Time | None = None,
                    shared: RedisTier | None = None,
                    name: str | None = None) -> Callable[[Callable[..., Any]], Any]:
    """Memoizes a method in a per-instance cache: cache(self) gives the instance's mapping
    (a kestrin.Cache, or any mapping; None calls through). key(self, *args, **kwargs) makes
    the key, as cachetools' methodkey does; by default from the arguments after self. With
    ttl, each result expires that many seconds after it was cached (the cache must then be a
    kestrin.Cache). shared, a kestrin.RedisTier, adds a second tier that the processes share;
    it needs a key that tells instances apart, since the default leaves self out; name is the
    method's name there."""
    if not callable(cache):
        raise TypeError("cache must be a callable that returns the instance's cache")
    _measure(cost)
    _checked_ttl(ttl)
    _check_tier(shared, name)
    if shared is not None and key is None:
        raise TypeError("cachedmethod(shared=...) needs key=: the default key leaves self out, so "
                        "every instance in every process would share one entry per arguments")

    def decorator(method: Callable[..., Any]) -> Any:
        counters = _Counters()
        make = _key_maker(key if key is not None else methodkey)
        instances: weakref.WeakValueDictionary[int, Any] = weakref.WeakValueDictionary()

        def caches() -> list[MutableMapping[Any, Any]]:
            found = (cache(instance) for instance in list(instances.values()))
            return [mapping for mapping in found if mapping is not None]

        view = _share(shared, method, caches, lock, ttl, name)
        seen = None if view is None else functools.partial(_remember, instances)
        wrapper: Any = _wrap(method, lambda args: cache(args[0]), make, cost, lock, counters,
                             view, seen, ttl)
        functools.update_wrapper(wrapper, method)
        wrapper.cache_parameters = lambda: {"cost": cost, "ttl": ttl}

        def cache_invalidate(*args: Any, **kwargs: Any) -> Any:
            call_key = make(args, kwargs)
            local = cache(args[0])
            if local is not None:
                with _lock_or_nothing(lock):
                    local.pop(call_key, None)
            return _spread(view, call_key)

        wrapper.cache_invalidate = cache_invalidate
        if view is not None:
            def cache_clear() -> Any:
                view.drop_local(None)
                counters.reset()
                view.reset()
                return _spread(view, None)

            wrapper.cache_clear = cache_clear
            wrapper.cache_stats = lambda: _call_stats({}, counters, view)
        return wrapper

    return decorator


def _remember(instances: weakref.WeakValueDictionary[int, Any], args: Args) -> None:
    """Keeps a weak reference to the instance, so that invalidations reach its cache."""
    try:
        instances[id(args[0])] = args[0]
    except TypeError:
        raise TypeError(f"cachedmethod(shared=...) keeps weak references to instances, which "
                        f"{type(args[0]).__name__} does not allow") from None


def _call_stats(stats: Any, counters: Tally, view: SharedFunction | None) -> Any:
    hits, misses = counters.hits, counters.misses
    stats.update(hits=hits, misses=misses, miss_cost=counters.miss_cost,
                 hit_ratio=hits / (hits + misses) if hits + misses else 0.0)
    if view is not None:
        stats.update(view.counters)
    return stats


def _attach(wrapper: Any, func: Callable[..., Any], cache_of: Callable[[], Cache[Any, Any]],
            counters: _Counters, lock: Lock | None, parameters: dict[str, Any], info: bool,
            view: SharedFunction | None) -> None:
    lock = _lock_or_nothing(lock)
    functools.update_wrapper(wrapper, func)

    def cache_clear() -> Any:
        with lock:
            cache_of().clear()
            counters.hits = 0
        # Outside the caller's lock: the flight's lock is never held with it.
        counters.flight.reset()
        if view is None:
            return None
        view.reset()
        return _spread(view, None)

    def cache_stats() -> Any:
        with lock:
            return _call_stats(cache_of().stats(), counters, view)

    wrapper.cache = cache_of()
    wrapper.cache_clear = cache_clear
    wrapper.cache_stats = cache_stats
    wrapper.cache_parameters = lambda: dict(parameters)
    if info:
        def cache_info() -> CacheInfo:
            with lock:
                cache = cache_of()
                maxsize = parameters["maxsize"]
                return CacheInfo(counters.hits, counters.misses, maxsize, len(cache))

        wrapper.cache_info = cache_info

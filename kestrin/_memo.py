"""cachetools' form of the decorators: a wrapper over a cache the caller gives, taking the
caller's lock and condition exactly where cachetools takes them, with kestrin's priced misses,
ttl and shared tier. The wrapper of a method, one per instance, is in kestrin._memo_method."""

from __future__ import annotations

import functools
import threading
import types
from collections.abc import Callable, Hashable, MutableMapping
from typing import TYPE_CHECKING, Any, Protocol

from kestrin._core import Cache
from kestrin._decorators import (Args, CacheInfo, Kwargs, Lock, Time, _call_stats, _Counters,
                                 _key_maker, _lock_or_nothing, _producer, _spread, _store, _wrap)
from kestrin._single_flight import MISSING

if TYPE_CHECKING:
    from kestrin._shared_steps import SharedFunction


class Condition(Protocol):
    """What a condition= is used as: a lock that also waits and wakes."""

    def __enter__(self) -> Any: ...
    def __exit__(self, kind: Any, error: Any, traceback: Any, /) -> Any: ...
    def wait(self) -> Any: ...
    def notify_all(self) -> Any: ...


class _Counts:
    """Hits, misses and what the misses cost; changed under the caller's lock when there is one,
    as cachetools counts them."""

    __slots__ = ("hits", "misses", "miss_cost")

    def __init__(self) -> None:
        self.reset()

    def reset(self) -> None:
        self.hits = self.misses = 0
        self.miss_cost = 0.0


def cache_info(cache: MutableMapping[Any, Any], counts: _Counts | _Counters) -> CacheInfo:
    """cachetools' CacheInfo: maxsize and currsize of a kestrin.Cache, None and len() of any
    other mapping."""
    if isinstance(cache, Cache):
        return CacheInfo(counts.hits, counts.misses, cache.maxsize, cache.currsize)
    return CacheInfo(counts.hits, counts.misses, None, len(cache))


def _kept(cache: MutableMapping[Any, Any], key: Any, result: Any, price: float,
          ttl: Time | None) -> Any:
    """Under the lock, after a miss computed without a condition: the value another thread
    stored meanwhile, which wins as in cachetools, or result, which it stores."""
    if isinstance(cache, Cache):
        present = cache.get(key, MISSING) if key in cache else MISSING
        if present is not MISSING:
            return present
    elif ttl is None:
        try:
            return cache.setdefault(key, result)
        except ValueError:
            return result  # too large to keep
    _store(cache, key, result, price, ttl)
    return result


class Memo:
    """The call of a memoized function: reads cache, cache_key, cache_lock and cache_condition
    from the wrapper at each call, as cachetools' wrappers do (a method's wrapper reads them from
    its instance). Without a lock the cache is used as is; with one, a miss computes outside it
    and the first value stored wins; with a condition, concurrent misses of one key wait for the
    first caller's result, and a call that re-enters its own key computes uncached."""

    # The wrapper's attributes, or for a method's wrapper its instance's.
    cache: MutableMapping[Any, Any]
    cache_key: Callable[..., Hashable]
    cache_lock: Lock | None
    cache_condition: Condition | None

    def _setup(self, func: Callable[..., Any], cost: object, ttl: Time | None,
               view: SharedFunction | None) -> None:
        self._func = func
        self._produce = _producer(func, cost, view)
        self._ttl = ttl
        self._view = view
        self._counts = _Counts()
        self._pending: dict[Hashable, int] = {}

    def __call__(self, /, *args: Any, **kwargs: Any) -> Any:
        cache = self.cache
        key = self.cache_key(*args, **kwargs)
        lock = self.cache_lock
        counts = self._counts
        condition = self.cache_condition
        if condition is not None:
            return self._call_waiting(cache, key, lock, condition, args, kwargs)
        # The lookup is written out for each case: a nullcontext() in place of no lock adds a
        # third to a hit's instructions, and a helper function shared by both 5 to 7 %.
        if lock is None:
            try:
                value = cache[key]
            except KeyError:
                counts.misses += 1
            else:
                counts.hits += 1
                return value
            result, price = self._produce(key, args, kwargs)
            counts.miss_cost += price
            _store(cache, key, result, price, self._ttl)
            return result
        with lock:
            try:
                value = cache[key]
            except KeyError:
                counts.misses += 1
            else:
                counts.hits += 1
                return value
        result, price = self._produce(key, args, kwargs)
        with lock:
            counts.miss_cost += price
            return _kept(cache, key, result, price, self._ttl)

    def _call_waiting(self, cache: MutableMapping[Any, Any], key: Hashable, lock: Any,
                      condition: Condition, args: Args, kwargs: Kwargs) -> Any:
        pending = self._pending
        counts = self._counts
        me = threading.get_ident()
        with lock:
            while key in pending:
                if pending[key] == me:
                    # Waiting for its own computation would never end.
                    counts.misses += 1
                    recursive = True
                    break
                condition.wait()
            else:
                try:
                    value = cache[key]
                except KeyError:
                    pending[key] = me
                    counts.misses += 1
                    recursive = False
                else:
                    counts.hits += 1
                    return value
        if recursive:
            return self._func(*args, **kwargs)
        try:
            result, price = self._produce(key, args, kwargs)
            with lock:
                counts.miss_cost += price
                _store(cache, key, result, price, self._ttl)
                return result
        finally:
            with lock:
                del pending[key]
                condition.notify_all()

    def cache_clear(self) -> Any:
        lock = self.cache_lock
        if lock is None:
            self.cache.clear()
            self._counts.reset()
        else:
            with lock:
                self.cache.clear()
                self._counts.reset()
        if self._view is None:
            return None
        self._view.reset()
        return _spread(self._view, None)

    def cache_invalidate(self, /, *args: Any, **kwargs: Any) -> Any:
        """Removes the entry of a call with these arguments."""
        key = self.cache_key(*args, **kwargs)
        lock = self.cache_lock
        if lock is None:
            self.cache.pop(key, None)
        else:
            with lock:
                self.cache.pop(key, None)
        return _spread(self._view, key)

    def cache_stats(self) -> Any:
        cache = self.cache
        own: Any = cache.stats() if isinstance(cache, Cache) else {}
        return _call_stats(own, self._counts, self._view)


class InfoMemo(Memo):
    """A Memo with cachetools' cache_info(), for info=True."""

    def cache_info(self) -> CacheInfo:
        lock = self.cache_lock
        if lock is None:
            return cache_info(self.cache, self._counts)
        with lock:
            return cache_info(self.cache, self._counts)


class MemoFunction(Memo):
    """kestrin.cached(cache, ...) of a function: its cache, key, lock and condition are the
    wrapper's attributes. Binds, copies and pickles as functools.lru_cache's wrapper does."""

    # Set by functools.update_wrapper.
    __wrapped__: Callable[..., Any]
    __qualname__: str

    def __init__(self, func: Callable[..., Any], cache: MutableMapping[Any, Any],
                 key: Callable[..., Hashable], lock: Lock | None, condition: Condition | None,
                 cost: object, ttl: Time | None, view: SharedFunction | None) -> None:
        # First, so that the wrapped function's attributes never replace the wrapper's state.
        functools.update_wrapper(self, func)
        self.cache = cache
        self.cache_key = key
        self.cache_lock = lock if lock is not None else condition
        self.cache_condition = condition
        self._setup(func, cost, ttl, view)
        self.__dict__.pop("cache_info", None)

    def __get__(self, instance: object, owner: type | None = None) -> Any:
        return self if instance is None else types.MethodType(self, instance)

    def __copy__(self) -> MemoFunction:
        return self

    def __deepcopy__(self, memo: object) -> MemoFunction:
        return self

    def __reduce__(self) -> str:
        return self.__qualname__

    def __repr__(self) -> str:
        return f"<cached {self.__wrapped__!r}>"


class InfoMemoFunction(InfoMemo, MemoFunction):
    """MemoFunction with cache_info()."""


def coroutine_wrapper(func: Callable[..., Any], cache: MutableMapping[Any, Any],
                      key: Callable[..., Hashable], lock: Lock | None, info: bool, cost: object,
                      ttl: Time | None, view: SharedFunction | None) -> Any:
    """cachetools' form for a coroutine function: the awaited result is cached, and concurrent
    misses of one key await one call (cachetools would cache the coroutine object itself). The
    wrapper is a coroutine function with the attributes of MemoFunction."""
    counts = _Counters()
    wrapper: Any = _wrap(func, lambda args: cache, _key_maker(key), cost, lock, counts, view, None,
                         ttl)
    functools.update_wrapper(wrapper, func)
    wrapper.cache, wrapper.cache_key, wrapper.cache_lock = cache, key, lock
    wrapper.cache_condition = None

    def cache_clear() -> Any:
        with _lock_or_nothing(lock):
            cache.clear()
            counts.hits = 0
        counts.flight.reset()
        if view is None:
            return None
        view.reset()
        return _spread(view, None)

    def cache_invalidate(*args: Any, **kwargs: Any) -> Any:
        call_key = key(*args, **kwargs)
        with _lock_or_nothing(lock):
            cache.pop(call_key, None)
        return _spread(view, call_key)

    wrapper.cache_clear, wrapper.cache_invalidate = cache_clear, cache_invalidate
    wrapper.cache_stats = lambda: _call_stats(
        cache.stats() if isinstance(cache, Cache) else {}, counts, view)
    if info:
        def info_of() -> CacheInfo:
            with _lock_or_nothing(lock):
                return cache_info(cache, counts)

        wrapper.cache_info = info_of
    return wrapper

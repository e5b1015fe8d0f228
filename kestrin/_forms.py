"""The decorators' two argument forms: functools.lru_cache's (a maxsize; kestrin makes the cache)
and cachetools' (a cache, or for methods a callable giving each instance's, with key, lock,
condition and info). kestrin.cached and kestrin.cachedmethod take both; kestrin.cachetools'
decorators take cachetools' alone, with its defaults. Both forms take cost, ttl and shared."""

from __future__ import annotations

import inspect
from collections.abc import Callable, Hashable
from typing import TYPE_CHECKING, Any

from kestrin._core import Cache
from kestrin._decorators import (Lock, Time, _check_tier, _checked_ttl, _measure, _share,
                                 instance_cached, lru_cached)
from kestrin._keys import hashkey, methodkey
from kestrin._memo import InfoMemoFunction, MemoFunction, coroutine_wrapper
from kestrin._memo_method import method_descriptor

if TYPE_CHECKING:
    from kestrin._memo import Condition
    from kestrin._shared import RedisTier


def _checked(cost: object, ttl: Time | None, shared: object, name: str | None) -> None:
    _measure(cost)
    _checked_ttl(ttl)
    _check_tier(shared, name)


def _is_cache(value: object) -> bool:
    """Whether cached()'s first argument is a cache (cachetools' form) rather than a maxsize or
    the function itself."""
    kind = type(value)
    return not isinstance(value, int) and hasattr(kind, "__getitem__") and \
        hasattr(kind, "__setitem__")


def cached_in(cache: Any, key: Callable[..., Hashable] = hashkey, lock: Lock | None = None,
              condition: Condition | None = None, info: bool = False, *, cost: object = "time",
              ttl: Time | None = None, shared: RedisTier | None = None,
              name: str | None = None) -> Callable[[Callable[..., Any]], Any]:
    """cachetools.cached: memoizes a function in cache, any mapping. key(*args, **kwargs) makes
    the key; lock, a context manager, is held around each use of the cache; with condition
    (held as the lock when lock is None), concurrent misses of one key wait for the first
    caller's result. info=True adds cache_info(). Each miss is priced by cost ("time", None
    for 1, or cost(result)); ttl sets each result with that time to live (cache must then be a
    kestrin.Cache); shared, a kestrin.RedisTier, adds a tier that processes share, where the
    function goes by name (by default its module and qualified name)."""
    if cache is None:
        raise TypeError("cache must not be None")
    _checked(cost, ttl, shared, name)
    if ttl is not None and not isinstance(cache, Cache):
        raise TypeError(f"ttl needs a kestrin.Cache, not {type(cache).__name__}")

    def decorator(func: Callable[..., Any]) -> Any:
        view = _share(shared, func, lambda: (cache,), lock if lock is not None else condition,
                      ttl, name)
        if inspect.iscoroutinefunction(func):
            if condition is not None:
                raise TypeError(f"condition= is for threads: concurrent misses of the coroutine "
                                f"function {func.__qualname__} already await one call")
            return coroutine_wrapper(func, cache, key, lock, info, cost, ttl, view)
        kind = InfoMemoFunction if info else MemoFunction
        return kind(func, cache, key, lock, condition, cost, ttl, view)

    return decorator


def cachedmethod_in(cache: Any, key: Callable[..., Hashable] = methodkey,
                    lock: Callable[[Any], Lock | None] | None = None,
                    condition: Callable[[Any], Condition | None] | None = None,
                    info: bool = False, *, cost: object = "time", ttl: Time | None = None,
                    shared: RedisTier | None = None,
                    name: str | None = None) -> Callable[[Callable[..., Any]], Any]:
    """cachetools.cachedmethod: memoizes a method in cache(self), with key(self, *args,
    **kwargs), the lock lock(self) and the condition condition(self); each instance gets a
    wrapper of its own (cache_info() counts its calls), kept in its __dict__. cost, ttl, shared
    and name as for cached; shared needs a key that tells instances apart."""
    if not callable(cache):
        raise TypeError("cache must be callable")
    _checked(cost, ttl, shared, name)
    if shared is not None and key is methodkey:
        raise TypeError("cachedmethod(shared=...) needs key=: methodkey leaves self out, so "
                        "every instance in every process would share one entry per arguments")

    def decorator(method: Callable[..., Any]) -> Any:
        if not callable(method):
            raise TypeError(f"Cannot decorate {type(method).__name__!r} object with "
                            f"@cachedmethod: decorating class methods or properties is not "
                            f"supported")
        if inspect.iscoroutinefunction(method):
            raise TypeError(f"{method.__qualname__} is a coroutine function: "
                            f"kestrin.cachedmethod(cache) with a lock as a context manager, and "
                            f"no condition or info, caches what it returns once awaited")
        return method_descriptor(method, cache, key, lock, condition, info, cost, ttl, shared,
                                 name)

    return decorator


def _of_instance(given: object) -> bool:
    """Whether a lock or condition is given as a callable of the instance, as cachetools takes
    them, rather than as the object itself."""
    return given is not None and callable(given) and not hasattr(given, "__enter__")


def _per_instance(given: Any) -> Any:
    """given as cachetools' cachedmethod takes it: a callable of the instance."""
    if given is None or _of_instance(given):
        return given
    return lambda instance: given


def cached(maxsize: Any = 128, key: Callable[..., Hashable] | None = None, lock: Any = None,
           condition: Condition | None = None, info: bool | None = None, *, cache: Any = None,
           typed: bool = False, cost: object = "time", ttl: Time | None = None,
           shared: RedisTier | None = None, name: str | None = None) -> Any:
    """Memoizes a function. lru_cache's form, cached(maxsize=128, typed=False, ...), makes a
    kestrin.Cache of maxsize items (None for no bound) and runs concurrent misses of one key as
    one call; cachetools' form, cached(cache, key, lock, condition, info) or cache=..., uses
    the cache given, as cachetools.cached does. Both price each miss by cost and take ttl,
    shared and name (see kestrin.cachetools.cached)."""
    if cache is not None or _is_cache(maxsize):
        if cache is None:
            cache = maxsize
        elif maxsize != 128:
            raise TypeError("cached() takes a maxsize or a cache, not both")
        if typed:
            raise TypeError("typed= goes with maxsize=; with a cache, give "
                            "key=kestrin.cachetools.keys.typedkey")
        return cached_in(cache, hashkey if key is None else key, lock, condition, bool(info),
                         cost=cost, ttl=ttl, shared=shared, name=name)
    if condition is not None:
        raise TypeError("condition= goes with a cache: cached(maxsize=...) already runs "
                        "concurrent misses of one key as one call")
    return lru_cached(maxsize, typed=typed, key=key, cost=cost, lock=lock,
                      info=True if info is None else info, ttl=ttl, shared=shared, name=name)


def cachedmethod(cache: Any, key: Callable[..., Hashable] | None = None, lock: Any = None,
                 condition: Any = None, info: bool = False, *, cost: object = "time",
                 ttl: Time | None = None, shared: RedisTier | None = None,
                 name: str | None = None) -> Any:
    """Memoizes a method in a per-instance cache, cache(self). In kestrin's form (lock, if any,
    a context manager) the wrapper is a function that runs concurrent misses of one key as one
    call; a condition, info=True or a lock given as a callable of the instance (lock(self), as
    cachetools documents it) make it cachetools' per-instance wrapper (see
    kestrin.cachetools.cachedmethod)."""
    if condition is not None or info or _of_instance(lock):
        return cachedmethod_in(cache, methodkey if key is None else key, _per_instance(lock),
                               _per_instance(condition), info, cost=cost, ttl=ttl, shared=shared,
                               name=name)
    return instance_cached(cache, key=key, cost=cost, lock=lock, ttl=ttl, shared=shared,
                           name=name)

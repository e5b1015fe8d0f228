"""cachetools.func's functools.lru_cache-like decorators, with the same names and signatures,
over kestrin's caches: whatever the name, the adaptive policy chooses what is evicted (rr_cache's
choice picks only what popitem() removes). Concurrent misses of one key wait for one call, as
cachetools' do; the lock is reentrant, as functools.lru_cache's."""

from __future__ import annotations

import random
import time
from collections.abc import Callable, Sequence
from datetime import timedelta
from threading import Condition, RLock
from typing import Any

from kestrin._core import Cache
from kestrin.cachetools import (FIFOCache, LFUCache, LRUCache, RRCache, TTLCache, _Unbounded,
                                _UnboundedTTL, cached, keys)

__all__ = ("fifo_cache", "lfu_cache", "lru_cache", "rr_cache", "ttl_cache")


def _decorator(cache: Cache[Any, Any], maxsize: int | None,
               typed: bool) -> Callable[[Callable[..., Any]], Any]:
    def decorate(func: Callable[..., Any]) -> Any:
        lock = RLock()
        wrapper = cached(cache, key=keys.typedkey if typed else keys.hashkey, lock=lock,
                         condition=Condition(lock), info=True)(func)
        wrapper.cache_parameters = lambda: {"maxsize": maxsize, "typed": typed}
        return wrapper

    return decorate


def _bounded(make: Callable[[int | None], Cache[Any, Any]], maxsize: Any, typed: bool) -> Any:
    """The decorator, or with maxsize the function itself (bare use) its wrapper."""
    if maxsize is None:
        return _decorator(make(None), None, typed)
    if callable(maxsize):
        return _decorator(make(128), 128, typed)(maxsize)
    return _decorator(make(maxsize), maxsize, typed)


def fifo_cache(maxsize: Any = 128, typed: bool = False) -> Any:
    """Memoizes up to maxsize results in a FIFOCache."""
    return _bounded(lambda size: _Unbounded() if size is None else FIFOCache(size), maxsize,
                    typed)


def lfu_cache(maxsize: Any = 128, typed: bool = False) -> Any:
    """Memoizes up to maxsize results in an LFUCache."""
    return _bounded(lambda size: _Unbounded() if size is None else LFUCache(size), maxsize,
                    typed)


def lru_cache(maxsize: Any = 128, typed: bool = False) -> Any:
    """Memoizes up to maxsize results in an LRUCache."""
    return _bounded(lambda size: _Unbounded() if size is None else LRUCache(size), maxsize,
                    typed)


def rr_cache(maxsize: Any = 128, choice: Callable[[Sequence[Any]], Any] = random.choice,
             typed: bool = False) -> Any:
    """Memoizes up to maxsize results in an RRCache with that choice."""
    return _bounded(lambda size: _Unbounded() if size is None else RRCache(size, choice),
                    maxsize, typed)


def ttl_cache(maxsize: Any = 128, ttl: float | timedelta = 600,
              timer: Callable[[], Any] = time.monotonic, typed: bool = False) -> Any:
    """Memoizes up to maxsize results in a TTLCache, each for ttl."""
    return _bounded(
        lambda size: _UnboundedTTL(ttl, timer) if size is None else TTLCache(size, ttl, timer),
        maxsize, typed)

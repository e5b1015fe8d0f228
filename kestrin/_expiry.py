"""TTLCache and TLRUCache: kestrin.Cache with cachetools' signatures for expiring items."""

from __future__ import annotations

import time
from collections.abc import Callable
from datetime import timedelta
from typing import Any, TypeVar

from kestrin._core import Cache, _set_timer_type

_K = TypeVar("_K")
_V = TypeVar("_V")


class _Timer:
    """cache.timer: calls the cache's timer, or gives the time held by ``with cache.timer as
    now:`` while it is held; other attributes are the timer's own."""

    __slots__ = ("_cache",)

    def __init__(self, cache: Cache[Any, Any]) -> None:
        self._cache = cache

    def __call__(self) -> Any:
        return self._cache._time()

    def __enter__(self) -> Any:
        return self._cache._hold_time()

    def __exit__(self, *exc: object) -> None:
        self._cache._end_time_hold()

    def __getattr__(self, name: str) -> Any:
        return getattr(self._cache._timer_function, name)

    def __repr__(self) -> str:
        return f"<timer {self._cache._timer_function!r}>"


_set_timer_type(_Timer)


class TTLCache(Cache[_K, _V]):
    """A kestrin.Cache whose items expire ttl after they were set (cachetools.TTLCache's
    signature); ``options`` are Cache's keyword settings (getcost, on_evict, tti, ...)."""

    __slots__ = ()

    def __init__(self, maxsize: float, ttl: float | timedelta,
                 timer: Callable[[], Any] = time.monotonic,
                 getsizeof: Callable[[_V], float] | None = None, **options: Any) -> None:
        super().__init__(maxsize, getsizeof, ttl=ttl, timer=timer, **options)


class TLRUCache(Cache[_K, _V]):
    """A kestrin.Cache whose items expire at ttu(key, value, now), called when each is set
    (cachetools.TLRUCache's signature); ``options`` are Cache's keyword settings."""

    __slots__ = ()

    def __init__(self, maxsize: float, ttu: Callable[[_K, _V, Any], Any],
                 timer: Callable[[], Any] = time.monotonic,
                 getsizeof: Callable[[_V], float] | None = None, **options: Any) -> None:
        super().__init__(maxsize, getsizeof, ttu=ttu, timer=timer, **options)

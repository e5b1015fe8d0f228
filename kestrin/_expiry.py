"""TTLCache and TLRUCache: kestrin.Cache with cachetools' signatures for expiring items."""

from __future__ import annotations

import time

from kestrin._core import Cache, _set_timer_type


class _Timer:
    """cache.timer: calls the cache's timer, or gives the time held by ``with cache.timer as
    now:`` while it is held; other attributes are the timer's own."""

    __slots__ = ("_cache",)

    def __init__(self, cache):
        self._cache = cache

    def __call__(self):
        return self._cache._time()

    def __enter__(self):
        return self._cache._hold_time()

    def __exit__(self, *exc):
        self._cache._release_time()

    def __getattr__(self, name):
        return getattr(self._cache._timer_function, name)

    def __repr__(self):
        return f"<timer {self._cache._timer_function!r}>"


_set_timer_type(_Timer)


class TTLCache(Cache):
    """A kestrin.Cache whose items expire ttl after they were set (cachetools.TTLCache's
    signature); ``options`` are Cache's keyword settings (getcost, on_evict, tti, ...)."""

    __slots__ = ()

    def __init__(self, maxsize, ttl, timer=time.monotonic, getsizeof=None, **options):
        super().__init__(maxsize, getsizeof, ttl=ttl, timer=timer, **options)


class TLRUCache(Cache):
    """A kestrin.Cache whose items expire at ttu(key, value, now), called when each is set
    (cachetools.TLRUCache's signature); ``options`` are Cache's keyword settings."""

    __slots__ = ()

    def __init__(self, maxsize, ttu, timer=time.monotonic, getsizeof=None, **options):
        super().__init__(maxsize, getsizeof, ttu=ttu, timer=timer, **options)

"""cachetools' names over kestrin: ``import kestrin.cachetools as cachetools`` and nothing else
changes. Every class here is a kestrin.Cache with its cachetools namesake's signature: each
keeps cachetools' Cache contract (a bounded mapping that evicts to make room, currsize and
getsizeof, __missing__, copying and pickling), while which item makes room is chosen by
kestrin's adaptive policy, whatever the class's name. An LRUCache here is not least recently
used; it is a cache that learns what to keep. The decorators and key functions are cachetools'
signatures and defaults, with kestrin's cost, ttl and shared in addition."""

from __future__ import annotations

import math
import random
from collections.abc import Callable, Sequence
from datetime import timedelta
from typing import Any, TypeVar

from kestrin._core import Cache
from kestrin._decorators import CacheInfo
from kestrin._expiry import TLRUCache, TTLCache
from kestrin._forms import cached_in as cached
from kestrin._forms import cachedmethod_in as cachedmethod
from kestrin.cachetools import keys

_K = TypeVar("_K")
_V = TypeVar("_V")

__all__: tuple[str, ...] = ("Cache", "CacheInfo", "FIFOCache", "LFUCache", "LRUCache", "RRCache",
                            "TLRUCache", "TTLCache", "cached", "cachedmethod")


class FIFOCache(Cache[_K, _V]):
    """cachetools.FIFOCache's name and signature; evicts by kestrin's adaptive policy, not in
    first-in, first-out order. ``options`` are Cache's keyword settings."""

    def __init__(self, maxsize: float, getsizeof: Callable[[_V], float] | None = None,
                 **options: Any) -> None:
        super().__init__(maxsize, getsizeof, **options)


class LFUCache(Cache[_K, _V]):
    """cachetools.LFUCache's name and signature; evicts by kestrin's adaptive policy, whose
    estimates of frequency are one of its signals, not in least-frequently-used order.
    ``options`` are Cache's keyword settings."""

    def __init__(self, maxsize: float, getsizeof: Callable[[_V], float] | None = None,
                 **options: Any) -> None:
        super().__init__(maxsize, getsizeof, **options)


class LRUCache(Cache[_K, _V]):
    """cachetools.LRUCache's name and signature; evicts by kestrin's adaptive policy, not in
    least-recently-used order. ``options`` are Cache's keyword settings."""

    def __init__(self, maxsize: float, getsizeof: Callable[[_V], float] | None = None,
                 **options: Any) -> None:
        super().__init__(maxsize, getsizeof, **options)


class RRCache(Cache[_K, _V]):
    """cachetools.RRCache's name and signature. choice(keys) picks the item popitem() removes,
    from a list of the keys (which takes time in proportion to the number of items); the items
    a set evicts to make room are the adaptive policy's choice, never choice's."""

    def __init__(self, maxsize: float, choice: Callable[[Sequence[_K]], _K] = random.choice,
                 getsizeof: Callable[[_V], float] | None = None, **options: Any) -> None:
        super().__init__(maxsize, getsizeof, **options)
        self._choice = choice

    @property
    def choice(self) -> Callable[[Sequence[_K]], _K]:
        """The function popitem() picks an item with."""
        return self._choice

    def popitem(self) -> tuple[_K, _V]:
        """Removes and returns the (key, value) pair that choice picks."""
        held = list(self)
        if not held:
            raise KeyError(f"{type(self).__name__} is empty") from None
        key = self._choice(held)
        return key, self.pop(key)


class _Unbounded(Cache[Any, Any]):
    """The cache of a cachetools.func decorator given maxsize=None: no bound, reported as None,
    as functools.lru_cache reports it."""

    def __init__(self) -> None:
        super().__init__(math.inf)

    @property
    def maxsize(self) -> None:  # type: ignore[override]  # lru_cache reports no bound as None
        return None


class _UnboundedTTL(TTLCache[Any, Any]):
    """The same for ttl_cache."""

    def __init__(self, ttl: float | timedelta, timer: Callable[[], Any]) -> None:
        super().__init__(math.inf, ttl, timer)

    @property
    def maxsize(self) -> None:  # type: ignore[override]  # lru_cache reports no bound as None
        return None


from kestrin.cachetools import func  # noqa: E402  (func uses the classes above)

__all__ += ("func", "keys")

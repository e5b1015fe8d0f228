"""kestrin: an adaptive, cost-aware cache for any hashable keys and any values.

``Cache`` is a native mapping over the Kestrin engine; ``cached`` and ``cachedmethod`` memoize
functions with it, valuing each miss by what it cost; ``RedisTier`` adds a second tier on Redis
that several processes share. ``kestrin.cachetools`` has cachetools' names, for a program that
imports it in cachetools' place.
"""

from __future__ import annotations

from collections.abc import ItemsView, Iterator, KeysView, MutableMapping, ValuesView
from typing import Any, NotRequired, TypedDict

from kestrin._core import Cache, _set_views
from kestrin._decorators import CacheInfo
from kestrin._forms import cached, cachedmethod
from kestrin._expiry import TLRUCache, TTLCache
from kestrin._protocols import CachedFunction, CachetoolsWrapper
from kestrin._shared import RedisTier

__all__ = ["Cache", "CacheInfo", "CacheStats", "CachedFunction", "CachetoolsWrapper", "RedisTier",
           "TLRUCache", "TTLCache", "cached", "cachedmethod"]


def __getattr__(name: str) -> str:
    # __version__ is read from the installed distribution on first use: importlib.metadata takes
    # longer to import than the rest of the package.
    if name == "__version__":
        from importlib.metadata import version

        found = globals()["__version__"] = version("kestrin")
        return found
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


class CacheStats(TypedDict):
    """What Cache.stats() and cache_stats() return."""

    hits: int
    misses: int
    hit_ratio: float
    miss_cost: float
    cost_saved: float
    evictions: int
    expirations: int
    refusals: int
    layout: str | None
    decisions: int
    moves: int
    # A decorator with shared=RedisTier(...) adds what its misses met in Redis.
    shared_hits: NotRequired[int]
    shared_misses: NotRequired[int]
    shared_waits: NotRequired[int]
    shared_computes: NotRequired[int]
    shared_errors: NotRequired[int]
    shared_unavailable: NotRequired[int]
    shared_rejected: NotRequired[int]
    shared_lock_timeouts: NotRequired[int]
    shared_lock_expiries: NotRequired[int]
    shared_unencodable: NotRequired[int]


class _CacheKeys(KeysView[Any]):
    __slots__ = ()


def _reads_own_items(mapping: Cache[Any, Any]) -> bool:
    """Whether a subclass reads items with a __getitem__ of its own, which its views then use,
    as a Mapping's views do."""
    return type(mapping).__getitem__ is not Cache.__getitem__


class _CacheValues(ValuesView[Any]):
    """Iterates the values without counting an access of each."""

    __slots__ = ()
    _mapping: Cache[Any, Any]

    def __iter__(self) -> Iterator[Any]:
        if _reads_own_items(self._mapping):
            return super().__iter__()
        return self._mapping._iter_values()


class _CacheItems(ItemsView[Any, Any]):
    """Iterates the items without counting an access of each."""

    __slots__ = ()
    _mapping: Cache[Any, Any]

    def __iter__(self) -> Iterator[tuple[Any, Any]]:
        if _reads_own_items(self._mapping):
            return super().__iter__()
        return self._mapping._iter_items()


_set_views(_CacheKeys, _CacheValues, _CacheItems)
MutableMapping.register(Cache)

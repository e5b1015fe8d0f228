import random
from collections.abc import Callable, Hashable, Sequence
from typing import Any, TypeVar

from kestrin import Cache as Cache
from kestrin import CacheInfo as CacheInfo
from kestrin import CachetoolsWrapper, TLRUCache as TLRUCache, TTLCache as TTLCache, _Condition, _Cost, _Lock
from kestrin.cachetools import func as func
from kestrin.cachetools import keys as keys

__all__ = ("Cache", "CacheInfo", "FIFOCache", "LFUCache", "LRUCache", "RRCache", "TLRUCache", "TTLCache",
           "cached", "cachedmethod", "func", "keys")

_K = TypeVar("_K")
_V = TypeVar("_V")
_T = TypeVar("_T")
_F = TypeVar("_F", bound=Callable[..., Any])

class FIFOCache(Cache[_K, _V]):
    def __init__(self, maxsize: float, getsizeof: Callable[[_V], float] | None = None, **options: Any) -> None: ...

class LFUCache(Cache[_K, _V]):
    def __init__(self, maxsize: float, getsizeof: Callable[[_V], float] | None = None, **options: Any) -> None: ...

class LRUCache(Cache[_K, _V]):
    def __init__(self, maxsize: float, getsizeof: Callable[[_V], float] | None = None, **options: Any) -> None: ...

class RRCache(Cache[_K, _V]):
    def __init__(
        self,
        maxsize: float,
        choice: Callable[[Sequence[_K]], _K] = ...,
        getsizeof: Callable[[_V], float] | None = None,
        **options: Any,
    ) -> None: ...
    @property
    def choice(self) -> Callable[[Sequence[_K]], _K]: ...

def cached(
    cache: Any,
    key: Callable[..., Hashable] = ...,
    lock: _Lock | None = None,
    condition: _Condition | None = None,
    info: bool = False,
    *,
    cost: _Cost = "time",
    ttl: float | None = None,
    shared: Any = None,
    name: str | None = None,
) -> Callable[[Callable[..., _T]], CachetoolsWrapper[..., _T]]: ...
def cachedmethod(
    cache: Callable[[Any], Any],
    key: Callable[..., Hashable] = ...,
    lock: Callable[[Any], _Lock] | None = None,
    condition: Callable[[Any], _Condition] | None = None,
    info: bool = False,
    *,
    cost: _Cost = "time",
    ttl: float | None = None,
    shared: Any = None,
    name: str | None = None,
) -> Callable[[_F], _F]: ...

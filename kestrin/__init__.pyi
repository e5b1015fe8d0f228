from collections.abc import Callable, Hashable, MutableMapping
from contextlib import AbstractContextManager
from datetime import timedelta
from typing import Any, Literal, NamedTuple, NotRequired, ParamSpec, Protocol, TypedDict, TypeVar, overload

from kestrin._core import Cache as Cache, _Timer
from kestrin._protocols import CachedFunction as CachedFunction, CachetoolsWrapper as CachetoolsWrapper

_K = TypeVar("_K")
_V = TypeVar("_V")
_P = ParamSpec("_P")
_R = TypeVar("_R")

__all__ = [
    "Cache", "CacheInfo", "CacheStats", "CachedFunction", "CachetoolsWrapper", "RedisTier", "TLRUCache", "TTLCache",
    "cached", "cachedmethod",
]

__version__: str

class CacheStats(TypedDict):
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

class TTLCache(Cache[_K, _V]):
    def __init__(
        self,
        maxsize: float,
        ttl: float | timedelta,
        timer: Callable[[], Any] = ...,
        getsizeof: Callable[[_V], float] | None = None,
        **options: Any,
    ) -> None: ...
    @property
    def ttl(self) -> float | timedelta: ...
    @property
    def timer(self) -> _Timer: ...

class TLRUCache(Cache[_K, _V]):
    def __init__(
        self,
        maxsize: float,
        ttu: Callable[[_K, _V, Any], Any],
        timer: Callable[[], Any] = ...,
        getsizeof: Callable[[_V], float] | None = None,
        **options: Any,
    ) -> None: ...
    @property
    def ttu(self) -> Callable[[_K, _V, Any], Any]: ...
    @property
    def timer(self) -> _Timer: ...

class CacheInfo(NamedTuple):
    hits: int
    misses: int
    maxsize: int | None
    currsize: int

_Cost = Literal["time"] | Callable[[Any], float] | None

class _Serializer(Protocol):
    def dumps(self, value: Any, /) -> bytes | str: ...
    def loads(self, data: bytes, /) -> Any: ...
    # A serializer that needs no signing_key also has loads_runs_no_code = True.

class RedisTier:
    is_async: bool
    namespace: str
    def __init__(
        self,
        client: Any,
        *,
        signing_key: bytes | None = None,
        serializer: Literal["pickle", "json"] | _Serializer = "pickle",
        namespace: str = "kestrin",
        ttl: float | None = None,
        lock_timeout: float = 10.0,
        backoff: float = 1.0,
    ) -> None: ...
    @property
    def local_drops(self) -> int: ...
    def close(self) -> None: ...

class _Lock(Protocol):
    def __enter__(self) -> Any: ...
    def __exit__(self, *exc: Any) -> Any: ...

class _Condition(_Lock, Protocol):
    def wait(self, timeout: float | None = ...) -> bool: ...
    def notify_all(self) -> None: ...

class _CacheLike(Protocol):
    def __getitem__(self, key: Any, /) -> Any: ...
    def __setitem__(self, key: Any, value: Any, /) -> None: ...

# info=None takes the form's default: True with a maxsize, False with a cache.
@overload
def cached(maxsize: Callable[_P, _R], /) -> CachedFunction[_P, _R]: ...
@overload
def cached(
    maxsize: int | None = 128,
    key: Callable[..., Hashable] | None = None,
    lock: AbstractContextManager[Any] | None = None,
    *,
    condition: None = None,
    cache: None = None,
    typed: bool = False,
    info: bool | None = True,
    cost: _Cost = "time",
    ttl: float | None = None,
    shared: RedisTier | None = None,
    name: str | None = None,
) -> Callable[[Callable[_P, _R]], CachedFunction[_P, _R]]: ...
@overload
def cached(
    maxsize: _CacheLike,
    key: Callable[..., Hashable] | None = None,
    lock: _Lock | None = None,
    condition: _Condition | None = None,
    info: bool | None = False,
    *,
    cost: _Cost = "time",
    ttl: float | None = None,
    shared: RedisTier | None = None,
    name: str | None = None,
) -> Callable[[Callable[_P, _R]], CachetoolsWrapper[_P, _R]]: ...
@overload
def cached(
    *,
    cache: _CacheLike,
    key: Callable[..., Hashable] | None = None,
    lock: _Lock | None = None,
    condition: _Condition | None = None,
    info: bool | None = False,
    cost: _Cost = "time",
    ttl: float | None = None,
    shared: RedisTier | None = None,
    name: str | None = None,
) -> Callable[[Callable[_P, _R]], CachetoolsWrapper[_P, _R]]: ...
def cachedmethod(
    cache: Callable[[Any], Any],
    key: Callable[..., Hashable] | None = None,
    lock: _Lock | Callable[[Any], _Lock] | None = None,
    condition: _Condition | Callable[[Any], _Condition] | None = None,
    info: bool = False,
    *,
    cost: _Cost = "time",
    ttl: float | timedelta | None = None,
    shared: RedisTier | None = None,
    name: str | None = None,
) -> Callable[[Callable[_P, _R]], Callable[_P, _R]]: ...

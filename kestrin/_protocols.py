"""The types of what the decorators return, for annotations: kestrin.CachedFunction, the wrapper
of cached(maxsize=...), and kestrin.CachetoolsWrapper, the wrapper of cached(cache, ...). They
exist at run time too, so that an annotation naming them is evaluated without error."""

from __future__ import annotations

from collections.abc import Callable, Hashable
from typing import TYPE_CHECKING, Any, ParamSpec, Protocol, TypeVar

if TYPE_CHECKING:
    from kestrin import CacheInfo, CacheStats
    from kestrin._core import Cache

_P = ParamSpec("_P")
_R = TypeVar("_R")


class CachedFunction(Protocol[_P, _R]):
    """lru_cache's form: the wrapper of a function over the kestrin.Cache it made."""

    __wrapped__: Callable[_P, _R]
    cache: Cache[Any, Any]

    def __call__(self, *args: _P.args, **kwargs: _P.kwargs) -> _R: ...
    def cache_info(self) -> CacheInfo: ...
    # None, or with an asyncio client's tier an awaitable that reaches Redis.
    def cache_clear(self) -> Any: ...
    def cache_invalidate(self, *args: _P.args, **kwargs: _P.kwargs) -> Any: ...
    def cache_parameters(self) -> dict[str, Any]: ...
    def cache_stats(self) -> CacheStats: ...


class CachetoolsWrapper(Protocol[_P, _R]):
    """cachetools' form: the wrapper of a function over the cache given."""

    __wrapped__: Callable[_P, _R]
    cache: Any
    cache_key: Callable[..., Hashable]
    cache_lock: Any
    cache_condition: Any

    def __call__(self, *args: _P.args, **kwargs: _P.kwargs) -> _R: ...
    def cache_info(self) -> CacheInfo: ...
    def cache_clear(self) -> Any: ...
    def cache_invalidate(self, *args: _P.args, **kwargs: _P.kwargs) -> Any: ...
    def cache_stats(self) -> dict[str, Any]: ...

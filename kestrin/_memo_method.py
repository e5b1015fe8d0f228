"""cachetools' form of cachedmethod: a descriptor that gives each instance a wrapper of its own,
kept in the instance's __dict__ (so hits and misses are counted per instance), whose cache, lock
and condition are those the decorator's callables give for that instance."""

from __future__ import annotations

import functools
import inspect
import types
import weakref
from collections.abc import Callable, Hashable, MutableMapping
from contextlib import nullcontext
from typing import TYPE_CHECKING, Any, NoReturn

from kestrin._decorators import Lock, Time, _share
from kestrin._memo import Condition, InfoMemo, Memo

if TYPE_CHECKING:
    from kestrin._shared import RedisTier
    from kestrin._shared_steps import LocalCache, SharedFunction

# Where an instance keeps the wrappers that a super() lookup reached, under cachetools' name,
# which code written for cachetools may read.
_SUPER_WRAPPERS = "__cachetools_cachedmethods"


def _none(instance: object) -> None:
    return None


class CachedMethod(Memo):
    """The wrapper of one instance's method."""

    __wrapped__: Callable[..., Any]  # set by functools.update_wrapper

    def __init__(self, instance: object, descriptor: MethodDescriptor, method: Callable[..., Any],
                 cache: Callable[[Any], MutableMapping[Any, Any]], key: Callable[..., Hashable],
                 lock: Callable[[Any], Lock | None] | None,
                 condition: Callable[[Any], Condition | None] | None, cost: object,
                 ttl: Time | None, view: SharedFunction | None) -> None:
        functools.update_wrapper(self, method)
        self._instance = instance
        self._descriptor = descriptor
        self._cache_of = cache
        self._lock_of = lock if lock is not None else condition if condition is not None else _none
        self._condition_of = condition if condition is not None else _none
        self.cache_key = functools.partial(key, instance)
        self._setup(types.MethodType(method, instance), cost, ttl, view)
        self.__dict__.pop("cache_info", None)

    # Read-only, where a function's wrapper has attributes: each is what the decorator's callable
    # gives for the instance.
    @property
    def cache(self) -> MutableMapping[Any, Any]:  # type: ignore[override]
        return self._cache_of(self._instance)

    @property
    def cache_lock(self) -> Lock | None:  # type: ignore[override]
        return self._lock_of(self._instance)

    @property
    def cache_condition(self) -> Condition | None:  # type: ignore[override]
        return self._condition_of(self._instance)

    def __reduce__(self) -> tuple[Any, ...]:
        # Made again through the descriptor: the counts start from zero in the copy.
        return (self._descriptor.__get__, (self._instance,))

    def __repr__(self) -> str:
        return f"<cachedmethod {self.__wrapped__!r} of {object.__repr__(self._instance)}>"


class CachedMethodInfo(InfoMemo, CachedMethod):
    """CachedMethod with cache_info()."""


class MethodDescriptor:
    """What kestrin.cachetools.cachedmethod puts in the class: the first access from an
    instance makes its wrapper and keeps it in the instance's __dict__."""

    __wrapped__: Callable[..., Any]  # set by functools.update_wrapper

    def __init__(self, make: Callable[[Any, MethodDescriptor], Memo]) -> None:
        self._owner: type | None = None
        self._name: str | None = None
        self._unbound: Unbound | None = None
        self._make = make  # make(instance, descriptor) -> the instance's wrapper

    def __set_name__(self, owner: type, name: str) -> None:
        if self._name is None:
            self._owner, self._name = owner, name
        elif name != self._name:
            raise TypeError(f"Cannot assign the same cachedmethod to two different names "
                            f"({self._name!r} and {name!r}).")

    def __get__(self, instance: object, owner: type | None = None) -> Any:
        if self._name is None:
            if isinstance(instance, type):
                self()  # a class method: the same error as Python 3.13 gives
            raise TypeError("Cannot use a cachedmethod without __set_name__ being called on it")
        if instance is None:
            if self._unbound is None:
                self._unbound = Unbound(self)
            return self._unbound
        found = next((vars(cls)[self._name] for cls in type(instance).__mro__
                      if self._name in vars(cls)), None)
        if found is self:
            wrapper = self._make(instance, self)
            try:
                return instance.__dict__.setdefault(self._name, wrapper)
            except (AttributeError, TypeError) as error:
                raise self._no_dict(instance, error) from None
        try:
            # Reached through super() or an alias: kept apart from the override's wrapper.
            wrappers = instance.__dict__.setdefault(_SUPER_WRAPPERS, {})
        except (AttributeError, TypeError) as error:
            raise self._no_dict(instance, error) from None
        wrapper = wrappers.get(self)
        if wrapper is None:
            wrapper = wrappers.setdefault(self, self._make(instance, self))
        return wrapper

    def __reduce__(self) -> tuple[Any, ...]:
        return (_lookup, (self._owner, self._name))

    def __call__(self, /, *args: Any, **kwargs: Any) -> NoReturn:
        raise TypeError("Cannot call a cachedmethod descriptor directly: cachedmethod must be the "
                        "outermost decorator, and decorating class methods or properties is not "
                        "supported")

    def _no_dict(self, instance: object, error: Exception) -> TypeError:
        kind = type(instance).__name__
        if isinstance(error, AttributeError):
            return TypeError(f"No '__dict__' attribute on {kind!r} instance to cache "
                             f"{self._name!r}")
        return TypeError(f"The '__dict__' attribute on {kind!r} instance does not support item "
                         f"assignment for caching {self._name!r}")


def _lookup(owner: type, name: str) -> Any:
    return vars(owner)[name]


class Unbound:
    """The method read from the class: called with an instance first (or by the name of the
    method's first parameter), it calls that instance's wrapper."""

    __wrapped__: Callable[..., Any]  # set by functools.update_wrapper

    def __init__(self, descriptor: MethodDescriptor) -> None:
        functools.update_wrapper(self, descriptor.__wrapped__)
        self._descriptor = descriptor
        self._receiver: str | None = None

    def __reduce__(self) -> tuple[Any, ...]:
        return (self._descriptor.__get__, (None,))

    def __repr__(self) -> str:
        return f"<cachedmethod {self.__wrapped__!r}>"

    def __get__(self, instance: object, owner: type | None = None) -> Any:
        return self if instance is None else self._descriptor.__get__(instance)

    def __call__(self, /, *given: Any, **kwargs: Any) -> Any:
        args: Any = given
        if args:
            instance, *args = args
        else:
            instance = kwargs.pop(self._receiver_name(), None)
        if instance is None:
            raise TypeError("Cannot call a cachedmethod through the class without an instance")
        return self._descriptor.__get__(instance)(*args, **kwargs)

    def _receiver_name(self) -> str:
        if self._receiver is None:
            self._receiver = ""
            try:
                first = next(iter(inspect.signature(self).parameters.values()))
            except (ValueError, StopIteration):
                pass
            else:
                if first.kind is first.POSITIONAL_OR_KEYWORD:
                    self._receiver = first.name
        return self._receiver


class _Locked:
    """An instance's cache as the shared tier reaches it: under the instance's lock."""

    __slots__ = ("_cache", "_lock")

    def __init__(self, cache: MutableMapping[Any, Any], lock: Lock | None) -> None:
        self._cache = cache
        self._lock = lock if lock is not None else nullcontext()

    def __contains__(self, key: object) -> bool:
        with self._lock:
            return key in self._cache

    def pop(self, key: Any, default: Any = None) -> Any:
        with self._lock:
            return self._cache.pop(key, default)


def _tier_view(shared: RedisTier | None, method: Callable[..., Any],
               cache: Callable[[Any], MutableMapping[Any, Any] | None],
               lock: Callable[[Any], Lock | None] | None, ttl: Time | None, name: str | None
               ) -> tuple[SharedFunction | None, Callable[[object], None] | None]:
    """The method's view of a shared tier, and remember(instance), which lets invalidations
    from any process reach that instance's cache; (None, None) without a tier."""
    if shared is None:
        return None, None
    instances: weakref.WeakValueDictionary[int, Any] = weakref.WeakValueDictionary()

    def caches() -> list[LocalCache]:
        held = ((cache(instance), lock(instance) if lock is not None else None)
                for instance in list(instances.values()))
        return [_Locked(local, local_lock) for local, local_lock in held if local is not None]

    def remember(instance: object) -> None:
        try:
            instances[id(instance)] = instance
        except TypeError:
            raise TypeError(f"cachedmethod(shared=...) keeps weak references to instances, "
                            f"which {type(instance).__name__} does not allow") from None

    return _share(shared, method, caches, None, ttl, name), remember


def method_descriptor(method: Callable[..., Any], cache: Callable[[Any], MutableMapping[Any, Any]],
                      key: Callable[..., Hashable], lock: Callable[[Any], Lock | None] | None,
                      condition: Callable[[Any], Condition | None] | None, info: bool,
                      cost: object, ttl: Time | None, shared: RedisTier | None = None,
                      name: str | None = None) -> MethodDescriptor:
    """The descriptor of cachetools' cachedmethod for method."""
    kind = CachedMethodInfo if info else CachedMethod
    lock_of = lock if lock is not None else condition
    view, remember = _tier_view(shared, method, cache, lock_of, ttl, name)

    def make(instance: object, descriptor: MethodDescriptor) -> Memo:
        wrapper = kind(instance, descriptor, method, cache, key, lock, condition, cost, ttl, view)
        if remember is not None:
            remember(instance)
        return wrapper

    descriptor = MethodDescriptor(make)
    functools.update_wrapper(descriptor, method)
    return descriptor

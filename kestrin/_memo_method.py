"""cachetools' form of cachedmethod: a descriptor that gives each instance a wrapper of its own,
kept in the instance's __dict__ (so hits and misses are counted per instance), whose cache, lock
and condition are those the decorator's callables give for that instance."""

from __future__ import annotations

import functools
import inspect
import types
import weakref
from contextlib import nullcontext

from kestrin._decorators import _share
from kestrin._memo import InfoMemo, Memo

# Where an instance keeps the wrappers that a super() lookup reached, under cachetools' name,
# which code written for cachetools may read.
_SUPER_WRAPPERS = "__cachetools_cachedmethods"


def _none(instance):
    return None


class CachedMethod(Memo):
    """The wrapper of one instance's method."""

    def __init__(self, instance, descriptor, method, cache, key, lock, condition, cost, ttl, view):
        functools.update_wrapper(self, method)
        self._instance = instance
        self._descriptor = descriptor
        self._cache_of = cache
        self._lock_of = lock if lock is not None else condition if condition is not None else _none
        self._condition_of = condition if condition is not None else _none
        self.cache_key = functools.partial(key, instance)
        self._setup(types.MethodType(method, instance), cost, ttl, view)
        self.__dict__.pop("cache_info", None)

    @property
    def cache(self):
        return self._cache_of(self._instance)

    @property
    def cache_lock(self):
        return self._lock_of(self._instance)

    @property
    def cache_condition(self):
        return self._condition_of(self._instance)

    def __reduce__(self):
        # Made again through the descriptor: the counts start from zero in the copy.
        return (self._descriptor.__get__, (self._instance,))

    def __repr__(self):
        return f"<cachedmethod {self.__wrapped__!r} of {object.__repr__(self._instance)}>"


class CachedMethodInfo(InfoMemo, CachedMethod):
    """CachedMethod with cache_info()."""


class MethodDescriptor:
    """What kestrin.cachetools.cachedmethod puts in the class: the first access from an
    instance makes its wrapper and keeps it in the instance's __dict__."""

    def __init__(self, make):
        self._owner = None
        self._name = None
        self._unbound = None
        self._make = make  # make(instance, descriptor) -> the instance's wrapper

    def __set_name__(self, owner, name):
        if self._name is None:
            self._owner, self._name = owner, name
        elif name != self._name:
            raise TypeError(f"Cannot assign the same cachedmethod to two different names "
                            f"({self._name!r} and {name!r}).")

    def __get__(self, instance, owner=None):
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

    def __reduce__(self):
        return (_lookup, (self._owner, self._name))

    def __call__(self, /, *args, **kwargs):
        raise TypeError("Cannot call a cachedmethod descriptor directly: cachedmethod must be the "
                        "outermost decorator, and decorating class methods or properties is not "
                        "supported")

    def _no_dict(self, instance, error):
        kind = type(instance).__name__
        if isinstance(error, AttributeError):
            return TypeError(f"No '__dict__' attribute on {kind!r} instance to cache "
                             f"{self._name!r}")
        return TypeError(f"The '__dict__' attribute on {kind!r} instance does not support item "
                         f"assignment for caching {self._name!r}")


def _lookup(owner, name):
    return vars(owner)[name]


class Unbound:
    """The method read from the class: called with an instance first (or by the name of the
    method's first parameter), it calls that instance's wrapper."""

    def __init__(self, descriptor):
        functools.update_wrapper(self, descriptor.__wrapped__)
        self._descriptor = descriptor
        self._receiver = None

    def __reduce__(self):
        return (self._descriptor.__get__, (None,))

    def __repr__(self):
        return f"<cachedmethod {self.__wrapped__!r}>"

    def __get__(self, instance, owner=None):
        return self if instance is None else self._descriptor.__get__(instance)

    def __call__(self, /, *args, **kwargs):
        if args:
            instance, *args = args
        else:
            instance = kwargs.pop(self._receiver_name(), None)
        if instance is None:
            raise TypeError("Cannot call a cachedmethod through the class without an instance")
        return self._descriptor.__get__(instance)(*args, **kwargs)

    def _receiver_name(self):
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

    def __init__(self, cache, lock):
        self._cache = cache
        self._lock = lock if lock is not None else nullcontext()

    def __contains__(self, key):
        with self._lock:
            return key in self._cache

    def pop(self, key, default=None):
        with self._lock:
            return self._cache.pop(key, default)


def _tier_view(shared, method, cache, lock, ttl, name):
    """The method's view of a shared tier, and remember(instance), which lets invalidations
    from any process reach that instance's cache; (None, None) without a tier."""
    if shared is None:
        return None, None
    instances: weakref.WeakValueDictionary = weakref.WeakValueDictionary()

    def caches():
        held = ((cache(instance), lock(instance) if lock is not None else None)
                for instance in list(instances.values()))
        return [_Locked(local, guard) for local, guard in held if local is not None]

    def remember(instance):
        try:
            instances[id(instance)] = instance
        except TypeError:
            raise TypeError(f"cachedmethod(shared=...) keeps weak references to instances, "
                            f"which {type(instance).__name__} does not allow") from None

    return _share(shared, method, caches, None, ttl, name), remember


def method_descriptor(method, cache, key, lock, condition, info, cost, ttl, shared=None,
                      name=None):
    """The descriptor of cachetools' cachedmethod for method."""
    kind = CachedMethodInfo if info else CachedMethod
    guard = lock if lock is not None else condition
    view, remember = _tier_view(shared, method, cache, guard, ttl, name)

    def make(instance, descriptor):
        wrapper = kind(instance, descriptor, method, cache, key, lock, condition, cost, ttl, view)
        if remember is not None:
            remember(instance)
        return wrapper

    return functools.update_wrapper(MethodDescriptor(make), method)

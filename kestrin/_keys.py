"""The key of a call, one rule for every decorator (and for the native hit path of
kestrin.cached, which builds the same tuples in C): the positional arguments, then, after a
mark, the keyword arguments sorted by name; typed keys add the arguments' types. Keys are plain
tuples, as cachetools makes them. kestrin.cachetools.keys is the public face of this module."""

from __future__ import annotations

from collections.abc import Hashable

__all__ = ("hashkey", "methodkey", "typedkey", "typedmethodkey")


class _KeywordMark:
    """Never instantiated: the class itself sits between positional and keyword arguments in
    a key, never equal to an argument, and pickles by reference, so it keeps its identity."""


KEYWORD_MARK = _KeywordMark
_MARK: tuple[Hashable, ...] = (KEYWORD_MARK,)


def hashkey(*args: Hashable, **kwargs: Hashable) -> tuple[Hashable, ...]:
    """A cache key for the given hashable arguments."""
    if kwargs:
        return args + _MARK + tuple(sorted(kwargs.items()))
    return args


def methodkey(self: object, /, *args: Hashable, **kwargs: Hashable) -> tuple[Hashable, ...]:
    """A cache key for a method: the arguments after self."""
    if kwargs:
        return args + _MARK + tuple(sorted(kwargs.items()))
    return args


def typedkey(*args: Hashable, **kwargs: Hashable) -> tuple[Hashable, ...]:
    """A cache key that also tells arguments of different types apart (1 from 1.0)."""
    if kwargs:
        named = tuple(sorted(kwargs.items()))
        return args + _MARK + named + tuple(type(value) for _, value in named) + \
            tuple(map(type, args))
    return args + tuple(map(type, args))


def typedmethodkey(self: object, /, *args: Hashable,
                   **kwargs: Hashable) -> tuple[Hashable, ...]:
    """typedkey for a method: the arguments after self."""
    return typedkey(*args, **kwargs)

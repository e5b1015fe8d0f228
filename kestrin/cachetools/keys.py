"""Key functions for the memoizing decorators, with cachetools.keys' names and results: the
ones every kestrin decorator uses."""

from kestrin._keys import hashkey, methodkey, typedkey, typedmethodkey

__all__ = ("hashkey", "methodkey", "typedkey", "typedmethodkey")

"""How keys and (cost, size) values cross into the cache, and which are refused."""

from __future__ import annotations

import math
from decimal import Decimal
from fractions import Fraction

import pytest

MAX_KEY = 2**64 - 1


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class IntOnly:
    def __int__(self):
        return 11


class FloatOnly:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class FloatSubclass(float):
    pass


ACCEPTED_KEYS = [
    (0, 0),
    (MAX_KEY, MAX_KEY),
    (True, 1),
    (Index(7), 7),
    (IntOnly(), 11),
    (Decimal("2.7"), 2),
    (Fraction(9, 2), 4),
]
REFUSED_KEYS = [1.0, FloatSubclass(2.0), -1, 2**64, "1", b"1", None, (1,), Index(-1),
                Index(2**64), math.nan, FloatOnly(3.0)]


class TestKeys:
    @pytest.mark.parametrize("given, stored", ACCEPTED_KEYS,
                             ids=["zero", "max", "bool", "index", "int", "decimal", "fraction"])
    def test_accepted_key_reads_as_its_integer(self, cache, given, stored):
        cache[given] = (1.5, 3)
        assert cache.keys() == [stored]
        assert stored in cache and given in cache
        assert cache[stored] == (1.5, 3)
        assert cache.get(given) == (1.5, 3)

    @pytest.mark.parametrize("key", REFUSED_KEYS,
                             ids=["float", "float-subclass", "negative", "two-to-64", "str",
                                  "bytes", "None", "tuple", "negative-index", "large-index",
                                  "nan", "float-protocol-only"])
    @pytest.mark.parametrize("use", [
        lambda c, k: c.__setitem__(k, (1.0, 1)),
        lambda c, k: c[k],
        lambda c, k: c.get(k),
        lambda c, k: k in c,
        lambda c, k: c.__delitem__(k),
    ], ids=["set", "getitem", "get", "contains", "delitem"])
    def test_refused_key_fails_every_member_with_type_error(self, cache, key, use):
        cache[1] = (1.0, 1)
        with pytest.raises(TypeError, match=r"\(\): incompatible function arguments"):
            use(cache, key)
        assert cache.keys() == [1]


ACCEPTED_VALUES = [
    ((1, 2), (1.0, 2)),
    ([1.5, 2], (1.5, 2)),
    ((Decimal("0.25"), Index(4)), (0.25, 4)),
    ((FloatOnly(2.5), True), (2.5, 1)),
    ((-3.0, 0), (-3.0, 0)),
    ((math.inf, MAX_KEY), (math.inf, MAX_KEY)),
]
REFUSED_VALUES = [(1.5, -2), (1.5, 2.0), (1.5, 2**64), (1.0, 2, 3), (1.0,), {1.0, 2}, {1.0: 2},
                  ("1.0", 2), (None, 2), 1.0, None]


class TestValues:
    @pytest.mark.parametrize("given, stored", ACCEPTED_VALUES,
                             ids=["ints", "list", "number-protocols", "float-protocol-and-bool",
                                  "negative-cost", "infinite-cost-max-size"])
    def test_accepted_pair_is_stored_as_float_and_int(self, cache, given, stored):
        cache[5] = given
        got = cache[5]
        assert got == stored
        assert type(got) is tuple and type(got[0]) is float and type(got[1]) is int
        assert cache.values() == [stored]

    def test_nan_cost_is_accepted(self, cache):
        cache[5] = (math.nan, 2)
        cost, size = cache[5]
        assert math.isnan(cost) and size == 2

    @pytest.mark.parametrize("value", REFUSED_VALUES,
                             ids=["negative-size", "float-size", "size-too-large", "three",
                                  "one", "set", "dict", "str-cost", "None-cost", "float", "None"])
    def test_refused_pair_fails_the_set_with_type_error(self, cache, value):
        with pytest.raises(TypeError, match=r"^__setitem__\(\): incompatible function arguments"):
            cache[5] = value
        assert 5 not in cache
        assert len(cache) == 0

    @pytest.mark.parametrize("value", REFUSED_VALUES[:3] + [None],
                             ids=["negative-size", "float-size", "size-too-large", "None"])
    def test_get_default_is_converted_like_any_pair(self, cache, value):
        cache[5] = (1.0, 1)
        with pytest.raises(TypeError, match=r"^get\(\): incompatible function arguments"):
            cache.get(5, value)

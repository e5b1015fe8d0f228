"""Subscript, item assignment, `in` and len() answer exactly as the bound methods do, for any
key and value, on KestrinImpl and on subclasses, with or without overrides."""

from __future__ import annotations

import math
import random

import pytest

from _kestrin_impl import KestrinImpl


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"Index({self.value})"


class FloatSubclass(float):
    pass


class IntSubclass(int):
    pass


class Plain(KestrinImpl):
    pass


# Small and large ints in and out of range, and what is only converted or refused.
KEYS = [0, 1, 2, 3, 5, 8, 13, 40, 63, 64, 100, 255, 256, 257, 1000, 2**30 - 1, 2**30, 2**31,
        2**60 - 1, 2**60, 2**62 + 7, 2**63, 2**64 - 1, 2**64, 2**70, 2**90, -1, -2**30, -2**63,
        True, False, IntSubclass(5), Index(7), Index(-1), 1.0, FloatSubclass(2.0), "1", None,
        (1,), math.nan]
VALUES = [(1.5, 2), (0.25, 0), (-3.0, 2**64 - 1), (math.nan, 1), (math.inf, 7), (1, 2),
          [1.5, 2], (1.5, True), (FloatSubclass(1.5), 2), (1.5, IntSubclass(3)), (1.5, Index(4)),
          (1.5, -1), (1.5, 2**64), (1.5, 2.0), (1.5,), (1.5, 2, 3), ("1", 2), None, 1.5]


def _operation(rng: random.Random) -> tuple:
    # Mostly small keys, so that the cache fills, evicts and hits.
    key = rng.randrange(120) if rng.random() < 0.7 else rng.choice(KEYS)
    kind = rng.choices(["get", "set", "contains", "len", "del", "popitem"],
                       weights=[30, 35, 15, 5, 5, 10])[0]
    value = ((rng.uniform(-10, 10), rng.randrange(1000)) if rng.random() < 0.6
             else rng.choice(VALUES))
    return kind, key, value


def _through_slots(cache, kind, key, value):
    if kind == "get":
        return cache[key]
    if kind == "set":
        cache[key] = value
        return None
    if kind == "contains":
        return key in cache
    if kind == "len":
        return len(cache), bool(cache)
    if kind == "del":
        del cache[key]
        return None
    return cache.popitem()


def _through_methods(cache, kind, key, value):
    bound = type(cache)
    if kind == "get":
        return bound.__getitem__(cache, key)
    if kind == "set":
        return cache.__setitem__(key, value)
    if kind == "contains":
        return cache.__contains__(key)
    if kind == "len":
        return cache.__len__(), cache.__len__() > 0
    if kind == "del":
        return cache.__delitem__(key)
    return cache.popitem()


def _outcome(run, cache, operation):
    try:
        return "returned", repr(run(cache, *operation))
    except Exception as error:  # every exception is part of the answer
        return "raised", type(error).__name__, repr(error.args)


@pytest.mark.parametrize("cls", [KestrinImpl, Plain], ids=["exact", "subclass"])
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_slots_and_methods_answer_alike(write_config, config, cls, seed):
    path = write_config(config)
    by_slots, by_methods = cls(path), cls(path)
    rng = random.Random(seed)
    for step in range(3000):
        operation = _operation(rng)
        expected = _outcome(_through_methods, by_methods, operation)
        assert _outcome(_through_slots, by_slots, operation) == expected, (step, operation)
        if step % 100 == 0:
            assert by_slots.keys() == by_methods.keys()
    assert by_slots.keys() == by_methods.keys()
    assert repr(by_slots.values()) == repr(by_methods.values())
    assert repr(by_slots) == repr(by_methods)


class Overriding(KestrinImpl):
    """Every slot method overridden, each leaving a trace and then asking the base."""

    def __init__(self, path):
        super().__init__(path)
        self.calls = []

    def __getitem__(self, key):
        self.calls.append("getitem")
        return super().__getitem__(key)

    def __setitem__(self, key, value):
        self.calls.append("setitem")
        super().__setitem__(key, value)

    def __contains__(self, key):
        self.calls.append("contains")
        return super().__contains__(key)

    def __len__(self):
        self.calls.append("len")
        return super().__len__() + 100


def test_subclass_overrides_are_called_by_the_operators(write_config, config):
    cache = Overriding(write_config(config))
    cache[3] = (1.5, 2)
    assert cache[3] == (1.5, 2)
    assert 3 in cache
    assert len(cache) == 101
    assert cache.calls == ["setitem", "getitem", "contains", "len"]


def test_override_assigned_to_a_subclass_later_is_called(write_config, config):
    class Late(KestrinImpl):
        pass

    cache = Late(write_config(config))
    cache[3] = (1.5, 2)
    Late.__getitem__ = lambda self, key: ("late", key)
    assert cache[3] == ("late", 3)
    del Late.__getitem__
    assert cache[3] == (1.5, 2)


# Where an int gains a 30-bit digit, and the ends of the key range.
IN_RANGE = [0, 1, 2**30 - 1, 2**30, 2**60 - 1, 2**60, 2**63, 2**64 - 2, 2**64 - 1]
OUT_OF_RANGE = [2**64, 2**64 + 1, 2**89, 2**90 - 1, 2**90, 2**200, -1, -2**30, -2**60, -2**64]


@pytest.mark.parametrize("key", IN_RANGE)
def test_key_at_a_digit_boundary_reads_as_itself(cache, key):
    cache[key] = (1.5, key)
    assert cache.keys() == [key] and cache.values() == [(1.5, key)]
    assert key in cache and cache[key] == (1.5, key)
    for neighbour in (key - 1, key + 1):
        if 0 <= neighbour < 2**64:
            assert neighbour not in cache


@pytest.mark.parametrize("key", OUT_OF_RANGE)
def test_out_of_range_int_is_refused_by_the_operators(cache, key):
    with pytest.raises(TypeError, match=r"^__setitem__\(\): incompatible function arguments"):
        cache[key] = (1.0, 1)
    with pytest.raises(TypeError, match=r"^__setitem__\(\): incompatible function arguments"):
        cache[1] = (1.0, key)
    with pytest.raises(TypeError, match=r"^__getitem__\(\): incompatible function arguments"):
        cache[key]
    with pytest.raises(TypeError, match=r"^__contains__\(\): incompatible function arguments"):
        key in cache
    assert cache.keys() == []


def test_absent_key_raises_key_error_with_an_equal_int(cache):
    key = 2**63 + 5
    with pytest.raises(KeyError) as raised:
        cache[key]
    assert raised.value.args == (key,) and type(raised.value.args[0]) is int


@pytest.mark.parametrize("seed", [4, 5])
def test_popitem_fast_path_answers_as_the_dispatcher(write_config, config, seed):
    # An exact instance takes popitem's C path, a subclass pybind11's dispatcher: the same
    # operations must give the same answers, evicted items included.
    path = write_config(config)
    fast, dispatched = KestrinImpl(path), Plain(path)
    rng = random.Random(seed)
    popped = 0
    for step in range(3000):
        operation = _operation(rng)
        expected = _outcome(_through_slots, dispatched, operation)
        assert _outcome(_through_slots, fast, operation) == expected, (step, operation)
        popped += operation[0] == "popitem" and expected[1] != repr((0, (0.0, 2**64 - 1)))
    assert popped > 0
    assert fast.keys() == dispatched.keys()
    nothing = (0, (0.0, 2**64 - 1))
    while (item := dispatched.popitem()) != nothing:
        assert repr(fast.popitem()) == repr(item)
    assert fast.popitem() == nothing


POPITEM_MISUSES = [
    pytest.param(lambda cache: cache.popitem(1), id="positional-argument"),
    pytest.param(lambda cache: cache.popitem(key=1), id="keyword-argument"),
    pytest.param(lambda cache: type(cache).popitem(), id="no-instance"),
    pytest.param(lambda cache: KestrinImpl.popitem(3), id="not-an-instance"),
]


@pytest.mark.parametrize("misuse", POPITEM_MISUSES)
def test_popitem_misuse_raises_the_dispatchers_error(write_config, config, misuse):
    path = write_config(config)
    fast, dispatched = KestrinImpl(path), Plain(path)
    fast[1] = dispatched[1] = (1.0, 1)

    def first_line(cache):
        with pytest.raises(TypeError) as raised:
            misuse(cache)
        return str(raised.value).splitlines()[0]

    assert first_line(fast) == first_line(dispatched)
    assert fast.keys() == dispatched.keys() == [1]

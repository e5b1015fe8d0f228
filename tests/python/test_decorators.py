"""kestrin.cached and kestrin.cachedmethod: lru_cache's surface, priced misses, coroutines."""

from __future__ import annotations

import asyncio
import math
import time
import weakref

import pytest

import kestrin
from kestrin.cachetools.keys import hashkey


def counting():
    """A function that records its calls and returns its argument doubled."""
    calls = []

    def double(value, *, scale=2):
        calls.append((value, scale))
        return value * scale

    return double, calls


def test_repeated_calls_hit_and_info_counts_them():
    double, calls = counting()
    wrapped = kestrin.cached(maxsize=4)(double)
    assert [wrapped(1), wrapped(1), wrapped(2), wrapped(1, scale=3), wrapped(1, scale=3)] == [
        2, 2, 4, 3, 3]
    assert calls == [(1, 2), (2, 2), (1, 3)]
    assert wrapped.cache_info() == kestrin.CacheInfo(2, 3, 4, 3)
    assert wrapped.__wrapped__ is double and wrapped.__name__ == "double"
    assert wrapped.cache_parameters() == {"maxsize": 4, "typed": False, "cost": "time", "ttl": None}
    wrapped.cache_clear()
    assert wrapped.cache_info() == kestrin.CacheInfo(0, 0, 4, 0)
    wrapped(1)
    assert len(calls) == 4


def test_bare_decorator_typed_and_unbounded():
    @kestrin.cached
    def square(value):
        return value * value

    assert square(3) == 9 and square.cache_info().maxsize == 128
    typed = kestrin.cached(maxsize=None, typed=True)(lambda value: type(value).__name__)
    assert [typed(1), typed(1.0), typed(1)] == ["int", "float", "int"]
    assert typed.cache_info() == kestrin.CacheInfo(1, 2, None, 2)
    quiet = kestrin.cached(info=False)(len)
    assert quiet("abc") == 3 and not hasattr(quiet, "cache_info") and quiet.cache_stats()["misses"] == 1


def test_a_call_that_raises_caches_nothing():
    calls = []

    @kestrin.cached(maxsize=8)
    def flaky(value):
        calls.append(value)
        if len(calls) == 1:
            raise OSError("first call fails")
        return value

    with pytest.raises(OSError):
        flaky(5)
    assert flaky(5) == 5 and flaky(5) == 5 and calls == [5, 5]


@pytest.mark.parametrize(
    ("cost", "expected"),
    [(None, 3.0), (lambda result: result / 10, 0.6)],
)
def test_miss_costs_come_from_the_cost_rule(cost, expected):
    wrapped = kestrin.cached(maxsize=8, cost=cost)(lambda value: value)
    for value in (1, 2, 3, 1, 2):
        wrapped(value)
    stats = wrapped.cache_stats()
    assert stats["miss_cost"] == pytest.approx(expected)
    assert (stats["hits"], stats["misses"]) == (2, 3)
    assert stats["cost_saved"] == pytest.approx(2.0 if cost is None else 0.3)


def test_time_cost_prices_slow_calls_above_fast_ones():
    @kestrin.cached(maxsize=8)
    def load(slow):
        if slow:
            time.sleep(0.2)
        return slow

    load(True)
    slow_cost = load.cache_stats()["miss_cost"]
    load(False)
    fast_cost = load.cache_stats()["miss_cost"] - slow_cost
    assert slow_cost >= 0.2 > fast_cost >= 0.0


def test_zero_maxsize_calls_through():
    double, calls = counting()
    wrapped = kestrin.cached(maxsize=0)(double)
    assert wrapped(1) == wrapped(1) == 2 and len(calls) == 2


@pytest.mark.parametrize("bad", [{"maxsize": "8"}, {"maxsize": 1.5}, {"cost": "money"}])
def test_bad_decorator_settings_raise(bad):
    with pytest.raises(TypeError):
        kestrin.cached(**bad)


@pytest.mark.parametrize("options", [{}, {"typed": True}], ids=["native", "python"])
@pytest.mark.parametrize(("price", "error"), [(-1, ValueError), (math.nan, ValueError),
                                              (math.inf, ValueError), ("3", TypeError),
                                              (None, TypeError)])
def test_a_bad_price_raises_from_the_call_naming_cost(options, price, error):
    calls = []

    @kestrin.cached(maxsize=8, cost=lambda result: price, **options)
    def double(value):
        calls.append(value)
        return 2 * value

    for expected_calls in (1, 2):
        with pytest.raises(error, match="cost"):
            double(1)
        assert len(calls) == expected_calls
    assert len(double.cache) == 0 and double.cache_stats()["miss_cost"] == 0.0


def test_only_a_value_too_large_to_keep_is_returned_uncached():
    class Texts:
        def __init__(self, sizer) -> None:
            self.cache = kestrin.Cache(4, getsizeof=sizer)

        @kestrin.cachedmethod(lambda self: self.cache)
        def text(self, length):
            return "x" * length

    texts = Texts(len)
    assert texts.text(9) == "x" * 9 and len(texts.cache) == 0
    assert texts.text(3) == "xxx" and len(texts.cache) == 1
    with pytest.raises(ValueError, match="getsizeof"):
        Texts(lambda value: -1).text(3)


def test_concurrent_misses_of_a_coroutine_await_one_call():
    calls = []

    @kestrin.cached(maxsize=8)
    async def fetch(key):
        calls.append(key)
        await asyncio.sleep(0.01)
        if key == "bad":
            raise KeyError(key)
        return key.upper()

    async def main():
        results = await asyncio.gather(*(fetch("a") for _ in range(5)), fetch("b"))
        failures = await asyncio.gather(*(fetch("bad") for _ in range(3)), return_exceptions=True)
        return results, failures, await fetch("a")

    results, failures, again = asyncio.run(main())
    assert results == ["A"] * 5 + ["B"] and again == "A"
    assert all(isinstance(failure, KeyError) for failure in failures)
    assert calls == ["a", "b", "bad"]
    assert hashkey("bad") not in fetch.cache and fetch.cache_info().hits == 1


def test_cachedmethod_keeps_one_cache_per_instance():
    class Loader:
        def __init__(self, factor):
            self.factor = factor
            self.cache = kestrin.Cache(4)
            self.calls = 0

        @kestrin.cachedmethod(lambda self: self.cache, cost=None)
        def load(self, value):
            self.calls += 1
            return value * self.factor

    first, second = Loader(2), Loader(3)
    assert [first.load(1), first.load(1), second.load(1)] == [2, 2, 3]
    assert (first.calls, second.calls) == (1, 1)
    assert first.cache.stats()["miss_cost"] == 1.0 and Loader.load.__name__ == "load"


def test_a_cached_method_binds_to_its_instance():
    class Circle:
        def __init__(self, radius):
            self.radius = radius

        @kestrin.cached(maxsize=8, cost=None)
        def area(self, scale=1):
            return self.radius * self.radius * scale

    small, large = Circle(1), Circle(3)
    assert [small.area(), large.area(), small.area(), large.area(scale=2)] == [1, 9, 1, 18]
    assert Circle.area.cache_info() == kestrin.CacheInfo(1, 3, 8, 3)
    assert weakref.ref(Circle.area)() is Circle.area

"""kestrin.Cache beyond cachetools' contract: settings, costs, safety against hostile keys."""

from __future__ import annotations

import gc
import math
import pickle
import random
import re
import sys
import threading
import weakref
from collections.abc import MutableMapping

import pytest

import kestrin


class Value:
    """A value that weak references can watch."""

    def __init__(self, number: int) -> None:
        self.number = number


class SameHash:
    """Keys that all collide, equal only by their number."""

    def __init__(self, number: int) -> None:
        self.number = number

    def __hash__(self) -> int:
        return 7

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, SameHash):
            return NotImplemented
        return other.number == self.number


@pytest.mark.parametrize(
    ("kwargs", "error", "message"),
    [
        ({"maxsize": -1}, ValueError, "maxsize"),
        ({"maxsize": math.nan}, ValueError, "maxsize"),
        ({"maxsize": -math.inf}, ValueError, "maxsize"),
        ({"maxsize": 2.5}, ValueError, "maxsize"),
        ({"maxsize": "10"}, TypeError, "maxsize"),
        ({"maxsize": sys.maxsize + 1}, ValueError, "maxsize"),
        ({"maxsize": 1e300}, ValueError, "maxsize"),
        ({"maxsize": 8, "getsizeof": 3}, TypeError, "getsizeof"),
        ({"maxsize": 8, "getcost": "x"}, TypeError, "getcost"),
        ({"maxsize": 8, "on_evict": 1}, TypeError, "on_evict"),
        ({"maxsize": 8, "seed": -1}, ValueError, "seed"),
        ({"maxsize": 8, "seed": 2**64}, ValueError, "seed"),
        ({"maxsize": 8, "seed": 1.5}, TypeError, "seed"),
        ({"maxsize": 8, "sample_rate": 0}, ValueError, "sample_rate"),
        ({"maxsize": 8, "sample_rate": 3}, ValueError, "sample_rate"),
        ({"maxsize": 8, "layout": "FIFO: 4"}, TypeError, "layout"),
        ({"maxsize": 8, "layout": [("fifo", 8)]}, ValueError, "layout"),
        ({"maxsize": 8, "layout": [("fifo", 4), ("lru", 4)]}, ValueError,
         re.escape("layout: unknown block type 'lru' (expected 'fifo', 'alru' or 'cost_aware_lfu')")),
        ({"maxsize": 8, "layout": [("fifo", 8), ("alru", 1)]}, ValueError, "layout"),
        ({"maxsize": 8, "layout": [("fifo", 0), ("alru", 0)]}, ValueError, "layout"),
        ({"maxsize": 8, "layout": [("fifo", -1), ("alru", 2)]}, ValueError, "layout"),
        ({"maxsize": 8, "layout": [("fifo", 1), 2]}, TypeError, "layout"),
        ({"maxsize": math.inf, "layout": [("fifo", 1)]}, ValueError, "layout"),
    ],
)
def test_bad_settings_raise_naming_the_setting(kwargs, error, message):
    with pytest.raises(error, match=message):
        kestrin.Cache(**kwargs)


@pytest.mark.parametrize("maxsize", [1, 2, 3, 5, 1000, 4096])
def test_any_maxsize_is_the_bound_in_items(maxsize):
    cache = kestrin.Cache(maxsize)
    for key in range(3 * maxsize):
        cache[key] = key
        assert len(cache) == min(key + 1, maxsize)
        assert cache[key] == key
    assert all(cache[key] == key for key in cache)


BOUNDS = [2**28 - 1, 2**28, 2**28 + 1, 2**40, sys.maxsize]
MAKERS = {
    "Cache": lambda bound: kestrin.Cache(bound),
    "weighted": lambda bound: kestrin.Cache(bound, getsizeof=len),
    "TTLCache": lambda bound: kestrin.TTLCache(bound, ttl=60),
    "TLRUCache": lambda bound: kestrin.TLRUCache(bound, ttu=lambda key, value, now: now + 60),
}


@pytest.mark.parametrize("make", MAKERS.values(), ids=MAKERS.keys())
@pytest.mark.parametrize("bound", BOUNDS)
def test_any_int_bound_up_to_sys_maxsize_is_taken(make, bound):
    cache = make(bound)
    cache.update((str(key), str(key)) for key in range(100))
    assert (cache.maxsize, len(cache), cache.stats()["evictions"]) == (bound, 100, 0)
    assert cache["7"] == "7" and cache.layout is not None


@pytest.mark.parametrize("bound", [2**28, sys.maxsize])
def test_decorators_take_a_bound_up_to_sys_maxsize(bound):
    @kestrin.cached(maxsize=bound)
    def square(number):
        return number * number

    assert [square(number) for number in (3, 4, 3)] == [9, 16, 9]
    assert square.cache_info()[:3] == (1, 2, bound)


def test_layout_and_sample_rate_reach_the_engine():
    cache = kestrin.Cache(64, layout=[("fifo", 2), ("cost_aware_lfu", 2)], sample_rate=4, seed=9)
    assert cache.layout == "FIFO: 2, CostAwareLFU: 2"
    assert kestrin.Cache(math.inf).layout is None
    assert isinstance(kestrin.Cache(10), MutableMapping)


def test_colliding_hashes_never_confuse_keys():
    cache = kestrin.Cache(64)
    for number in range(40):
        cache[SameHash(number)] = number
    assert all(cache[SameHash(number)] == number for number in range(40))
    del cache[SameHash(3)]
    assert SameHash(3) not in cache and cache[SameHash(4)] == 4 and len(cache) == 39


@pytest.mark.parametrize("spacing", [1, 1 << 12, 1 << 40], ids=["sequential", "2**12", "2**40"])
def test_every_held_key_is_found_after_evictions_and_removals(spacing):
    # Ints hash to themselves: equally spaced keys crowd a table that indexes by their low bits.
    cache = kestrin.Cache(300)
    rng = random.Random(3)
    for _ in range(6000):
        key = rng.randrange(2000) * spacing
        if rng.random() < 0.2:
            cache.pop(key, None)
        else:
            cache[key] = key + 1
    held = dict(cache.items())
    assert len(held) == len(cache) <= 300
    assert {n * spacing: cache.get(n * spacing) for n in range(2000)} == {
        n * spacing: held.get(n * spacing) for n in range(2000)}


class Text(str):
    """A str subclass: equal to the str of the same text, and compared by its own __eq__."""


@pytest.mark.parametrize("text", ["key:17", "clé:17", "ключ:17", "🔑:17"])
def test_a_str_key_is_found_by_an_equal_str_that_is_another_object(text):
    cache = kestrin.Cache(16)
    cache[text] = 1
    copy = "".join(list(text))
    assert copy is not text and cache[copy] == 1 and cache[Text(text)] == 1
    cache[Text(text)] = 2
    assert len(cache) == 1 and cache[text] == 2 and copy + "!" not in cache


class Number(int):
    """An int subclass: hashed and compared by int's own methods, through the type's slots."""


MODULUS = (1 << 61) - 1
INTS = [0, 1, -1, -2, 7, (1 << 30) - 1, 1 << 30, (1 << 60) + 3, MODULUS - 1, MODULUS, MODULUS + 1,
        1 << 62, (1 << 64) - 1, 1 << 64, -MODULUS, -(1 << 63), -((1 << 64) - 1), 10**30, -(10**30)]


@pytest.mark.parametrize("number", INTS)
def test_an_int_key_hashes_and_compares_as_int_does(number):
    # A subclass's hash comes from int's own __hash__: a key found through it hashed alike.
    cache = kestrin.Cache(16)
    cache[number] = "exact"
    copy = int(str(number))
    assert cache[copy] == "exact" and cache[Number(number)] == "exact"
    # Ints MODULUS apart, and -1 beside -2, share a hash: each stays a key of its own.
    twins = [number + MODULUS, number - MODULUS] + ([-2 if number == -1 else -1]
                                                     if number in (-1, -2) else [])
    for twin in twins:
        cache[twin] = twin
    assert cache[number] == "exact" and all(cache[twin] == twin for twin in twins)
    assert len(cache) == 1 + len(twins)
    memo = kestrin.cached(maxsize=16, info=True)(lambda value: value * 2)
    assert memo(Number(number)) == memo(copy) == 2 * number
    assert memo.cache_info().hits == 1


def test_evicted_values_are_released_at_once():
    cache = kestrin.Cache(4)
    watched = [Value(number) for number in range(4)]
    refs = [weakref.ref(value) for value in watched]
    for number, value in enumerate(watched):
        cache[number] = value
    del watched, value
    for number in range(4, 12):
        cache[number] = Value(number)
    held = {key for key in cache}
    assert [ref() is None for ref in refs] == [number not in held for number in range(4)]
    assert sum(ref() is not None for ref in refs) == len(held & set(range(4)))


def test_on_evict_sees_each_evicted_pair_after_the_set():
    evicted = []
    cache = kestrin.Cache(3, on_evict=lambda key, value: evicted.append((key, value, len(cache))))
    for key in range(10):
        cache[key] = -key
    assert len(evicted) == 7
    assert all(value == -key and size == 3 for key, value, size in evicted)
    assert {key for key, _, _ in evicted} | set(cache) == set(range(10))
    assert cache.stats()["evictions"] == 7


def test_on_evict_error_propagates_and_leaves_the_cache_whole():
    def refuse(key, value):
        raise LookupError(key)

    cache = kestrin.Cache(2, on_evict=refuse)
    cache.update({1: 1, 2: 2})
    with pytest.raises(LookupError):
        cache[3] = 3
    assert len(cache) == 2 and cache[3] == 3 and sum(key in cache for key in (1, 2)) == 1


def test_weighted_capacity_evicts_until_the_value_fits():
    cache = kestrin.Cache(10, getsizeof=len)
    for key in range(5):
        cache[key] = "ab"
    cache["big"] = "x" * 7
    assert cache.currsize <= 10 and cache["big"] == "x" * 7 and len(cache) == 2
    with pytest.raises(ValueError, match="value too large"):
        cache["huge"] = "x" * 11
    assert "huge" not in cache and cache.currsize <= 10


@pytest.mark.parametrize("bad", [-1, math.nan, math.inf, "1"])
def test_a_bad_size_or_cost_leaves_the_cache_unchanged(bad):
    sized = kestrin.Cache(10, getsizeof=lambda value: bad)
    with pytest.raises((ValueError, TypeError)):
        sized[1] = 1
    costed = kestrin.Cache(10)
    with pytest.raises((ValueError, TypeError)):
        costed.set(1, 1, cost=-1 if bad == math.inf else bad)
    assert len(sized) == len(costed) == 0 and costed.currsize == 0


def test_costs_and_hits_reach_the_statistics():
    cache = kestrin.Cache(8, getcost=lambda key, value: 2.0)
    cache["a"] = 1
    cache.set("b", 2, cost=10.0)
    assert cache["b"] == 2 and cache.get("a") == 1 and cache.get("z") is None
    with pytest.raises(KeyError):
        cache["y"]
    stats = cache.stats()
    assert (stats["hits"], stats["misses"], stats["miss_cost"], stats["cost_saved"]) == (
        2, 2, 12.0, 12.0)
    assert stats["hit_ratio"] == 0.5 and stats["layout"] == cache.layout


# The keyword parser's own message, which Python 3.13 worded anew.
UNKNOWN_SIZE_KEYWORD = ("set() got an unexpected keyword argument 'size'"
                        if sys.version_info >= (3, 13)
                        else "'size' is an invalid keyword argument for set()")


@pytest.mark.parametrize(("args", "kwargs", "outcome"), [
    ((1, 2), {}, 1.0),
    ((1, 2, 3), {"ttl": 5}, 3.0),
    ((1, 2), {"ttl": None, "cost": 4}, 4.0),
    ((1,), {"value": 2}, 1.0),
    ((), {"key": 1, "value": 2, "cost": 5}, 5.0),
    ((), {}, "set() missing required argument 'key' (pos 1)"),
    ((1,), {}, "set() missing required argument 'value' (pos 2)"),
    ((1, 2, 3, 4), {}, "set() takes at most 3 positional arguments (4 given)"),
    ((1, 2, 3), {"cost": 4}, "argument for set() given by name ('cost') and position (3)"),
    ((1, 2), {"size": 1}, UNKNOWN_SIZE_KEYWORD),
    ((1, 2), {"cost": 1, "size": 1}, UNKNOWN_SIZE_KEYWORD),
])
def test_set_takes_its_arguments_by_position_and_by_name(args, kwargs, outcome):
    cache = kestrin.Cache(8)
    if isinstance(outcome, str):
        with pytest.raises(TypeError, match=re.escape(outcome)):
            cache.set(*args, **kwargs)
        assert len(cache) == 0
    else:
        cache.set(*args, **kwargs)
        assert dict(cache) == {1: 2} and cache.stats()["miss_cost"] == outcome


@pytest.mark.parametrize("maxsize", [10**6, math.inf])
def test_costs_and_sizes_stay_with_their_keys_when_the_first_other_than_one_comes_late(maxsize):
    """Unit items first, then removals whose entries are reused by heavier, costlier items."""
    cache = kestrin.Cache(maxsize, getsizeof=lambda value: value[1])
    model: dict[int, tuple[float, int]] = {}

    def put(key: int, cost: float, size: int) -> None:
        cache.set(key, (key, size), cost=cost)
        model[key] = (cost, size)

    for key in range(40):
        put(key, 1.0, 1)
    for key in range(0, 40, 3):
        del cache[key]
        del model[key]
    for key in range(100, 120):
        put(key, 0.5 * key, key % 4 + 1)
    put(5, 7.0, 3)
    put(100, 1.0, 1)
    assert cache.currsize == sum(size for _, size in model.values())
    saved_before = cache.stats()["cost_saved"]
    for key in model:
        assert cache[key] == (key, model[key][1])
    saved = cache.stats()["cost_saved"] - saved_before
    assert saved == pytest.approx(sum(cost for cost, _ in model.values()))


def test_costly_keys_outlast_cheap_ones_under_pressure():
    """One-off cheap keys stream through while a few costly keys recur."""
    cache = kestrin.Cache(256, seed=1)
    costly = [("costly", number) for number in range(64)]
    for round_number in range(200):
        for key in costly[round_number % 4::4]:
            if cache.get(key) is None:
                cache.set(key, 1, cost=1000.0)
        for number in range(64):
            cache.set(("cheap", round_number, number), 1, cost=1.0)
    held_costly = sum(key in cache for key in costly)
    assert held_costly >= 48, (held_costly, cache.layout)


def test_a_key_that_takes_a_freed_entry_inherits_none_of_its_counts():
    """Entries are reused at once; the cost-aware block must not count the new key as the old."""
    cache = kestrin.Cache(64, layout=[("fifo", 1), ("cost_aware_lfu", 15)], sample_rate=1 << 20)
    cache.update((key, key) for key in range(64))
    for _ in range(200):
        for key in ("hot", "kept"):
            cache[key] = 1
            cache.get(key)
    del cache["hot"]
    cache["heir"] = 1
    for key in range(1000, 3000):
        cache[key] = key
    assert "kept" in cache and "heir" not in cache


def test_popitem_evicts_by_policy_until_empty():
    cache = kestrin.Cache(16)
    cache.update((key, str(key)) for key in range(16))
    popped = [cache.popitem() for _ in range(16)]
    assert sorted(popped) == sorted((key, str(key)) for key in range(16))
    assert len(cache) == 0 and cache.currsize == 0
    with pytest.raises(KeyError):
        cache.popitem()


def test_a_key_whose_eq_changes_the_cache_is_looked_up_again():
    cache = kestrin.Cache(64)
    meddled = []

    class Meddler:
        """Empties the cache and stores another colliding key, the first time it compares."""

        def __hash__(self) -> int:
            return 7

        def __eq__(self, other: object) -> bool:
            if not meddled:
                meddled.append(other)
                cache.clear()
                cache[SameHash(100)] = "after"
            return False

    cache[SameHash(1)] = "before"
    assert Meddler() not in cache
    assert list(cache.items()) == [(SameHash(100), "after")]
    cache[Meddler()] = "meddler"
    assert len(cache) == 2 and cache[SameHash(100)] == "after"


def test_a_raising_eq_or_hash_leaves_the_cache_unchanged():
    class BadEq(SameHash):
        __hash__ = SameHash.__hash__

        def __eq__(self, other: object) -> bool:
            raise ArithmeticError

    class BadHash:
        def __hash__(self) -> int:
            raise ArithmeticError

    cache = kestrin.Cache(8)
    cache[SameHash(1)] = 1
    for operation in (lambda key: cache[key], lambda key: cache.__setitem__(key, 2),
                      lambda key: cache.pop(key), lambda key: key in cache):
        for key in (BadEq(1), BadHash()):
            with pytest.raises(ArithmeticError):
                operation(key)
    assert list(cache.items()) == [(SameHash(1), 1)]


def test_a_finaliser_that_uses_the_cache_runs_once_it_is_whole():
    # FIFO blocks evict the first item whatever the default blocks would admit.
    cache = kestrin.Cache(2, layout=[("fifo", 1), ("fifo", 1)])
    seen = []

    class Finalised:
        def __del__(self) -> None:
            seen.append(len(cache))
            cache["from-del"] = len(seen)

    cache[1] = Finalised()
    cache[2] = 2
    cache[3] = 3
    assert seen and len(cache) == 2


def test_changing_the_keys_while_iterating_raises():
    cache = kestrin.Cache(8)
    cache.update({1: 1, 2: 2})
    with pytest.raises(RuntimeError, match="changed size"):
        for key in cache:
            cache[key + 10] = key


def test_views_do_not_count_accesses():
    cache = kestrin.Cache(8)
    cache.update({1: "a", 2: "b"})
    assert list(cache.keys()) == [1, 2] and list(cache.values()) == ["a", "b"]
    assert dict(cache.items()) == {1: "a", 2: "b"} and 2 in cache.keys()
    assert cache.stats()["hits"] == 0


def test_cycles_through_values_are_collected():
    cache = kestrin.Cache(8)
    cache[1] = cache
    ref = weakref.ref(cache)
    del cache
    gc.collect()
    assert ref() is None


def test_pickle_keeps_the_settings():
    cache = kestrin.Cache(8, layout=[("fifo", 2), ("alru", 2)], sample_rate=1, seed=3)
    cache.update({"a": 1})
    copy = pickle.loads(pickle.dumps(cache))
    assert copy == cache and copy.layout == "FIFO: 2, ALRU: 2"


def test_threads_share_one_cache_safely():
    cache = kestrin.Cache(128)

    def work(offset: int) -> None:
        for number in range(5000):
            key = (offset * 7 + number) % 300
            if cache.get(key) is None:
                cache[key] = key
            if number % 50 == 0:
                cache.pop(key + 1, None)

    threads = [threading.Thread(target=work, args=(offset,)) for offset in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(cache) <= 128 and all(cache[key] == key for key in list(cache))


def test_many_subclass_instances_come_and_go():
    """A subclass's type outlives its instances: each holds one reference to it."""
    class Sub(kestrin.Cache):
        pass

    before = sys.getrefcount(Sub)
    for _ in range(200):
        instance = Sub(4)
        instance[1] = instance
        del instance
    gc.collect()
    assert sys.getrefcount(Sub) == before

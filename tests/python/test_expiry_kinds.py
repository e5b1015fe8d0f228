"""Expiry's times of one kind: a ttu deadline, a timer's time, an expire(time) or pickled
deadlines of the other kind than the timer's are refused; lifetimes are read once; a hold of the
time belongs to the settings it was taken under; a pickled cache has one deadline per item."""

from __future__ import annotations

import copy
from datetime import datetime, timedelta

import pytest

import kestrin


@pytest.mark.parametrize(
    ("timer", "ttu", "message"),
    [
        (lambda: datetime(2030, 1, 1), lambda key, value, now: 1.9e9, "timer gives times of type"),
        (lambda: 5.0, lambda key, value, now: datetime(2030, 1, 1), "timer gives numbers"),
        (None, lambda key, value, now: datetime(2030, 1, 1), "timer gives numbers"),
        (lambda: datetime(2030, 1, 1), lambda key, value, now: 7, "timer gives times of type"),
    ],
)
def test_a_ttu_deadline_of_the_other_time_kind_is_a_type_error(timer, ttu, message):
    options = {"timer": timer} if timer is not None else {}
    cache = kestrin.Cache(8, ttu=ttu, **options)
    with pytest.raises(TypeError, match=f"^ttu .*{message}"):
        cache["key"] = 1
    assert len(cache) == 0


def test_a_timer_that_changes_its_time_kind_is_a_type_error():
    times = iter([5.0, datetime(2030, 1, 1)])
    cache = kestrin.TTLCache(8, ttl=1, timer=lambda: next(times))
    cache["key"] = 1
    with pytest.raises(TypeError, match="^timer gave a datetime.datetime, but the timer gives numbers"):
        cache.get("key")


def test_expire_takes_only_times_of_the_timer_kind():
    now = datetime(2030, 1, 1)
    cache = kestrin.TTLCache(8, ttl=timedelta(seconds=1), timer=lambda: now)
    cache["key"] = 1
    with pytest.raises(TypeError, match="^expire.time. gave a int"):
        cache.expire(10**10)
    assert cache.expire(now + timedelta(seconds=2)) == [("key", 1)]


class Twice(int):
    """A lifetime whose __float__ raises when read a second time."""

    def __new__(cls, value: int) -> Twice:
        number = super().__new__(cls, value)
        number.reads = 0
        return number

    def __float__(self) -> float:
        self.reads += 1
        if self.reads > 1:
            raise ArithmeticError("read twice")
        return float(int(self))


def test_a_lifetime_is_read_once():
    ttl, tti, item_ttl = Twice(50), Twice(40), Twice(5)
    clock = [0.0]
    cache = kestrin.Cache(8, ttl=ttl, tti=tti, timer=lambda: clock[0])
    cache["lives"] = 1
    cache.set("brief", 2, ttl=item_ttl)
    clock[0] = 6.0
    assert (ttl.reads, tti.reads, item_ttl.reads, sorted(cache)) == (1, 1, 1, ["lives"])


def test_a_hold_goes_with_the_settings_it_was_taken_under():
    clock = [0.0]
    cache = kestrin.TTLCache(8, ttl=10, timer=lambda: clock[0])
    cache.update({"a": 1, "b": 2})
    iterator = iter(cache)
    next(iterator)
    kestrin.TTLCache.__init__(cache, 8, ttl=10, timer=lambda: clock[0])
    cache["c"] = 3
    with cache.timer as now:
        assert next(iterator, None) is None
        clock[0] = 100.0
        assert cache.timer() == now == 0.0 and cache["c"] == 3
    assert "c" not in cache


def test_a_hold_the_timer_takes_for_itself_stands():
    clock = iter([1.0, 2.0, 3.0])

    def timer():
        value = next(clock)
        if value == 1.0:
            cache._hold_time()
        return value

    cache = kestrin.TTLCache(8, ttl=10, timer=timer)
    with cache.timer as now:
        assert now == cache.timer() == 2.0


def test_pickled_datetime_deadlines_count_from_the_receivers_origin():
    now = [datetime(2030, 1, 1)]
    source = kestrin.TTLCache(8, ttl=timedelta(seconds=10), timer=lambda: now[0])
    source["old"] = 1
    now[0] += timedelta(seconds=8)
    receiver = kestrin.TTLCache(8, ttl=timedelta(seconds=10), timer=lambda: now[0])
    receiver["new"] = 2
    receiver.__setstate__(source.__reduce__()[2])
    now[0] += timedelta(seconds=3)
    assert sorted(receiver) == ["new"]
    now[0] += timedelta(seconds=8)
    assert sorted(receiver) == []


@pytest.mark.parametrize(
    ("source", "receiver"),
    [
        (lambda: kestrin.TTLCache(8, ttl=5), lambda: kestrin.TTLCache(
            8, ttl=timedelta(seconds=5), timer=lambda: datetime(2030, 1, 1))),
        (lambda: kestrin.TTLCache(8, ttl=timedelta(seconds=5), timer=lambda: datetime(2030, 1, 1)),
         lambda: kestrin.TTLCache(8, ttl=5)),
    ],
    ids=["numbers-into-datetimes", "datetimes-into-numbers"],
)
def test_pickled_deadlines_of_the_other_time_kind_are_refused(source, receiver):
    giver = source()
    giver["key"] = 1
    taker = receiver()
    taker["mine"] = 2
    with pytest.raises(TypeError, match="__setstate__"):
        taker.__setstate__(giver.__reduce__()[2])
    assert dict(taker) == {"mine": 2}


class Meddling(kestrin.TTLCache):
    """Sets an item when its __dict__ is looked up, as pickling does."""

    def __getattribute__(self, name):
        if name == "__dict__" and not kestrin.TTLCache.__contains__(self, "late"):
            self["late"] = 2
        return super().__getattribute__(name)


def test_a_pickled_cache_has_one_deadline_per_item_whatever_its_lookups_do():
    now = [0.0]
    cache = Meddling(8, ttl=10, timer=lambda: now[0])
    cache["key"] = 1
    copied = copy.copy(cache)
    assert sorted(copied.items()) == [("key", 1), ("late", 2)]
    now[0] = 11.0
    assert sorted(copied.expire()) == [("key", 1), ("late", 2)]

"""Expiry beyond cachetools' timed mixin: per-item and idle expiry, expired items making room,
the clock, failing timers, bad settings, pickling and the decorators' ttl."""

from __future__ import annotations

import gc
import pickle
import time
import weakref
from datetime import datetime, timedelta

import pytest

import kestrin


class Clock:
    """A timer that moves only when told, and counts its calls."""

    def __init__(self, now: float = 0.0) -> None:
        self.now = now
        self.calls = 0
        self.failing = False

    def move_to(self, now: float) -> None:
        self.now = now

    def __call__(self) -> float:
        self.calls += 1
        if self.failing:
            raise OSError("clock unavailable")
        return self.now


@pytest.fixture
def clock() -> Clock:
    return Clock()


def test_per_item_ttl_expires_each_item_on_its_own(clock):
    cache = kestrin.Cache(8, timer=clock)
    cache.set("short", 1, ttl=1)
    cache.set("long", 2, ttl=5)
    cache["forever"] = 3
    clock.now = 1
    assert "short" not in cache and cache.get("short") is None
    assert dict(cache.items()) == {"long": 2, "forever": 3}
    clock.now = 5
    assert sorted(cache) == ["forever"]
    assert cache.stats()["expirations"] == 2


def test_plain_cache_takes_a_per_item_ttl_on_the_default_clock():
    cache = kestrin.Cache(8)
    assert cache.timer is None
    cache.set("gone", 1, ttl=0)
    cache.set("kept", 2, ttl=3600)
    assert list(cache) == ["kept"] and cache.timer is not None


def test_item_ttl_overrides_the_cache_ttl(clock):
    cache = kestrin.TTLCache(8, ttl=10, timer=clock)
    cache.set("brief", 1, ttl=1)
    cache["usual"] = 2
    clock.now = 1
    assert list(cache) == ["usual"]
    clock.now = 10
    assert list(cache) == []


def test_a_set_restarts_the_time_to_live(clock):
    cache = kestrin.TTLCache(8, ttl=2, timer=clock)
    cache["key"] = 1
    clock.now = 1.5
    cache["key"] = 2
    clock.now = 3
    assert cache["key"] == 2
    clock.now = 3.5
    assert "key" not in cache


def test_idle_items_expire_unless_read(clock):
    cache = kestrin.Cache(8, tti=2, timer=clock)
    cache["read"] = 1
    cache["idle"] = 2
    for now in (1, 2, 3):
        clock.now = now
        assert cache["read"] == 1
    assert "idle" not in cache and "read" in cache
    clock.now = 5
    assert "read" not in cache


def test_idle_expiry_never_passes_the_time_to_live(clock):
    cache = kestrin.TTLCache(8, ttl=3, tti=2, timer=clock)
    cache["key"] = 1
    for now in (1, 2, 2.9):
        clock.now = now
        assert cache["key"] == 1
    clock.now = 3
    assert "key" not in cache


@pytest.mark.parametrize("read", [
    lambda cache: "key" in cache,
    lambda cache: list(cache),
    lambda cache: list(cache.values()),
], ids=["in", "iter", "values"])
def test_only_counted_reads_keep_an_item_from_idling(clock, read):
    cache = kestrin.Cache(8, tti=2, timer=clock)
    cache["key"] = 1
    clock.now = 1
    read(cache)
    clock.now = 2
    assert "key" not in cache


def test_expired_items_make_room_before_a_live_one_is_evicted(clock):
    evicted = []
    cache = kestrin.TTLCache(64, ttl=10, timer=clock, on_evict=lambda k, v: evicted.append(k))
    for key in range(32):
        cache.set(key, key, ttl=1)
    for key in range(32, 64):
        cache[key] = key
    clock.now = 1
    for key in range(100, 132):
        cache[key] = key
    stats = cache.stats()
    assert (stats["evictions"], stats["expirations"], evicted) == (0, 32, [])
    assert set(cache) == set(range(32, 64)) | set(range(100, 132))


def test_expired_items_leave_the_engine_so_it_has_room_again(clock):
    cache = kestrin.TTLCache(256, ttl=1, timer=clock)
    for round_number in range(8):
        clock.now = round_number
        for key in range(256):
            cache[(round_number, key)] = key
        assert len(cache) == 256
    assert cache.stats()["evictions"] == 0
    assert cache.stats()["expirations"] == 7 * 256


def test_expire_returns_the_expired_pairs_without_on_evict(clock):
    evicted = []
    cache = kestrin.TTLCache(8, ttl=2, timer=clock, on_evict=lambda k, v: evicted.append(k))
    cache["a"] = 1
    clock.now = 1
    cache["b"] = 2
    assert cache.expire() == []
    assert cache.expire(2) == [("a", 1)]
    assert sorted(cache.expire(time=10)) == [("b", 2)]
    assert evicted == [] and len(cache) == 0


def test_born_expired_item_is_not_stored_and_removes_the_old_value(clock):
    cache = kestrin.TLRUCache(8, ttu=lambda key, value, now: now + value, timer=clock)
    cache["key"] = 5
    cache["key"] = 0
    assert "key" not in cache and len(cache) == 0


def test_datetime_timer_with_timedelta_ttl():
    now = [datetime(2030, 1, 1)]
    cache = kestrin.TTLCache(8, ttl=timedelta(minutes=5), timer=lambda: now[0], tti=timedelta(minutes=2))
    cache["key"] = 1
    now[0] += timedelta(minutes=1, seconds=59)
    assert cache["key"] == 1
    now[0] += timedelta(minutes=1, seconds=59)
    assert cache["key"] == 1
    now[0] += timedelta(minutes=1, seconds=2)
    assert "key" not in cache
    assert cache.expire(datetime(2031, 1, 1)) == [("key", 1)]


def test_default_clock_is_time_monotonic_read_in_c():
    cache = kestrin.TTLCache(8, ttl=60)
    assert cache.timer.__name__ == "monotonic"
    before = time.monotonic()
    now = cache.timer()
    assert before <= now <= time.monotonic()
    cache["key"] = 1
    assert cache.expire(time.monotonic() + 59) == []
    assert cache.expire(time.monotonic() + 61) == [("key", 1)]


@pytest.mark.parametrize("make, put", [
    (lambda: kestrin.TTLCache(8, ttl=0.2), lambda cache, key, value: cache.set(key, value)),
    (lambda: kestrin.Cache(8), lambda cache, key, value: cache.set(key, value, ttl=0.2)),
], ids=["TTLCache", "per-item ttl"])
def test_a_read_on_the_default_clock_misses_an_item_past_its_deadline(make, put):
    cache = make()
    put(cache, "short", 1)
    cache.set("long", 2, ttl=60)
    with cache.timer:
        deadline = time.monotonic() + 0.2
        while time.monotonic() <= deadline:
            time.sleep(0.005)
        # The held time is the one read before the deadline passed.
        assert cache["short"] == 1
    assert cache.get("short") is None and cache.get("long") == 2 and "short" not in cache
    with pytest.raises(KeyError):
        cache["short"]
    assert (cache.stats()["hits"], cache.stats()["misses"]) == (2, 2)

def test_with_timer_holds_one_time(clock):
    cache = kestrin.TTLCache(8, ttl=1, timer=clock)
    cache["key"] = 1
    with cache.timer as now:
        clock.now = 5
        assert now == 0 and cache.timer() == 0 and cache["key"] == 1
    assert cache.timer() == 5 and "key" not in cache


OPERATIONS = {
    "get": lambda cache: cache.get("a"),
    "getitem": lambda cache: cache["a"],
    "contains": lambda cache: "a" in cache,
    "len": len,
    "set": lambda cache: cache.__setitem__("new", 1),
    "set_ttl": lambda cache: cache.set("new", 1, ttl=5),
    "pop": lambda cache: cache.pop("a"),
    "delitem": lambda cache: cache.__delitem__("a"),
    "setdefault": lambda cache: cache.setdefault("new", 1),
    "popitem": lambda cache: cache.popitem(),
    "repr": repr,
    "currsize": lambda cache: cache.currsize,
    "expire": lambda cache: cache.expire(),
    "eq": lambda cache: cache == {},
}


@pytest.mark.parametrize("operation", OPERATIONS.values(), ids=OPERATIONS.keys())
def test_timer_is_called_once_per_operation(clock, operation):
    cache = kestrin.TTLCache(8, ttl=10, timer=clock)
    cache.update({"a": 1, "b": 2})
    clock.calls = 0
    operation(cache)
    assert clock.calls == 1


@pytest.mark.parametrize("operation", OPERATIONS.values(), ids=OPERATIONS.keys())
def test_failing_timer_leaves_the_cache_unchanged(clock, operation):
    cache = kestrin.TTLCache(8, ttl=2, timer=clock)
    cache.update({"a": 1, "b": 2})
    clock.now = 1
    cache["c"] = 3
    clock.now = 2
    clock.failing = True
    with pytest.raises(OSError, match="clock unavailable"):
        operation(cache)
    clock.failing = False
    assert cache.stats()["expirations"] == 0
    assert cache.expire(0) == [] and sorted(cache.expire(2)) == [("a", 1), ("b", 2)]
    assert dict(cache.items()) == {"c": 3}


@pytest.mark.parametrize("make, error, message", [
    (lambda: kestrin.TTLCache(8, ttl=-1), ValueError, "ttl"),
    (lambda: kestrin.TTLCache(8, ttl=float("nan")), ValueError, "ttl"),
    (lambda: kestrin.TTLCache(8, ttl="1"), TypeError, "ttl"),
    (lambda: kestrin.TTLCache(8, ttl=True), TypeError, "ttl"),
    (lambda: kestrin.TTLCache(8, ttl=timedelta(seconds=-1)), ValueError, "ttl"),
    (lambda: kestrin.Cache(8, tti=-0.5), ValueError, "tti"),
    (lambda: kestrin.Cache(8, tti=[]), TypeError, "tti"),
    (lambda: kestrin.TTLCache(8, ttl=1, timer=5), TypeError, "timer"),
    (lambda: kestrin.TLRUCache(8, ttu="soon"), TypeError, "ttu"),
    (lambda: kestrin.Cache(8, ttl=1, ttu=lambda k, v, t: t), ValueError, "ttl and ttu"),
    (lambda: kestrin.Cache(8).set("k", 1, ttl=-2), ValueError, "ttl"),
    (lambda: kestrin.Cache(8).set("k", 1, ttl=float("nan")), ValueError, "ttl"),
    (lambda: kestrin.TLRUCache(8, ttu=lambda k, v, t: "later").__setitem__("k", 1), TypeError,
     "ttu"),
    (lambda: kestrin.TLRUCache(8, ttu=lambda k, v, t: float("nan")).__setitem__("k", 1),
     ValueError, "ttu"),
    # The default timer gives seconds: a timedelta is refused when the cache is built.
    (lambda: kestrin.TTLCache(8, ttl=timedelta(1)), TypeError, "ttl"),
    (lambda: kestrin.Cache(8, tti=timedelta(1)), TypeError, "tti"),
    (lambda: kestrin.Cache(8, ttl=timedelta(1), timer=time.monotonic), TypeError, "ttl"),
    (lambda: kestrin.TTLCache(8, ttl=1, timer=datetime.now).__setitem__("k", 1), TypeError,
     "ttl"),
    (lambda: kestrin.TTLCache(8, ttl=1, timer=lambda: "noon").__setitem__("k", 1), TypeError,
     "timer"),
    (lambda: kestrin.TTLCache(8, ttl=timedelta(1), timer=lambda: datetime.max)
     .__setitem__("k", 1), OverflowError, "out of range"),
])
def test_bad_expiry_input_is_refused_with_nothing_changed(make, error, message):
    with pytest.raises(error, match=message):
        make()


def test_bad_item_ttl_leaves_the_held_value(clock):
    cache = kestrin.TTLCache(8, ttl=5, timer=clock)
    cache["key"] = 1
    with pytest.raises(ValueError, match="ttl"):
        cache.set("key", 2, ttl=-1)
    assert cache["key"] == 1 and len(cache) == 1


@pytest.mark.parametrize("cls, lifetime", [
    (kestrin.TTLCache, {"ttl": 4}),
    (kestrin.Cache, {"tti": 4}),
    (kestrin.Cache, {"ttl": 6, "tti": 4}),
])
def test_pickled_cache_keeps_each_deadline(cls, lifetime):
    clock = Clock()
    cache = cls(8, timer=clock, **lifetime)
    cache["a"] = 1
    clock.now = 2
    cache["b"] = 2
    cache.set("c", 3, ttl=1)
    copied = pickle.loads(pickle.dumps(cache))
    assert (copied.ttl, copied.tti) == (cache.ttl, cache.tti)
    copied.timer.move_to(3)
    assert copied.expire() == [("c", 3)]
    copied.timer.move_to(4)
    assert copied.expire() == [("a", 1)]
    assert list(copied) == ["b"] and len(cache) == 3


@pytest.mark.parametrize("lifetime, alive_at_7", [({"tti": 4}, True), ({"ttl": 6, "tti": 4}, False)])
def test_pickled_idle_cache_reads_on_as_its_source_would(lifetime, alive_at_7):
    clock = Clock()
    cache = kestrin.Cache(8, timer=clock, **lifetime)
    cache["key"] = 1
    copied = pickle.loads(pickle.dumps(cache))
    for now in (3, 5):
        copied.timer.move_to(now)
        assert copied["key"] == 1
    copied.timer.move_to(7)
    assert ("key" in copied) is alive_at_7


def test_cached_ttl_recomputes_after_expiry():
    calls = []

    @kestrin.cached(maxsize=8, ttl=0)
    def never_kept(value):
        calls.append(value)
        return value

    @kestrin.cached(maxsize=8, ttl=3600)
    def kept(value):
        calls.append(value)
        return value

    assert [never_kept(1), never_kept(1), kept(2), kept(2)] == [1, 1, 2, 2]
    assert calls == [1, 1, 2]
    assert never_kept.cache_info().misses == 2 and kept.cache_info().hits == 1
    assert kept.cache.ttl == 3600 and kept.cache_parameters()["ttl"] == 3600


def test_cachedmethod_ttl_sets_each_result_with_it():
    clock = Clock()

    class Rates:
        def __init__(self) -> None:
            self.cache = kestrin.Cache(8, timer=clock)
            self.calls = 0

        @kestrin.cachedmethod(lambda self: self.cache, ttl=5)
        def rate(self, currency):
            self.calls += 1
            return len(currency)

    rates = Rates()
    assert rates.rate("EUR") == rates.rate("EUR") == 3 and rates.calls == 1
    clock.now = 5
    assert rates.rate("EUR") == 3 and rates.calls == 2


@pytest.mark.parametrize("ttl, error", [(-1, ValueError), ("1", TypeError)])
def test_decorators_refuse_a_bad_ttl_when_decorating(ttl, error):
    with pytest.raises(error, match="ttl"):
        kestrin.cached(maxsize=8, ttl=ttl)
    with pytest.raises(error, match="ttl"):
        kestrin.cachedmethod(lambda self: {}, ttl=ttl)


def test_cached_refuses_a_timedelta_ttl_when_decorating():
    # Its cache counts seconds on time.monotonic, to which a timedelta does not add.
    with pytest.raises(TypeError, match="ttl"):
        kestrin.cached(maxsize=8, ttl=timedelta(minutes=5))


def test_cachedmethod_ttl_is_of_the_kind_its_caches_timer_adds():
    now = [datetime(2030, 1, 1)]

    class Rates:
        def __init__(self, timer) -> None:
            self.cache = kestrin.Cache(8, timer=timer)
            self.calls = 0

        @kestrin.cachedmethod(lambda self: self.cache, ttl=timedelta(seconds=5))
        def rate(self, currency):
            self.calls += 1
            return len(currency)

    rates = Rates(lambda: now[0])
    assert rates.rate("EUR") == rates.rate("EUR") == 3 and rates.calls == 1
    now[0] += timedelta(seconds=5)
    assert rates.rate("EUR") == 3 and rates.calls == 2
    # Only the call can tell that an instance's timer gives numbers.
    with pytest.raises(TypeError, match="ttl"):
        Rates(Clock()).rate("EUR")


def test_cachedmethod_ttl_needs_a_kestrin_cache():
    class Plain:
        @kestrin.cachedmethod(lambda self: {}, ttl=5)
        def value(self):
            return 1

    with pytest.raises(TypeError, match="kestrin.Cache"):
        Plain().value()


def test_a_timer_that_holds_its_cache_is_collected():
    class Owner:
        def __init__(self) -> None:
            self.cache = kestrin.TTLCache(8, ttl=5, timer=self.now)
            self.cache["key"] = self

        def now(self) -> float:
            return 0.0

    owner = Owner()
    watcher = weakref.ref(owner)
    del owner
    gc.collect()
    assert watcher() is None


def test_ttu_that_sets_other_keys_leaves_a_consistent_cache(clock):
    def ttu(key, value, now):
        if key == "outer":
            cache["inner"] = 1
        return now + 10

    cache = kestrin.TLRUCache(8, ttu=ttu, timer=clock)
    cache["outer"] = 2
    assert dict(cache.items()) == {"inner": 1, "outer": 2}
    clock.now = 10
    assert sorted(cache.expire()) == [("inner", 1), ("outer", 2)]


def test_init_again_drops_the_expiry_settings(clock):
    cache = kestrin.TTLCache(8, ttl=1, timer=clock)
    cache["key"] = 1
    kestrin.Cache.__init__(cache, 8)
    cache["key"] = 1
    clock.now = 100
    assert (cache.ttl, cache.timer, list(cache)) == (None, None, ["key"])

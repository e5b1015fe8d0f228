"""kestrin as a drop-in for cachetools: one key rule for every decorator (the native hit path
included), cachetools' decorator forms on kestrin.cached and kestrin.cachedmethod, and the
names and signatures of kestrin.cachetools against the cachetools release the tests run."""

from __future__ import annotations

import asyncio
import inspect
import pickle
import random
import threading
import time
from operator import attrgetter

import cachetools
import cachetools.func
import cachetools.keys
import pytest

import kestrin
import kestrin.cachetools
from kestrin.cachetools.keys import hashkey, typedkey
from redis_server import RedisServer, binary

CALLS = [
    ((), {}),
    ((1,), {}),
    (("text",), {}),
    ((1, 2.0, None, (3, 4)), {}),
    ((1,), {"b": 2, "a": 1}),
    ((), {"self": 1}),
    # More keywords than a short sort would put in order by chance, given in reverse.
    ((0,), {f"k{i}": i for i in reversed(range(9))}),
]


class CountingLock:
    def __init__(self):
        self.entered = 0
        self._lock = threading.RLock()

    def __enter__(self):
        self.entered += 1
        self._lock.acquire()

    def __exit__(self, *exc):
        self._lock.release()


@pytest.mark.parametrize("args, kwargs", CALLS)
def test_the_native_hit_path_keys_a_call_as_hashkey_does(args, kwargs):
    wrapper = kestrin.cached(maxsize=8)(lambda *a, **k: "value")
    assert type(wrapper).__name__ == "_CachedCall"
    key = wrapper._key(*args, **kwargs)
    assert type(key) is tuple and key == hashkey(*args, **kwargs)
    assert hash(key) == hash(hashkey(*args, **kwargs))
    wrapper(*args, **kwargs)
    assert list(wrapper.cache) == [hashkey(*args, **kwargs)]


@pytest.mark.parametrize("options, key", [
    ({"lock": threading.Lock()}, hashkey),
    ({"typed": True}, typedkey),
    ({"key": lambda *a, **k: ("own", a)}, lambda *a, **k: ("own", a)),
])
@pytest.mark.parametrize("args, kwargs", CALLS[3:5])
def test_every_other_form_keys_calls_with_the_same_functions(options, key, args, kwargs):
    lru_form = kestrin.cached(maxsize=8, **options)(lambda *a, **k: "value")
    lru_form(*args, **kwargs)
    given = {"key": options["key"]} if "key" in options else {"key": key}
    cachetools_form = kestrin.cached(kestrin.Cache(8), **given)(lambda *a, **k: "value")
    cachetools_form(*args, **kwargs)
    assert list(lru_form.cache) == list(cachetools_form.cache) == [key(*args, **kwargs)]


def test_a_key_with_keywords_pickles_to_an_equal_key():
    key = hashkey(1, a=2)
    assert pickle.loads(pickle.dumps(key)) == key and key != hashkey(1, 2)


def test_cached_takes_a_cache_first_or_by_keyword_as_cachetools_does():
    cache = kestrin.Cache(4)
    calls: list[int] = []

    @kestrin.cached(cache, info=True, cost=lambda result: 5.0)
    def double(value):
        calls.append(value)
        return value * 2

    by_keyword = kestrin.cached(cache=kestrin.Cache(4))(lambda value: value)
    assert [double(1), double(1), by_keyword(3), by_keyword(3)] == [2, 2, 3, 3]
    assert calls == [1] and hashkey(1) in cache and double.cache is cache
    assert double.cache_key is hashkey and double.cache_info() == (1, 1, 4, 1)
    assert cache.stats()["miss_cost"] == 5.0 and not hasattr(by_keyword, "cache_info")


def test_cachetools_form_takes_the_lock_once_per_hit_and_twice_per_miss():
    lock = CountingLock()
    wrapper = kestrin.cached(kestrin.Cache(4), hashkey, lock)(lambda value: value)
    assert [wrapper(1), wrapper(1)] == [1, 1] and lock.entered == 3 and wrapper.cache_lock is lock


def test_cachetools_form_sets_results_with_the_ttl():
    clock = [0.0]
    cache = kestrin.Cache(4, timer=lambda: clock[0])
    calls: list[int] = []
    wrapper = kestrin.cached(cache, ttl=5)(lambda value: calls.append(value) or value)
    wrapper(1)
    clock[0] = 4.0
    wrapper(1)
    clock[0] = 5.0
    wrapper(1)
    assert calls == [1, 1]


@pytest.mark.parametrize("call, error", [
    (lambda: kestrin.cached(kestrin.Cache(4), typed=True), "typed"),
    (lambda: kestrin.cached(8, condition=threading.Condition()), "condition"),
    (lambda: kestrin.cachetools.cached(None), "None"),
    (lambda: kestrin.cached(kestrin.Cache(4), cost="money"), "cost"),
    (lambda: kestrin.cached({}, ttl=5), "ttl"),
])
def test_a_setting_of_the_other_form_is_refused(call, error):
    with pytest.raises(TypeError, match=error):
        call()


class WaitingCondition(threading.Condition):
    """Tells when a caller waits on it."""

    def __init__(self):
        super().__init__()
        self.waiting = threading.Event()

    def wait(self, timeout=None):
        self.waiting.set()
        return super().wait(timeout)


def test_with_a_condition_concurrent_misses_wait_for_one_priced_call():
    condition = WaitingCondition()
    started, proceed = threading.Event(), threading.Event()
    calls: list[int] = []
    cache = kestrin.Cache(8)

    @kestrin.cached(cache, condition=condition, cost=lambda result: 3.0, info=True)
    def slow(value):
        calls.append(value)
        started.set()
        proceed.wait(10)
        return object()

    results: list[object] = []
    threads = [threading.Thread(target=lambda: results.append(slow(7))) for _ in range(4)]
    threads[0].start()
    assert started.wait(10)
    for thread in threads[1:]:
        thread.start()
    assert condition.waiting.wait(10)
    proceed.set()
    for thread in threads:
        thread.join(10)
    assert calls == [7] and len(results) == 4 and all(result is results[0] for result in results)
    # Those that waited find the value stored, as in cachetools: hits.
    assert cache.stats()["miss_cost"] == 3.0 and slow.cache_info() == (3, 1, 8, 1)


SHARED_LOCK = CountingLock()


@pytest.mark.parametrize("lock, own", [(attrgetter("lock"), True), (SHARED_LOCK, False)])
def test_cachedmethod_takes_the_lock_itself_or_the_instances_from_a_callable(lock, own):
    class Account:
        def __init__(self):
            self.cache = kestrin.Cache(4)
            self.lock = CountingLock() if own else SHARED_LOCK

        @kestrin.cachedmethod(attrgetter("cache"), lock=lock, info=True)
        def read(self, field):
            return f"{field} of {id(self)}"

    SHARED_LOCK.entered = 0
    first, second = Account(), Account()
    assert first.read("x") == first.read("x") != second.read("x")
    assert first.read.cache_lock is first.lock
    assert (first.lock.entered, second.lock.entered) == ((3, 2) if own else (5, 5))
    assert first.read.cache_info() == (1, 1, 4, 1) and second.read.cache_info() == (0, 1, 4, 1)


def test_cachedmethod_with_a_condition_waits_for_the_instances_call():
    class Loader:
        def __init__(self):
            self.cache = kestrin.Cache(4)
            self.condition = WaitingCondition()
            self.calls = 0

        @kestrin.cachedmethod(attrgetter("cache"), condition=attrgetter("condition"))
        def load(self, key):
            self.calls += 1
            return key

    loader = Loader()
    assert [loader.load(1), loader.load(1)] == [1, 1] and loader.calls == 1
    assert loader.load.cache_condition is loader.condition


def test_cache_info_reports_a_kestrin_caches_bound_and_size():
    cache = kestrin.Cache(3, getsizeof=len)
    wrapper = kestrin.cachetools.cached(cache, info=True)(lambda value: "ab")
    wrapper(1)
    assert wrapper.cache_info() == (0, 1, 3, 2)


def test_rrcache_pops_what_choice_picks_and_exposes_it():
    cache = kestrin.cachetools.RRCache(4, choice=max)
    cache.update({3: "c", 1: "a", 2: "b"})
    assert cache.choice is max and cache.popitem() == (3, "c") and cache.popitem() == (2, "b")
    assert kestrin.cachetools.RRCache(4).choice is random.choice
    assert pickle.loads(pickle.dumps(cache)).choice is max


def test_every_class_keeps_the_adaptive_policy():
    for name in ("FIFOCache", "LFUCache", "LRUCache", "RRCache"):
        cache = getattr(kestrin.cachetools, name)(16)
        assert isinstance(cache, kestrin.Cache) and cache.layout is not None


def _public(module):
    return {name: getattr(module, name) for name in module.__all__}


def _parameters(function):
    return [(p.name, p.kind, p.default if not callable(p.default) else p.default.__name__)
            for p in inspect.signature(function).parameters.values()]


@pytest.mark.parametrize("theirs, ours", [
    (cachetools, kestrin.cachetools),
    (cachetools.keys, kestrin.cachetools.keys),
    (cachetools.func, kestrin.cachetools.func),
])
def test_kestrin_cachetools_has_cachetools_names_and_signatures(theirs, ours):
    """Every public name, and each callable's parameters in cachetools' order and defaults;
    kestrin's own (cost, ttl, shared, Cache's settings) only after them, as keywords."""
    for name, original in _public(theirs).items():
        given = getattr(ours, name)
        if name == "CacheInfo":
            assert given._fields == original._fields
            continue
        if name == "Cache":
            assert given is kestrin.Cache
            continue
        expected = _parameters(original)
        found = [p for p in _parameters(given) if p[1] is not inspect.Parameter.KEYWORD_ONLY]
        assert found[:len(expected)] == expected, name


def test_cachetools_form_caches_what_a_coroutine_function_returns_once_awaited():
    cache = kestrin.cachetools.LRUCache(8)
    calls: list[str] = []

    @kestrin.cached(cache, info=True, cost=None)
    async def fetch(name):
        calls.append(name)
        await asyncio.sleep(0.01)
        return name.upper()

    async def main():
        together = await asyncio.gather(*(fetch("a") for _ in range(3)))
        return together, await fetch("a")

    together, again = asyncio.run(main())
    assert together == ["A"] * 3 and again == "A" and calls == ["a"]
    assert fetch.cache is cache and fetch.cache_info() == (1, 3, 8, 1)
    assert inspect.iscoroutinefunction(fetch) and cache[hashkey("a")] == "A"



NAN = float("nan")


@pytest.mark.parametrize("held, asked", [
    ((1, "a"), (1.0, "a")),  # equal items that are not the same object
    ((NAN, "".join(["x"] * 40)), (NAN, "".join(["x"] * 40))),  # the same object; an equal str
])
def test_a_tuple_key_is_found_by_tuple_equality(held, asked):
    assert hash(held) == hash(asked) and held is not asked
    cache = kestrin.Cache(4)
    cache[held] = "value"
    assert cache.get(asked) == "value" and asked in cache


@pytest.fixture(scope="module")
def redis_url(tmp_path_factory):
    found = binary()
    if found is None:
        pytest.skip("redis-server is not installed (scripts/test installs Debian's)")
    server = RedisServer(found, tmp_path_factory.mktemp("redis"))
    server.start()
    yield server.url
    server.stop()


def test_a_cachetools_form_method_shares_by_its_key_under_each_instances_lock(redis_url):
    redis = pytest.importorskip("redis")
    client = redis.Redis.from_url(redis_url)
    client.flushall()
    tier = kestrin.RedisTier(client, serializer="json")
    calls: list[str] = []

    class Account:
        def __init__(self, name):
            self.name, self.cache, self.lock = name, kestrin.Cache(8), CountingLock()

        @kestrin.cachedmethod(attrgetter("cache"), key=lambda self, field: (self.name, field),
                              lock=attrgetter("lock"), info=True, shared=tier)
        def read(self, field):
            calls.append(self.name)
            return f"{self.name}.{field}"

    try:
        alice, bob, alice_elsewhere = Account("alice"), Account("bob"), Account("alice")
        assert [alice.read("x"), bob.read("x"), alice_elsewhere.read("x")] == [
            "alice.x", "bob.x", "alice.x"]
        assert calls == ["alice", "bob"] and alice_elsewhere.read.cache_info().misses == 1
        entered = alice_elsewhere.lock.entered
        alice.read.cache_invalidate("x")
        deadline = time.monotonic() + 10
        while len(alice_elsewhere.cache) and time.monotonic() < deadline:
            time.sleep(0.001)
        assert len(alice_elsewhere.cache) == 0 and len(bob.cache) == 1
        assert alice_elsewhere.lock.entered > entered
    finally:
        tier.close()
        client.close()

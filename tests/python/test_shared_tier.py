"""kestrin.RedisTier against a real redis-server: one computation per key across processes,
invalidation that reaches every process, bad payloads, and a server that stops and restarts."""

from __future__ import annotations

import asyncio
import json
import logging
import math
import multiprocessing
import pickle
import threading
import time

import pytest

import kestrin
from kestrin.cachetools.keys import hashkey
from redis_server import RedisServer, binary

redis = pytest.importorskip("redis")
import redis.asyncio  # noqa: E402

import shared_tier_workers as workers  # noqa: E402

SERVER = binary()
needs_server = pytest.mark.skipif(SERVER is None, reason="redis-server is not installed "
                                  "(scripts/test installs Debian's)")


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    started = RedisServer(SERVER, tmp_path_factory.mktemp("redis"))
    started.start()
    yield started
    started.stop()


@pytest.fixture
def own_server(tmp_path):
    """A server of the test's own, free to stop and start."""
    started = RedisServer(SERVER, tmp_path)
    started.start()
    yield started
    started.stop()


@pytest.fixture
def client(server):
    connection = redis.Redis.from_url(server.url, socket_timeout=0.5, socket_connect_timeout=0.5)
    connection.flushall()
    yield connection
    connection.close()


@pytest.fixture
def tiers(client):
    """Makes tiers on the client and closes them at the end."""
    made = []

    def make(**options):
        options.setdefault("signing_key", workers.SIGNING_KEY)
        tier = kestrin.RedisTier(client, **options)
        made.append(tier)
        return tier

    yield make
    for tier in made:
        tier.close()


def wait_until(condition, what: str, seconds: float = 10) -> None:
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.001)


def two_processes_of(make_tier, calls):
    """Two wrappers of one function, each on a tier of its own on one Redis: each keeps its own
    local cache, flight and subscriber, as two processes would."""
    return workers.squarer(make_tier(), calls), workers.squarer(make_tier(), calls)


# --- construction ---------------------------------------------------------------------------


@pytest.mark.parametrize(("options", "error", "names"), [
    ({}, ValueError, "signing_key"),
    ({"signing_key": b"short"}, ValueError, "signing_key"),
    ({"signing_key": "a str of twenty chars"}, TypeError, "signing_key"),
    ({"serializer": "yaml"}, TypeError, "serializer"),
    ({"serializer": "json", "ttl": -1}, ValueError, "ttl"),
    ({"serializer": "json", "ttl": math.nan}, ValueError, "ttl"),
    ({"serializer": "json", "ttl": "60"}, TypeError, "ttl"),
    ({"serializer": "json", "ttl": True}, TypeError, "ttl"),
    ({"serializer": "json", "lock_timeout": 0}, ValueError, "lock_timeout"),
    ({"serializer": "json", "namespace": ""}, ValueError, "namespace"),
])
def test_bad_settings_are_refused_by_name(options, error, names):
    with pytest.raises(error, match=names):
        kestrin.RedisTier(redis.Redis(), **options)


def test_the_client_must_be_redis_py_and_match_the_function():
    with pytest.raises(TypeError, match="client"):
        kestrin.RedisTier(object(), serializer="json")
    with pytest.raises(TypeError, match="shared"):
        kestrin.cached(shared="redis://")
    blocking = kestrin.RedisTier(redis.Redis(), serializer="json")
    awaiting = kestrin.RedisTier(redis.asyncio.Redis(), serializer="json")

    async def coroutine():
        return 1

    with pytest.raises(TypeError, match="redis.asyncio.Redis"):
        kestrin.cached(shared=blocking)(coroutine)
    with pytest.raises(TypeError, match="redis.Redis"):
        kestrin.cached(shared=awaiting)(len)
    with pytest.raises(TypeError, match="key="):
        kestrin.cachedmethod(lambda self: None, shared=blocking)


# --- reads, writes and the lock -------------------------------------------------------------


@needs_server
@pytest.mark.parametrize("serializer", ["pickle", "json", json])
def test_a_value_computed_in_one_process_is_read_in_another(tiers, serializer):
    calls: list[int] = []
    first, second = two_processes_of(lambda: tiers(serializer=serializer), calls)
    assert first(7) == 49 and second(7) == 49 and calls == [7]
    assert first.cache_stats()["shared_computes"] == 1
    stats = second.cache_stats()
    assert (stats["shared_hits"], stats["shared_misses"], stats["misses"]) == (1, 0, 1)
    # Kept locally, priced by its fetch: the next call is a local hit that asks Redis nothing.
    assert second(7) == 49 and second.cache_stats()["shared_hits"] == 1
    assert 0.0 < stats["miss_cost"] < 1.0


@needs_server
@pytest.mark.parametrize(("tier_ttl", "decorator_ttl", "longest_ms"), [
    (None, None, None), (60.0, None, 60_000), (None, 30.0, 30_000), (60.0, 30.0, 30_000),
    (20.0, 30.0, 20_000),
])
def test_values_live_in_redis_the_shorter_of_both_ttls(tiers, client, tier_ttl, decorator_ttl,
                                                       longest_ms):
    @kestrin.cached(maxsize=8, ttl=decorator_ttl, shared=tiers(ttl=tier_ttl))
    def name_of(value):
        return str(value)

    assert name_of(1) == "1"
    (key,) = [key for key in client.keys("kestrin:*") if not key.endswith(b":lock")]
    remaining = client.pttl(key)
    if longest_ms is None:
        assert remaining == -1  # no expiry
    else:
        assert longest_ms - 5_000 < remaining <= longest_ms


@needs_server
def test_keys_are_namespaced_and_stable_across_processes(tiers, client, server):
    calls: list[int] = []
    workers.squarer(tiers(namespace="one"), calls)(3)
    workers.squarer(tiers(namespace="two"), calls)(3)
    assert calls == [3, 3]
    names = sorted(key.decode() for key in client.keys("*"))
    prefix = "{shared_tier_workers.squarer.<locals>.square}:"
    assert [name.split(":", 1)[0] for name in names] == ["one", "two"]
    assert all(name.split(":", 1)[1].startswith(prefix) for name in names)
    # A process of its own (another hash seed) finds the value under the same key.
    context = multiprocessing.get_context("spawn")
    with context.Pool(1) as pool:
        result = pool.apply(workers.square_keys, (server.url, [3], 0.0))
    assert result["wrong"] == [] and result["calls"] == [3]
    assert result["stats"]["shared_misses"] == 1  # the default namespace is a third one
    with context.Pool(1) as pool:
        again = pool.apply(workers.square_keys, (server.url, [3], 0.0))
    assert again["calls"] == [] and again["stats"]["shared_hits"] == 1


@needs_server
def test_concurrent_misses_in_two_processes_compute_once(tiers):
    tier = tiers()
    calls: list[int] = []
    wrappers = []

    def make():
        @kestrin.cached(maxsize=None, shared=tier, name="square")
        def square(value):
            calls.append(value)
            # Holds the lock until the other wrapper has found it held, however slow the run.
            wait_until(lambda: sum(w.cache_stats()["shared_misses"] for w in wrappers) >= 2,
                       "the other wrapper's miss")
            return value * value

        wrappers.append(square)
        return square

    first, second = make(), make()
    results: list[int] = []
    threads = [threading.Thread(target=lambda f=f: results.append(f(5))) for f in (first, second)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(30)
    assert results == [25, 25] and calls == [5]
    stats = [f.cache_stats() for f in (first, second)]
    assert sorted((s["shared_computes"], s["shared_waits"]) for s in stats) == [(0, 1), (1, 0)]


@needs_server
@pytest.mark.parametrize(("held_for_ms", "lock_timeout", "outcome"), [
    (150, 5.0, "shared_computes"),  # a holder that died: its lock expires, this call takes it
    (60_000, 0.2, "shared_lock_timeouts"),  # a holder that hangs: the wait ends at lock_timeout
])
def test_a_lock_nobody_unlocks_holds_a_call_up_for_a_bounded_time(tiers, client, held_for_ms,
                                                                   lock_timeout, outcome):
    calls: list[int] = []
    square = workers.squarer(tiers(lock_timeout=lock_timeout), calls)
    square(1)
    (value_key,) = client.keys("kestrin:*")
    client.delete(value_key)
    square.cache.clear()
    client.set(value_key + b":lock", b"another process's token", px=held_for_ms)
    before = square.cache_stats()[outcome]
    assert square(1) == 1 and calls == [1, 1]
    assert square.cache_stats()[outcome] == before + 1


@needs_server
@pytest.mark.slow
def test_four_processes_compute_each_key_once(server, client):
    keys = list(range(24))
    context = multiprocessing.get_context("spawn")
    with context.Pool(4) as pool:
        start_at = time.time() + 1.5
        results = pool.starmap(workers.square_keys, [(server.url, keys, start_at)] * 4)
    assert all(result["wrong"] == [] for result in results)
    computed = sorted(key for result in results for key in result["calls"])
    expiries = sum(result["stats"]["shared_lock_expiries"] for result in results)
    assert expiries == 0 and computed == keys
    assert sum(r["stats"]["shared_waits"] + r["stats"]["shared_hits"] for r in results) == 3 * len(keys)


# --- bad payloads ---------------------------------------------------------------------------


class Tripwire:
    """Unpickling one runs code: it records that it ran."""

    ran: list[str] = []

    def __reduce__(self):
        return (Tripwire.ran.append, ("unpickled",))


@needs_server
@pytest.mark.parametrize("payload", [
    b"not one of ours",
    b"k1s" + b"\0" * 32 + pickle.dumps(Tripwire()),
    b"k1p" + pickle.dumps(Tripwire()),
    b"k1s",
])
def test_a_payload_that_is_not_signed_by_our_key_is_a_counted_miss(tiers, client, payload):
    calls: list[int] = []
    first, second = two_processes_of(tiers, calls)
    first(4)
    (key,) = client.keys("kestrin:*")
    client.set(key, payload)
    assert second(4) == 16 and calls == [4, 4] and Tripwire.ran == []
    assert second.cache_stats()["shared_rejected"] == 1


@needs_server
def test_a_payload_moved_under_another_key_fails_its_signature(tiers, client):
    calls: list[int] = []
    first, second = two_processes_of(tiers, calls)
    first(2), first(3)
    two, three = sorted(client.keys("kestrin:*"), key=lambda k: client.get(k) is None)[:2]
    payloads = {key: client.get(key) for key in (two, three)}
    client.set(two, payloads[three])
    client.set(three, payloads[two])
    assert second(2) == 4 and second(3) == 9
    assert second.cache_stats()["shared_rejected"] == 2


@needs_server
def test_another_signing_key_is_a_miss_and_json_payloads_that_do_not_decode_too(tiers, client):
    calls: list[int] = []
    workers.squarer(tiers(), calls)(6)
    other = workers.squarer(tiers(signing_key=b"another key, also long"), calls)
    assert other(6) == 36 and other.cache_stats()["shared_rejected"] == 1
    plain = workers.squarer(tiers(serializer="json", namespace="plain"), calls)
    plain(8)
    (key,) = client.keys("plain:*")
    client.set(key, b"k1p{not json")
    again = workers.squarer(tiers(serializer="json", namespace="plain"), calls)
    assert again(8) == 64 and again.cache_stats()["shared_rejected"] == 1
    assert calls == [6, 6, 8, 8]


@needs_server
@pytest.mark.parametrize("bad_payload_first", [False, True])
def test_a_redis_error_raised_by_the_call_itself_is_the_callers(tiers, client, bad_payload_first):
    tier = tiers()
    attempts: list[int] = []

    @kestrin.cached(maxsize=8, shared=tier)
    def lookup(value):
        attempts.append(value)
        raise redis.ConnectionError("the function's own database")

    if bad_payload_first:
        # Another function's payload for the same arguments, moved under this one's key: its
        # signature does not match there.
        workers.squarer(tier, [])(1)
        (key,) = client.keys("kestrin:*")
        name = f"kestrin:{{{lookup.__module__}.{lookup.__qualname__}}}:".encode()
        client.rename(key, name + key.rsplit(b":", 1)[1])
    with pytest.raises(redis.ConnectionError, match="own database"):
        lookup(1)
    stats = lookup.cache_stats()
    assert attempts == [1] and stats["shared_errors"] == 0 and tier._usable()
    # The bad payload went, and the call ran under the lock, as a miss does.
    assert (stats["shared_rejected"], stats["shared_computes"]) == (int(bad_payload_first), 1)
    assert client.keys("kestrin:*") == []


# --- invalidation ---------------------------------------------------------------------------


@needs_server
def test_invalidate_and_clear_reach_the_local_caches_of_the_others(tiers, client):
    calls: list[int] = []
    first, second = two_processes_of(tiers, calls)
    for value in (1, 2, 3):
        first(value), second(value)
    assert calls == [1, 2, 3] and len(second.cache) == 3
    first.cache_invalidate(2)
    wait_until(lambda: hashkey(2) not in second.cache, "the invalidation")
    assert hashkey(1) in second.cache and hashkey(3) in second.cache
    assert second(2) == 4 and calls == [1, 2, 3, 2]
    first.cache_clear()
    wait_until(lambda: len(second.cache) == 0, "the clear")
    assert client.keys("kestrin:*") == []
    assert second(1) == 1 and calls == [1, 2, 3, 2, 1]


@needs_server
def test_an_invalidation_reaches_other_processes(server):
    context = multiprocessing.get_context("spawn")
    ready, seen = context.Event(), context.Queue()
    source = redis.Redis.from_url(server.url)
    source.flushall()
    source.set("version", 1)
    tier = workers.tier_on(server.url)
    version = workers.version_reader(tier, source)
    watcher = context.Process(target=workers.watch_version, args=(server.url, ready, seen, 3))
    watcher.start()
    try:
        assert ready.wait(30)
        delays = []
        for value in (2, 3):
            source.set("version", value)
            invalidated_at = time.time()
            version.cache_invalidate("version")
            changed, at = seen.get(timeout=10)
            assert changed == value
            delays.append(at - invalidated_at)
        assert version("version") == 3
    finally:
        watcher.join(30)
        tier.close()
    assert watcher.exitcode == 0 and all(delay >= 0 for delay in delays)


@needs_server
def test_cachedmethod_shares_by_its_key_and_invalidates_every_instance(tiers):
    tier = tiers()

    class Account:
        calls: list[str] = []

        def __init__(self, name):
            self.name = name
            self.cache = kestrin.Cache(8)

        @kestrin.cachedmethod(lambda self: self.cache, key=lambda self, field: (self.name, field),
                              shared=tier)
        def read(self, field):
            Account.calls.append(self.name)
            return f"{self.name}.{field}"

    alice, bob, alice_elsewhere = Account("alice"), Account("bob"), Account("alice")
    assert [alice.read("x"), bob.read("x"), alice_elsewhere.read("x")] == [
        "alice.x", "bob.x", "alice.x"]
    assert Account.calls == ["alice", "bob"]
    Account.read.cache_invalidate(alice, "x")
    wait_until(lambda: len(alice_elsewhere.cache) == 0, "the invalidation")
    assert len(bob.cache) == 1 and Account.read.cache_stats()["shared_hits"] == 1


# --- a server that stops ------------------------------------------------------------------


@needs_server
def test_with_the_server_stopped_calls_compute_locally_and_the_outage_is_logged_once(
        own_server, caplog):
    made = []

    def tier():
        made.append(workers.tier_on(own_server.url, backoff=1.0))
        return made[-1]

    calls: list[int] = []
    first, second = two_processes_of(tier, calls)
    assert first(1) == 1
    own_server.stop()
    with caplog.at_level(logging.WARNING, logger="kestrin.shared"):
        assert [second(value) for value in (1, 2, 3)] == [1, 4, 9]
        # Local hits go on, and within the back-off nothing asks the stopped server.
        assert [second(value) for value in (1, 2, 3)] == [1, 4, 9]
        before = second.cache_stats()
        assert before["shared_errors"] + before["shared_unavailable"] == 3
        assert second(4) == 16
        after = second.cache_stats()
        assert after["shared_errors"] == before["shared_errors"]
        assert after["shared_unavailable"] == before["shared_unavailable"] + 1
        outage = [r for r in caplog.records if "unreachable" in r.getMessage()]
        assert 1 <= len(outage) <= len(made)  # once per tier, as once per process
        own_server.start()
        wait_until(lambda: first(5) == 25 and "reachable again" in caplog.text, "the recovery")
    # The listener came back and dropped what it held: nothing from before is trusted.
    assert second(6) == 36 and second(6) == 36
    for each in made:
        each.close()


@needs_server
def test_a_server_that_stops_answering_costs_a_call_one_client_timeout(own_server):
    tier = workers.tier_on(own_server.url, backoff=30.0)
    calls: list[int] = []
    square = workers.squarer(tier, calls)
    assert square(1) == 1
    pause_ms = 10_000
    redis.Redis.from_url(own_server.url).execute_command("CLIENT", "PAUSE", pause_ms, "ALL")
    started = time.monotonic()
    # Slow Redis: the client gives up at its timeout (0.5 s), the call computes locally, and
    # within the back-off the next calls do not ask again.
    assert [square(2), square(3)] == [4, 9]
    waited = time.monotonic() - started
    assert waited < pause_ms / 1000 / 2, waited
    stats = square.cache_stats()
    assert (stats["shared_errors"], stats["shared_unavailable"]) == (1, 1)
    tier.close()


@needs_server
@pytest.mark.slow
def test_processes_stay_correct_while_the_server_stops_and_restarts(own_server):
    context = multiprocessing.get_context("spawn")
    with context.Pool(3) as pool:
        pending = pool.starmap_async(workers.square_for, [(own_server.url, list(range(30)), 3.0)] * 3)
        # Spawned workers start slowly under the sanitizers: stop the server once they use it.
        client = redis.Redis.from_url(own_server.url)
        wait_until(lambda: client.keys("kestrin:*"), "the workers' first values", 60)
        client.close()
        time.sleep(0.3)
        own_server.stop()
        time.sleep(0.5)
        own_server.start()
        results = pending.get(60)
    assert all(result["wrong"] == 0 and result["checked"] > 0 for result in results)
    assert any(result["stats"]["shared_errors"] > 0 for result in results)


# --- coroutines -----------------------------------------------------------------------------


async def eventually(condition, limit=10.0):
    deadline = time.monotonic() + limit
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        await asyncio.sleep(0.005)


@needs_server
def test_coroutines_on_the_asyncio_client(server):
    calls: list[int] = []
    functions = []

    def both_missed():
        return sum(f.cache_stats()["shared_misses"] for f in functions) >= 2

    def make(tier):
        @kestrin.cached(maxsize=8, shared=tier, name="cube")
        async def cube(value):
            calls.append(value)
            # Holds the lock until the other function has found it held, however slow the run.
            await eventually(both_missed)
            return value ** 3

        functions.append(cube)
        return cube

    async def main():
        client = redis.asyncio.Redis.from_url(server.url, socket_timeout=0.5)
        await client.flushall()
        tier = kestrin.RedisTier(client, serializer="json")
        first, second = make(tier), make(tier)
        together = await asyncio.gather(first(2), second(2), first(2))
        await first.cache_invalidate(2)
        await eventually(lambda: hashkey(2) not in second.cache)
        again = await second(2)
        stats = [f.cache_stats() for f in functions]  # before cache_clear, which resets them
        await first.cache_clear()
        remaining = await client.keys("kestrin:*")
        await client.aclose()
        return together, again, remaining, stats

    together, again, remaining, stats = asyncio.run(main())
    assert together == [8, 8, 8] and again == 8 and remaining == []
    assert calls == [2, 2]
    assert sum(s["shared_waits"] for s in stats) == 1
    assert sum(s["shared_computes"] for s in stats) == 2


# --- what tells entries apart -------------------------------------------------------------


@needs_server
def test_two_functions_under_one_name_are_refused_unless_named_apart(tiers):
    tier = tiers(serializer="json")

    def scaled_by(factor, **naming):
        @kestrin.cached(maxsize=8, shared=tier, **naming)
        def scaled(value):
            return factor * value

        return scaled

    double = scaled_by(2)
    assert double(5) == 10
    with pytest.raises(ValueError, match=r"scaled_by\.<locals>\.scaled'.*name="):
        scaled_by(3)
    triple = scaled_by(3, name="scaled by 3")
    assert triple(5) == 15 and double(5) == 10
    with pytest.raises(TypeError, match="shared="):
        kestrin.cached(name="alone")


SCRIPT = """
import sys
import redis
import kestrin

client = redis.Redis.from_url(sys.argv[1], socket_timeout=2, socket_connect_timeout=2)

@kestrin.cached(shared=kestrin.RedisTier(client, serializer="json"))
def load(value):
    return {NAME!r}

print(load(1))
"""


@needs_server
def test_the_main_functions_of_two_scripts_are_two_functions(server, client, tmp_path):
    import subprocess
    import sys
    printed = []
    for name in ("first", "second", "first"):
        script = tmp_path / f"{name}.py"
        script.write_text(SCRIPT.replace("{NAME!r}", repr(name)))
        run = subprocess.run([sys.executable, "-P", str(script), server.url], capture_output=True,
                             text=True, timeout=60, check=True)
        printed.append(run.stdout.strip())
    assert printed == ["first", "second", "first"]
    assert len(client.keys("kestrin:*")) == 2


class Opaque:
    """Equal only to itself, as object() is."""


@needs_server
@pytest.mark.parametrize("argument", [object(), Opaque(), threading.Lock(), lambda: None],
                         ids=["object", "instance", "unpicklable", "lambda"])
def test_an_argument_without_a_writing_shared_by_processes_is_computed_locally(
        tiers, client, argument):
    calls: list[tuple] = []

    def made(tier):
        @kestrin.cached(maxsize=8, shared=tier)
        def described(*args, **kwargs):
            calls.append(args)
            return f"{len(args)} positional, {sorted(kwargs)}"

        return described

    first, second = made(tiers()), made(tiers())
    # The native key of a call with keywords holds a bare object between the two kinds.
    assert first(1, a=2) == "1 positional, ['a']"
    assert second(1, argument, "a", 2) == "4 positional, []"
    assert second(1, argument, "a", 2) == "4 positional, []"  # still cached locally
    assert len(calls) == 2 and second.cache_stats()["shared_unencodable"] == 1
    assert len(client.keys("kestrin:*")) == 1
    # Its invalidation reaches the local cache and asks Redis nothing; a clear anywhere
    # reaches it too.
    second.cache_invalidate(1, argument, "a", 2)
    assert second(1, argument, "a", 2) == "4 positional, []" and len(calls) == 3
    first.cache_clear()
    wait_until(lambda: len(second.cache) == 0, "the clear")


@needs_server
@pytest.mark.parametrize(("namespace", "neighbour"), [
    ("app*", "app-prod"), ("app?", "app1"), ("app[1]", "app1"), ("a\\b", "a\\\\b"),
])
def test_clearing_a_namespace_with_glob_characters_clears_it_alone(tiers, client, namespace,
                                                                   neighbour):
    calls: list[int] = []
    mine = workers.squarer(tiers(namespace=namespace), calls)
    theirs = workers.squarer(tiers(namespace=neighbour), calls)
    mine(2), mine(3), theirs(2)
    mine.cache_clear()
    remaining = sorted(key.decode().split(":", 1)[0] for key in client.keys("*"))
    assert remaining == [neighbour]


# --- what may be decoded ------------------------------------------------------------------


class PickleLike:
    dumps = staticmethod(pickle.dumps)
    loads = staticmethod(pickle.loads)


class Declared:
    """A serializer whose loads cannot run code, and that says so."""

    loads_runs_no_code = True
    dumps = staticmethod(json.dumps)
    loads = staticmethod(json.loads)


@pytest.mark.parametrize("serializer", ["pickle", pickle, PickleLike(), PickleLike],
                         ids=["pickle", "module", "object", "class"])
def test_a_serializer_that_may_run_code_needs_a_signing_key(serializer):
    with pytest.raises(ValueError, match="signing_key"):
        kestrin.RedisTier(redis.Redis(), serializer=serializer)
    kestrin.RedisTier(redis.Redis(), serializer=serializer, signing_key=workers.SIGNING_KEY)


@needs_server
@pytest.mark.parametrize("serializer", ["json", json, Declared()],
                         ids=["json", "module", "declared"])
def test_a_serializer_that_cannot_run_code_runs_unsigned(tiers, serializer):
    calls: list[int] = []
    first, second = two_processes_of(lambda: tiers(serializer=serializer, signing_key=None), calls)
    assert first(3) == 9 and second(3) == 9 and calls == [3]


@needs_server
def test_a_client_that_decodes_responses_is_refused_at_once(server):
    decoding = redis.Redis.from_url(server.url, decode_responses=True)
    with pytest.raises(ValueError, match="decode_responses"):
        kestrin.RedisTier(decoding, signing_key=workers.SIGNING_KEY)
    decoding.close()


@needs_server
@pytest.mark.parametrize("value", [{1: "one"}, (1, 2), [1, (2, 3)], {"nested": {2: 2}}],
                         ids=["int keys", "tuple", "inner tuple", "inner int keys"])
def test_a_value_json_brings_back_otherwise_is_not_shared(tiers, client, value):
    calls: list[int] = []

    def made(tier):
        @kestrin.cached(maxsize=8, shared=tier)
        def produce(key):
            calls.append(key)
            return value

        return produce

    first, second = made(tiers(serializer="json")), made(tiers(serializer="json"))
    assert first(1) == value and second(1) == value
    assert type(second(1)) is type(value) and calls == [1, 1]
    assert [key for key in client.keys("kestrin:*") if not key.endswith(b":lock")] == []
    assert first.cache_stats()["shared_rejected"] == 1


# --- bad payloads and lives -----------------------------------------------------------------


@needs_server
def test_a_payload_that_fails_its_check_is_overwritten(tiers, client):
    calls: list[int] = []
    old = workers.squarer(tiers(signing_key=b"the key before the rotation"), calls)
    assert old(4) == 16
    new, newer = two_processes_of(tiers, calls)
    assert new(4) == 16 and calls == [4, 4]
    assert newer(4) == 16 and calls == [4, 4]  # the value the first new process wrote
    assert (new.cache_stats()["shared_rejected"], newer.cache_stats()["shared_hits"]) == (1, 1)


@needs_server
@pytest.mark.parametrize(("tier_ttl", "decorator_ttl"), [
    (math.inf, None), (None, math.inf), (1e300, None), (1e16, 1e17),
])
def test_a_life_past_what_redis_holds_is_no_expiry(tiers, client, tier_ttl, decorator_ttl):
    calls: list[int] = []
    tier = tiers(ttl=tier_ttl)

    @kestrin.cached(maxsize=8, ttl=decorator_ttl, shared=tier)
    def square(value):
        calls.append(value)
        return value * value

    assert square(3) == 9 and tier._usable()
    (key,) = client.keys("kestrin:*")
    assert client.pttl(key) == -1 and square.cache_stats()["shared_errors"] == 0

"""The shared tier's subscriber against real faults: an outage, redis-py reconnecting by itself,
an invalidation that cannot reach Redis, garbage on the wire, a fork, a partition and a server
that accepts connections but never answers. After each, no process keeps a value invalidated
elsewhere, and an outage costs one drop of the local entries, not one per back-off."""

from __future__ import annotations

import os
import socket
import threading
import time

import pytest

import kestrin
from redis_server import Proxy, RedisServer
from test_shared_tier import (  # noqa: F401 (fixtures)
    client, needs_server, own_server, server, tiers, wait_until)

redis = pytest.importorskip("redis")
import redis.backoff  # noqa: E402
import redis.retry  # noqa: E402

import shared_tier_workers as workers  # noqa: E402


def reader(tier, truth: dict, **naming):
    """A cached read of a source of truth the test changes, as a database row would be."""
    calls: list[str] = []

    @kestrin.cached(maxsize=16, shared=tier, **naming)
    def read(name):
        calls.append(name)
        return truth[name]

    read.calls = calls
    return read


@needs_server
def test_an_outage_drops_the_local_entries_once_and_local_hits_go_on(own_server):
    tier = workers.tier_on(own_server.url, backoff=0.05)
    calls: list[int] = []
    square = workers.squarer(tier, calls, pause=0.0)
    keys = range(8)
    assert [square(key) for key in keys] == [key * key for key in keys]
    drops = tier.local_drops
    own_server.stop()
    # Noticed once: the entries from before may have been invalidated since.
    wait_until(lambda: len(square.cache) == 0, "the drop at the outage")
    del calls[:]
    deadline = time.monotonic() + 1.0  # twenty back-off periods
    while time.monotonic() < deadline:
        assert [square(key) for key in keys] == [key * key for key in keys]
    assert sorted(calls) == list(keys)
    assert tier.local_drops == drops + 1
    own_server.start()
    # And once when subscribed again: what was published meanwhile never arrived.
    wait_until(lambda: tier.listener.up and len(square.cache) == 0, "the drop at the recovery")
    del calls[:]
    for _ in range(20):
        assert [square(key) for key in keys] == [key * key for key in keys]
    assert sorted(calls) == list(keys)
    assert tier.local_drops == drops + 2
    tier.close()


@needs_server
def test_a_reconnection_by_redis_py_itself_drops_what_may_have_been_missed(server, client):
    truth = {"row": 1}
    proxy = Proxy(server.port)
    # The client's default retries: after a read that times out, redis-py reconnects and
    # subscribes again by itself, and the subscriber sees no error.
    tier = workers.tier_on(proxy.url)
    here = reader(tier, truth)
    other = workers.tier_on(server.url)
    there = reader(other, truth)
    try:
        assert here("row") == 1 and there("row") == 1
        proxy.relaying.clear()
        proxy.inject(b"*3\r\n")  # the start of a message whose rest never comes
        truth["row"] = 2
        there.cache_invalidate("row")  # held in the relay, to a connection redis-py drops
        time.sleep(0.55)  # past the client's 0.5 s read timeout: it reconnects
        proxy.relaying.set()
        wait_until(lambda: here("row") == 2, "the drop at the resubscription", 10)
    finally:
        tier.close()
        other.close()
        proxy.close()


@needs_server
def test_an_invalidation_that_cannot_reach_redis_is_sent_when_it_can(server, client):
    truth = {"row": 1}
    here_tier = workers.tier_on(server.url, backoff=0.2)
    there_tier = workers.tier_on(server.url, backoff=0.2)
    here, there = reader(here_tier, truth), reader(there_tier, truth)
    try:
        assert here("row") == 1 and there("row") == 1
        (value_key,) = client.keys("kestrin:*")
        old = client.get(value_key)
        pause = 1.5
        paused_at = time.monotonic()
        redis.Redis.from_url(server.url).client_pause(int(pause * 1000), all=True)
        truth["row"] = 2
        here.cache_invalidate("row")  # times out: kept, to be sent again
        assert here.cache_stats()["shared_errors"] == 1
        time.sleep(max(0.0, paused_at + pause - time.monotonic()) + here_tier.backoff + 0.05)
        # Redis still holds the old value, but this process does not read it back.
        assert here("row") == 2
        wait_until(lambda: client.get(value_key) != old, "the invalidation sent again")
        wait_until(lambda: there("row") == 2, "the invalidation reaching the other process")
    finally:
        here_tier.close()
        there_tier.close()


@needs_server
def test_garbage_on_the_wire_neither_kills_the_listener_nor_reaches_a_caller(server, client):
    truth = {"row": 1}
    proxy = Proxy(server.port)
    tier = workers.tier_on(proxy.url, backoff=0.1)
    here = reader(tier, truth)
    there = reader(workers.tier_on(server.url), truth)
    try:
        assert here("row") == 1
        epoch = tier.listener.epoch
        # Not a reply Redis could give: redis-py's parser raises ValueError on it.
        proxy.inject(b":not a number\r\n")
        square = workers.squarer(tier, [])
        assert square(3) == 9  # the command connection read the garbage: computed here
        wait_until(lambda: tier.listener.up and tier.listener.epoch >= epoch + 2,
                   "the listener subscribed again")
        assert here("row") == 1
        truth["row"] = 2
        there.cache_invalidate("row")
        wait_until(lambda: here("row") == 2, "the invalidation after the garbage")
    finally:
        tier.close()
        proxy.close()


@needs_server
def test_a_partition_that_keeps_the_connection_open_is_noticed_by_the_pings(server, client):
    truth = {"row": 1}
    proxy = Proxy(server.port)
    tier = workers.tier_on(proxy.url, backoff=0.2)
    here = reader(tier, truth)
    other = workers.tier_on(server.url)
    there = reader(other, truth)
    try:
        assert here("row") == 1 and there("row") == 1
        proxy.relaying.clear()
        truth["row"] = 2
        there.cache_invalidate("row")  # never reaches the partitioned process
        invalidated_at = time.monotonic()
        wait_until(lambda: here("row") == 2, "the drop when the link went silent", 10)
        # Bounded by the pings: silence for 1.5 s, heard at a 0.1 s poll.
        assert time.monotonic() - invalidated_at < 3.0
    finally:
        proxy.relaying.set()
        tier.close()
        other.close()
        proxy.close()


@needs_server
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_a_forked_child_listens_for_itself(server, client):
    truth = {"row": 1}
    tier = workers.tier_on(server.url)
    here = reader(tier, truth)
    other = workers.tier_on(server.url)
    there = reader(other, truth)
    assert here("row") == 1 and there("row") == 1
    readable, writable = os.pipe()
    child = os.fork()
    if child == 0:  # pragma: no cover - the child reports through the pipe
        try:
            truth["row"] = 2  # the child's own source moves on as the parent's does
            deadline = time.monotonic() + 10
            while here("row") != 2 and time.monotonic() < deadline:
                time.sleep(0.01)
            os.write(writable, str(here("row")).encode())
        finally:
            os._exit(0)
    try:
        os.close(writable)
        truth["row"] = 2
        time.sleep(0.2)  # the child's listener subscribes, or comes to drop what it held
        there.cache_invalidate("row")
        with os.fdopen(readable, "rb") as pipe:
            seen = pipe.read()
        assert seen == b"2"
    finally:
        os.waitpid(child, 0)
        tier.close()
        other.close()


def test_a_server_that_never_answers_holds_no_call_past_the_stated_bound():
    # The client settings the README gives: each Redis operation gives up after 0.5 s.
    hole = socket.create_server(("127.0.0.1", 0))  # accepts connections, never reads them
    client = redis.Redis(port=hole.getsockname()[1], socket_timeout=0.5,
                         socket_connect_timeout=0.5,
                         retry=redis.retry.Retry(redis.backoff.NoBackoff(), 0))
    try:
        started = time.monotonic()
        tier = kestrin.RedisTier(client, signing_key=workers.SIGNING_KEY, backoff=30.0)
        square = workers.squarer(tier, [])
        decorated = time.monotonic()
        assert square(2) == 4
        called = time.monotonic()
        assert [square(value) for value in range(3, 20)] == [v * v for v in range(3, 20)]
        others = time.monotonic()
        tier.close()
        closed = time.monotonic()
    finally:
        client.close()
        hole.close()
    # Decorating waits for the subscription at most 1.5 s; a miss, one operation's timeout;
    # the back-off keeps the others from asking; close() wakes the listener.
    assert decorated - started < 2.0, decorated - started
    assert called - decorated < 1.0, called - decorated
    assert others - called < 0.5, others - called
    assert closed - others < 0.5, closed - others


def read_across_an_invalidation(tiers):
    """A cached read of row 1 during whose computation another process changes the row to 2
    and invalidates it, the invalidation reaching this process before the call returns."""
    truth = {"row": 1}
    there = reader(tiers(), truth, name="rows")
    tier = tiers()
    drops = []

    @kestrin.cached(maxsize=8, shared=tier, name="rows")
    def read(name):
        value = truth[name]
        truth[name] = 2
        there.cache_invalidate(name)
        wait_until(lambda: drops, "the invalidation reaching this process")
        return value

    function = tier._live_functions()[-1]
    dropped = function.drop_local
    function.drop_local = lambda digest: (dropped(digest), drops.append(digest))
    return read


@needs_server
def test_a_value_computed_across_an_invalidation_is_neither_written_nor_kept(tiers, client):
    read = read_across_an_invalidation(tiers)
    assert read("row") == 1  # the source's value during the call
    assert client.keys("kestrin:*") == []  # not written back over the invalidation
    assert read.cache_stats()["shared_lock_expiries"] == 1
    wait_until(lambda: read("row") == 2, "the local copy dropped again", 2)


@needs_server
def test_a_value_computed_across_an_invalidation_is_dropped_again_while_the_subscriber_waits(
        tiers, monkeypatch):
    # A subscriber that waits long for a message: the second drop must not wait for it.
    monkeypatch.setattr(kestrin._shared_listener, "_POLL", 5.0)
    read = read_across_an_invalidation(tiers)
    assert read("row") == 1
    wait_until(lambda: read("row") == 2, "the local copy dropped again", 0.5)


@needs_server
def test_many_pending_redrops_share_one_timer_and_each_falls_due(tiers):
    tier = tiers()
    reader(tier, {"row": 1}, name="rows")("row")
    function = tier._live_functions()[-1]
    dropped = []
    kept = function.redrop_local
    function.redrop_local = lambda digest: (kept(digest), dropped.append(digest))
    before = threading.active_count()
    for n in range(300):
        tier.listener.redrop(function, n)
    assert threading.active_count() <= before + 1
    wait_until(lambda: len(dropped) == 300, "every redrop falling due", 2)
    assert sorted(dropped) == list(range(300))


@needs_server
def test_a_read_across_a_redrop_alone_is_kept(tiers):
    # A redrop follows a drop that the reads it spans began after: counted as a drop itself, it
    # would send each of them to be dropped again in turn, each redrop making the next.
    tier = tiers()
    redropped: list = []

    @kestrin.cached(maxsize=16, shared=tier, name="rows")
    def read(name):
        if name == "other":
            tier.listener.redrop(function, "a digest read across a drop")
            wait_until(lambda: redropped, "the redrop falling due", 2)
        return 1

    read("row")
    function = tier._live_functions()[-1]
    kept = function.redrop_local
    function.redrop_local = lambda digest: (kept(digest), redropped.append(digest))
    read("other")
    time.sleep(0.2)
    assert redropped == ["a digest read across a drop"]
    read("other")
    assert read.cache_stats()["shared_hits"] == 0  # still held locally


@needs_server
def test_a_method_cache_that_raises_at_a_drop_does_not_stop_the_listener(tiers, caplog):
    tier, elsewhere = tiers(), tiers()

    def account_class(on):
        class Account:
            def __init__(self):
                self.local = kestrin.Cache(4)
                self.closed = False

            def cache(self):
                if self.closed:
                    raise RuntimeError("the account's cache is gone")
                return self.local

            @kestrin.cachedmethod(lambda self: self.cache(), key=lambda self, field: field,
                                  shared=on, name="accounts")
            def read(self, field):
                return field.upper()

        return Account

    here_account, there_account = account_class(tier)(), account_class(elsewhere)()
    assert here_account.read("x") == "X" and there_account.read("x") == "X"
    truth = {"row": 1}
    here, there = reader(tier, truth), reader(elsewhere, truth)
    assert here("row") == 1 and there("row") == 1
    here_account.closed = True
    type(there_account).read.cache_invalidate(there_account, "x")  # its drop here raises
    truth["row"] = 2
    there.cache_invalidate("row")
    wait_until(lambda: here("row") == 2, "the invalidation after the one that raised")
    assert "the account's cache is gone" in caplog.text


@needs_server
@pytest.mark.parametrize("fault", ["partial reply", "garbage"])
def test_the_asyncio_listener_recovers_from_what_the_thread_recovers_from(server, client, fault):
    import asyncio

    import redis.asyncio

    truth = {"row": 1}
    proxy = Proxy(server.port)
    other = workers.tier_on(server.url)
    there = reader(other, truth, name="rows")

    async def main():
        connection = redis.asyncio.Redis.from_url(proxy.url, socket_timeout=0.5,
                                                  socket_connect_timeout=0.5)
        tier = kestrin.RedisTier(connection, signing_key=workers.SIGNING_KEY, backoff=0.1)

        @kestrin.cached(maxsize=8, shared=tier, name="rows")
        async def read(name):
            return truth[name]

        try:
            assert await read("row") == 1 and there("row") == 1
            if fault == "partial reply":
                proxy.relaying.clear()
                proxy.inject(b"*3\r\n")
            else:
                proxy.inject(b":not a number\r\n")
            truth["row"] = 2
            there.cache_invalidate("row")
            await asyncio.sleep(0.55)
            proxy.relaying.set()
            deadline = time.monotonic() + 10
            while await read("row") != 2:
                assert time.monotonic() < deadline, "still the value from before"
                await asyncio.sleep(0.01)
        finally:
            tier.close()
            await connection.aclose()

    try:
        asyncio.run(main())
    finally:
        other.close()
        proxy.close()

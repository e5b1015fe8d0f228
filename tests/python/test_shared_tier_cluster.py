"""kestrin.RedisTier on a redis.cluster.RedisCluster: three redis-servers in cluster mode on
loopback ports. Each function's keys share one hash slot, so that the scripts (a value and its
lock) and clearing work on the node that holds them; invalidations reach every process."""

from __future__ import annotations

import pytest

import kestrin
from redis_server import RedisCluster
from test_shared_tier import SERVER, needs_server, wait_until

redis = pytest.importorskip("redis")
import redis.cluster  # noqa: E402

import shared_tier_workers as workers  # noqa: E402


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    started = RedisCluster(SERVER, tmp_path_factory.mktemp("cluster"))
    started.start()
    yield started
    started.stop()


@pytest.fixture
def clients(cluster):
    """Makes clients of the cluster, each as another process's would be, and closes them."""
    made = []

    def make():
        port = cluster.servers[len(made) % 3].port
        client = redis.cluster.RedisCluster(host="127.0.0.1", port=port, socket_timeout=1,
                                            socket_connect_timeout=1)
        made.append(client)
        return client

    make().flushall()
    yield make
    for client in made:
        client.close()


@pytest.fixture
def tiers(clients):
    made = []

    def make(**options):
        options.setdefault("signing_key", workers.SIGNING_KEY)
        made.append(kestrin.RedisTier(clients(), **options))
        return made[-1]

    yield make
    for tier in made:
        tier.close()


def functions_on(tier, names, calls):
    made = {}
    for name in names:
        @kestrin.cached(maxsize=None, shared=tier, name=name)
        def square(value, name=name):
            calls.append((name, value))
            return value * value

        made[name] = square
    return made


NAMES = [f"square-{index}" for index in range(6)]


@needs_server
def test_values_are_shared_and_each_functions_keys_share_a_slot(tiers, clients):
    calls: list[tuple] = []
    here, there = functions_on(tiers(), NAMES, calls), functions_on(tiers(), NAMES, calls)
    for name in NAMES:
        assert [here[name](value) for value in range(20)] == [v * v for v in range(20)]
        assert [there[name](value) for value in range(20)] == [v * v for v in range(20)]
    assert len(calls) == len(NAMES) * 20
    client = clients()
    keys = list(client.scan_iter(match="kestrin:*", count=1000))
    slots = {}
    for key in keys:
        slots.setdefault(key.split(b":")[1], set()).add(client.keyslot(key))
    assert len(keys) == len(NAMES) * 20 and all(len(found) == 1 for found in slots.values())
    # The functions spread over the nodes: the test uses more than one.
    nodes = {client.get_node_from_key(key).name for key in keys}
    assert len(nodes) > 1


@needs_server
def test_invalidate_and_clear_reach_every_process_on_a_cluster(tiers, clients):
    calls: list[tuple] = []
    here, there = functions_on(tiers(), NAMES, calls), functions_on(tiers(), NAMES, calls)
    for name in NAMES:
        for value in range(10):
            here[name](value), there[name](value)
    here[NAMES[0]].cache_invalidate(3)
    wait_until(lambda: 3 not in there[NAMES[0]].cache, "the invalidation")
    for name in NAMES:
        here[name].cache_clear()
    wait_until(lambda: all(len(there[name].cache) == 0 for name in NAMES), "the clears")
    assert list(clients().scan_iter(match="kestrin:*", count=1000)) == []
    del calls[:]
    assert there[NAMES[1]](4) == 16 and calls == [(NAMES[1], 4)]


@needs_server
def test_a_bad_payload_on_a_cluster_is_overwritten_under_its_lock(tiers, clients):
    calls: list[tuple] = []
    old = functions_on(tiers(signing_key=b"the key before the rotation"), NAMES[:1], calls)
    new = functions_on(tiers(), NAMES[:1], calls)
    newer = functions_on(tiers(), NAMES[:1], calls)
    assert old[NAMES[0]](5) == 25 and new[NAMES[0]](5) == 25 and newer[NAMES[0]](5) == 25
    assert calls == [(NAMES[0], 5)] * 2
    assert newer[NAMES[0]].cache_stats()["shared_hits"] == 1

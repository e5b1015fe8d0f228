"""One KestrinImpl shared by eight threads. The binding holds the interpreter lock for every
call, so no interleaving may leave the instance inconsistent; a tiny switch interval makes the
threads interleave between almost every pair of calls."""

from __future__ import annotations

import collections
import random
import re
import threading

import pytest

THREADS = 8
STEPS = 2500
KEY_SPACE = 400
NO_SIZE = 2**64 - 1
LAYOUT = re.compile(r"^(?:FIFO|ALRU|CostAwareLFU): (\d+)(?:, (?:FIFO|ALRU|CostAwareLFU): (\d+))*\n$")


def value_of(key: int) -> tuple[float, int]:
    # Every thread stores the same value for a key, so whatever is read back must be it.
    return float(key) + 0.25, key % 7 + 1


@pytest.fixture
def shared_cache(cache_from, config):
    # Three kinds of block and a decision every 64 operations, so that quanta move under load.
    config["cache"]["num_of_blocks"] = 3
    config["cache"]["sample_rate"] = 2
    config["blocks"] = [{"type": "fifo", "initial_quanta": 2},
                        {"type": "alru", "initial_quanta": 4},
                        {"type": "cost_aware_lfu", "initial_quanta": 2}]
    return cache_from(config)


def test_eight_threads_leave_one_instance_consistent(shared_cache, tiny_switch_interval):
    cache = shared_cache
    maxsize = cache.maxsize
    sets = [collections.Counter() for _ in range(THREADS)]
    pops = [collections.Counter() for _ in range(THREADS)]
    failures: list[str] = []
    start = threading.Barrier(THREADS)

    def check(condition: bool, what: str) -> None:
        if not condition:
            failures.append(what)

    def hammer(index: int) -> None:
        rng = random.Random(index)
        start.wait()
        for _ in range(STEPS):
            key = rng.randrange(KEY_SPACE)
            roll = rng.random()
            if roll < 0.45:
                cache[key] = value_of(key)
                sets[index][key] += 1
            elif roll < 0.65:
                got = cache.get(key, (-1.0, 0))
                check(got in ((-1.0, 0), value_of(key)), f"get({key}) gave {got}")
            elif roll < 0.85:
                popped, value = cache.popitem()
                if value != (0.0, NO_SIZE):
                    check(value == value_of(popped), f"popitem gave {popped}: {value}")
                    pops[index][popped] += 1
            elif roll < 0.9:
                keys = cache.keys()
                check(len(keys) == len(set(keys)) <= maxsize, f"keys() of {len(keys)} keys")
            elif roll < 0.95:
                layout = LAYOUT.match(repr(cache))
                check(layout is not None, f"repr gave {repr(cache)!r}")
            elif roll < 0.999:
                check(len(cache) <= maxsize, f"len {len(cache)} above maxsize")
            else:
                cache.clear()

    threads = [threading.Thread(target=hammer, args=(i,)) for i in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert not any(thread.is_alive() for thread in threads)
    assert failures == []

    set_total = sum(sets, collections.Counter())
    pop_total = sum(pops, collections.Counter())
    # An item leaves the cache at most once per time it entered, and only a set makes it enter.
    assert all(count <= set_total[key] for key, count in pop_total.items())
    keys = cache.keys()
    assert len(keys) == len(set(keys)) == len(cache) <= maxsize
    assert set(keys) <= set(set_total)
    assert all(cache[key] == value_of(key) for key in keys)
    quanta = [int(q) for q in re.findall(r": (\d+)", repr(cache))]
    assert sum(quanta) == 8

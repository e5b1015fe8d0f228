"""Adaptation seen from Python: which calls count towards the decision window, which keys are
sampled (checked against the xxhash package), and when the layout moves.

The probe: two FIFO blocks behave as one FIFO whatever their split, so every candidate costs
the same, and the first, moving a quantum from block 0 to block 1, wins whenever candidates
are cheaper than the live cache. Candidates see only sampled keys: giving those a low miss
cost and the others a high one makes the candidates cheaper.
"""

from __future__ import annotations

import json
import random

import pytest
import xxhash

START = "FIFO: 4, FIFO: 4\n"
MOVED = "FIFO: 3, FIFO: 5\n"


def sampled(key: int, seed: int, sample_rate: int) -> bool:
    digest = xxhash.xxh3_64_intdigest(key.to_bytes(8, "little"), seed=seed)
    return digest & (sample_rate - 1) == 0


def keys_sampled_as(want: bool, count: int, seed: int, sample_rate: int, start: int) -> list[int]:
    keys = []
    key = start
    while len(keys) < count:
        if sampled(key, seed, sample_rate) == want:
            keys.append(key)
        key += 1
    return keys


class TestOperationCount:
    """With a window of 128, the cache full after 64 sets and one set after the calls under
    test, the decision runs exactly when those calls added 63 operations."""

    @pytest.fixture
    def probe(self, cache_from, config):
        config["cache"]["decision_window_multiplier"] = 2
        cache = cache_from(config)
        cheap = keys_sampled_as(True, 32, 42, 4, 1)
        dear = keys_sampled_as(False, 32, 42, 4, 1)
        for cheap_key, dear_key in zip(cheap, dear):
            cache[cheap_key] = (1.0, 1)
            cache[dear_key] = (100.0, 1)
        assert len(cache) == cache.maxsize and repr(cache) == START
        return cache, dear[0]

    @pytest.mark.parametrize("call, counts", [
        (lambda c, k: c[k], True),
        (lambda c, k: c.get(k), True),
        (lambda c, k: c.get(k, (5.0, 5)), True),
        (lambda c, k: c.get(key=k, default=(5.0, 5)), True),
        (lambda c, k: c.__setitem__(k, (100.0, 1)), True),
        (lambda c, k: k in c, False),
        (lambda c, k: len(c), False),
        (lambda c, k: c.currsize, False),
        (lambda c, k: c.maxsize, False),
        (lambda c, k: c.empty(), False),
        (lambda c, k: c.keys(), False),
        (lambda c, k: c.values(), False),
        (lambda c, k: repr(c), False),
        (lambda c, k: c.popitem(), False),
        (lambda c, k: c.__delitem__(k), False),
        (lambda c, k: c.get(2**64 - 1), False),
    ], ids=["getitem", "get", "get-default", "get-keywords", "setitem", "contains", "len",
            "currsize", "maxsize", "empty", "keys", "values", "repr", "popitem", "delitem",
            "get-absent"])
    def test_only_gets_and_sets_of_held_keys_count(self, probe, call, counts):
        cache, key = probe
        for _ in range(63):
            call(cache, key)
        cache[key] = (100.0, 1)
        assert repr(cache) == (MOVED if counts else START)

    def test_one_operation_short_takes_no_decision(self, probe):
        cache, key = probe
        for _ in range(62):
            cache[key]
        cache[key] = (100.0, 1)
        assert repr(cache) == START
        cache[key] = (100.0, 1)
        assert repr(cache) == MOVED

    def test_gets_alone_never_decide(self, probe):
        cache, key = probe
        for _ in range(1000):
            cache[key]
        assert repr(cache) == START


class TestSampling:
    """A key whose own miss is dear raises the candidates' cost only when it is sampled."""

    @pytest.mark.parametrize("seed", [0, 42, 0x9E3779B97F4A7C15, 2**64 - 1])
    @pytest.mark.parametrize("sample_rate", [2, 4, 8])
    def test_sampled_keys_are_those_the_xxh3_digest_names(self, cache_from, config, seed,
                                                          sample_rate):
        config["cache"].update(seed=seed, sample_rate=sample_rate)
        fillers = keys_sampled_as(True, 8, seed, sample_rate, 10**6)
        fillers += keys_sampled_as(False, 63 - len(fillers), seed, sample_rate, 10**6)
        probes = [(key, True) for key in keys_sampled_as(True, 3, seed, sample_rate, 2**63)]
        probes += [(key, False) for key in keys_sampled_as(False, 3, seed, sample_rate, 2**63)]
        for key, is_sampled in probes:
            cache = cache_from(config)
            for filler in fillers:
                cache[filler] = (1.0, 1)
            cache[key] = (1000.0, 1)
            assert len(cache) == cache.maxsize
            assert repr(cache) == (START if is_sampled else MOVED), (key, is_sampled)


def lfu_quanta(layout: str) -> int:
    return int(layout.strip().split(", ")[1].removeprefix("CostAwareLFU: "))


class TestCostAwareAdaptation:
    """Forty frequent, costly keys mixed with a stream of one-off cheap keys: a FIFO block lets
    the costly keys go, a cost-aware LFU block keeps them once it is large enough to hold them
    all. With every key sampled the run is deterministic."""

    HOT_KEYS = 40

    @pytest.fixture
    def fifo_lfu_config(self, config):
        config["cache"].update(sample_rate=1, decision_window_multiplier=2)
        config["blocks"] = [{"type": "fifo", "initial_quanta": 4},
                            {"type": "cost_aware_lfu", "initial_quanta": 4}]
        return config

    def replay(self, cache, requests: int) -> tuple[float, list[str]]:
        """Miss cost per request as the workload itself counts it, and the layouts seen."""
        rng = random.Random(5)
        hot = [10_000 + i for i in range(self.HOT_KEYS)]
        next_one_off = 1 << 40
        miss_cost = 0.0
        layouts = [repr(cache)]
        for _ in range(requests):
            if rng.random() < 0.5:
                key, cost = rng.choice(hot), 50.0
            else:
                key, cost = next_one_off, 1.0
                next_one_off += 1
            if key in cache:
                cache[key]
            else:
                miss_cost += cost
                cache[key] = (cost, 1)
                while cache.popitem() != (0, (0.0, 2**64 - 1)):
                    pass
            if repr(cache) != layouts[-1]:
                layouts.append(repr(cache))
        return miss_cost / requests, layouts

    def test_quanta_go_to_the_cost_aware_block_and_the_miss_cost_falls(self, cache_from,
                                                                       fifo_lfu_config):
        held_config = json.loads(json.dumps(fifo_lfu_config))
        held_config["cache"]["decision_window_multiplier"] = 10**12
        held_cost, held_layouts = self.replay(cache_from(held_config), 20000)
        adaptive_cost, layouts = self.replay(cache_from(fifo_lfu_config), 20000)

        assert held_layouts == ["FIFO: 4, CostAwareLFU: 4\n"]
        assert len(layouts) > 1
        quanta = [lfu_quanta(layout) for layout in layouts]
        assert quanta == sorted(quanta) and quanta[-1] > 4
        assert adaptive_cost <= held_cost
        # The whole hot set fits only in the grown block, so the gain is large here.
        assert adaptive_cost < held_cost / 2
        assert self.replay(cache_from(fifo_lfu_config), 20000) == (adaptive_cost, layouts)

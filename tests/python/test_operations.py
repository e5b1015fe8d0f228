"""The mapping members of KestrinImpl, one group per member."""

from __future__ import annotations

import pytest

NO_ITEM = (0, (0.0, 2**64 - 1))


def fill(cache, count, start=0):
    for key in range(start, start + count):
        cache[key] = (key + 0.5, key + 10)


class TestGetItem:
    def test_present_key_gives_cost_and_size(self, cache):
        cache[3] = (2.5, 7)
        assert cache[3] == (2.5, 7)

    def test_absent_key_raises_key_error_with_the_key(self, cache):
        fill(cache, 3)
        with pytest.raises(KeyError) as raised:
            cache[2**64 - 1]
        assert raised.value.args == (2**64 - 1,)
        assert type(raised.value.args[0]) is int
        assert sorted(cache.keys()) == [0, 1, 2]


class TestGet:
    @pytest.mark.parametrize("call", [
        lambda c: c.get(3),
        lambda c: c.get(3, (9.0, 9)),
        lambda c: c.get(3, [1, 2]),
        lambda c: c.get(key=3),
        lambda c: c.get(key=3, default=(4.0, 4)),
        lambda c: c.get(3, default=(4.0, 4)),
    ], ids=["key-only", "default", "list-default", "keyword-key", "both-keywords",
            "keyword-default"])
    def test_present_key_answers_as_getitem(self, cache, call):
        cache[3] = (2.5, 7)
        assert call(cache) == cache[3] == (2.5, 7)

    @pytest.mark.parametrize("call, expected", [
        (lambda c: c.get(8), (0.0, 0)),
        (lambda c: c.get(8, (1, 2)), (1.0, 2)),
        (lambda c: c.get(key=8, default=[True, 5]), (1.0, 5)),
    ], ids=["no-default", "converted-default", "keywords"])
    def test_absent_key_gives_the_default_as_a_pair(self, cache, call, expected):
        cache[3] = (2.5, 7)
        got = call(cache)
        assert got == expected
        assert type(got[0]) is float and type(got[1]) is int
        assert 8 not in cache

    @pytest.mark.parametrize("call", [
        lambda c: c.get(),
        lambda c: c.get(3, (1.0, 1), 5),
        lambda c: c.get(3, dflt=(1.0, 1)),
        lambda c: c.get(3, default=None),
    ], ids=["no-key", "three-arguments", "unknown-keyword", "None-default"])
    def test_wrong_arguments_are_refused(self, cache, call):
        cache[3] = (2.5, 7)
        with pytest.raises(TypeError, match=r"^get\(\): incompatible function arguments"):
            call(cache)


class TestSetItem:
    def test_new_key_is_held(self, cache):
        cache[10] = (1.25, 4)
        assert 10 in cache and len(cache) == 1

    def test_set_of_a_held_key_updates_it_in_place(self, cache):
        fill(cache, 5)
        cache[2] = (9.0, 99)
        assert cache[2] == (9.0, 99)
        assert len(cache) == 5
        assert cache.popitem() == NO_ITEM

    def test_full_cache_pushes_its_oldest_out(self, cache):
        fill(cache, 65)
        assert len(cache) == cache.maxsize == 64
        assert 0 not in cache and 64 in cache


class TestDelItem:
    def test_changes_nothing(self, cache):
        fill(cache, 3)
        assert cache.__delitem__(1) is None
        del cache[2]
        del cache[12345]
        assert sorted(cache.keys()) == [0, 1, 2]
        assert len(cache) == 3
        assert cache[1] == (1.5, 11)


class TestContains:
    def test_answers_for_held_keys_only(self, cache):
        fill(cache, 2)
        assert 0 in cache and 1 in cache and 2 not in cache

    def test_str_key_is_refused(self, cache):
        with pytest.raises(TypeError):
            "0" in cache


class TestLength:
    def test_len_currsize_and_truth_agree(self, cache):
        assert len(cache) == cache.currsize == 0
        assert not cache
        fill(cache, 3)
        assert len(cache) == cache.currsize == 3
        assert cache


class TestRepr:
    def test_repr_and_str_give_the_layout_report(self, cache_from, config):
        config["cache"]["num_of_blocks"] = 3
        config["blocks"] = [{"type": "fifo", "initial_quanta": 2},
                            {"type": "alru", "initial_quanta": 4},
                            {"type": "cost_aware_lfu", "initial_quanta": 2}]
        cache = cache_from(config)
        assert repr(cache) == str(cache) == "FIFO: 2, ALRU: 4, CostAwareLFU: 2\n"


class TestPopItem:
    def test_nothing_evicted_gives_the_sentinel(self, cache):
        fill(cache, 3)
        assert cache.popitem() == NO_ITEM
        assert len(cache) == 3

    def test_evicted_items_come_back_last_first(self, cache):
        fill(cache, 66)
        assert cache.popitem() == (1, (1.5, 11))
        assert cache.popitem() == (0, (0.5, 10))
        assert cache.popitem() == NO_ITEM
        assert len(cache) == 64


class TestKeysAndValues:
    def test_empty_cache_gives_empty_lists(self, cache):
        assert cache.keys() == [] and cache.values() == []

    def test_element_k_of_values_belongs_to_element_k_of_keys(self, cache):
        fill(cache, 40)
        keys, values = cache.keys(), cache.values()
        assert sorted(keys) == list(range(40))
        assert dict(zip(keys, values)) == {key: (key + 0.5, key + 10) for key in range(40)}


class TestClear:
    def test_empties_the_cache_and_its_evicted_items(self, cache):
        fill(cache, 70)
        cache.clear()
        assert len(cache) == 0 and cache.keys() == [] and cache.empty()
        assert cache.popitem() == NO_ITEM
        assert cache.maxsize == 64
        assert repr(cache) == "FIFO: 4, FIFO: 4\n"
        fill(cache, 2)
        assert sorted(cache.keys()) == [0, 1]


class TestSizeProperties:
    def test_maxsize_is_the_configured_capacity(self, cache_from, config):
        config["cache"]["capacity"] = 1024
        assert cache_from(config).maxsize == 1024

    @pytest.mark.parametrize("name", ["maxsize", "currsize"])
    def test_properties_are_read_only(self, cache, name):
        with pytest.raises(AttributeError):
            setattr(cache, name, 5)


class TestEmpty:
    def test_follows_the_held_items(self, cache):
        assert cache.empty() is True
        cache[1] = (1.0, 1)
        assert cache.empty() is False

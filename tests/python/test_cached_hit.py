"""The native hit path of kestrin.cached reads a call's key in place: its hash and equality are
those of the tuple hashkey makes, whatever Python code the arguments' __hash__ and __eq__ run."""

from __future__ import annotations

import gc
import sys

import pytest

import kestrin
from kestrin.cachetools.keys import hashkey

P1, P2, P5 = 11400714785074694791, 14029467366897019727, 2870177450012600261
MASK = (1 << 64) - 1


class Hashed:
    """Hashes as told and equals only itself."""

    def __init__(self, value):
        self.value = value

    def __hash__(self):
        return self.value


def lane_giving_minus_one():
    """The item hash that makes CPython's hash of a 1-tuple -1 before it is mangled."""
    target = (MASK - (1 ^ P5 ^ 3527539)) * pow(P1, -1, 1 << 64) & MASK
    rotated = (target >> 31 | target << 33) & MASK
    lane = (rotated - P5) * pow(P2, -1, 1 << 64) & MASK
    return lane - (1 << 64) if lane >= 1 << 63 else lane


SIXTY_FOUR_BITS = pytest.mark.skipif(sys.hash_info.width != 64, reason="64-bit hashes")

CALLS = [
    pytest.param((), {}, id="no-arguments"),
    pytest.param((1,), {}, id="int"),
    pytest.param((-1,), {}, id="minus-one-hashes-minus-two"),
    pytest.param((-(1 << 62), -7), {}, id="negative-hashes"),
    pytest.param((1 << 64, 2.5, None, True), {}, id="mixed"),
    pytest.param(("text", "tëxt", "t€xt", "\U0001f600"), {}, id="str-of-every-kind"),
    pytest.param(((1, ("nested",)), frozenset({2})), {}, id="nested-containers"),
    pytest.param((Hashed(-1),), {}, id="a-hash-method-returning-minus-one"),
    pytest.param((Hashed(lane_giving_minus_one()),), {}, id="a-tuple-hash-of-minus-one",
                 marks=SIXTY_FOUR_BITS),
    pytest.param((1,), {"b": 2, "a": -1}, id="keywords-out-of-order"),
    pytest.param((), {"self": Hashed(-5)}, id="keywords-alone"),
    pytest.param((0,), {f"k{i}": -i for i in reversed(range(12))}, id="more-keywords-than-inline"),
]


@pytest.mark.parametrize("args, kwargs", CALLS)
def test_a_call_hits_the_entry_stored_under_its_hashkey(args, kwargs):
    """A hash or an equality other than the tuple's finds no entry, and the function runs."""
    calls = []
    wrapper = kestrin.cached(maxsize=8)(lambda *a, **k: calls.append(1))
    wrapper.cache[hashkey(*args, **kwargs)] = "stored"
    assert wrapper(*args, **kwargs) == "stored" and calls == [] and wrapper._hits == 1
    assert list(wrapper.cache) == [hashkey(*args, **kwargs)]


@SIXTY_FOUR_BITS
def test_the_tuple_hash_of_minus_one_case_is_the_mangled_one():
    assert hash((Hashed(lane_giving_minus_one()),)) == 1546275796


def test_equal_arguments_of_other_types_hit_and_unequal_ones_with_the_hash_miss():
    wrapper = kestrin.cached(maxsize=8)(lambda *a, **k: "computed")
    wrapper.cache[(1, "a")] = "one"
    wrapper.cache[(5, kestrin.cachetools.keys.hashkey(a=1)[0], ("a", 2))] = "keyword"
    assert [wrapper(1.0, "a"), wrapper(True, "a"), wrapper(5, a=2.0)] == ["one", "one", "keyword"]
    # Unequal: of the same hash, or by a str.
    assert wrapper(Hashed(hash(1)), "a") == "computed" and wrapper(1, "b") == "computed"


def test_keys_of_another_shape_are_compared_as_the_tuple_would_be():
    class Pair(tuple):
        pass

    mark = hashkey(a=1)[0]
    wrapper = kestrin.cached(maxsize=8)(lambda *a, **k: "computed")
    wrapper.cache[Pair((1, 2))] = "subclass"
    wrapper.cache[(3, mark, Pair(("a", 4)))] = "pair"
    assert [wrapper(1, 2), wrapper(3, a=4), wrapper(3, a=5)] == ["subclass", "pair", "computed"]


class Hostile:
    """Equal to another Hostile of the same value. `action` runs once, when it is hashed or
    when a held Hostile compares with it, as `when` says ("raise-eq": that comparison
    raises)."""

    def __init__(self, value, action=None, when="eq"):
        self.value, self.action, self.when = value, action, when

    def _run(self, kind):
        if self.when == kind and self.action is not None:
            action, self.action = self.action, None
            action()

    def __hash__(self):
        self._run("hash")
        return hash(self.value)

    def __eq__(self, other):
        if not isinstance(other, Hostile):
            return False
        # The held argument's __eq__ is the one called: it acts for the call's argument.
        other._run("eq")
        if other.when == "raise-eq":
            raise ZeroDivisionError("eq")
        return other.value == self.value


def memo():
    calls = []

    @kestrin.cached(maxsize=64)
    def function(*args, **kwargs):
        calls.append(args)
        return ("computed", len(calls))

    return function, calls


def clear(function):
    function.cache.clear()


def reinitialise(function):
    function.cache.__init__(3)


def grow(function):
    # Enough other keys that the table is rebuilt and its entries move.
    for number in range(40):
        function.cache[("other", number)] = number


def replace(function):
    for key in list(function.cache):
        function.cache[key] = "replaced"


@pytest.mark.parametrize("when", ["eq", "hash"])
@pytest.mark.parametrize("change, expected", [
    (clear, "computed"),
    (reinitialise, "computed"),
    (grow, "cached"),
    (replace, "replaced"),
])
@pytest.mark.parametrize("keywords", [False, True])
def test_python_code_in_a_hit_that_changes_the_cache(when, change, expected, keywords):
    """The held key is compared in place, item by item: a change while an item's __eq__ or
    __hash__ runs starts the lookup again, and the held key stays alive until it is done."""
    function, calls = memo()

    def call(acting):
        # Keywords: the acting argument is compared inside its held (name, value) pair.
        if keywords:
            return function(Hostile("first"), name=acting, other="o")
        return function(acting, Hostile("second"), "third")

    assert call(Hostile(1)) == ("computed", 1)
    gc.collect()
    argument = Hostile(1, lambda: change(function), when)
    result = call(argument)
    assert argument.action is None
    if expected == "computed":
        assert result == ("computed", 2) and len(calls) == 2
    elif expected == "cached":
        assert result == ("computed", 1) and len(calls) == 1
    else:
        assert result == "replaced" and len(calls) == 1
    held = list(function.cache)
    assert len(held) == len(set(held)) == len(function.cache)
    assert call(Hostile(1)) == result


@pytest.mark.parametrize("keywords", [False, True])
def test_an_argument_whose_eq_or_hash_raises_leaves_the_cache_whole(keywords):
    function, calls = memo()
    first = {"name": Hostile("n")} if keywords else {}
    function(Hostile(1), **first)
    with pytest.raises(ZeroDivisionError):
        function(Hostile(1, when="raise-eq"), **first)

    def boom():
        raise ZeroDivisionError("hash")

    with pytest.raises(ZeroDivisionError):
        function(Hostile(1, boom, "hash"), **first)
    assert function(Hostile(1), **first) == ("computed", 1) and len(calls) == 1


@pytest.mark.parametrize("keywords", [False, True])
def test_a_held_key_outlives_the_eq_that_drops_it(keywords):
    """An __eq__ that empties the cache and returns NotImplemented hands the held argument, which
    only the dropped key referred to, to the other side's __eq__: it is still alive then."""
    class Dropping:
        def __init__(self, function=None):
            self.function = function

        def __hash__(self):
            return 1

        def __eq__(self, other):
            if isinstance(other, Dropping) and other.function is not None:
                function, other.function = other.function, None
                function.cache.clear()
                return NotImplemented
            return isinstance(other, Dropping)

    calls = []
    function = kestrin.cached(maxsize=8)(lambda *a, **k: calls.append(1) or len(calls))

    def call(argument):
        return function(name=argument) if keywords else function(argument)

    assert call(Dropping()) == 1
    gc.collect()
    argument = Dropping(function)
    assert call(argument) == 2 and argument.function is None and len(function.cache) == 1

"""kestrin.Cache under seeded random operations, with callables that sometimes raise or re-enter
the cache, keys whose __hash__ or __eq__ raise or change it, times and numbers (costs, lifetimes,
the timer's times) whose operators do the same, and update and __setstate__ inputs that the
callables empty. After every step the cache is checked against a plain model of what it may hold:
its items, length, iteration, weight and statistics."""

from __future__ import annotations

import contextlib
import itertools
import math
import random
import zlib
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from datetime import timedelta
from typing import Any

import pytest

import kestrin

BLOCKS = ("fifo", "alru", "cost_aware_lfu")
LAYOUTS = [None, *([(first, 1), (second, 1)] for first, second in itertools.product(BLOCKS, BLOCKS)),
           [("cost_aware_lfu", 1), ("fifo", 1), ("alru", 1)]]
STEPS = 500


class Hostile(Exception):
    """Raised on purpose by a key or a callable."""


@dataclass(eq=False)
class Value:
    """A value with its size and cost, told apart from any other by identity."""

    size: int
    cost: float


class Key:
    """Equal by number, with a hash that often collides. While armed, a key with a trick raises
    from __hash__ or __eq__, or runs its action from __eq__ once."""

    armed = False

    def __init__(self, number: int, trick: str | None = None,
                 action: Callable[[], None] | None = None) -> None:
        self.number = number
        self.trick = trick
        self.action = action

    def __hash__(self) -> int:
        if Key.armed and self.trick == "hash":
            raise Hostile("hash")
        return self.number % 3

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Key):
            return NotImplemented
        for key in (self, other):
            if Key.armed and key.trick == "eq":
                raise Hostile("eq")
            if Key.armed and key.trick == "meddle" and key.action is not None:
                key.trick = None
                key.action()
        return self.number == other.number

    def __repr__(self) -> str:
        return f"Key({self.number}, {self.trick})"


class Instant:
    """A time of the run's clock whose arithmetic sometimes raises or changes the cache."""

    def __init__(self, run: Run, seconds: float) -> None:
        self.run = run
        self.seconds = seconds

    def __sub__(self, other: Instant) -> timedelta:
        self.run.misbehave()
        return timedelta(seconds=self.seconds - other.seconds)

    def __add__(self, lifetime: timedelta) -> Instant:
        self.run.misbehave()
        return Instant(self.run, self.seconds + lifetime.total_seconds())


class Amount(int):
    """A number (a cost, a lifetime, a time) whose __float__ sometimes raises or changes the
    cache."""

    run: Run

    def __float__(self) -> float:
        Amount.run.misbehave()
        return float(int(self))


class Weighed(kestrin.Cache):
    """Weighs values with its own method, as cachetools' subclasses do."""

    run: Run

    def getsizeof(self, value: Value) -> int:
        return self.run.getsizeof(value)


@contextlib.contextmanager
def armed() -> Iterator[None]:
    """Keys play their tricks only inside the cache's calls, never in the model's dicts."""
    Key.armed = True
    try:
        yield
    finally:
        Key.armed = False


@dataclass
class Run:
    """One cache, its model, and what happened during the current step."""

    rng: random.Random
    maxsize: float
    weighing: str | None  # None, "argument" (getsizeof=) or "method" (a subclass's getsizeof)
    layout: Any
    timing: str | None = None  # None, "instant" (Instant times) or "amount" (Amount times)
    now: int = 0
    cache: Any = None
    model: dict[Any, Value] = field(default_factory=dict)
    written: list[tuple[Any, Value]] = field(default_factory=list)
    hostility: float = 0.0
    busy: bool = False
    reinitialised: bool = False
    uncounted: bool = False
    hits: int = 0
    misses: int = 0
    notified: int = 0
    # The lists an update or __setstate__ is reading, which a callable may empty.
    pending: list[list[Any]] = field(default_factory=list)

    # ---- the cache's callables: each sometimes raises or changes the cache

    def getsizeof(self, value: Value) -> int:
        self.misbehave()
        return value.size

    def getcost(self, key: Any, value: Value) -> float:
        self.misbehave()
        return value.cost

    def on_evict(self, key: Any, value: Value) -> None:
        self.notified += 1
        self.misbehave()

    def misbehave(self) -> None:
        if self.busy or self.rng.random() >= self.hostility:
            return
        self.busy = True
        try:
            if self.rng.random() < 0.4:
                raise Hostile("callable")
            self.meddle()
        finally:
            self.busy = False

    def meddle(self) -> None:
        """One change of the cache from inside one of its calls."""
        choice = self.rng.randrange(6 if self.pending else 5)
        key = self.key()
        if choice == 5:
            self.rng.choice(self.pending).clear()
        elif choice == 0:
            self.write(key, self.value())
        elif choice == 1:
            self.cache.pop(key, None)
        elif choice == 2:
            self.cache.clear()
        elif choice == 3:
            self.initialise()
        else:
            self.written.append((key, self.value()))
            self.cache.update({key: self.written[-1][1]})

    # ---- building blocks

    @property
    def weighted(self) -> bool:
        return self.weighing is not None

    def initialise(self) -> None:
        self.reinitialised = True
        options: dict[str, Any] = {"getsizeof": self.getsizeof} if self.weighing == "argument" else {}
        if self.timing is not None:
            options.update(timer=self.time, ttl=self.lifetime(6))
        self.cache.__init__(self.maxsize, **options, getcost=self.getcost,
                            on_evict=self.on_evict, layout=self.layout)

    def time(self) -> Any:
        self.misbehave()
        return Instant(self, self.now) if self.timing == "instant" else Amount(self.now)

    def lifetime(self, seconds: int) -> Any:
        return timedelta(seconds=seconds) if self.timing == "instant" else Amount(seconds)

    def key(self, hostile: bool = False) -> Any:
        number = self.rng.randrange(12)
        if hostile:
            return Key(number, self.rng.choice(["hash", "eq", "meddle"]), self.meddle)
        return self.rng.choice([number, str(number), Key(number)])

    def value(self) -> Value:
        largest = int(min(self.maxsize, 8)) if self.weighted and self.maxsize >= 1 else 1
        return Value(self.rng.randint(1, largest), self.rng.choice([0.0, 0.5, 1.0, 3.0]))

    def write(self, key: Any, value: Value) -> None:
        self.written.append((key, value))
        self.cache[key] = value

    def may_hold(self, key: Any, value: Value) -> bool:
        """Whether the cache may hold this item: it held it, or this step wrote it."""
        return self.model.get(key) is value or any(
            value is written and key == other for other, written in self.written)

    def count(self, hit: bool) -> None:
        if hit:
            self.hits += 1
        else:
            self.misses += 1

    # ---- one step

    def step(self) -> None:
        self.written = []
        self.pending = []
        self.reinitialised = self.uncounted = False
        self.hostility = self.rng.choice([0.0, 0.0, 0.2, 0.6])
        self.notified = 0
        if self.timing is not None:
            self.now += self.rng.choice([0, 0, 1, 4])
        before = self.cache.stats()
        key = self.key(hostile=self.rng.random() < 0.15)
        operation = self.rng.choice(OPERATIONS)
        try:
            operation(self, key)
        except (Hostile, KeyError):
            pass
        except ValueError as error:
            assert "value too large" in str(error) or "not a (key, value) pair" in str(error), error
        except RuntimeError as error:
            assert "re-initialised" in str(error) or "changed size" in str(error), error
        self.check(before)

    def check(self, before: dict[str, Any]) -> None:
        hostility, self.hostility = self.hostility, 0.0
        cache = self.cache
        items = list(cache.items())
        keys = list(cache)
        assert keys == [key for key, _ in items] == list(cache.keys())
        assert [value for _, value in items] == list(cache.values())
        assert len(cache) == len(items) == len(set(keys))
        for key, value in items:
            assert self.may_hold(key, value), (key, value)
        weight = sum(value.size if self.weighted else 1 for _, value in items)
        assert cache.currsize == weight <= self.maxsize
        stats = cache.stats()
        lookups = stats["hits"] + stats["misses"]
        assert stats["hit_ratio"] == (stats["hits"] / lookups if lookups else 0.0)
        if self.reinitialised:
            self.hits, self.misses = stats["hits"], stats["misses"]
        elif self.uncounted:
            assert self.hits + self.misses <= lookups <= self.hits + self.misses + 1
            self.hits, self.misses = stats["hits"], stats["misses"]
        else:
            assert (stats["hits"], stats["misses"]) == (self.hits, self.misses)
            for name in ("evictions", "refusals", "miss_cost", "cost_saved"):
                assert stats[name] >= before[name], name
            if hostility == 0.0:
                assert stats["evictions"] - before["evictions"] == self.notified
        self.model = dict(items)


# ---- the operations: each makes one call of the cache, armed, and checks what it returned

def do_set(run: Run, key: Any) -> None:
    value = run.value()
    refusals = run.cache.stats()["refusals"]
    with armed():
        run.write(key, value)
    if run.hostility == 0.0 and not isinstance(key, Key):
        refused = run.cache.stats()["refusals"] > refusals
        assert refused or dict(run.cache.items()).get(key) is value


def do_set_with_cost(run: Run, key: Any) -> None:
    value = run.value()
    run.written.append((key, value))
    cost = run.rng.choice([None, 0.0, 2.0, Amount(2)])
    ttl = run.rng.choice([None, Amount(2)] if run.timing != "instant" else [None, timedelta(2)])
    with armed():
        run.cache.set(key, value, cost=cost, ttl=ttl)


def do_get(run: Run, key: Any) -> None:
    with armed():
        value = run.cache.get(key, run)
    run.count(value is not run)
    assert value is run or run.may_hold(key, value)


def do_getitem(run: Run, key: Any) -> None:
    try:
        with armed():
            value = run.cache[key]
    except KeyError:
        run.count(False)
        raise
    run.count(True)
    assert run.may_hold(key, value)


def do_pop(run: Run, key: Any) -> None:
    with armed():
        value = run.cache.pop(key, run)
    assert value is run or run.may_hold(key, value)
    if not isinstance(key, Key) or key.trick is None:
        assert key not in run.cache or any(key == other for other, _ in run.written)


def do_delitem(run: Run, key: Any) -> None:
    with armed():
        del run.cache[key]


def do_popitem(run: Run, key: Any) -> None:
    with armed():
        popped, value = run.cache.popitem()
    assert run.may_hold(popped, value)


def do_setdefault(run: Run, key: Any) -> None:
    value = run.value()
    run.written.append((key, value))
    run.uncounted = True
    with armed():
        result = run.cache.setdefault(key, value)
    assert result is value or run.may_hold(key, result)


def do_update(run: Run, key: Any) -> None:
    pairs = [(key, run.value())] + [(run.key(), run.value()) for _ in range(run.rng.randrange(3))]
    run.written.extend(pairs)
    with armed():
        run.cache.update(pairs)


def do_update_lists(run: Run, key: Any) -> None:
    pairs = [[key, run.value()]] + [[run.key(), run.value()] for _ in range(run.rng.randrange(3))]
    run.written.extend((pair[0], pair[1]) for pair in pairs)
    run.pending = [pairs, *pairs]
    with armed():
        run.cache.update(pairs)


def do_setstate(run: Run, key: Any) -> None:
    """Sets the cache's own state again, from lists that its callables may empty."""
    items, attributes, expiring = run.cache.__reduce__()[2]
    listed = [list(pair) for pair in items]
    run.written.extend((pair[0], pair[1]) for pair in listed)
    if expiring is not None:
        expiring = (expiring[0], [list(pair) for pair in expiring[1]])
        run.pending = [expiring[1], *expiring[1]]
    run.pending += [listed, *listed]
    with armed():
        run.cache.__setstate__((listed, attributes, expiring))


def do_contains(run: Run, key: Any) -> None:
    with armed():
        held = key in run.cache
    assert held in (True, False)


def do_clear(run: Run, key: Any) -> None:
    run.cache.clear()
    # Read with a timer that keeps still: its Python code could set items again.
    run.hostility = 0.0
    assert len(run.cache) == 0 and run.cache.currsize == 0


def do_iterate(run: Run, key: Any) -> None:
    for _ in run.cache:
        if run.rng.random() < 0.2:
            run.meddle()


def do_reinitialise(run: Run, key: Any) -> None:
    run.initialise()


OPERATIONS = [do_set, do_set, do_set, do_set_with_cost, do_get, do_get, do_getitem, do_pop,
              do_delitem, do_popitem, do_setdefault, do_update, do_update_lists, do_setstate,
              do_contains, do_clear, do_iterate, do_reinitialise]


def fitted(layout: Any, maxsize: float) -> Any:
    """The layout, with quanta that fit a capacity of maxsize items."""
    if layout is None or maxsize >= len(layout):
        return layout
    return [(block, 1 if position == 0 else 0) for position, (block, _) in enumerate(layout)]


WEIGHINGS = (None, "argument", "method")
CASES = [
    pytest.param(layout, maxsize, weighing, id=f"{layout}-{maxsize}-{weighing}")
    for layout in LAYOUTS for maxsize in (1, 3, 8) for weighing in WEIGHINGS
] + [
    pytest.param(None, maxsize, weighing, id=f"{maxsize}-{weighing}")
    for maxsize in (0, math.inf) for weighing in WEIGHINGS
]
TIMED_CASES = [
    pytest.param(layout, maxsize, weighing, timing, id=f"{layout}-{maxsize}-{weighing}-{timing}")
    for layout in LAYOUTS[:3] for maxsize in (3, 8, math.inf) for weighing in WEIGHINGS
    for timing in ("instant", "amount")
]


@pytest.mark.parametrize(("layout", "maxsize", "weighing", "timing"),
                         [pytest.param(*case.values, None, id=case.id) for case in CASES]
                         + TIMED_CASES)
def test_random_operations_keep_the_cache_true_to_its_model(layout, maxsize, weighing, timing):
    name = f"{layout}-{maxsize}-{weighing}" + (f"-{timing}" if timing else "")
    run = Run(random.Random(zlib.crc32(name.encode())), maxsize, weighing, fitted(layout, maxsize),
              timing)
    Amount.run = run
    if weighing == "method":
        run.cache = Weighed(1)
        run.cache.run = run
    else:
        run.cache = kestrin.Cache(1)
    run.initialise()
    for _ in range(STEPS):
        run.step()

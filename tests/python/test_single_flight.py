"""Threads missing one key at once share one call of the decorated function."""

from __future__ import annotations

import sys
import threading
import time
from pathlib import Path

import pytest

import kestrin

THREADS = 8


class Gate:
    """A function whose calls block until let go, recording each call."""

    def __init__(self, fail: bool = False, only: object = None) -> None:
        self.calls: list[object] = []
        self.proceed = threading.Event()
        self.fail = fail
        self.only = only

    def __call__(self, key):
        self.calls.append(key)
        if (self.only is None or key == self.only) and not self.proceed.wait(30):
            raise TimeoutError("never let go")
        if self.fail:
            raise LookupError(key)
        return f"value of {key}"


class Holder:
    def __init__(self, gate: Gate) -> None:
        self.gate = gate
        self.cache = kestrin.Cache(64)


def decorate(kind: str, gate: Gate):
    """The gate behind each kind of wrapper: the native hit path, the Python one (a lock or
    typed keys) and a method; gives the callable and its cache_info()."""
    if kind == "method":
        @kestrin.cachedmethod(lambda self: self.cache)
        def load(self, key):
            return self.gate(key)

        holder = Holder(gate)
        return (lambda key: load(holder, key)), None
    options = {"native": {}, "lock": {"lock": threading.Lock()}, "typed": {"typed": True}}[kind]
    wrapped = kestrin.cached(maxsize=64, **options)(gate)
    return wrapped, wrapped.cache_info


KINDS = ["native", "lock", "typed", "method"]


def wait_until(condition, what: str) -> None:
    deadline = time.monotonic() + 30
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.001)


def call_from_threads(call, key, count):
    results: list[object] = []
    errors: list[BaseException] = []

    def run():
        try:
            results.append(call(key))
        except BaseException as error:  # noqa: BLE001 - every outcome is checked
            errors.append(error)

    threads = [threading.Thread(target=run) for _ in range(count)]
    for thread in threads:
        thread.start()
    return threads, results, errors


def join(threads):
    for thread in threads:
        thread.join(30)
    assert not any(thread.is_alive() for thread in threads)


def inside_single_flight(threads) -> bool:
    """Whether every thread runs inside the single flight: once there while the first call is
    held, a thread shares that call whatever the scheduler does next."""
    frames = sys._current_frames()

    def inside(thread):
        frame = frames.get(thread.ident)
        while frame is not None:
            if Path(frame.f_code.co_filename).parts[-2:] == ("kestrin", "_single_flight.py"):
                return True
            frame = frame.f_back
        return False

    return all(inside(thread) for thread in threads)


def held_then_let_go(call, gate):
    """THREADS threads call key "k" while the first call is held; then it is let go."""
    threads, results, errors = call_from_threads(call, "k", THREADS)
    wait_until(lambda: len(gate.calls) == 1, "the first call")
    wait_until(lambda: inside_single_flight(threads), "every thread to reach the one call")
    gate.proceed.set()
    join(threads)
    return results, errors


@pytest.mark.parametrize("kind", KINDS)
def test_threads_missing_one_key_run_the_function_once(kind):
    gate = Gate()
    call, info = decorate(kind, gate)
    results, errors = held_then_let_go(call, gate)
    assert errors == [] and results == ["value of k"] * THREADS
    assert gate.calls == ["k"]
    assert call("k") == "value of k" and gate.calls == ["k"]
    if kind != "method":
        stats = info()
        assert stats.hits + stats.misses == THREADS + 1 and stats.hits >= 1


@pytest.mark.parametrize("kind", KINDS)
def test_an_exception_reaches_every_waiter_and_nothing_is_cached(kind):
    gate = Gate(fail=True)
    call, _ = decorate(kind, gate)
    results, errors = held_then_let_go(call, gate)
    assert results == [] and len(errors) == THREADS
    assert all(isinstance(error, LookupError) for error in errors)
    # Every thread that waited got the one call's exception; the next call computes again.
    assert len(gate.calls) == 1
    gate.fail = False
    assert call("k") == "value of k" and len(gate.calls) == 2


@pytest.mark.parametrize("kind", KINDS)
def test_a_slow_key_does_not_hold_up_another_key(kind):
    gate = Gate(only="slow")
    call, _ = decorate(kind, gate)
    threads, results, errors = call_from_threads(call, "slow", 2)
    wait_until(lambda: "slow" in gate.calls, "the slow call")
    assert call("fast") == "value of fast"
    # Had "fast" waited behind "slow", the slow calls would have ended (by their timeout) first.
    assert results == [] and errors == []
    gate.proceed.set()
    join(threads)
    assert results == ["value of slow"] * 2 and gate.calls.count("slow") == 1


def test_a_call_that_reenters_its_own_key_runs_uncached():
    calls = []

    @kestrin.cached(maxsize=8)
    def depth(n, nested=False):
        calls.append((n, nested))
        if not nested:
            # The same key again on this thread: waiting for itself would never end.
            return depth(n, nested=False) + 1 if len(calls) == 1 else 0
        return 0

    assert depth(3) == 1
    assert calls == [(3, False), (3, False)]
    assert depth(3) == 1 and len(calls) == 2


@pytest.mark.parametrize("kind", ["native", "lock"])
def test_counters_stay_exact_under_a_storm_of_threads(kind, tiny_switch_interval):
    keys = 40
    steps = 400
    calls: list[int] = []
    options = {"native": {}, "lock": {"lock": threading.Lock()}}[kind]

    @kestrin.cached(maxsize=None, cost=None, **options)
    def square(value):
        calls.append(value)
        return value * value

    start = threading.Barrier(THREADS)
    wrong: list[int] = []

    def hammer(index):
        start.wait()
        for step in range(steps):
            value = (index * 7 + step) % keys
            if square(value) != value * value:
                wrong.append(value)

    threads = [threading.Thread(target=hammer, args=(i,)) for i in range(THREADS)]
    for thread in threads:
        thread.start()
    join(threads)
    info = square.cache_info()
    stats = square.cache_stats()
    assert wrong == []
    assert sorted(calls) == list(range(keys))
    assert info.hits + info.misses == THREADS * steps
    assert (stats["hits"], stats["misses"]) == (info.hits, info.misses)
    assert stats["miss_cost"] == pytest.approx(keys)


def test_clearing_while_threads_miss_under_a_lock_does_not_deadlock():
    lock = threading.Lock()

    @kestrin.cached(maxsize=16, lock=lock)
    def triple(value):
        return 3 * value

    wrong: list[int] = []

    def call(index):
        for step in range(300):
            if index == 0 and step % 10 == 0:
                triple.cache_clear()
            elif triple(step % 20) != 3 * (step % 20):
                wrong.append(step)

    threads = [threading.Thread(target=call, args=(i,)) for i in range(4)]
    for thread in threads:
        thread.start()
    join(threads)
    assert wrong == []


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize(("threads", "closed"), [(2, True), (3, True), (3, False)])
def test_threads_whose_keys_need_each_other_all_finish(kind, threads, closed):
    """Thread i computes key i, which needs key i + 1 (and, closed, the last key needs key 0):
    once every thread holds its key, each wait leads to the next thread, and in a circle the
    thread whose wait would close it computes the key it needs uncached."""
    holding = threading.Barrier(threads, timeout=30)
    outermost = threading.local()
    calls: list[int] = []
    needed: dict[int, object] = {}

    def value(key):
        calls.append(key)
        if not getattr(outermost, "entered", False):
            outermost.entered = True
            holding.wait()
            if closed or key < threads - 1:
                needed[key] = call((key + 1) % threads)
        return key * 10

    call, _ = decorate(kind, value)
    results: dict[int, object] = {}

    def run(key):
        try:
            results[key] = call(key)
        except BaseException as error:  # noqa: BLE001 - every outcome is checked
            results[key] = error

    workers = [threading.Thread(target=run, args=(key,), daemon=True) for key in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join(30)
    assert not any(worker.is_alive() for worker in workers), "the threads wait on each other"
    assert results == {key: key * 10 for key in range(threads)}
    waiting = range(threads) if closed else range(threads - 1)
    assert needed == {key: (key + 1) % threads * 10 for key in waiting}
    # Each key computed once, and in a circle one key once more, uncached.
    assert sorted(set(calls)) == list(range(threads)) and len(calls) == threads + closed
    assert [call(key) for key in range(threads)] == [key * 10 for key in range(threads)]
    assert len(calls) == threads + closed


class Recalling:
    """An argument whose equality, once, calls the decorated function with a new key while the
    call it belongs to is inside the single flight."""

    fresh = iter(range(10**6, 2 * 10**6))

    def __init__(self, call) -> None:
        self.call = call
        self.armed = True

    def __hash__(self) -> int:
        return 7

    def __eq__(self, other) -> bool:
        if self.armed and inside_single_flight([threading.current_thread()]):
            self.armed = False
            self.call(next(self.fresh))
        return self is other


@pytest.mark.parametrize("kind", ["native", "typed", "method"])
def test_a_key_whose_equality_misses_again_inside_the_single_flight(kind):
    calls: list[object] = []

    def value(key):
        calls.append(key)
        return "value"

    call, _ = decorate(kind, value)
    first, second = Recalling(call), Recalling(call)
    results: list[object] = []
    worker = threading.Thread(target=lambda: results.extend([call(first), call(second)]),
                              daemon=True)
    worker.start()
    worker.join(30)
    assert not worker.is_alive(), "the call waits for itself"
    assert results == ["value", "value"] and len(calls) > 2
    assert [key for key in calls if isinstance(key, Recalling)] == [first, second]


@pytest.mark.parametrize("kind", ["native", "typed", "method"])
def test_a_key_compared_with_one_in_flight_may_miss_again(kind):
    proceed = threading.Event()
    calls: list[object] = []

    def value(key):
        calls.append(key)
        if key is first:
            proceed.wait(30)
        return "value"

    call, _ = decorate(kind, value)
    first, second = Recalling(call), Recalling(call)
    held = threading.Thread(target=call, args=(first,), daemon=True)
    held.start()
    wait_until(lambda: first in calls, "the held call")
    results: list[object] = []
    # Looking second up among the flights compares it with first, whose equality misses again.
    worker = threading.Thread(target=lambda: results.append(call(second)), daemon=True)
    worker.start()
    worker.join(30)
    proceed.set()
    held.join(30)
    assert not worker.is_alive() and not held.is_alive(), "the calls wait for each other"
    # first and second once each, and the keys their equality asked for.
    assert results == ["value"] and len(calls) > 2
    assert [key for key in calls if isinstance(key, Recalling)] == [first, second]

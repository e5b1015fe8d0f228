"""kestrin.Cache when Python code runs inside its times and numbers (a time's __sub__ or __add__,
a number's __float__, ttu, the timer) or inside a bulk set's input (update, __setstate__), and
re-initialises or changes the cache there: no crash, a RuntimeError for work measured under
settings that are gone, and the cache whole afterwards. Scripts that crashed before their mend
run in a fresh interpreter."""

from __future__ import annotations

import subprocess
import sys
import textwrap
from datetime import timedelta

import pytest

import kestrin

PRELUDE = """
import gc
import kestrin
from datetime import timedelta

def reinitialise():
    kestrin.Cache.__init__(cache, 8)
    # Fresh objects take the memory the old settings let go of.
    churn = [[object()] for _ in range(200)]

class When:
    # A time whose arithmetic re-initialises the cache once it is armed.
    armed = None

    def __init__(self, seconds):
        self.seconds = seconds

    def __sub__(self, other):
        if When.armed == "sub":
            When.armed = None
            reinitialise()
        return timedelta(seconds=self.seconds - other.seconds)

    def __add__(self, lifetime):
        if When.armed == "add":
            When.armed = None
            reinitialise()
        return When(self.seconds + lifetime.total_seconds())

class Number(int):
    # A number whose __float__ re-initialises the cache once it is armed.
    armed = False

    def __float__(self):
        if Number.armed:
            Number.armed = False
            reinitialise()
        return float(int(self))

def raises_reinitialised(call):
    try:
        call()
    except RuntimeError as error:
        assert "re-initialised" in str(error), error
    else:
        raise AssertionError("no RuntimeError")
    keys = list(cache)
    assert len(keys) == len(cache) == cache.currsize
    cache["after"] = 1
    assert cache["after"] == 1
"""

WHEN_TIMER = """
now = When(0)
cache = kestrin.Cache(8, ttl=timedelta(minutes=1), tti=timedelta(seconds=30), timer=lambda: now)
cache["a"] = 1
"""

NUMBER_TIMER = """
cache = kestrin.TTLCache(8, ttl=60, timer=lambda: Number(5))
cache["a"] = 1
"""

REENTRANT_TIMES = {
    "sub-in-set": (WHEN_TIMER, "When.armed = 'sub'", "cache.__setitem__('b', 2)"),
    "add-in-set": (WHEN_TIMER, "When.armed = 'add'", "cache.__setitem__('b', 2)"),
    "add-in-get": (WHEN_TIMER, "When.armed = 'add'", "cache.get('a')"),
    "sub-in-expire": (WHEN_TIMER, "When.armed = 'sub'", "cache.expire()"),
    "sub-in-expire-time": (WHEN_TIMER, "When.armed = 'sub'", "cache.expire(When(100))"),
    "sub-in-hold": (WHEN_TIMER, "When.armed = 'sub'", "cache.timer.__enter__()"),
    "float-in-timer": (NUMBER_TIMER, "Number.armed = True", "cache.__setitem__('b', 2)"),
    "float-in-expire-time": (NUMBER_TIMER, "Number.armed = True", "cache.expire(Number(70))"),
    "float-in-ttu": (
        "cache = kestrin.TLRUCache(8, ttu=lambda key, value, now: Number(now + 60), timer=lambda: 1)",
        "Number.armed = True", "cache.__setitem__('b', 2)"),
    "ttu-reinitialises": (
        "cache = kestrin.TLRUCache(8, ttu=lambda key, value, now: reinitialise() or now + 9, "
        "timer=lambda: 1)", "", "cache.__setitem__('b', 2)"),
}


def run_script(script: str) -> None:
    source = PRELUDE + textwrap.dedent(script) + "\nprint('done')\n"
    done = subprocess.run([sys.executable, "-P", "-c", source], capture_output=True, text=True,
                          timeout=120, stdin=subprocess.DEVNULL)
    assert (done.returncode, done.stdout) == (0, "done\n"), done.stderr


@pytest.mark.parametrize(("setup", "arm", "call"), REENTRANT_TIMES.values(),
                         ids=REENTRANT_TIMES.keys())
def test_times_that_reinitialise_the_cache_raise_runtime_error(setup, arm, call):
    run_script(f"{setup}\n{arm}\nraises_reinitialised(lambda: {call})\n")


EMPTIED_INPUTS = {
    # update's list pairs, emptied by getsizeof while their key and value are being set.
    "update-list-pairs": """
        pairs = [[("key%d" % number) * 3, [number] * 3] for number in range(4)]
        def size(value):
            for pair in pairs:
                pair.clear()
            gc.collect()
            return 1
        cache = kestrin.Cache(8, getsizeof=size)
        try:
            cache.update(pairs)
        except ValueError as error:
            assert "not a (key, value) pair" in str(error)
        assert dict(cache) == {"key0key0key0": [0, 0, 0]}, dict(cache)
    """,
    # __setstate__'s items and deadlines, emptied by getsizeof while they are being restored.
    "setstate-emptied": """
        source = kestrin.TTLCache(8, ttl=100)
        for number in range(4):
            source[("key%d" % number) * 3] = [number] * 3
        restore, arguments, state = source.__reduce__()
        items = [list(pair) for pair in state[0]]
        deadlines = state[2][1]
        def size(value):
            items.clear()
            deadlines.clear()
            gc.collect()
            return 1
        cache = restore(*arguments)
        kestrin.Cache.__init__(cache, 8, getsizeof=size, ttl=100)
        cache.__setstate__((items, None, state[2]))
        assert sorted(cache) == ["key%d" % number * 3 for number in range(4)], dict(cache)
    """,
    # repr, whose values' reprs re-initialise the cache while its maxsize is still to be shown.
    "repr-reinitialises": """
        class Loud:
            def __repr__(self):
                kestrin.Cache.__init__(cache, 2 ** 40)
                gc.collect()
                return "loud"
        # A bound no constant holds, so that the cache holds its only reference.
        cache = kestrin.Cache(int("4611686018427387907"))
        cache["key"] = Loud()
        assert repr(cache) == "Cache({'key': loud}, maxsize=4611686018427387907, currsize=1)"
    """,
    # The timer advancing the iterator whose next() called it.
    "timer-advances-its-iterator": """
        advancing = []
        def timer():
            if advancing:
                advancing.clear()
                try:
                    next(iterator)
                except RuntimeError as error:
                    assert "already executing" in str(error)
                else:
                    raise AssertionError("no RuntimeError")
            return 0
        cache = kestrin.TTLCache(8, ttl=60, timer=timer)
        cache.update((key, key) for key in range(4))
        iterator = iter(cache)
        advancing.append(True)
        assert list(iterator) == [0, 1, 2, 3]
    """,
    # A timer the cache alone holds, whose call re-initialises the cache: lru_cache's wrapper
    # stores the result in itself once the function returns.
    "timer-held-by-the-cache-alone": """
        import functools
        def make_timer():
            @functools.lru_cache(maxsize=4)
            def timer():
                reinitialise()
                return 5.0
            return timer
        cache = kestrin.TTLCache(8, ttl=1, timer=make_timer())
        assert cache.timer() == 5.0 and cache.timer is None
    """,
    # A key's __eq__ writing a number past the keys into the replay's buffer.
    "replay-buffer-changed": """
        import array
        from kestrin import _core
        numbers = array.array("q", [0, 1, 0, 1])
        class Key:
            def __hash__(self):
                return 1
            def __eq__(self, other):
                numbers[3] = 1 << 40
                return self is other
        cache = kestrin.Cache(8)
        keys = (Key(), Key())
        try:
            _core._replay_kestrin(cache, keys, numbers, None)
        except ValueError as error:
            assert "below distinct" in str(error)
        else:
            raise AssertionError("no ValueError")
    """,
}


@pytest.mark.parametrize("script", EMPTIED_INPUTS.values(), ids=EMPTIED_INPUTS.keys())
def test_inputs_changed_by_the_code_they_run(script):
    run_script(script)


class Stamp:
    """A time whose first subtraction runs a hook."""

    def __init__(self, seconds: float, hook=None) -> None:
        self.seconds = seconds
        self.hook = hook

    def __sub__(self, other: Stamp) -> timedelta:
        hook, self.hook = self.hook, None
        if hook is not None:
            hook()
        return timedelta(seconds=self.seconds - other.seconds)

    def __add__(self, lifetime: timedelta) -> Stamp:
        return Stamp(self.seconds + lifetime.total_seconds())


def test_a_first_time_read_inside_the_first_reading_is_the_origin_of_both():
    """The nested reading settles the origin: the outer one counts from it too, so an item
    whose time to live is 0 is born expired."""
    times = iter([Stamp(100, lambda: cache.get("other")), Stamp(40)])
    cache = kestrin.TTLCache(8, ttl=timedelta(0), timer=lambda: next(times))
    cache["key"] = 1
    assert cache.__reduce__()[2][0] == []


class Meddler:
    """A key whose __eq__, once armed, re-initialises the cache with another timer and sets the
    held key there."""

    armed = False

    def __init__(self, name: str) -> None:
        self.name = name

    def __hash__(self) -> int:
        return 1

    def __eq__(self, other: object) -> bool:
        if Meddler.armed:
            Meddler.armed = False
            kestrin.Cache.__init__(meddled, 8, tti=5, timer=lambda: later[0])
            meddled[held] = "new"
        return isinstance(other, Meddler) and self.name == other.name


later = [500.0]
held = Meddler("key")
meddled = kestrin.Cache(8)


@pytest.mark.parametrize("read", [lambda key: meddled.get(key), lambda key: meddled.pop(key)],
                         ids=["get", "pop"])
def test_a_read_whose_key_reinitialises_the_cache_raises(read):
    """Its time was read from the old timer: under the new one it would keep or drop the item
    at the wrong time."""
    later[0] = 500.0
    kestrin.Cache.__init__(meddled, 8, tti=1000, timer=lambda: 0.0)
    meddled[held] = "old"
    Meddler.armed = True
    with pytest.raises(RuntimeError, match="re-initialised"):
        read(Meddler("key"))
    assert dict(meddled.items()) == {held: "new"}
    later[0] = 600.0
    assert held not in meddled

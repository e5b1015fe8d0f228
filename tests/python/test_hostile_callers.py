"""kestrin.Cache when a subclass, a callback, a key or the allocator works against it: no crash, no
hang, and the cache whole afterwards. Scripts that crashed or hung the interpreter before their
mend run in a fresh one, so that this suite outlives them."""

from __future__ import annotations

import gc
import importlib.util
import math
import subprocess
import sys
import textwrap
import weakref

import pytest

import kestrin

# Checks a script ends with: what the cache holds agrees with its length and its weight.
WHOLE = """
def check_whole(cache, size=lambda value: 1):
    keys = list(cache)
    assert len(keys) == len(set(keys)) == len(cache), (keys, len(cache))
    assert cache.currsize == sum(size(cache[key]) for key in keys) <= cache.maxsize
"""

SUBCLASS_GETSIZEOF = """
class Weighed(kestrin.Cache):
    def getsizeof(self, value):
        return len(value)

cache = Weighed(100)
for number in range(300):
    # Fresh objects between sets take any memory the cache let go of.
    churn = [(object(), [number]) for _ in range(20)]
    cache[number] = "x" * (number % 7 + 1)
    check_whole(cache, len)
"""

ON_EVICT_REINITIALISES = """
seen = []

def make_callback():
    def note(key, value):
        seen.append(key)
        cache.__init__(10, getsizeof=len)
        churn = [(object(), [key]) for _ in range(50)]
    return note

# The callback is held by the cache alone, which the re-initialisation drops.
cache = kestrin.Cache(10, getsizeof=len, on_evict=make_callback())
cache.update((key, "ab") for key in range(5))
cache["big"] = "x" * 10
assert sorted(seen) == [0, 1, 2, 3, 4], seen
assert len(cache) == 0
cache["after"] = "abc"
check_whole(cache, len)
"""

HEAVIER_VALUE_WITHOUT_COST = """
for key in range(16):
    cache = kestrin.Cache(16, getsizeof=len, layout=[("cost_aware_lfu", 1), ("alru", 1)])
    cache.update((other, "x") for other in range(16))
    cache.set(key, "x" * 9, cost=0)
    assert cache[key] == "x" * 9
    check_whole(cache, len)
"""

LONG_CHAIN_RELEASED = """
head = kestrin.Cache(math.inf)
for _ in range(200_000):
    outer = kestrin.Cache(math.inf)
    outer[0] = head
    head = outer
del head, outer
"""

# The sampled keys' index in the shadow grows as keys arrive; with the address space capped a
# little above what is in use, one of its growths fails.
ENGINE_ALLOCATION_FAILS = """
import resource

def address_space():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

items = 1 << 17
cache = kestrin.Cache(items, sample_rate=1, seed=1)
keys = list(range(4 * items))
# Full first, so that what fails is a full cache's large allocations (its simulations' rebuilds),
# which a sanitized run refuses as a plain one does: its allocator ends the process instead
# when a small allocation of a filling cache cannot be mapped.
for key in keys[:items]:
    cache[key] = 1

# The MemoryError of the first cache call that fails; one from anywhere else ends the script.
def fill():
    for round_number in range(12):
        for number in range(items):
            key = keys[(number * 7 + round_number * items // 3) % len(keys)]
            try:
                if cache.get(key) is None:
                    cache[key] = 1
            except MemoryError as error:
                return error
    return None

resource.setrlimit(resource.RLIMIT_AS, (address_space() + (2 << 20), resource.RLIM_INFINITY))
raised = fill()
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
assert raised is not None
check_whole(cache)
for key in keys[:items]:
    cache[key] = 2
check_whole(cache)
"""

# Every 2-tuple the interpreter keeps for reuse is taken first, so that building popitem's pair
# has to allocate.
POPITEM_RESULT_FAILS = """
import _testcapi

cache = kestrin.Cache(4, layout=[("fifo", 2), ("fifo", 2)])
cache.update((key, key) for key in range(4))
raised = False
pairs = [(number, number) for number in range(5000)]
_testcapi.set_nomemory(0)
try:
    cache.popitem()
except MemoryError:
    raised = True
_testcapi.remove_mem_hooks()
del pairs
assert raised
check_whole(cache)
assert sorted(cache) == [0, 1, 2, 3]
cache.update((key, key) for key in range(10, 20))
check_whole(cache)
assert len(cache) == 4
"""


@pytest.mark.parametrize(
    "script",
    [
        pytest.param(SUBCLASS_GETSIZEOF, id="subclass-getsizeof-is-kept-alive"),
        pytest.param(ON_EVICT_REINITIALISES, id="on-evict-reinitialising-the-cache"),
        pytest.param(HEAVIER_VALUE_WITHOUT_COST, id="set-never-evicts-its-own-key-forever"),
        pytest.param(LONG_CHAIN_RELEASED, id="long-chain-of-caches-released"),
        pytest.param(ENGINE_ALLOCATION_FAILS, id="engine-allocation-failure-is-memory-error"),
        pytest.param(POPITEM_RESULT_FAILS, id="popitem-whose-result-cannot-be-built",
                     marks=pytest.mark.skipif(importlib.util.find_spec("_testcapi") is None,
                                              reason="an interpreter without _testcapi")),
    ],
)
@pytest.mark.slow
def test_in_a_fresh_interpreter(script):
    source = "import math\nimport kestrin\n" + WHOLE + textwrap.dedent(script) + "print('done')\n"
    done = subprocess.run([sys.executable, "-P", "-c", source], capture_output=True, text=True,
                          timeout=120, stdin=subprocess.DEVNULL)
    assert (done.returncode, done.stdout) == (0, "done\n"), done.stderr


@pytest.mark.parametrize("setting", ["getsizeof", "getcost"])
def test_a_set_whose_callable_reinitialises_the_cache_raises_and_stores_nothing(setting):
    """The value was measured under settings that are gone: storing it could overfill the
    smaller cache the callable made."""
    def shrink(*args):
        cache.__init__(2, getsizeof=len)
        return len(args[-1])

    cache = kestrin.Cache(10, **{"getsizeof": len, setting: shrink})
    with pytest.raises(RuntimeError, match="re-initialised"):
        cache["key"] = "x" * 5
    assert (len(cache), cache.currsize, cache.maxsize) == (0, 0, 2)
    cache["key"] = "xy"
    assert cache.currsize == 2


class Number(int):
    """An int setting that can refer back to the cache."""


class Unbounded(float):
    """A float maxsize (infinity) that can refer back to the cache."""


@pytest.mark.parametrize(
    ("name", "kind", "number"),
    [("maxsize", Unbounded, math.inf), ("sample_rate", Number, 4), ("seed", Number, 3)],
)
def test_a_setting_that_refers_back_to_the_cache_is_collected(name, kind, number):
    setting = kind(number)
    cache = kestrin.Cache(**{"maxsize": 8, name: setting})
    setting.cache = cache
    ref = weakref.ref(cache)
    del cache, setting
    gc.collect()
    assert ref() is None

"""Python half of scripts/soak: drives one KestrinImpl with Zipf-distributed keys (a get, a set on
every miss, the evicted items drained with popitem after every set, a clear every so often)
against a model of the keys it holds, samples resident memory, and exits with status 1 if memory
grows after warm-up beyond a small bound or if any key that entered is unaccounted for."""

from __future__ import annotations

import argparse
import itertools
import json
import os
import random
import sys
import tempfile

import _kestrin_impl

CAPACITY = 1 << 14
KEY_SPACE = 1 << 18
ZIPF_EXPONENT = 0.9
CLEAR_EVERY = 2_000_000
SAMPLE_EVERY = 500_000
# Two clear cycles: by then every structure, the interpreter's included, has its working size.
WARM_UP = 2 * CLEAR_EVERY
GROWTH_BOUND_KIB = 4096
BATCH = 100_000
NO_ITEM = (0.0, 2**64 - 1)

CONFIG = {
    "cache": {"capacity": CAPACITY, "num_of_quanta": 16, "num_of_blocks": 3, "sample_rate": 16,
              "aging_window_multiplier": 10, "decision_window_multiplier": 2, "seed": 7,
              "sample_size": 16},
    "count_min_sketch": {"error": 0.0001, "probability": 0.99},
    "blocks": [{"type": "fifo", "initial_quanta": 4}, {"type": "alru", "initial_quanta": 8},
               {"type": "cost_aware_lfu", "initial_quanta": 4}],
}


def resident_kib() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGESIZE") // 1024


def value_of(key: int) -> tuple[float, int]:
    # Every value follows from its key, so whatever comes back can be checked.
    return 1.0 + key % 13, 1 + key % 5


def fail(what: str) -> None:
    print(f"FAIL: {what}", flush=True)
    sys.exit(1)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("operations", type=int, nargs="?", default=20_000_000)
    operations = parser.parse_args().operations

    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as file:
        json.dump(CONFIG, file)
    try:
        cache = _kestrin_impl.KestrinImpl(file.name)
    finally:
        os.unlink(file.name)

    rng = random.Random(1)
    cumulative = list(itertools.accumulate(1.0 / (rank + 1) ** ZIPF_EXPONENT
                                           for rank in range(KEY_SPACE)))
    population = range(KEY_SPACE)
    values = [value_of(key) for key in population]
    held: set[int] = set()
    entered = refused = popped = cleared = hits = 0
    op = 0
    next_clear, next_sample = CLEAR_EVERY, SAMPLE_EVERY
    warm_kib = peak_kib = 0
    print("operations,resident_kib,held,entered,refused,popped,cleared,hit_ratio", flush=True)
    while op < operations:
        for key in rng.choices(population, cum_weights=cumulative, k=BATCH):
            op += 1
            got = cache.get(key, NO_ITEM)
            if got != NO_ITEM:
                if key not in held or got != values[key]:
                    fail(f"get({key}) gave {got}")
                hits += 1
            else:
                if key in held:
                    fail(f"get missed held key {key}")
                cache[key] = values[key]
                op += 1
                entered += 1
                if key in cache:
                    held.add(key)
                else:
                    refused += 1
                while True:
                    out, value = cache.popitem()
                    op += 1
                    if value == NO_ITEM:
                        break
                    if out not in held or out in cache or value != values[out]:
                        fail(f"popitem gave {out}: {value}")
                    held.discard(out)
                    popped += 1
            if op >= next_sample:
                next_sample += SAMPLE_EVERY
                if len(cache) != len(held) or set(cache.keys()) != held:
                    fail("the cache's keys differ from the model's")
                if entered != len(held) + refused + popped + cleared:
                    fail("a key that entered is unaccounted for")
                kib = resident_kib()
                if op <= WARM_UP:
                    warm_kib = max(warm_kib, kib)
                else:
                    peak_kib = max(peak_kib, kib)
                if next_sample % (4 * SAMPLE_EVERY) == SAMPLE_EVERY:
                    print(f"{op},{kib},{len(held)},{entered},{refused},{popped},{cleared},"
                          f"{hits / op:.4f}", flush=True)
            if op >= next_clear:
                next_clear += CLEAR_EVERY
                cleared += len(held)
                cache.clear()
                held.clear()
            if op >= operations:
                break
    growth = peak_kib - warm_kib if peak_kib else 0
    print(f"drained: resident peak in warm-up {warm_kib} KiB, peak after {peak_kib} KiB, "
          f"growth {growth} KiB (bound {GROWTH_BOUND_KIB})")
    print(f"accounting: entered {entered} = held {len(held)} + refused {refused} + popped {popped}"
          f" + cleared {cleared}")
    if entered != len(held) + refused + popped + cleared:
        fail("a key that entered is unaccounted for")
    if growth > GROWTH_BOUND_KIB:
        fail("resident memory grew after warm-up")
    print("PASS")


if __name__ == "__main__":
    main()

"""@kestrin.cached beside functools.lru_cache on calls that differ in cost.

A few slow keys (each call sleeps a millisecond) recur now and then among many fast keys that
recur more often. Both memoizers get the same maxsize and the same seeded stream of calls; the
summary shows their hits, the time spent in calls that missed, the time saved against no cache,
and the layout the kestrin cache adapted to. Times are wall-clock seconds of this one run.
"""

from __future__ import annotations

import argparse
import functools
import random
import sys
import time

import kestrin

SLOW_SECONDS = 0.001
FAST_SECONDS = 0.00001


def stream(calls: int, fast_keys: int, slow_keys: int, seed: int) -> list[tuple[str, int]]:
    rng = random.Random(seed)
    fast = [("fast", number) for number in range(fast_keys)]
    slow = [("slow", number) for number in range(slow_keys)]
    weights = [1.0 / (rank + 1) ** 0.8 for rank in range(fast_keys)]
    return [rng.choice(slow) if rng.random() < 0.05 else rng.choices(fast, weights)[0]
            for _ in range(calls)]


def load(key: tuple[str, int]) -> int:
    time.sleep(SLOW_SECONDS if key[0] == "slow" else FAST_SECONDS)
    return key[1]


def run(wrapped, keys) -> float:
    start = time.perf_counter()
    for key in keys:
        wrapped(key)
    return time.perf_counter() - start


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=20_000)
    parser.add_argument("--fast-keys", type=int, default=2_000)
    parser.add_argument("--slow-keys", type=int, default=100)
    parser.add_argument("--maxsize", type=int, default=256)
    parser.add_argument("--seed", type=int, default=3)
    args = parser.parse_args()
    keys = stream(args.calls, args.fast_keys, args.slow_keys, args.seed)
    # Measured, not summed: a short sleep takes longer than it asks for.
    uncached = run(load, keys)
    print(f"{len(keys)} calls: {args.fast_keys} fast keys (Zipf 0.8), {args.slow_keys} slow keys "
          f"(5 % of the calls, {SLOW_SECONDS * 1e3:.0f} ms each); maxsize {args.maxsize}")
    for name, wrapped in (("kestrin.cached", kestrin.cached(maxsize=args.maxsize)(load)),
                          ("functools.lru_cache", functools.lru_cache(args.maxsize)(load))):
        seconds = run(wrapped, keys)
        info = wrapped.cache_info()
        print(f"\n{name}:\n  hits: {info.hits}  misses: {info.misses}\n"
              f"  time in the run: {seconds:.2f} s ({uncached:.2f} s without a cache)\n"
              f"  time saved against no cache: {uncached - seconds:.2f} s")
        if name == "kestrin.cached":
            stats = wrapped.cache_stats()
            print(f"  measured miss cost: {stats['miss_cost']:.2f} s, cost saved: "
                  f"{stats['cost_saved']:.2f} s\n  layout: {stats['layout']} "
                  f"({stats['moves']} quantum moves)")
    return 0


if __name__ == "__main__":
    sys.exit(main())

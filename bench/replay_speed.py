"""How much faster `python -m kestrin replay` replays kestrin.Cache than a Python loop does.

For each size, the native replay (kestrin._core._replay_kestrin over the whole log) and the
plain Python loop over kestrin.Cache (get, and on a miss set with the line's cost) run in turn
on the same log in this one process, their order swapped every repetition, garbage collection
paused; the table gives the median seconds of each and their ratio, and checks that both
missed the same requests.

    .venv/bin/python scripts/demo_replay_log.py --requests 1000000 --distinct-keys 100000 LOG
    .venv/bin/python -P bench/replay_speed.py LOG [--sizes N,N,...] [--repetitions R]
"""

from __future__ import annotations

import argparse
import gc
import statistics
import sys
import time
from typing import Callable

import kestrin
from kestrin import _core
from kestrin._replay_log import Log, read_log


def native(log: Log, size: int) -> int:
    misses, _ = _core._replay_kestrin(kestrin.Cache(maxsize=size), log.keys, log.numbers,
                                      log.costs)
    return int(misses)


def python_loop(keys: list[str], costs: list[float], size: int) -> int:
    cache: kestrin.Cache[str, bool] = kestrin.Cache(maxsize=size)
    get, set_ = cache.get, cache.set
    misses = 0
    for key, cost in zip(keys, costs):
        if get(key) is None:
            misses += 1
            set_(key, True, cost=cost)
    return misses


def timed(run: Callable[[], int]) -> tuple[float, int]:
    gc.disable()
    try:
        started = time.perf_counter()
        misses = run()
        return time.perf_counter() - started, misses
    finally:
        gc.enable()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("log", help="a request log, as python -m kestrin replay reads")
    parser.add_argument("--sizes", default="100,1000,10000,50000")
    parser.add_argument("--repetitions", type=int, default=3)
    arguments = parser.parse_args()
    log = read_log(arguments.log)
    keys = [log.keys[number] for number in log.numbers]
    costs = list(log.costs) if log.costs is not None else [1.0] * len(keys)
    print(f"{log.requests} requests, {len(log.keys)} distinct keys, Python {sys.version.split()[0]}")
    print()
    print("| size | native replay s | Python loop s | Python loop / native |")
    print("| ---: | ---: | ---: | ---: |")
    for size in map(int, arguments.sizes.split(",")):
        native_times: list[float] = []
        loop_times: list[float] = []
        for repetition in range(arguments.repetitions):
            runs = [("native", lambda: native(log, size)),
                    ("loop", lambda: python_loop(keys, costs, size))]
            misses: dict[str, int] = {}
            for name, run in runs if repetition % 2 == 0 else runs[::-1]:
                seconds, misses[name] = timed(run)
                (native_times if name == "native" else loop_times).append(seconds)
            assert misses["native"] == misses["loop"], (size, misses)
        fast, slow = statistics.median(native_times), statistics.median(loop_times)
        print(f"| {size} | {fast:.3f} | {slow:.3f} | {slow / fast:.2f}x |")
    return 0


if __name__ == "__main__":
    sys.exit(main())

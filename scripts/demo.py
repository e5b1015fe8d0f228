"""Drives KestrinImpl over a generated, seeded workload as a read-through cache would.

The workload: Zipf-distributed keys with a one-off scan of never-seen keys in the middle, and a
fixed heavy-tailed miss cost per key. The adaptive cache runs beside the same cache with its layout
held still (a decision window longer than the run), on the same stream; the summary shows both,
the layout after every decision that moved a quantum (marking the moves that undid the one before)
and a headline of the two side by side on hit ratio and miss cost, the figure this demo is about.
The bundled configuration stamps accesses with an operation count, so a run repeats exactly.
"""

from __future__ import annotations

import argparse
import bisect
import json
import random
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path

import _kestrin_impl

HELD_STILL_MULTIPLIER = 10**12


@dataclass
class Summary:
    requests: int = 0
    hits: int = 0
    miss_cost: float = 0.0

    def lines(self) -> list[str]:
        misses = self.requests - self.hits
        return [
            f"requests: {self.requests}",
            f"hits: {self.hits}",
            f"misses: {misses}",
            f"hit ratio: {self.hits / self.requests:.4f}",
            f"miss cost per request: {self.miss_cost / self.requests:.4f}",
        ]


def generate_workload(requests: int, distinct_keys: int, exponent: float, scan_length: int,
                      seed: int) -> list[int]:
    rng = random.Random(seed)
    weights = [1.0 / (rank + 1) ** exponent for rank in range(distinct_keys)]
    total = sum(weights)
    cdf, running = [], 0.0
    for weight in weights:
        running += weight / total
        cdf.append(running)
    # Scrambled ranks, so hot keys are not small adjacent integers.
    universe = rng.sample(range(1, 1 << 62), distinct_keys)
    keys = [universe[min(bisect.bisect_left(cdf, rng.random()), distinct_keys - 1)]
            for _ in range(requests)]
    scan_start = requests // 2
    keys[scan_start:scan_start] = [(1 << 63) + i for i in range(scan_length)]
    return keys


def miss_cost(key: int) -> float:
    """A fixed Pareto-distributed cost per key (shape 1.2, minimum 1)."""
    return random.Random(key).paretovariate(1.2)


def quanta(layout: str) -> list[int]:
    """Each block's quanta in a configuration report ("FIFO: 4, ALRU: 8, CostAwareLFU: 4")."""
    return [int(part.rsplit(":", 1)[1]) for part in layout.strip().split(",")]


class MoveLog:
    """Prints the layout after every move, marking a move that undid the one before it."""

    def __init__(self, start: str) -> None:
        self.last = quanta(start)
        self.change: list[int] | None = None
        self.moves = 0
        self.reversals = 0

    def __call__(self, at: int, layout: str) -> None:
        now = quanta(layout)
        change = [b - a for a, b in zip(self.last, now)]
        undoes = self.change is not None and change == [-step for step in self.change]
        self.moves += 1
        self.reversals += undoes
        mark = "  (undoes the move before)" if undoes else ""
        print(f"  after {at:>7} requests: {layout.strip()}{mark}")
        self.last, self.change = now, change


def replay(cache: _kestrin_impl.KestrinImpl, keys: list[int], on_move) -> Summary:
    summary = Summary()
    layout = repr(cache)
    for key in keys:
        summary.requests += 1
        if key in cache:
            cache[key]
            summary.hits += 1
            continue
        cost = miss_cost(key)
        summary.miss_cost += cost
        cache[key] = (cost, 1)
        while cache.popitem()[1][1] != 18446744073709551615:
            pass
        now = repr(cache)
        if now != layout:
            on_move(summary.requests, now)
            layout = now
    return summary


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("config", nargs="?", type=Path,
                        default=Path(__file__).resolve().parent.parent / "examples/adaptive_pipeline.json")
    parser.add_argument("--requests", type=int, default=400_000)
    parser.add_argument("--distinct-keys", type=int, default=50_000)
    parser.add_argument("--zipf", type=float, default=0.9)
    parser.add_argument("--scan", type=int, default=20_000)
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args()

    keys = generate_workload(args.requests, args.distinct_keys, args.zipf, args.scan, args.seed)
    config = json.loads(args.config.read_text())

    print(f"workload: {len(keys)} requests, Zipf {args.zipf} over {args.distinct_keys} keys, "
          f"a scan of {args.scan} one-off keys in the middle")
    adaptive = _kestrin_impl.KestrinImpl(str(args.config))
    print(f"starting layout: {repr(adaptive)}", end="")
    print("layout after every decision that moved a quantum:")
    log = MoveLog(repr(adaptive))
    adaptive_summary = replay(adaptive, keys, log)
    print(f"moves: {log.moves}, of which {log.reversals} undid the move before")

    config["cache"]["decision_window_multiplier"] = HELD_STILL_MULTIPLIER
    with tempfile.NamedTemporaryFile("w", suffix=".json") as held_config:
        json.dump(config, held_config)
        held_config.flush()
        held = _kestrin_impl.KestrinImpl(held_config.name)
        held_summary = replay(held, keys, lambda at, layout: None)

    for title, summary, cache in (("adaptive", adaptive_summary, adaptive),
                                  ("held still", held_summary, held)):
        print(f"\n{title}:")
        for line in summary.lines():
            print(f"  {line}")
        print(f"  configuration: {repr(cache)}", end="")
    ratio = adaptive_summary.miss_cost / held_summary.miss_cost
    print(f"\nmiss cost, adaptive / held still: {ratio:.4f}")
    print("\n" + headline(adaptive_summary, held_summary))
    return 0


def headline(adaptive: Summary, held: Summary) -> str:
    """Adaptive against held still on one stream: hit ratio, and miss cost, which the adaptation
    minimises and this demo is about; says which wins on each."""
    def verdict(ours: float, theirs: float, lower_wins: bool) -> str:
        if ours == theirs:
            return "a tie"
        return "adaptive wins" if (ours < theirs) == lower_wins else "held still wins"

    adaptive_hits, held_hits = adaptive.hits / adaptive.requests, held.hits / held.requests
    adaptive_cost, held_cost = adaptive.miss_cost / adaptive.requests, held.miss_cost / held.requests
    return (f"headline: miss cost per request {adaptive_cost:.4f} adaptive vs {held_cost:.4f} "
            f"held still ({(adaptive_cost / held_cost - 1) * 100:+.1f} %, "
            f"{verdict(adaptive_cost, held_cost, True)}); hit ratio {adaptive_hits:.4f} vs "
            f"{held_hits:.4f} ({verdict(adaptive_hits, held_hits, False)})")


if __name__ == "__main__":
    sys.exit(main())

"""Writes a seeded request log for `python -m kestrin replay`: one `key,cost` line a request.

Keys are drawn Zipf-distributed from a fixed population; each key has a fixed, heavy-tailed miss
cost (Pareto), so that a few rare keys are worth far more than the common ones.
"""

from __future__ import annotations

import argparse
import random
import sys
from pathlib import Path


def write_log(path: Path, requests: int, distinct_keys: int, zipf: float, seed: int) -> None:
    rng = random.Random(seed)
    weights = [1.0 / (rank + 1) ** zipf for rank in range(distinct_keys)]
    costs = [round(rng.paretovariate(1.2), 3) for _ in range(distinct_keys)]
    ranks = rng.choices(range(distinct_keys), weights, k=requests)
    path.write_text("".join(f"item:{rank},{costs[rank]}\n" for rank in ranks))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("path", type=Path)
    parser.add_argument("--requests", type=int, default=300_000)
    parser.add_argument("--distinct-keys", type=int, default=30_000)
    parser.add_argument("--zipf", type=float, default=0.9)
    parser.add_argument("--seed", type=int, default=22)
    arguments = parser.parse_args()
    write_log(arguments.path, arguments.requests, arguments.distinct_keys, arguments.zipf,
              arguments.seed)
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""One case of the expiry part's instruction counts, run under callgrind by expiry.instructions.

Run as ``python -m kestrin_bench.expiry_probe CONTENDER OPERATION CAPACITY OPERATIONS COUNTED``.
Every key list is made before anything is measured and is the same whether COUNTED is OPERATIONS
or 0, so that the difference of two runs is the work of OPERATIONS operations alone (the loop's
own few instructions included, the same for every contender).
"""

from __future__ import annotations

import random
import sys

from kestrin_bench.expiry import contenders


def main(contender: str, operation: str, capacity: int, operations: int, counted: int) -> None:
    rng = random.Random(5)
    fill = rng.sample(range(1 << 62), capacity)
    streams = {"get_hit": [rng.choice(fill) for _ in range(operations)],
               "set_new": [rng.randrange(1 << 62, 1 << 63) for _ in range(operations)]}
    make, get_loop, set_loop = contenders()[contender]
    cache = make(capacity)
    set_loop(cache, fill)
    (get_loop if operation == "get_hit" else set_loop)(cache, streams[operation][:counted])


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))

"""One case of the package's instruction counts, run under callgrind by package_speed.

Run as ``python -m kestrin_bench.package_probe CONTENDER OPERATION KEYS CAPACITY OPERATIONS
COUNTED``. Every key list is made before anything is measured and is the same whether COUNTED is
OPERATIONS or 0, so that the difference of two runs is the work of OPERATIONS operations alone
(the loop's own few instructions included, the same for every contender).
"""

from __future__ import annotations

import random
import sys

from kestrin_bench.package_speed import _call, _get, _keys, _set, mappings, memoizers


def main(contender: str, operation: str, kind: str, capacity: int, operations: int,
         counted: int) -> None:
    rng = random.Random(5)
    numbers = rng.sample(range(1 << 62), capacity)
    hits = [rng.choice(numbers) for _ in range(operations)]
    new = [rng.randrange(1 << 62, 1 << 63) for _ in range(operations)]
    fill = _keys(kind, numbers)
    stream = (_keys(kind, hits) if operation != "set_new" else _keys(kind, new))[:counted]
    if operation == "call_hit":
        function = memoizers()[contender](capacity)
        _call(function, fill)
        _call(function, stream)
    else:
        cache = mappings()[contender](capacity)
        _set(cache, fill)
        (_get if operation == "get_hit" else _set)(cache, stream)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]),
         int(sys.argv[6]))

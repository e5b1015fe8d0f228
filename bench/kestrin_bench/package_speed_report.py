"""Section 2b of RESULTS.md (the kestrin package's speed) and its rows in the summary of aims."""

from __future__ import annotations

from kestrin_bench.report_common import ratio, table

PACKAGE_PEERS = ("lru-dict LRU", "cachebox.LRUCache")


def section(package: dict) -> str:
    """Section 2b: the package's speed and, where valgrind ran, its instruction counts."""
    return "\n".join(text for text in (_speed_section(package), _instructions_section(package))
                     if text)


def _speed_section(package: dict) -> str:
    """The kestrin package's rows: nanoseconds per operation, and the two ratios of its aims."""
    results = package["results"]
    cells = {(r["contender"], r["operation"], r["keys"], r["capacity"]): r["ns_per_op"]
             for r in results}
    lines = [
        "## 2b. The kestrin package",
        "",
        "Nanoseconds per operation (median of the repetitions), all contenders side by side in "
        "one process, order rotated every repetition. kestrin.Cache runs its default settings. "
        "Aims: kestrin.Cache at most 1.0x the faster of lru-dict and cachebox.LRUCache, and "
        "cachetools.LRUCache at least 5x kestrin.Cache; @kestrin.cached at most 1.0x "
        "functools.lru_cache.",
        "",
    ]
    rows = []
    for capacity in sorted({r["capacity"] for r in results}):
        for keys in ("int", "str"):
            for operation in ("get_hit", "set_new"):
                ours = cells.get(("kestrin.Cache", operation, keys, capacity))
                peers = [cells[(name, operation, keys, capacity)] for name in PACKAGE_PEERS
                         if (name, operation, keys, capacity) in cells]
                slow = cells.get(("cachetools.LRUCache", operation, keys, capacity))
                if ours is None or not peers or slow is None:
                    continue
                rows.append([f"Cache {operation}", keys, str(capacity), f"{ours:.0f}",
                             f"{min(peers):.0f}", f"{slow:.0f}", ratio(ours, min(peers)),
                             ratio(slow, ours)])
            ours = cells.get(("@kestrin.cached", "call_hit", keys, capacity))
            lru = cells.get(("functools.lru_cache", "call_hit", keys, capacity))
            slow = cells.get(("cachetools.cached", "call_hit", keys, capacity))
            if ours is not None and lru is not None and slow is not None:
                rows.append(["cached call_hit", keys, str(capacity), f"{ours:.0f}", f"{lru:.0f}",
                             f"{slow:.0f}", ratio(ours, lru), ratio(slow, ours)])
    lines += [table(["row", "keys", "capacity", "kestrin ns", "fastest peer ns",
                     "cachetools ns", "kestrin / fastest peer", "cachetools / kestrin"], rows,
                    "lllrrrrr"), ""]
    return "\n".join(lines)


def _instructions_section(package: dict) -> str:
    """The same cases counted in instructions per operation under callgrind, which the noise of
    a shared machine does not move; absent when valgrind was not installed."""
    results = package.get("instructions", [])
    if not results:
        return ""
    cells = {(r["contender"], r["operation"], r["keys"], r["capacity"]): r["instructions_per_op"]
             for r in results}
    capacities = sorted({r["capacity"] for r in results})
    lines = [
        "### Instructions per operation (callgrind)",
        "",
        f"{'Capacity' if len(capacities) == 1 else 'Capacities'} "
        f"{', '.join(map(str, capacities))}; each figure is the difference of two runs, "
        f"with and without the operations, over {results[0]['operations']} operations, the Python "
        "loop included (the same for every contender). The peer is the one with fewer "
        "instructions.",
        "",
    ]
    rows = []
    for capacity in capacities:
        for operation, ours_name, peer_names in (
                ("get_hit", "kestrin.Cache", PACKAGE_PEERS),
                ("set_new", "kestrin.Cache", PACKAGE_PEERS),
                ("call_hit", "@kestrin.cached", ("functools.lru_cache",))):
            for keys in ("int", "str"):
                ours = cells.get((ours_name, operation, keys, capacity))
                peers = {name: cells[(name, operation, keys, capacity)] for name in peer_names
                         if (name, operation, keys, capacity) in cells}
                if ours is None or not peers:
                    continue
                peer = min(peers, key=peers.get)
                rows.append([f"{ours_name} {operation}", keys, str(capacity), f"{ours:.0f}",
                             peer, f"{peers[peer]:.0f}", ratio(ours, peers[peer])])
    lines += [table(["row", "keys", "capacity", "kestrin", "peer", "peer's", "kestrin / peer"],
                    rows, "llrrlrr"), ""]
    return "\n".join(lines)


def aims(package: dict) -> list[list[str]]:
    """The summary's rows: each speed aim of the package over every case, with its worst."""
    rows = []
    results = package["results"]
    ns = {(r["contender"], r["operation"], r["keys"], r["capacity"]): r["ns_per_op"]
          for r in results}
    cases = sorted({(keys, capacity) for (_, _, keys, capacity) in ns})
    targets = (("get_hit", ("lru-dict LRU", "cachebox.LRUCache"), "kestrin.Cache", 1.0,
                "kestrin.Cache get hit: at most 1.0x the faster of lru-dict and cachebox.LRUCache"),
               ("set_new", ("cachebox.LRUCache",), "kestrin.Cache", 1.5,
                "kestrin.Cache set of a new key into a full cache: at most 1.5x cachebox.LRUCache"),
               ("call_hit", ("functools.lru_cache",), "@kestrin.cached", 1.0,
                "@kestrin.cached hit: at most 1.0x functools.lru_cache"))
    for operation, peers, ours, limit, aim in targets:
        cells = []
        for keys, capacity in cases:
            mine = ns.get((ours, operation, keys, capacity))
            theirs = [ns[(p, operation, keys, capacity)] for p in peers
                      if (p, operation, keys, capacity) in ns]
            if mine and theirs:
                cells.append((mine / min(theirs), f"{keys} keys, {capacity} items"))
        if cells:
            rows.append(_worst_ratio_row(aim, cells, limit))
    return rows


def _worst_ratio_row(aim: str, cells: list[tuple[float, str]], limit: float) -> list[str]:
    """A row for an aim over cells of (ratio, where): how many meet it and the worst."""
    worst, where = max(cells)
    within = sum(value <= limit for value, _ in cells)
    return [aim, f"{within} of {len(cells)} cells; worst {worst:.2f}x ({where})",
            "met" if within == len(cells) else f"not met ({worst / limit:.2f}x over)"]

"""The expiry part's section of RESULTS.md and its standing against the expiry aims."""

from __future__ import annotations

from kestrin_bench.expiry import OURS, REFERENCE
from kestrin_bench.report_common import ratio, table

OPERATIONS = {"get_hit": ("get hit", 1.0), "set_new": ("set of a new key", 1.5)}
MEMORY_ALLOWANCE = 16.0


def _speed_rows(speed: list[dict]) -> tuple[list[list[str]], list[list[str]]]:
    """The speed table's rows and the aims' rows."""
    by_cell: dict[tuple[str, int], dict[str, float]] = {}
    for record in speed:
        by_cell.setdefault((record["operation"], record["capacity"]), {})[record["contender"]] = \
            record["ns_per_op"]
    rows, aims = [], []
    for (operation, capacity), times in sorted(by_cell.items()):
        label, allowance = OPERATIONS[operation]
        peers = {name: value for name, value in times.items() if name not in (OURS, REFERENCE)}
        fastest = min(peers, key=peers.get)
        for name, value in sorted(times.items(), key=lambda item: item[1]):
            rows.append([label, str(capacity), name, f"{value:.1f}",
                         ratio(value, times[OURS])])
        slowdown = times[OURS] / peers[fastest]
        aims.append([f"expiring {label} at {str(capacity)}: at most {allowance:.1f}x the "
                     "fastest expiring peer", f"{slowdown:.2f}x the time of {fastest}",
                     "met" if slowdown <= allowance else
                     f"not met ({slowdown / allowance:.2f}x over)"])
    return rows, aims


def _instruction_rows(results: list[dict]) -> tuple[list[list[str]], list[list[str]]]:
    """The instruction table's rows and the aims' rows; none without valgrind."""
    by_cell: dict[tuple[str, int], dict[str, float]] = {}
    for record in results:
        by_cell.setdefault((record["operation"], record["capacity"]), {})[record["contender"]] = \
            record["instructions_per_op"]
    rows, aims = [], []
    for (operation, capacity), counts in sorted(by_cell.items()):
        label, allowance = OPERATIONS[operation]
        for name, value in sorted(counts.items(), key=lambda item: item[1]):
            rows.append([label, str(capacity), name, f"{value:.0f}", ratio(value, counts[OURS])])
        peers = {name: value for name, value in counts.items() if name not in (OURS, REFERENCE)}
        fewest = min(peers, key=peers.get)
        over = counts[OURS] / peers[fewest]
        aims.append([f"expiring {label} at {str(capacity)}: at most {allowance:.1f}x the "
                     "instructions of the expiring peer with fewest", f"{over:.2f}x {fewest}'s",
                     "met" if over <= allowance else f"not met ({over / allowance:.2f}x over)"])
    return rows, aims


def _memory_rows(memory: list[dict]) -> tuple[list[list[str]], list[list[str]]]:
    base = next(r for r in memory if r["contender"] == "kestrin.Cache")["bytes_per_item"]
    rows = [[r["contender"], f"{r['bytes_per_item']:.1f}", f"{r['bytes_per_item'] - base:+.1f}"]
            for r in memory]
    ttl = next(r for r in memory if r["contender"] == OURS)
    # Compared at the tenth of a byte shown: resident pages are counted, not the heap's bytes.
    extra = round(ttl["bytes_per_item"] - base, 1)
    aims = [[f"expiry memory at {str(ttl['capacity'])} items: at most "
             f"{MEMORY_ALLOWANCE:.0f} bytes per item above kestrin.Cache",
             f"{extra:+.1f} bytes per item",
             "met" if extra <= MEMORY_ALLOWANCE else
             f"not met ({extra - MEMORY_ALLOWANCE:.1f} bytes over)"]]
    return rows, aims


def _replay_rows(replay: list[dict]) -> tuple[list[list[str]], list[list[str]]]:
    cells: dict[tuple[str, int], dict[str, float]] = {}
    for record in replay:
        cells.setdefault((record["stream"], record["capacity"]), {})[record["contender"]] = \
            record["miss_ratio"]
    # In the order the part replayed them, ours first: a set would order them by string hash.
    names = sorted(dict.fromkeys(r["contender"] for r in replay), key=lambda name: name != OURS)
    rows, at_or_below, worst = [], 0, None
    for (stream, capacity), ratios in sorted(cells.items()):
        rows.append([stream, str(capacity)] + [f"{100 * ratios[n]:.2f}" if n in ratios else "-"
                                               for n in names])
        peers = [ratios[n] for n in names if n != OURS and n in ratios]
        gap = 100 * (ratios[OURS] - min(peers))
        at_or_below += gap <= 0
        if worst is None or gap > worst[0]:
            worst = (gap, stream, capacity)
    aims = []
    if worst is not None:
        aims.append(["expiring replay: miss ratio at or below every expiring peer on every "
                     "trace and size", f"{at_or_below} of {len(cells)} cells; worst "
                     f"{worst[0]:+.2f} pp on {worst[1]} at {worst[2]} items",
                     "met" if at_or_below == len(cells) else "not met"])
    return [["trace", "items"] + [f"{n} (%)" for n in names]] + rows, aims


def section(expiry: dict) -> tuple[str, list[list[str]]]:
    """The section's text and the rows it adds to the summary of aims."""
    speed_rows, speed_aims = _speed_rows(expiry["speed"])
    instruction_rows, instruction_aims = _instruction_rows(expiry.get("instructions", []))
    memory_rows, memory_aims = _memory_rows(expiry["memory"])
    replay_table, replay_aims = _replay_rows(expiry["replay"])
    lines = [
        "## 7. Expiring caches", "",
        "kestrin.TTLCache against the expiring peers, side by side in one run (`scripts/bench "
        "--parts expiry`; bench/kestrin_bench/expiry.py says how each figure is taken). The ttl "
        "is an hour, so nothing expires while a speed loop runs; every cache is full, so a set of "
        "a new key evicts one. kestrin.Cache without expiry runs beside them, so that what expiry "
        "adds is apart from what the package's mapping costs anyway.", "",
        "### Speed (ns per operation, median; int keys)", "",
        table(["operation", "items", "contender", "ns/op", "vs kestrin.TTLCache"], speed_rows,
              "lllrr"), "",
    ]
    if instruction_rows:
        operations = expiry["instructions"][0]["operations"]
        lines += [
            "### Instructions per operation (callgrind)", "",
            f"Each figure is the difference of two runs, with and without {operations} "
            "operations, the Python loop included (the same for every contender).", "",
            table(["operation", "items", "contender", "instructions/op", "vs kestrin.TTLCache"],
                  instruction_rows, "lllrr"), "",
        ]
    lines += [
        "### Memory per item (peak resident bytes, each cache filled in a fresh process)", "",
        table(["cache", "bytes/item", "vs kestrin.Cache"], memory_rows, "lrr"), "",
        f"### Expiring cache-aside replay (every item lives {expiry['lifetime_capacities']}x the "
        f"cache's size in requests; at most {expiry['request_cap']} requests a trace)", "",
        "A miss sets the key. cachebox.TTLCache reads only the wall clock, so its items' lifetimes "
        "are kept by the replay loop (see expiry.py); the other two read a timer that counts "
        "requests.", "",
        table(replay_table[0], replay_table[1:], "lr" + "r" * (len(replay_table[0]) - 2)), "",
    ]
    lines += [f"- {note}" for note in expiry.get("replay_notes", [])]
    return ("\n".join(lines) + "\n",
            speed_aims + instruction_aims + memory_aims + replay_aims)

"""``python -m kestrin replay``: what kestrin.Cache, LRU and the offline optimum miss on a log.

Every replay runs in C over the whole log: the kestrin rows drive a real ``kestrin.Cache`` of
each size (``get``, and on a miss ``set`` with the line's cost), so they count exactly what a
Python loop over that cache would in a process of the same ``PYTHONHASHSEED``.
"""

from __future__ import annotations

import argparse
import importlib.util
import json
import os
import sys
import time
from dataclasses import dataclass
from typing import IO, Any, NoReturn, Sequence

from kestrin import _core
from kestrin._core import Cache
from kestrin._replay_log import Log, ReplayError, display_name, read_log

# Requests one native call replays, so that the progress bar moves within a long replay.
CHUNK = 1 << 18
# The hit ratio within which a size counts as good as the largest, in points.
SETTLED_POINTS = 1.0


@dataclass(frozen=True)
class Row:
    policy: str  # "kestrin", "lru" or "optimal"
    size: int
    miss_ratio: float
    cost_miss_ratio: float | None  # None without costs, and for the optimum

    def as_json(self) -> dict[str, object]:
        return {"policy": self.policy, "size": self.size, "miss_ratio": self.miss_ratio,
                "cost_miss_ratio": self.cost_miss_ratio}


def default_sizes(distinct: int) -> list[int]:
    """The 1-2-5 series from 5 up to below the count of distinct keys, then that count."""
    sizes: list[int] = []
    scale = 1
    while True:
        for step in (1, 2, 5):
            size = step * scale
            if size >= distinct:
                return sizes + [distinct]
            if size >= 5:
                sizes.append(size)
        scale *= 10


def parse_sizes(text: str) -> list[int]:
    sizes = set()
    for part in text.split(","):
        try:
            size = int(part)
        except ValueError:
            raise ReplayError(f"--sizes: {part.strip()!r} is not a whole number") from None
        if size < 1:
            raise ReplayError(f"--sizes: a size must be >= 1, not {size}")
        sizes.add(size)
    return sorted(sizes)


class Progress:
    """A bar on a terminal's standard error, drawn once the run has taken a second."""

    def __init__(self, total: int, stream: IO[str]) -> None:
        self._total = total
        self._stream = stream
        self._shown = stream.isatty()
        self._done = 0
        self._start = time.monotonic()
        self._drawn_at = 0.0

    def advance(self, amount: int) -> None:
        self._done += amount
        now = time.monotonic()
        if not self._shown or now - self._start < 1.0 or now - self._drawn_at < 0.1:
            return
        self._drawn_at = now
        share = self._done / self._total
        filled = int(share * 40)
        self._stream.write(f"\rreplaying [{'#' * filled}{'.' * (40 - filled)}] {share:4.0%}")
        self._stream.flush()

    def finish(self) -> None:
        if self._drawn_at:
            self._stream.write("\r" + " " * 60 + "\r")
            self._stream.flush()


def replay(log: Log, sizes: Sequence[int], progress: Progress) -> list[Row]:
    requests = log.requests
    distinct = len(log.keys)
    total_cost = sum(log.costs) if log.costs is not None else 0.0

    def cost_share(missed_cost: float) -> float | None:
        if log.costs is None or total_cost == 0.0:
            return None
        return missed_cost / total_cost

    rows = []
    for size in sizes:
        try:
            cache: Cache[str, bool] = Cache(maxsize=size)
        except (ValueError, MemoryError) as error:
            raise ReplayError(f"size {size}: {error or 'out of memory'}") from None
        misses, missed_cost = 0, 0.0
        for start in range(0, requests, CHUNK):
            numbers = log.numbers[start:start + CHUNK]
            costs = log.costs[start:start + CHUNK] if log.costs is not None else None
            chunk_misses, chunk_cost = _core._replay_kestrin(cache, log.keys, numbers, costs)
            misses += chunk_misses
            missed_cost += chunk_cost
            progress.advance(len(numbers))
        rows.append(Row("kestrin", size, misses / requests, cost_share(missed_cost)))
        misses, missed_cost = _core._replay_lru(log.numbers, distinct, size, log.costs)
        rows.append(Row("lru", size, misses / requests, cost_share(missed_cost)))
        progress.advance(requests)
        misses = _core._replay_optimal(log.numbers, distinct, size)
        rows.append(Row("optimal", size, misses / requests, None))
        progress.advance(requests)
    return rows


def settled_line(rows: Sequence[Row]) -> str | None:
    """Names the smallest size whose kestrin hit ratio is within a point of the largest's."""
    kestrin = [row for row in rows if row.policy == "kestrin"]
    if len(kestrin) < 2:
        return None
    largest = kestrin[-1]
    settled = next(row for row in kestrin
                   if (largest.miss_ratio - row.miss_ratio) * 100 >= -SETTLED_POINTS)
    if settled is largest:
        return (f"kestrin: no smaller size comes within {SETTLED_POINTS:g} point of the hit "
                f"ratio at size {largest.size} ({1 - largest.miss_ratio:.2%}).")
    return (f"kestrin at size {settled.size} hits {1 - settled.miss_ratio:.2%} of requests, "
            f"within {SETTLED_POINTS:g} point of size {largest.size} "
            f"({1 - largest.miss_ratio:.2%}).")


def table(log: Log, path: str, rows: Sequence[Row]) -> str:
    with_costs = log.costs is not None
    by_size: dict[int, dict[str, Row]] = {}
    for row in rows:
        by_size.setdefault(row.size, {})[row.policy] = row
    lines = [f"{path}: {log.requests} requests, {len(log.keys)} distinct keys"
             + (", with costs" if with_costs else ""), ""]
    header = f"{'size':>10}  {'kestrin':>8}  {'lru':>8}  {'optimal':>8}"
    if with_costs:
        lines.append(f"{'':>10}  {'miss ratio':^28}  {'cost-weighted':^18}")
        header += f"  {'kestrin':>8}  {'lru':>8}"
    else:
        lines.append(f"{'':>10}  {'miss ratio':^28}")
    lines.append(header)
    for size, by_policy in by_size.items():
        line = f"{size:>10}" + "".join(f"  {by_policy[policy].miss_ratio:>8.2%}"
                                       for policy in ("kestrin", "lru", "optimal"))
        if with_costs:
            line += "".join(f"  {_percent(by_policy[policy].cost_miss_ratio):>8}"
                            for policy in ("kestrin", "lru"))
        lines.append(line)
    lines.append("")
    settled = settled_line(rows)
    if settled:
        lines.append(settled)
    lines.append("optimal: the offline optimum, the fewest misses a cache of that size can have.")
    if with_costs:
        lines.append("It counts every miss alike: it has no cost-weighted ratio.")
    return "\n".join(lines)


def check_writable(path: str) -> None:
    """Fails now, not after the replay, when the plot could not be written to `path`."""
    existed = os.path.lexists(path)
    try:
        with open(path, "ab"):
            pass
    except OSError as error:
        raise ReplayError(f"--plot: cannot write {path}: {error.strerror or error}") from None
    if not existed:
        os.unlink(path)


def _percent(ratio: float | None) -> str:
    return "-" if ratio is None else f"{ratio:.2%}"


def write_plot(path: str, title: str, rows: Sequence[Row]) -> None:
    from matplotlib.figure import Figure

    figure = Figure(figsize=(7.5, 4.5), dpi=100)
    axes = figure.subplots()
    with_costs = any(row.cost_miss_ratio is not None for row in rows)
    styles: dict[str, dict[str, Any]] = {
        "kestrin": dict(color="tab:blue", marker="o"),
        "lru": dict(color="tab:orange", marker="s"),
        "optimal": dict(color="grey", marker=".", linestyle=":"),
    }
    for policy, style in styles.items():
        chosen = [row for row in rows if row.policy == policy]
        label = "optimal (unit costs)" if policy == "optimal" and with_costs else policy
        axes.plot([row.size for row in chosen], [row.miss_ratio for row in chosen],
                  label=label, **style)
        if with_costs and policy != "optimal":
            sizes = [row.size for row in chosen if row.cost_miss_ratio is not None]
            ratios = [row.cost_miss_ratio for row in chosen if row.cost_miss_ratio is not None]
            axes.plot(sizes, ratios, label=f"{policy}, cost-weighted", alpha=0.6,
                      **{**style, "linestyle": "--"})
    axes.set_xscale("log")
    axes.set_ylim(bottom=0.0)
    axes.set_xlabel("cache size (items)")
    axes.set_ylabel("miss ratio")
    axes.set_title(title)
    axes.grid(True, which="both", alpha=0.3)
    axes.legend()
    figure.tight_layout()
    try:
        figure.savefig(path, format="png")
    except OSError as error:
        raise ReplayError(f"cannot write {path}: {error.strerror or error}") from None


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: error: {message}\n")


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="python -m kestrin",
                     description="Commands of the kestrin package.")
    commands = parser.add_subparsers(dest="command", required=True, parser_class=_Parser)
    command = commands.add_parser(
        "replay", help="replay a log of keys through kestrin.Cache, LRU and the offline optimum",
        description="Replays LOG, one request a line (a key, or a key and the miss cost after "
                    "the line's last tab or, on a line without a tab, its last comma; blank lines "
                    "skipped; gzip-compressed or not; - for standard input), through "
                    "kestrin.Cache, LRU and the offline optimum at each size, and prints their "
                    "miss ratios.")
    command.add_argument("log", metavar="LOG", help="the log's path, or - for standard input")
    command.add_argument("--sizes", metavar="N,N,...",
                         help="cache sizes in items (default: from 5 up to the distinct keys)")
    command.add_argument("--plot", metavar="FILE.png",
                         help="also write a PNG of miss ratio against size (needs matplotlib)")
    command.add_argument("--no-costs", action="store_true",
                         help="every line is a whole key, commas and tabs included; unit costs")
    command.add_argument("--json", action="store_true",
                         help="print one JSON object instead of the table")
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    parser = _parser()
    arguments = parser.parse_args(argv)
    prog = f"{parser.prog} replay"
    try:
        sizes = parse_sizes(arguments.sizes) if arguments.sizes is not None else None
        if arguments.plot is not None and importlib.util.find_spec("matplotlib") is None:
            raise ReplayError("--plot needs matplotlib: install kestrin with its plot extra, "
                              "kestrin[plot]")
        if arguments.plot is not None:
            check_writable(arguments.plot)
        name = display_name(arguments.log)
        log = read_log(arguments.log, with_costs=not arguments.no_costs)
        sizes = sizes or default_sizes(len(log.keys))
        progress = Progress(3 * log.requests * len(sizes), sys.stderr)
        try:
            rows = replay(log, sizes, progress)
        except MemoryError:
            raise ReplayError(f"{name}: the replay does not fit in memory") from None
        finally:
            progress.finish()
        if arguments.json:
            print(json.dumps({"requests": log.requests, "distinct": len(log.keys),
                              "rows": [row.as_json() for row in rows]}))
        else:
            print(table(log, name, rows))
        if arguments.plot is not None:
            write_plot(arguments.plot, f"miss ratio by cache size: {name}", rows)
    except ReplayError as error:
        print(f"{prog}: error: {error}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        return 130
    return 0

"""Reading a request log for ``python -m kestrin replay``.

One request a line: a key, or ``key,cost`` with the miss cost after the line's last comma. The
file may be gzip-compressed (told by its first bytes). The whole log is read in one pass into
columns the native replays take: the distinct keys as str, one key number per request and, when
any line gives a cost, one cost per request (1 for a line without one).
"""

from __future__ import annotations

import gzip
import math
import zlib
from array import array
from dataclasses import dataclass

GZIP_MAGIC = b"\x1f\x8b"


class ReplayError(Exception):
    """What stops a replay: the message says where and why, in one line."""


@dataclass(frozen=True)
class Log:
    keys: tuple[str, ...]  # the distinct keys, in order of first request
    numbers: array[int]  # per request, the index of its key in `keys` (format "q")
    costs: array[float] | None  # per request (format "d"), or None when no line gives one

    @property
    def requests(self) -> int:
        return len(self.numbers)


def read_log(path: str) -> Log:
    text = _text(path)
    lines = text.split("\n")
    if lines[-1] == "":
        lines.pop()
    if not lines:
        raise ReplayError(f"{path}: the log is empty")
    if "," in text:
        keys, costs = _split_costs(path, lines)
    else:
        keys, costs = lines, None
    if "" in keys:
        number = keys.index("") + 1
        raise ReplayError(f"{path}, line {number}: no key: {lines[number - 1]!r}")
    distinct = tuple(dict.fromkeys(keys))
    number_of = dict(zip(distinct, range(len(distinct))))
    return Log(distinct, array("q", map(number_of.__getitem__, keys)), costs)


def _text(path: str) -> str:
    try:
        with open(path, "rb") as file:
            data = file.read()
    except OSError as error:
        raise ReplayError(f"cannot read {path}: {error.strerror or error}") from None
    if data[:2] == GZIP_MAGIC:
        try:
            data = gzip.decompress(data)
        except (OSError, EOFError, zlib.error) as error:
            raise ReplayError(f"cannot read {path}: not a whole gzip file ({error})") from None
    try:
        text = data.decode("utf-8-sig")
    except UnicodeDecodeError as error:
        number = data.count(b"\n", 0, error.start) + 1
        raise ReplayError(f"{path}, line {number}: not UTF-8 text") from None
    return text.replace("\r\n", "\n") if "\r" in text else text


def _split_costs(path: str, lines: list[str]) -> tuple[list[str], array[float]]:
    parts = [line.rpartition(",") for line in lines]
    keys = [key if comma else cost for key, comma, cost in parts]
    cost_texts = [cost if comma else "1" for _, comma, cost in parts]
    try:
        costs = array("d", map(float, cost_texts))
    except ValueError:
        number = next(number for number, text in enumerate(cost_texts, 1) if not _is_number(text))
        raise ReplayError(f"{path}, line {number}: the cost is not a number: "
                       f"{lines[number - 1]!r}") from None
    # A sum that is finite rules out inf and nan, after which min() is reliable.
    if not (math.isfinite(sum(costs)) and min(costs) >= 0.0):
        for number, cost in enumerate(costs, 1):
            if not (cost >= 0.0 and math.isfinite(cost)):
                raise ReplayError(f"{path}, line {number}: the cost must be a finite number >= 0: "
                               f"{lines[number - 1]!r}")
        raise ReplayError(f"{path}: the costs add up to more than a float holds")
    return keys, costs


def _is_number(text: str) -> bool:
    try:
        float(text)
    except ValueError:
        return False
    return True

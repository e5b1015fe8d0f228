"""Reading a request log for ``python -m kestrin replay``.

One request a line: a key, or a key and the miss cost after the line's last tab, or, on a line
without a tab, after its last comma. Blank lines are skipped. The file (or standard input, for
``-``) may be gzip-compressed, told by its first bytes. The log is read in chunks straight into
the columns the native replays take, so that memory follows the requests rather than the text:
the distinct keys as str, one key number per request and, when any line gives a cost, one cost
per request (1 for a line without one).
"""

from __future__ import annotations

import math
import sys
import zlib
from array import array
from dataclasses import dataclass
from typing import BinaryIO, Iterator

GZIP_MAGIC = b"\x1f\x8b"
UTF8_BOM = b"\xef\xbb\xbf"
STANDARD_INPUT = "-"
# Bytes read at a time; lines are parsed a chunk at a time.
CHUNK_BYTES = 1 << 20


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


def display_name(path: str) -> str:
    return "standard input" if path == STANDARD_INPUT else path


def read_log(path: str, *, with_costs: bool = True) -> Log:
    """Reads the log at `path` (``-``: standard input); without costs a line is all key."""
    name = display_name(path)
    reader = _Columns(name, with_costs)
    try:
        if path == STANDARD_INPUT:
            _read_into(reader, sys.stdin.buffer, name)
        else:
            with open(path, "rb") as file:
                _read_into(reader, file, name)
    except OSError as error:
        raise ReplayError(f"cannot read {name}: {error.strerror or error}") from None
    except MemoryError:
        raise ReplayError(f"{name}: the log does not fit in memory") from None
    return reader.log()


def _read_into(reader: _Columns, file: BinaryIO, name: str) -> None:
    line_number = 1
    for chunk in _lines_of(_decompressed(file, name)):
        try:
            text = chunk.decode("utf-8")
        except UnicodeDecodeError as error:
            number = line_number + chunk.count(b"\n", 0, error.start)
            raise ReplayError(f"{name}, line {number}: not UTF-8 text") from None
        if "\r" in text:
            text = text.replace("\r\n", "\n")
        lines = text.split("\n")
        if lines[-1] == "":
            lines.pop()
        reader.add(lines, line_number)
        line_number += len(lines)


def _decompressed(file: BinaryIO, name: str) -> Iterator[bytes]:
    head = file.read(CHUNK_BYTES)
    chunks = _inflated(file, head, name) if head.startswith(GZIP_MAGIC) else _raw(file, head)
    first = True
    for chunk in chunks:
        if first and chunk.startswith(UTF8_BOM):
            chunk = chunk[len(UTF8_BOM):]
        first = False
        yield chunk


def _raw(file: BinaryIO, head: bytes) -> Iterator[bytes]:
    while head:
        yield head
        head = file.read(CHUNK_BYTES)


def _inflated(file: BinaryIO, head: bytes, name: str) -> Iterator[bytes]:
    """The members one after another, as gzip writes them, a bounded output at a time, so that a
    small file that expands enormously is never inflated in one go."""
    pending = head
    try:
        while pending:
            inflater = zlib.decompressobj(wbits=16 + zlib.MAX_WBITS)
            full = False
            while not inflater.eof:
                # A full output may leave more in the inflater with no input left to give it.
                if not pending and not full:
                    pending = file.read(CHUNK_BYTES)
                    if not pending:
                        raise ReplayError(f"cannot read {name}: not a whole gzip file "
                                          "(it ends early)")
                out = inflater.decompress(pending, CHUNK_BYTES)
                full = len(out) == CHUNK_BYTES
                pending = inflater.unconsumed_tail
                if out:
                    yield out
            pending = inflater.unused_data or file.read(CHUNK_BYTES)
    except zlib.error as error:
        raise ReplayError(f"cannot read {name}: not a whole gzip file ({error})") from None


def _lines_of(chunks: Iterator[bytes]) -> Iterator[bytes]:
    """Re-cuts the chunks at line ends; the last piece may lack its newline."""
    carried: list[bytes] = []  # a line's start, in pieces: one long line is never copied over
    for chunk in chunks:
        cut = chunk.rfind(b"\n")
        if cut < 0:
            carried.append(chunk)
            continue
        carried.append(chunk[:cut + 1])
        yield b"".join(carried)
        carried = [chunk[cut + 1:]]
    if any(carried):
        yield b"".join(carried)


class _Columns:
    """The log's columns, grown a batch of lines at a time."""

    def __init__(self, name: str, with_costs: bool) -> None:
        self._name = name
        self._with_costs = with_costs
        self._number_of: dict[str, int] = {}
        self._numbers = array("q")
        self._costs = array("d")
        self._any_cost = False
        self._total_cost = 0.0

    def add(self, lines: list[str], first_number: int) -> None:
        number_of = self._number_of
        for number, line in enumerate(lines, first_number):
            if not line or line.isspace():
                continue
            key, cost = self._split(line, number) if self._with_costs else (line, 1.0)
            if not key:
                raise ReplayError(f"{self._name}, line {number}: no key: {line!r}")
            index = number_of.get(key)
            if index is None:
                index = number_of[key] = len(number_of)
            self._numbers.append(index)
            self._costs.append(cost)

    def _split(self, line: str, number: int) -> tuple[str, float]:
        key, tab, cost_text = line.rpartition("\t")
        if not tab:
            key, comma, cost_text = line.rpartition(",")
            if not comma:
                return line, 1.0
        try:
            cost = float(cost_text)
        except ValueError:
            raise ReplayError(f"{self._name}, line {number}: the cost is not a number: "
                              f"{line!r}") from None
        if not (cost >= 0.0 and math.isfinite(cost)):
            raise ReplayError(f"{self._name}, line {number}: the cost must be a finite number "
                              f">= 0: {line!r}")
        self._any_cost = True
        self._total_cost += cost
        return key, cost

    def log(self) -> Log:
        if not self._numbers:
            raise ReplayError(f"{self._name}: the log is empty")
        if not math.isfinite(self._total_cost):
            raise ReplayError(f"{self._name}: the costs add up to more than a float holds")
        costs = self._costs if self._any_cost else None
        return Log(tuple(self._number_of), self._numbers, costs)


"""Loads the shared cache traces as arrays of unsigned 64-bit keys.

The traces stay where they are (``../shared/traces`` beside the repository); each loader reads
one file as its README describes it and returns the request keys in trace order. Object sizes
in the traces are not used: every replay gives each item size 1.
"""

from __future__ import annotations

import bz2
import gzip
import lzma
import subprocess
from collections.abc import Callable
import os
from dataclasses import dataclass
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[2]
# KESTRIN_TRACES points elsewhere, or at nothing to run the generated streams alone.
TRACES_DIR = Path(os.environ.get("KESTRIN_TRACES", ROOT.parent / "shared" / "traces"))


def _decimal_lines(text: bytes) -> np.ndarray:
    # Breakpoint markers ("*") and blank lines are not requests.
    words = [word for word in text.split() if word.isdigit()]
    return np.array(words, dtype=np.uint64)


def _lirs(path: Path, limit: int) -> np.ndarray:
    with gzip.open(path, "rb") as stream:
        return _decimal_lines(stream.read())[:limit]


def _arc(path: Path, limit: int) -> np.ndarray:
    # One line per run of consecutive blocks: start, count, (ignored), request number.
    text = subprocess.run(["zstd", "-dcq", str(path)], check=True, capture_output=True).stdout
    fields = np.array(text.split(), dtype=np.int64).reshape(-1, 4)
    starts, counts = fields[:, 0], fields[:, 1]
    ends = np.cumsum(counts)
    runs = int(np.searchsorted(ends, limit)) + 1
    starts, counts, ends = starts[:runs], counts[:runs], ends[:runs]
    offsets = np.arange(int(ends[-1])) - np.repeat(ends - counts, counts)
    return (np.repeat(starts, counts) + offsets).astype(np.uint64)[:limit]


def _binary(opener: Callable, dtype: str) -> Callable[[Path, int], np.ndarray]:
    def load(path: Path, limit: int) -> np.ndarray:
        with opener(path, "rb") as stream:
            raw = np.frombuffer(stream.read(), dtype=dtype)[:limit]
        # Signed keys keep their bit pattern.
        unsigned = raw.view(raw.dtype.newbyteorder("=").str.replace("i", "u"))
        return unsigned.astype(np.uint64)

    return load


def _oracle_general(path: Path, limit: int) -> np.ndarray:
    record = np.dtype([("time", "<u4"), ("id", "<u8"), ("size", "<u4"), ("next", "<i8")])
    return np.fromfile(path, dtype=record)["id"][:limit].astype(np.uint64)


def _msr_cambridge(path: Path, limit: int) -> np.ndarray:
    # Each request split into 4 KiB blocks; key = (host, disk, block number).
    ids: dict[tuple[str, str, int], int] = {}
    keys = []
    for line in path.read_text().splitlines():
        fields = line.split(",")
        if len(fields) < 6 or not fields[4].isdigit() or not fields[5].isdigit():
            continue
        offset, size = int(fields[4]), int(fields[5])
        for block in range(offset // 4096, (offset + max(size, 1) - 1) // 4096 + 1):
            keys.append(ids.setdefault((fields[1], fields[2], block), len(ids)))
    return np.array(keys[:limit], dtype=np.uint64)


def _tencent_photos(path: Path, limit: int) -> np.ndarray:
    # Key = the photo id; its first 16 hex digits are as good as a hash of it.
    with bz2.open(path, "rt") as stream:
        keys = [int(line.split()[1][:16], 16) for line in stream if len(line.split()) >= 2]
    return np.array(keys[:limit], dtype=np.uint64)


@dataclass(frozen=True)
class Trace:
    name: str
    relative_path: str
    loader: Callable[[Path, int], np.ndarray]
    note: str = ""

    @property
    def path(self) -> Path:
        return TRACES_DIR / self.relative_path

    def load(self, limit: int) -> np.ndarray:
        return self.loader(self.path, limit)


_LIRS = ["2_pools", "cpp", "cs", "gli", "multi1", "multi2", "multi3", "ps", "sprite", "loop"]

TRACES: list[Trace] = [
    *(Trace(f"lirs/{name}", f"lirs/{name}.trace.gz", _lirs) for name in _LIRS),
    *(Trace(f"arc/{name}", f"arc/{name}.lis.zst", _arc) for name in ("OLTP", "P3", "P6")),
    Trace("cache2k/orm-busy", "cache2k/orm-busy.trace.xz", _binary(lzma.open, ">i4")),
    Trace("cache2k/web07", "cache2k/web07.trace.xz", _binary(lzma.open, ">i4")),
    Trace("cloudphysics/w106", "cloudphysics/w106.trace.xz", _binary(lzma.open, "<u4")),
    Trace("libcachesim/cloudPhysicsIO", "libcachesim/cloudPhysicsIO.oracleGeneral.bin",
          _oracle_general, "a short sample, too small to rank policies (its source says so)"),
    Trace("scarab/recs", "scarab/scarab-recs.trace.xz", _binary(lzma.open, ">u8")),
    Trace("snia/msr-cambridge1", "snia/msr-cambridge1-sample.csv", _msr_cambridge,
          "a 1000-line sample, split into 4 KiB blocks"),
    Trace("snia/cloud_photos", "snia/cloud_photos-sample.bz2", _tencent_photos,
          "a 10000-request sample"),
]

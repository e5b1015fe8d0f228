"""cachetools' sdist of the release the drop-in is checked against, fetched with pip at test time
and unpacked into a folder the caller owns; nothing of it is kept in the repository."""

from __future__ import annotations

import subprocess
import sys
import tarfile
from pathlib import Path

CACHETOOLS_VERSION = "8.0.5"


def unpack_sdist(folder: Path) -> Path:
    """Downloads the sdist into folder and returns the unpacked source tree."""
    subprocess.run(
        [sys.executable, "-m", "pip", "download", "-q", "--disable-pip-version-check",
         "--no-binary", ":all:", "--no-deps", f"cachetools=={CACHETOOLS_VERSION}",
         "-d", str(folder)],
        check=True)
    (archive,) = folder.glob("cachetools-*.tar.gz")
    with tarfile.open(archive) as sdist:
        sdist.extractall(folder, filter="data")
    return folder / f"cachetools-{CACHETOOLS_VERSION}"

"""The package's stubs, checked by mypy --strict on what a caller writes."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest

USAGE = Path(__file__).parent / "typing" / "usage.py"


def run_mypy(path: Path, workdir: Path) -> subprocess.CompletedProcess[str]:
    # From a folder of its own, so that the installed package is checked, not the checkout.
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir",
         str(workdir / "cache"), str(path)],
        cwd=workdir, capture_output=True, text=True, check=False)


def test_typed_usage_passes_mypy_strict(tmp_path):
    result = run_mypy(USAGE, tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize(
    "line",
    [
        'kestrin.Cache[str, int](8)["key"] = "not an int"',
        "kestrin.Cache(8, getsizeof=3)",
        "kestrin.cached(maxsize=8)(lambda value: value).cache_info().hits.upper()",
        'x: str = kestrin.Cache[int, int](8).layout',
        'kestrin.TTLCache(8, ttl="one minute")',
        "kestrin.Cache[str, int](8).set('key', 1, ttl='soon')",
        'import kestrin.cachetools; kestrin.cachetools.LRUCache[str, int](8)["key"] = "not an int"',
        "import kestrin.cachetools; kestrin.cachetools.func.lru_cache(8)(len)([1]).upper()",
    ],
)
def test_mistakes_fail_mypy_strict(tmp_path, line):
    source = tmp_path / "mistake.py"
    source.write_text(f"import kestrin\n\n{line}\n")
    result = run_mypy(source, tmp_path)
    assert result.returncode == 1 and "error:" in result.stdout, result.stdout


def test_typed_usage_runs(tmp_path):
    result = subprocess.run([sys.executable, str(USAGE)], cwd=tmp_path, capture_output=True,
                            text=True, check=False)
    assert result.returncode == 0, result.stderr

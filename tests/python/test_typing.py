"""The package's stubs, checked by mypy --strict on what a caller writes and by stubtest against
the modules, and the package's own modules, checked by mypy --strict against its stubs."""

from __future__ import annotations

import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import kestrin

USAGE = Path(__file__).parent / "typing" / "usage.py"
PACKAGE = Path(kestrin.__file__).parent


def run_mypy(*paths: Path, workdir: Path) -> subprocess.CompletedProcess[str]:
    # From a folder of its own, so that the installed package is checked, not the checkout.
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir",
         str(workdir / "cache"), *map(str, paths)],
        cwd=workdir, capture_output=True, text=True, check=False)


def test_typed_usage_passes_mypy_strict(tmp_path):
    result = run_mypy(USAGE, workdir=tmp_path)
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
    result = run_mypy(source, workdir=tmp_path)
    assert result.returncode == 1 and "error:" in result.stdout, result.stdout


def test_typed_usage_runs(tmp_path):
    result = subprocess.run([sys.executable, str(USAGE)], cwd=tmp_path, capture_output=True,
                            text=True, check=False)
    assert result.returncode == 0, result.stderr


def test_package_modules_pass_mypy_strict(tmp_path):
    # The installed files, stubs included, copied out of site-packages: given files there, mypy
    # takes site-packages for a source folder and refuses the library modules it holds.
    copy = shutil.copytree(PACKAGE, tmp_path / "kestrin",
                           ignore=shutil.ignore_patterns("*.so", "__pycache__"))
    assert (copy / "_core.pyi").is_file()
    result = run_mypy(*sorted(copy.rglob("*.py")), workdir=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


ALLOWLIST = Path(__file__).parent / "typing" / "stubtest-allowlist.txt"


def test_stubtest_allowlist_gives_a_reason_for_each_entry():
    lines = ALLOWLIST.read_text().splitlines()
    for before, line in zip([""] + lines, lines):
        if line and not line.startswith("#"):
            assert before.startswith("# "), f"no reason given for {line}"


def test_stubs_have_the_public_members_of_the_package(tmp_path):
    # stubtest compares every module's public names and, where the module gives them, the
    # signatures; an allowlist entry that no longer matches fails too.
    # Disjoint bases go unmarked: the marker is newer than the mypy releases a caller may run.
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "kestrin", "--concise",
         "--ignore-disjoint-bases", "--allowlist", str(ALLOWLIST)],
        cwd=tmp_path, capture_output=True, text=True, check=False)
    assert result.returncode == 0, result.stdout + result.stderr

"""cachetools' whole test suite, every file of its sdist run unmodified, with kestrin.cachetools
standing in for cachetools: a package named cachetools that is kestrin.cachetools sits first on
the path of a pytest run of its own.

The tests below assert which item a full cache evicts (or, for TTLCache, how deadlines are
clamped when the timer goes backwards), which kestrin's adaptive policy does not promise; every
one of them must fail here, so the list stays no longer than it has to be.
"""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest
from cachetools_sdist import unpack_sdist

EVICTION_ORDER = "asserts which item a full cache evicts, in the order its class is named for"

NOT_PROMISED = {
    "tests/test_fifo.py::FIFOCacheTest::test_fifo": EVICTION_ORDER,
    "tests/test_lfu.py::LFUCacheTest::test_lfu": EVICTION_ORDER,
    "tests/test_lfu.py::LFUCacheTest::test_lfu_tie_insert_only": EVICTION_ORDER,
    "tests/test_lfu.py::LFUCacheTest::test_lfu_copy_use_counts":
        "asserts popitem()'s order by use count, then age",
    "tests/test_lru.py::LRUCacheTest::test_lru": EVICTION_ORDER,
    "tests/test_rr.py::RRCacheTest::test_rr_update_existing":
        "asserts that choice picks the item a set evicts; the adaptive policy picks it",
    "tests/test_rr.py::RRCacheTest::test_rr_bad_choice":
        "asserts that a set of a full cache calls choice, which only popitem() calls",
    "tests/test_ttl.py::TTLCacheTest::test_ttl_timer_backwards":
        "asserts that an item set after the timer went back expires no earlier than one set "
        "before; each item keeps the deadline of its own set, and which item makes room is "
        "the policy's",
}

# Leaves out exactly the tests named in KESTRIN_LEFT_OUT (pytest's --deselect matches prefixes).
LEAVE_OUT = '''
import os


def pytest_collection_modifyitems(config, items):
    names = set(os.environ["KESTRIN_LEFT_OUT"].split())
    left_out = [item for item in items if item.nodeid in names]
    config.hook.pytest_deselected(items=left_out)
    items[:] = [item for item in items if item.nodeid not in names]
'''

SHIM = '''
import sys

import kestrin.cachetools
import kestrin.cachetools.func
import kestrin.cachetools.keys

sys.modules["cachetools.keys"] = kestrin.cachetools.keys
sys.modules["cachetools.func"] = kestrin.cachetools.func
sys.modules[__name__] = kestrin.cachetools
'''


@pytest.fixture(scope="module")
def suite(tmp_path_factory):
    """The unpacked sdist, and a folder whose cachetools package is kestrin.cachetools."""
    source = unpack_sdist(tmp_path_factory.mktemp("sdist"))
    shim = tmp_path_factory.mktemp("shim")
    (shim / "cachetools").mkdir()
    (shim / "cachetools" / "__init__.py").write_text(SHIM)
    (shim / "kestrin_leave_out.py").write_text(LEAVE_OUT)
    return source, shim


def _path(shim):
    """The shim first, then the path this run was given (the sanitized build's, if any)."""
    return os.pathsep.join(filter(None, [str(shim), os.environ.get("PYTHONPATH")]))


def run_suite(suite, *arguments, left_out=()):
    source, shim = suite
    # -P keeps the sdist's own src/ and the checkout off the path: cachetools is the shim.
    command = [sys.executable, "-P", "-m", "pytest", "-q", "-rf", "-p", "no:cacheprovider",
               "-p", "kestrin_leave_out", *arguments]
    environment = {**os.environ, "PYTHONPATH": _path(shim), "KESTRIN_LEFT_OUT": " ".join(left_out)}
    return subprocess.run(command, cwd=source, capture_output=True, text=True, check=False,
                          env=environment, timeout=600)


def test_the_shim_is_kestrin(suite):
    source, shim = suite
    probe = subprocess.run(
        [sys.executable, "-P", "-c",
         "import cachetools, cachetools.func, kestrin.cachetools;"
         "print(cachetools is kestrin.cachetools, issubclass(cachetools.LRUCache, kestrin.Cache))"],
        cwd=source, capture_output=True, text=True, check=True,
        env={**os.environ, "PYTHONPATH": _path(shim)})
    assert probe.stdout.split() == ["True", "True"]


def test_cachetools_suite_passes_on_kestrin_but_for_eviction_order(suite):
    source, _ = suite
    files = sorted(path.relative_to(source).as_posix() for path in source.glob("tests/test_*.py"))
    assert len(files) >= 12, files
    result = run_suite(suite, *files, left_out=NOT_PROMISED)
    assert result.returncode == 0, result.stdout[-8000:] + result.stderr[-4000:]
    counts = re.search(r"(\d+) passed.*?(\d+) deselected", result.stdout)
    assert counts and int(counts[2]) == len(NOT_PROMISED), result.stdout[-2000:]


def test_each_test_left_out_fails_on_kestrin(suite):
    result = run_suite(suite, *NOT_PROMISED)
    failed = set(re.findall(r"^FAILED (\S+)", result.stdout, re.MULTILINE))
    assert failed == set(NOT_PROMISED), result.stdout[-8000:]

"""cachetools' own conformance mixins, run unmodified against kestrin.Cache.

The mixins come from the cachetools sdist of the installed release, fetched with pip when this
module is collected and loaded from the unpacked copy under a package name of its own.
"""

from __future__ import annotations

import atexit
import functools
import importlib
import importlib.util
import math
import shutil
import sys
import tempfile
import unittest
from pathlib import Path

import cachetools
from cachetools_sdist import CACHETOOLS_VERSION, unpack_sdist

import kestrin


def _load_cachetools_tests():
    assert cachetools.__version__ == CACHETOOLS_VERSION, cachetools.__version__
    folder = Path(tempfile.mkdtemp(prefix="cachetools-sdist-"))
    atexit.register(shutil.rmtree, folder, True)
    tests = unpack_sdist(folder) / "tests"
    name = "cachetools_sdist_tests"
    spec = importlib.util.spec_from_file_location(name, tests / "__init__.py",
                                                  submodule_search_locations=[str(tests)])
    package = importlib.util.module_from_spec(spec)
    sys.modules[name] = package
    spec.loader.exec_module(package)
    return package, importlib.import_module(f"{name}.test_cached")


_mixins, _cached_tests = _load_cachetools_tests()


class KestrinCacheTest(unittest.TestCase, _mixins.CacheTestMixin):
    Cache = kestrin.Cache


class KestrinCacheDecoratorTest(unittest.TestCase, _cached_tests.DecoratorTestMixin):
    def cache(self, minsize):
        return kestrin.Cache(maxsize=minsize)


def _timed_case(cls, *, lifetime):
    """A test case of the timed mixin for cls, built as cachetools' own test modules build
    theirs: a fresh ticking timer, and an infinite lifetime unless a test gives one."""

    class Case(unittest.TestCase, _mixins.TimedCacheTestMixin):
        Cache = cls

        def typed_cache(self, cache_class, maxsize, *, ttl=math.inf, timer=None, **kwargs):
            if timer is None:
                timer = _mixins.TimedCacheTestMixin.Timer()
            return cache_class(maxsize, **lifetime(ttl), timer=timer, **kwargs)

    return Case


def _ttl_until(ttl, _key, _value, time):
    return time + ttl


KestrinTTLCacheTimedTest = _timed_case(kestrin.TTLCache, lifetime=lambda ttl: {"ttl": ttl})
# A partial, not a lambda: the timed tests pickle the cache with its ttu.
KestrinTLRUCacheTimedTest = _timed_case(
    kestrin.TLRUCache, lifetime=lambda ttl: {"ttu": functools.partial(_ttl_until, ttl)})

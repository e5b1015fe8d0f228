"""Fixtures shared by the KestrinImpl suites: configuration files and instances built from them."""

from __future__ import annotations

import copy
import json
import subprocess
import sys
from pathlib import Path
from typing import Any, Callable

import pytest

# Capacity 64 in 8 quanta of 8 items, two FIFO blocks of 4 quanta, one key in 4 sampled and a
# decision due every 64 operations. Tests change what they are about.
BASE_CONFIG: dict[str, Any] = {
    "cache": {
        "capacity": 64,
        "num_of_quanta": 8,
        "num_of_blocks": 2,
        "sample_rate": 4,
        "aging_window_multiplier": 10,
        "decision_window_multiplier": 1,
        "seed": 42,
        "sample_size": 8,
    },
    "count_min_sketch": {"error": 0.01, "probability": 0.99},
    "blocks": [
        {"type": "fifo", "initial_quanta": 4},
        {"type": "fifo", "initial_quanta": 4},
    ],
}


# Markers of whole files, so that a quick run can leave a group out (pytest -m "not slow").
FILE_MARKERS = {
    "test_shared_tier.py": ("redis",),
    "test_shared_tier_listener.py": ("redis",),
    "test_shared_tier_cluster.py": ("redis", "slow"),
    "test_shared_tier_faults.py": ("redis", "slow"),
    "test_typing.py": ("typing", "slow"),
    "test_pybind11_pin.py": ("slow",),
    "test_cachetools_suite.py": ("slow",),
    "test_hostile_callers.py": ("sanitize",),
    "test_hostile_input.py": ("sanitize",),
    "test_randomized.py": ("sanitize",),
}


def pytest_collection_modifyitems(items: list[pytest.Item]) -> None:
    for item in items:
        for marker in FILE_MARKERS.get(item.path.name, ()):
            item.add_marker(marker)


@pytest.fixture
def config() -> dict[str, Any]:
    """A fresh copy of the base configuration, free to change."""
    return copy.deepcopy(BASE_CONFIG)


@pytest.fixture
def write_config(tmp_path: Path) -> Callable[[Any], str]:
    """Writes a configuration (a dict as JSON, a str as it is) to a new file; gives its path."""
    count = 0

    def write(content: Any) -> str:
        nonlocal count
        count += 1
        path = tmp_path / f"config-{count}.json"
        path.write_text(content if isinstance(content, str) else json.dumps(content))
        return str(path)

    return write


@pytest.fixture
def cache_from(write_config):
    """Builds a KestrinImpl from a configuration dict."""
    import _kestrin_impl

    def build(content: dict[str, Any]) -> _kestrin_impl.KestrinImpl:
        return _kestrin_impl.KestrinImpl(write_config(content))

    return build


@pytest.fixture
def cache(cache_from, config):
    """An instance built from the base configuration."""
    return cache_from(config)


def construct_in_subprocess(path: str | bytes) -> subprocess.CompletedProcess[str]:
    """Builds a KestrinImpl in a fresh interpreter, where a configuration error may end it."""
    script = ("import sys, _kestrin_impl\n"
              "_kestrin_impl.KestrinImpl(sys.argv[1])\n"
              "print('constructed')\n")
    return subprocess.run([sys.executable, "-c", script, path], capture_output=True, text=True,
                          timeout=60, stdin=subprocess.DEVNULL)


@pytest.fixture
def construct_elsewhere() -> Callable[[str | bytes], subprocess.CompletedProcess[str]]:
    return construct_in_subprocess


@pytest.fixture
def tiny_switch_interval():
    """Threads switch as often as the interpreter lets them, so that races show."""
    saved = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(saved)

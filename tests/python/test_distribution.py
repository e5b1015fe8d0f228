"""The installed distribution: its version as the package reports it and the Python versions its
metadata admits, both as pyproject.toml declares them."""

from __future__ import annotations

import importlib.metadata
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest

import kestrin

PROJECT = tomllib.loads((Path(__file__).parents[2] / "pyproject.toml").read_text())["project"]


def test_version_is_the_installed_distributions():
    assert kestrin.__version__ == importlib.metadata.version("kestrin") == PROJECT["version"]


def test_version_is_read_only_when_asked_for():
    script = "import sys, kestrin; print('importlib.metadata' in sys.modules)"
    done = subprocess.run([sys.executable, "-P", "-c", script], capture_output=True, text=True,
                          timeout=60, check=True)
    assert done.stdout.strip() == "False"


def test_other_missing_attributes_still_raise_attribute_error():
    with pytest.raises(AttributeError, match=r"^module 'kestrin' has no attribute 'no_such'$"):
        kestrin.no_such  # noqa: B018


def _clauses(specifier: str) -> set[str]:
    return {clause.strip() for clause in specifier.split(",")}


def _release(text: str) -> tuple[int, ...]:
    return tuple(int(number) for number in text.split("."))


def test_requires_python_is_the_declared_range_and_admits_this_interpreter():
    declared = _clauses(importlib.metadata.metadata("kestrin")["Requires-Python"])
    assert declared == _clauses(PROJECT["requires-python"])
    admits = {">=": lambda bound: sys.version_info[:2] >= bound,
              "<": lambda bound: sys.version_info[:2] < bound}
    for clause in declared:
        operator = clause.rstrip("0123456789.")
        assert admits[operator](_release(clause[len(operator):])), clause

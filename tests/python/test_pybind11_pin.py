"""The module reads pybind11 3.0.1's internals: a build with any other release must stop."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PIN = ROOT / "module" / "pybind11_pin.h"
TOOLS = Path(sys.executable).parent


def _compile_pin(*include_dirs: Path) -> subprocess.CompletedProcess[str]:
    compiler = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    if compiler is None:
        pytest.skip("no C++ compiler on this machine")
    flags = [f"-I{folder}" for folder in include_dirs]
    return subprocess.run([compiler, "-std=c++20", "-fsyntax-only", "-x", "c++", *flags, str(PIN)],
                          capture_output=True, text=True, timeout=120)


def _fake_headers(folder: Path, version: tuple[int, int, int]) -> Path:
    header = folder / "pybind11" / "detail" / "common.h"
    header.parent.mkdir(parents=True)
    names = ("MAJOR", "MINOR", "PATCH")
    header.write_text("".join(f"#define PYBIND11_VERSION_{name} {number}\n"
                              for name, number in zip(names, version)))
    return folder


def test_pinned_release_passes_the_compile_time_check():
    pybind11 = pytest.importorskip("pybind11")
    done = _compile_pin(Path(pybind11.get_include()), Path(sysconfig.get_paths()["include"]))
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize("version", [(3, 0, 2), (3, 1, 1), (2, 13, 6)],
                         ids=["3.0.2", "3.1.1", "2.13.6"])
def test_other_release_fails_the_compile_time_check(tmp_path, version):
    done = _compile_pin(_fake_headers(tmp_path, version))
    assert done.returncode != 0
    assert "build it with pybind11 3.0.1 exactly" in done.stderr


def test_other_release_fails_the_configure_step(tmp_path):
    cmake, ninja = TOOLS / "cmake", TOOLS / "ninja"
    if not cmake.exists() or not ninja.exists():
        pytest.skip("cmake and ninja are not installed beside this interpreter")
    package = tmp_path / "pybind11-3.0.2"
    package.mkdir()
    (package / "pybind11Config.cmake").write_text("")
    (package / "pybind11ConfigVersion.cmake").write_text(
        'set(PACKAGE_VERSION "3.0.2")\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n')
    done = subprocess.run(
        [str(cmake), "-S", str(ROOT), "-B", str(tmp_path / "build"), "-G", "Ninja",
         f"-DCMAKE_MAKE_PROGRAM={ninja}", "-DKESTRIN_BUILD_PYTHON=ON",
         f"-Dpybind11_DIR={package}", f"-DPython_EXECUTABLE={sys.executable}"],
        capture_output=True, text=True, timeout=120)
    assert done.returncode != 0
    assert 'Could not find a configuration file for package "pybind11" that exactly' in done.stderr
    assert "version: 3.0.2" in done.stderr

"""What the results were measured on: date, processor, and the exact version of everything."""

from __future__ import annotations

import datetime
import importlib.metadata
import os
import platform
import subprocess
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
DISTRIBUTIONS = ("cachetools", "cachebox", "lru-dict", "moka-py", "theine", "theine-core",
                 "libcachesim", "numpy", "matplotlib", "pybind11", "redis", "cashews", "aiocache",
                 "dogpile.cache")


def _command(*args: str) -> str:
    try:
        return subprocess.run(args, capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def _cpu_model() -> str:
    with open("/proc/cpuinfo") as cpuinfo:
        for line in cpuinfo:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return platform.processor() or "unknown"


def _cmake_cache(build_dir: Path, name: str) -> str:
    cache = build_dir / "CMakeCache.txt"
    if cache.is_file():
        for line in cache.read_text().splitlines():
            if line.startswith(name + ":"):
                return line.split("=", 1)[1]
    return "unknown"


def describe(build_dir: Path) -> dict:
    versions = {}
    for name in DISTRIBUTIONS:
        try:
            versions[name] = importlib.metadata.version(name)
        except importlib.metadata.PackageNotFoundError:
            versions[name] = "not installed"
    compiler = _cmake_cache(build_dir, "CMAKE_CXX_COMPILER")
    commit = _command("git", "-C", str(ROOT), "rev-parse", "--short=12", "HEAD")
    dirty = _command("git", "-C", str(ROOT), "status", "--porcelain", "--untracked-files=no")
    memory_kib = 0
    with open("/proc/meminfo") as meminfo:
        for line in meminfo:
            if line.startswith("MemTotal:"):
                memory_kib = int(line.split()[1])
    return {
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "cpu": _cpu_model(),
        "cores": os.cpu_count(),
        "memory_gib": round(memory_kib / 2**20, 1),
        "kernel": platform.release(),
        "kestrin": commit + (" (with uncommitted changes)" if dirty not in ("", "unknown") else ""),
        "python": platform.python_version(),
        "compiler": _command(compiler, "--version").splitlines()[0] if compiler != "unknown"
        else "unknown",
        "build_type": _cmake_cache(build_dir, "CMAKE_BUILD_TYPE"),
        "google_benchmark": _command("dpkg-query", "-W", "-f", "${Version}", "libbenchmark-dev"),
        "packages": versions,
    }

"""The configuration files of the Python benchmarks' KestrinImpl, from the native tool."""

from __future__ import annotations

import subprocess
from pathlib import Path


class KestrinConfigs:
    """Configuration files for KestrinImpl, written by the native tool so that the Python
    benchmarks build exactly the caches the native ones do."""

    def __init__(self, replay_tool: Path, folder: Path) -> None:
        self.replay_tool = replay_tool
        self.folder = folder
        self.paths: dict[int, str] = {}

    def __call__(self, capacity: int) -> str:
        if capacity not in self.paths:
            text = subprocess.run(
                [str(self.replay_tool), "config", "--capacity", str(capacity), "--policy",
                 "kestrin", "--sample-rate", "64"], check=True, capture_output=True,
                text=True).stdout
            path = self.folder / f"kestrin-{capacity}.json"
            path.write_text(text)
            self.paths[capacity] = str(path)
        return self.paths[capacity]

"""The Python examples of the README and of docs/ run as written, each in a fresh interpreter from
the checkout's root (where they find examples/), against the installed package."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from redis_server import RedisServer, binary, free_port

ROOT = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def redis_url(tmp_path_factory):
    """REDIS_URL for the shared tier's example: a server of the test's own, or without one a
    loopback port where nothing listens (the example must run then too, computing locally)."""
    found = binary()
    if found is None:
        yield f"redis://127.0.0.1:{free_port()}/0"
        return
    server = RedisServer(found, tmp_path_factory.mktemp("readme-redis"))
    server.start()
    yield server.url
    server.stop()


def python_examples() -> list[tuple[str, str]]:
    """Each example with where it is: the file and the line of its opening fence."""
    examples = []
    for path in [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]:
        text = path.read_text(encoding="utf-8")
        for match in re.finditer(r"^```python\n(.*?)^```$", text, re.M | re.S):
            line = text.count("\n", 0, match.start()) + 1
            examples.append((f"{path.relative_to(ROOT)} line {line}", match.group(1)))
    return examples


EXAMPLES = python_examples()


def test_the_readme_and_the_docs_have_python_examples() -> None:
    assert sum(where.startswith("README.md") for where, _ in EXAMPLES) >= 1
    assert sum(where.startswith("docs/") for where, _ in EXAMPLES) >= 2


@pytest.mark.parametrize("code", [code for _, code in EXAMPLES],
                         ids=[where for where, _ in EXAMPLES])
def test_example_runs(code: str, redis_url: str) -> None:
    result = subprocess.run([sys.executable, "-P", "-c", code], cwd=ROOT, capture_output=True,
                            text=True, timeout=120, check=False,
                            env={**os.environ, "REDIS_URL": redis_url})
    assert result.returncode == 0, result.stderr

"""The README's Python examples run as written, each in a fresh interpreter from the checkout's
root (where they find examples/), against the installed package."""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def python_examples() -> list[tuple[int, str]]:
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    examples = []
    for match in re.finditer(r"^```python\n(.*?)^```$", text, re.M | re.S):
        line = text.count("\n", 0, match.start()) + 1
        examples.append((line, match.group(1)))
    return examples


EXAMPLES = python_examples()


def test_the_readme_has_python_examples() -> None:
    assert len(EXAMPLES) >= 2


@pytest.mark.parametrize("code", [code for _, code in EXAMPLES],
                         ids=[f"README line {line}" for line, _ in EXAMPLES])
def test_readme_example_runs(code: str) -> None:
    result = subprocess.run([sys.executable, "-P", "-c", code], cwd=ROOT, capture_output=True,
                            text=True, timeout=120, check=False)
    assert result.returncode == 0, result.stderr

"""What every section of RESULTS.md shares: the raw results' loading, Markdown tables and the
formats of ratios and sizes. It imports no section, so that any section may import it."""

from __future__ import annotations

import json
from pathlib import Path

# Also the order of the parts in RESULTS.md's table of runs.
PARTS = ("native", "python", "package", "memory", "miss", "change", "expiry", "shared", "aside")


def load_parts(out: Path) -> dict[str, dict]:
    """The raw results of every part that has run, from out/raw/<part>.json."""
    parts = {}
    for part in PARTS:
        path = out / "raw" / f"{part}.json"
        if path.is_file():
            parts[part] = json.loads(path.read_text())
    return parts


def table(header: list[str], rows: list[list[str]], align: str | None = None) -> str:
    """A Markdown table; align has one letter a column, l or r (default: the first left)."""
    align = align or "l" + "r" * (len(header) - 1)
    marks = ["---:" if a == "r" else "---" for a in align]
    lines = ["| " + " | ".join(header) + " |", "| " + " | ".join(marks) + " |"]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(lines)


def ratio(value: float, reference: float) -> str:
    return f"{value / reference:.2f}x" if reference else "n/a"


def size_label(log2_size: int) -> str:
    return f"2^{log2_size}"

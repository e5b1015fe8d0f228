"""Section 5 of RESULTS.md: the logs of the last scripts/soak run, which it leaves in raw/."""

from __future__ import annotations

from pathlib import Path


def section(out: Path) -> str:
    """The last scripts/soak run, as it printed itself: memory every 10^7 (native) or 2x10^6
    (Python) operations, the accounting of every key that entered, and the undrained phase."""
    logs = [(title, out / "raw" / name) for title, name in
            (("Native, Kestrin", "soak_native.log"), ("Python, KestrinImpl", "soak_python.log"))]
    if not any(path.is_file() for _, path in logs):
        return ""
    lines = ["## 5. Soak (the last run of scripts/soak)", ""]
    for title, path in logs:
        if path.is_file():
            lines += [f"### {title}", "", "```", path.read_text().rstrip(), "```", ""]
    return "\n".join(lines)

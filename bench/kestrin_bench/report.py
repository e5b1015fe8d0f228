"""Writes RESULTS.md and its PNG plots from the raw results of whichever parts have run.

Each section's module reads its part's raw/<part>.json and renders it, with its rows in the summary
of aims; this one puts the header, the summary and the sections together. Run alone, it renders
them again from the raw results without measuring anything:

    python -m kestrin_bench.report [--out bench/results]
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

from kestrin_bench import (cache_aside_report, expiry_report, memory_report, miss_ratio_report,
                           native_speed_report, new_default_report, package_speed_report,
                           python_speed_report, shared_tier_report, soak_report,
                           speed_change_report)
from kestrin_bench.report_common import load_parts, table

ROOT = Path(__file__).resolve().parents[2]


def write(out: Path) -> None:
    parts = load_parts(out)
    sections = []
    if "native" in parts:
        sections.append(native_speed_report.section(parts["native"], out))
    if "python" in parts:
        sections.append(python_speed_report.section(parts["python"], out))
    if "package" in parts:
        sections.append(package_speed_report.section(parts["package"]))
    if "memory" in parts:
        sections.append(memory_report.section(parts["memory"], out))
    if "miss" in parts:
        sections.append(miss_ratio_report.section(parts["miss"], out))
        sections.append(new_default_report.section(parts["miss"]))
    sections.append(soak_report.section(out))
    if "change" in parts:
        sections.append(speed_change_report.section(parts["change"]))
    expiry_aims = []
    if "expiry" in parts:
        text, expiry_aims = expiry_report.section(parts["expiry"])
        sections.append(text)
    if "shared" in parts:
        sections.append(shared_tier_report.section(parts["shared"]))
    if "aside" in parts:
        sections.append(cache_aside_report.section(parts["aside"]))
    document = [_header(parts), _summary(parts, expiry_aims)]
    document += sections
    (out / "RESULTS.md").write_text("\n".join(part for part in document if part))


def _summary(parts: dict, expiry_aims: list[list[str]]) -> str:
    rows = []
    if "python" in parts:
        rows += python_speed_report.aims(parts["python"])
    if "native" in parts:
        rows += native_speed_report.aims(parts["native"])
    if "memory" in parts:
        rows += memory_report.aims(parts["memory"])
    if "miss" in parts:
        rows += miss_ratio_report.aims(parts["miss"])
    rows += expiry_aims
    if "package" in parts:
        rows += package_speed_report.aims(parts["package"])
    if "memory" in parts:
        rows += memory_report.package_aims(parts["memory"])
    if not rows:
        return ""
    quick = any(p.get("quick") for p in parts.values())
    lines = ["## Summary against the aims", ""]
    if quick:
        lines += ["**Quick run: sizes and repetitions are too small for these figures to mean "
                  "anything.**", ""]
    lines += ["Where we stand, not pass/fail; details in the sections below.", "",
              table(["aim", "measured", "standing"], rows, "lll"), ""]
    return "\n".join(lines)


def _header(parts: dict) -> str:
    latest = max(parts.values(), key=lambda p: p["machine"]["date"])["machine"]
    versions = [[name, version] for name, version in latest["packages"].items()]
    ran = [[part, p["machine"]["date"], p["machine"]["kestrin"], f"{p['seconds']:.0f} s",
            "quick" if p["quick"] else "full"] for part, p in parts.items()]
    return "\n".join([
        "# Kestrin benchmarks",
        "",
        "Written by `scripts/bench` (every part; `--parts miss` runs one part alone, "
        "`--quick --out DIR` is a smoke test).",
        "",
        f"- Date: {latest['date']}",
        f"- Machine: {latest['cpu']}, {latest['cores']} cores, {latest['memory_gib']} GiB, "
        f"Linux {latest['kernel']}",
        f"- Kestrin: commit {latest['kestrin']} (the latest part; each part's below), "
        f"{latest['compiler']}, build type "
        f"{latest['build_type']}",
        f"- Python {latest['python']}; Google Benchmark {latest['google_benchmark']} (Debian)",
        "",
        table(["package (PyPI)", "version"], [list(map(str, v)) for v in versions], "ll"),
        "",
        table(["part", "run at", "commit", "took", "mode"], ran, "lllrl"),
        "",
    ])


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="kestrin_bench.report", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", type=Path, default=ROOT / "bench" / "results",
                        help="the folder with raw/, where RESULTS.md and the plots go")
    write(parser.parse_args(argv).out)
    return 0


if __name__ == "__main__":
    sys.exit(main())

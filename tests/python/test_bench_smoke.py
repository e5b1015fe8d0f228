"""Smoke test of the benchmarks: one quick run of scripts/bench writes every table and plot.

It checks the shape of what comes out, never a speed: quick runs are far too small to mean
anything. The run reuses the _kestrin_impl installed in .venv (scripts/test installs it first).
The committed bench/results/RESULTS.md is also rendered again from its raw results.
"""

from __future__ import annotations

import difflib
import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SECTIONS = ("## Summary against the aims", "## 1. Native speed", "## 2. Python speed",
            "## 3. Memory", "## 4. Miss ratio and miss cost", "## 4b. The new default",
            "## 7. Expiring caches", "## 9. Cache-aside replay")
PLOTS = ("native_speed.png", "python_speed.png", "memory.png", "miss_unit.png", "miss_heavy.png")
# String hashes order sets differently under each seed; the report must not show it.
HASH_SEEDS = (0, 1, 2, 3)


@pytest.fixture(scope="module")
def results(tmp_path_factory) -> Path:
    out = tmp_path_factory.mktemp("bench")
    subprocess.run([str(ROOT / "scripts" / "bench"), "--quick", "--keep-module", "--out", str(out)],
                   check=True, timeout=900, stdin=subprocess.DEVNULL)
    return out


def test_the_committed_results_render_again_byte_for_byte_whatever_the_hash_seed(tmp_path):
    """bench/results/RESULTS.md is what the report makes of the raw results beside it."""
    runs = []
    for seed in HASH_SEEDS:
        out = tmp_path / str(seed)
        shutil.copytree(ROOT / "bench" / "results" / "raw", out / "raw")
        runs.append((seed, out, subprocess.Popen(
            [sys.executable, "-P", "-m", "kestrin_bench.report", "--out", str(out)],
            stdin=subprocess.DEVNULL,
            env={**os.environ, "PYTHONHASHSEED": str(seed), "PYTHONPATH": os.pathsep.join(
                filter(None, [str(ROOT / "bench"), os.environ.get("PYTHONPATH")]))})))
    codes = [run.wait(timeout=600) for _, _, run in runs]
    assert codes == [0] * len(runs)
    expected = (ROOT / "bench" / "results" / "RESULTS.md").read_text().splitlines()
    for seed, out, _ in runs:
        written = (out / "RESULTS.md").read_text().splitlines()
        assert written == expected, (seed, list(difflib.unified_diff(
            expected, written, "committed", f"PYTHONHASHSEED={seed}", n=0, lineterm=""))[:12])


def _section(text: str, heading: str) -> str:
    start = text.index(heading)
    following = text.find("\n## ", start + len(heading))
    return text[start:following if following >= 0 else len(text)]


def _rows(section: str) -> list[list[str]]:
    """Body rows of every table in a section, as lists of cells."""
    rows = []
    for line in section.splitlines():
        if line.startswith("| ") and not set(line) <= set("|-: "):
            rows.append([cell.strip() for cell in line.strip("|").split("|")])
    return rows


def test_every_section_is_written_with_the_machine_and_versions(results):
    text = (results / "RESULTS.md").read_text()
    for heading in SECTIONS:
        assert heading in text
    assert re.search(r"- Machine: .+, \d+ cores", text)
    for package in ("cachetools", "cachebox", "lru-dict", "moka-py", "theine", "libcachesim"):
        assert re.search(rf"\| {package} \| \d+\.\d+", text), package


@pytest.mark.parametrize("plot", PLOTS)
def test_plots_are_png_images(results, plot):
    data = (results / plot).read_bytes()
    assert data.startswith(b"\x89PNG\r\n\x1a\n")
    assert plot in (results / "RESULTS.md").read_text()


@pytest.mark.parametrize("heading, contenders", [
    ("## 1. Native speed", ["classic LRU (yardstick)", "FIFO block alone", "ALRU block alone",
                            "cost-aware LFU block alone", "Kestrin, adapting, sample_rate 64"]),
    ("## 2. Python speed", ["KestrinImpl", "kestrin.Cache", "cachetools.LRUCache",
                            "cachebox.LFUCache", "lru-dict LRU", "moka-py Moka", "theine Cache",
                            "functools.lru_cache"]),
    ("## 3. Memory", ["KestrinImpl", "kestrin.Cache", "cachetools.LFUCache", "moka-py Moka"]),
])
def test_speed_and_memory_tables_have_a_measured_row_per_contender(results, heading, contenders):
    rows = _rows(_section((results / "RESULTS.md").read_text(), heading))
    for contender in contenders:
        row = next(r for r in rows if r[0] == contender)
        # Each measured cell is a figure with its ratio to Kestrin beside it or in brackets.
        assert any(re.fullmatch(r"[\d.]+( \([\d.]+x\))?", cell) for cell in row[1:]), row


@pytest.mark.skipif(shutil.which("valgrind") is None, reason="the counts need valgrind")
def test_package_instruction_counts_have_a_row_per_case(results):
    section = _section((results / "RESULTS.md").read_text(),
                       "### Instructions per operation (callgrind)")
    rows = [row for row in _rows(section) if row[0] != "row"]
    capacities = {record["capacity"] for record in
                  json.loads((results / "raw" / "package.json").read_text())["instructions"]}
    expected = {(f"{ours} {operation}", keys, str(capacity))
                for ours, operation in [("kestrin.Cache", "get_hit"), ("kestrin.Cache", "set_new"),
                                        ("@kestrin.cached", "call_hit")]
                for keys in ("int", "str") for capacity in capacities}
    assert capacities and {(row[0], row[1], row[2]) for row in rows} == expected
    for row in rows:
        assert re.fullmatch(r"\d+", row[3]) and re.fullmatch(r"\d+\.\d\dx", row[6]), row


def test_miss_tables_cover_every_policy_for_both_cost_models(results):
    section = _section((results / "RESULTS.md").read_text(), "## 4. Miss ratio and miss cost")
    assert "### Miss ratio, every cost 1" in section and "### Miss cost, heavy-tailed costs" in section
    raw = json.loads((results / "raw" / "miss.json").read_text())
    for costs in ("unit", "heavy"):
        policies = {r["policy"] for r in raw["records"] if r["costs"] == costs}
        assert {"fifo", "alru", "cost_aware_lfu", "kestrin", "LRU", "ARC", "LIRS", "W-TinyLFU",
                "S3-FIFO", "SIEVE", "Belady (offline optimum)"} <= policies
    for record in raw["records"]:
        # Sums of the same costs in different orders may differ in the last bits.
        for ratio in (record["miss_ratio"], record["cost_miss_ratio"]):
            assert -1e-9 <= ratio <= 1.0 + 1e-9, record
    belady = {(r["stream"], r["capacity"]): r["miss_ratio"] for r in raw["records"]
              if r["policy"].startswith("Belady") and r["costs"] == "unit"}
    # Belady's optimum admits every miss, so it bounds only the policies that do too: blocks that
    # refuse newcomers can miss less than it on a loop longer than the cache.
    for record in raw["records"]:
        if record["costs"] == "unit" and record["family"] == "libcachesim":
            assert record["miss_ratio"] >= belady[(record["stream"], record["capacity"])] - 1e-12


def test_new_default_rows_have_every_reference_on_every_cell(results):
    raw = json.loads((results / "raw" / "miss.json").read_text())
    by_cell: dict = {}
    for record in raw["records"]:
        by_cell.setdefault((record["stream"], record["capacity"], record["costs"]), {})[
            record["policy"]] = record
    streams = {name for name, _, _ in by_cell}
    assert {"generated/zipf-1.0-stationary", "generated/zipf-1.0-shift"} <= streams
    assert any(s.startswith("generated/loop-") for s in streams)
    assert any(s.startswith("generated/hot-set-") for s in streams)
    for cell, policies in by_cell.items():
        assert {"recommended", "kestrin", "gdsf", "kestrin.Cache", "LRU"} <= set(policies), cell
        assert sum(p.startswith("fixed_") for p in policies) >= 10, cell
        for name in ("recommended", "kestrin"):
            record = policies[name]
            assert record["decisions"] > 0 and 0 <= record["moves"] <= record["decisions"], cell
            assert record["quantum_moves"] >= record["moves"], cell
        # What the replay loop counted is what the package's own statistics say.
        package = policies["kestrin.Cache"]
        assert package["package_misses"] == round(package["miss_ratio"] * _requests(raw, cell[0]))
        assert package["package_miss_cost"] == pytest.approx(
            package["cost_miss_ratio"] * package["total_cost"], rel=1e-9)
    shifted = [p["recommended"] for (stream, _, _), p in by_cell.items()
               if stream == "generated/zipf-1.0-shift"]
    for record in shifted:
        # One entry per decision, in the order they were taken.
        assert len(record["decision_at"]) == record["decisions"] == len(record["decision_moves"])
        assert record["decision_at"] == sorted(record["decision_at"])
        assert sum(m != 0 for m in record["decision_moves"]) == record["moves"]
    rows = _rows(_section((results / "RESULTS.md").read_text(), "## 4b. The new default"))
    table_rows = [r for r in rows if len(r) == 14 and r[0] != "stream"]
    assert len(table_rows) == len(by_cell)
    # Each row names the best online policy of its cell and the new default's gap to it; the
    # unit table comes first, so a stream and size's first row is its unit row.
    online = {"LRU", "ARC", "LIRS", "W-TinyLFU", "S3-FIFO", "SIEVE"}
    seen: set = set()
    for row in table_rows:
        costs = "heavy" if (row[0], row[1]) in seen else "unit"
        seen.add((row[0], row[1]))
        policies = by_cell[(row[0], int(row[1]), costs)]
        field = "miss_ratio" if costs == "unit" else "cost_miss_ratio"
        best = min((r[field] * 100, name) for name, r in policies.items() if name in online)
        assert row[8] == best[1], row
        assert float(row[9]) == pytest.approx(
            policies["recommended"][field] * 100 - best[0], abs=0.006), row


def test_small_caches_have_a_row_per_contender_bound_and_fill(results):
    section = _section((results / "RESULTS.md").read_text(), "### Many small caches")
    rows = [row for row in _rows(section) if row[0].isdigit()]
    for maxsize in ("2", "128", "4096"):
        for full in (False, True):
            names = {r[2] for r in rows if r[0] == maxsize and r[1].startswith("full") == full}
            assert names == {"kestrin.Cache", "cachetools.LRUCache", "cachebox.LRUCache",
                             "lru-dict LRU", "moka-py Moka", "theine Cache"}, (maxsize, full)
    for row in rows:
        assert re.fullmatch(r"[\d.]+", row[3]) and re.fullmatch(r"[\d.]+", row[5]), row


def test_shared_tier_section_has_a_row_per_contender(results):
    section = _section((results / "RESULTS.md").read_text(), "## 8. Several processes")
    if "Not run:" in section:
        pytest.skip(section.split("Not run:", 1)[1].strip())
    contenders = ["kestrin local", "kestrin + tier", "kestrin + tier, Redis stopped",
                  "cashews (lock=True)", "aiocache", "dogpile.cache (distributed_lock)"]
    rows = {row[0]: row for row in _rows(section)}
    for contender in contenders:
        assert all(re.fullmatch(r"[\d.]+", cell) for cell in rows[contender][1:]), rows[contender]
        # Every call of every process returned its own key's value, Redis up or stopped.
        assert rows[contender][-1] == "0"
    raw = json.loads((results / "raw" / "shared.json").read_text())
    for delays in raw["invalidation_s"].values():
        assert len(delays) > 0 and all(delay > 0 for delay in delays)
    assert {"without", "with"} == set(raw["hit_ns"])
    assert "Against the aims" in section


def _requests(raw: dict, stream: str) -> int:
    return next(s["requests"] for s in raw["streams"] if s["name"] == stream)


def test_expiry_part_times_every_contender_and_replays_every_cell(results):
    raw = json.loads((results / "raw" / "expiry.json").read_text())
    contenders = {"kestrin.TTLCache", "kestrin.Cache (no expiry)", "cachetools.TTLCache",
                  "cachebox.TTLCache", "moka-py (ttl)", "theine (ttl)"}
    for operation in ("get_hit", "set_new"):
        timed = {r["contender"] for r in raw["speed"] if r["operation"] == operation}
        assert timed == contenders, operation
    if shutil.which("valgrind") is not None:
        counted = {(r["contender"], r["operation"]): r["instructions_per_op"]
                   for r in raw["instructions"]}
        assert set(counted) == {(name, operation) for operation in ("get_hit", "set_new")
                                for name in ("kestrin.TTLCache", "kestrin.Cache (no expiry)",
                                             "cachebox.TTLCache")}
        # Each count is a difference of two runs: a get costs a few hundred instructions.
        assert all(100 < count < 100_000 for count in counted.values()), counted
    cells: dict = {}
    for record in raw["replay"]:
        cells.setdefault((record["stream"], record["capacity"]), {})[record["contender"]] = record
        assert 0.0 <= record["miss_ratio"] <= 1.0, record
    assert cells
    for cell, records in cells.items():
        assert set(records) == {"kestrin.TTLCache", "cachetools.TTLCache", "cachebox.TTLCache"}
        ours = records["kestrin.TTLCache"]
        # What the replay loop counted is what the cache's own statistics say.
        assert ours["counted_misses"] == round(ours["miss_ratio"] * ours["requests"]), cell
    # Lifetimes of four cache sizes are short beside these traces: items do expire.
    assert any(r["kestrin.TTLCache"]["expirations"] > 0 for r in cells.values())
    assert "7. Expiring caches" in (results / "RESULTS.md").read_text()


def test_aside_part_replays_every_cell_through_every_package(results):
    raw = json.loads((results / "raw" / "aside.json").read_text())
    packages = {"kestrin.Cache", "cachebox.LRUCache", "lru-dict LRU", "cachetools.LRUCache",
                "moka-py", "theine"}
    cells: dict = {}
    for record in raw["records"]:
        cells.setdefault((record["stream"], record["capacity"]), {})[record["contender"]] = record
        assert record["ns_per_request"] > 0 and 0.0 < record["miss_ratio"] <= 1.0, record
    assert cells
    for cell, records in cells.items():
        assert set(records) == packages, cell
        # Every LRU sees the same keys at the same size, so it misses exactly as often.
        lru_misses = {records[name]["miss_ratio"] for name in
                      ("cachebox.LRUCache", "lru-dict LRU", "cachetools.LRUCache")}
        assert len(lru_misses) == 1, cell
    assert raw["against_reference"]["cachebox.LRUCache"] == 1.0
    assert set(raw["against_reference"]) == packages

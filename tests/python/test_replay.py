"""python -m kestrin replay: its rows against Python loops and hand-worked logs, its errors."""

from __future__ import annotations

import gzip
import io
import json
import os
import random
import subprocess
import sys
import zlib
from array import array
from pathlib import Path

import pytest

import kestrin
from kestrin import _core, _replay

PNG_MAGIC = b"\x89PNG\r\n\x1a\n"


def replay_json(capsys, log: Path, *options: str) -> dict:
    assert _replay.main(["replay", str(log), "--json", *options]) == 0
    return json.loads(capsys.readouterr().out)


def rows_of(result: dict, policy: str) -> dict[int, dict]:
    return {row["size"]: row for row in result["rows"] if row["policy"] == policy}


def run_command(tmp_path: Path, *arguments: str) -> subprocess.CompletedProcess[str]:
    # -P and a folder of its own: the installed package runs, not the checkout.
    return subprocess.run([sys.executable, "-P", "-m", "kestrin", "replay", *arguments],
                          cwd=tmp_path, capture_output=True, text=True, check=False)


@pytest.fixture(scope="module")
def skewed_requests() -> list[tuple[str, float]]:
    """A seeded, skewed stream over 2000 keys with heavy-tailed costs per key."""
    rng = random.Random(7)
    keys = [f"user:{rank}" for rank in range(2000)]
    weights = [1.0 / (rank + 1) ** 0.9 for rank in range(2000)]
    costs = {key: round(rng.paretovariate(1.5), 3) for key in keys}
    return [(key, costs[key]) for key in rng.choices(keys, weights, k=40_000)]


def python_loop(requests: list[tuple[str, float]], size: int, with_costs: bool):
    """Misses and missed cost of a plain Python loop over kestrin.Cache, cache-aside."""
    cache = kestrin.Cache(maxsize=size)
    misses, missed_cost = 0, 0.0
    for key, cost in requests:
        if cache.get(key) is None:
            misses += 1
            missed_cost += cost
            if with_costs:
                cache.set(key, True, cost=cost)
            else:
                cache.set(key, True)
    return misses, missed_cost


@pytest.mark.parametrize("with_costs", [False, True], ids=["unit", "costs"])
@pytest.mark.parametrize("compressed", [False, True], ids=["plain", "gzip"])
def test_kestrin_row_misses_what_a_python_loop_misses(tmp_path, capsys, skewed_requests,
                                                      with_costs, compressed):
    requests = skewed_requests if with_costs else [(key, 1.0) for key, _ in skewed_requests]
    text = "".join(f"{key},{cost}\n" if with_costs else f"{key}\n" for key, cost in requests)
    log = tmp_path / "requests.log"
    log.write_bytes(gzip.compress(text.encode()) if compressed else text.encode())
    sizes = [16, 200, 1500]
    result = replay_json(capsys, log, "--sizes", ",".join(map(str, sizes)))
    assert result["requests"] == len(requests)
    assert result["distinct"] == len({key for key, _ in requests})
    total_cost = sum(cost for _, cost in requests)
    for size, row in rows_of(result, "kestrin").items():
        misses, missed_cost = python_loop(requests, size, with_costs)
        assert round(row["miss_ratio"] * len(requests)) == misses, size
        if with_costs:
            assert row["cost_miss_ratio"] == pytest.approx(missed_cost / total_cost, rel=1e-9)
        else:
            assert row["cost_miss_ratio"] is None
    assert sorted(rows_of(result, "kestrin")) == sizes


@pytest.mark.parametrize(
    "lines, size, lru_misses, optimal_misses",
    [
        # Size 1: LRU evicts a for b and misses a again; the optimum does not store b.
        ("a b a", 1, 3, 2),
        # A loop one longer than the cache: LRU misses all; the optimum keeps a and b.
        ("a b c a b c", 2, 6, 4),
        # LRU: a b c(-a) b a(-c) d(-b) a b(-d); the optimum stores neither c nor d.
        ("a b c b a d a b", 2, 6, 4),
        # Room for every key: only the first request of each misses.
        ("a b c a c b a", 3, 3, 3),
        ("a b c a c b a", 10, 3, 3),
    ],
)
def test_lru_and_optimal_rows_match_hand_worked_logs(tmp_path, capsys, lines, size, lru_misses,
                                                     optimal_misses):
    log = tmp_path / "requests.log"
    log.write_text("\n".join(lines.split()) + "\n")
    result = replay_json(capsys, log, "--sizes", str(size))
    requests = len(lines.split())
    assert rows_of(result, "lru")[size]["miss_ratio"] == lru_misses / requests
    assert rows_of(result, "optimal")[size]["miss_ratio"] == optimal_misses / requests


@pytest.mark.parametrize(
    "text, lru_ratios",
    [
        # Size 1: a (5) misses, b (1) misses, b hits, a (5) misses: 11 of 12 cost units.
        ("a,5\nb,1\nb,1\na,5\n", (0.75, 11 / 12)),
        # Costs that add up to nothing give no cost-weighted ratio.
        ("a,0\nb,0\na,0\n", (1.0, None)),
    ],
)
def test_cost_weighted_rows(tmp_path, capsys, text, lru_ratios):
    log = tmp_path / "requests.log"
    log.write_text(text)
    result = replay_json(capsys, log, "--sizes", "1")
    lru = rows_of(result, "lru")[1]
    assert (lru["miss_ratio"], lru["cost_miss_ratio"]) == lru_ratios
    assert rows_of(result, "optimal")[1]["cost_miss_ratio"] is None


def test_optimal_is_a_floor_under_both_other_rows(tmp_path, capsys, skewed_requests):
    log = tmp_path / "requests.log"
    log.write_text("".join(f"{key}\n" for key, _ in skewed_requests))
    result = replay_json(capsys, log)
    optimal = rows_of(result, "optimal")
    for policy in ("kestrin", "lru"):
        for size, row in rows_of(result, policy).items():
            assert optimal[size]["miss_ratio"] <= row["miss_ratio"], (policy, size)


@pytest.mark.parametrize(
    "text, options, requests, distinct, lru_cost_ratio",
    [
        # Keys "x,y" (cost 3) and "z" (cost 1): the cost follows the last comma.
        ("x,y,3\nz\nx,y,3\r\n", [], 3, 2, 1.0),
        # A tab separates the cost from a key that holds commas, with or without a cost of its own.
        ("x,y\t3\nz,w\t1\nx,y\t3\n", [], 3, 2, 1.0),
        # Blank lines anywhere, a trailing one too, are skipped.
        ("\na,2\n\n  \nb,2\n\n", [], 2, 2, 1.0),
        # --no-costs: every line is a whole key.
        ("a,1\nb\t2\na,1\n", ["--no-costs"], 3, 2, None),
    ],
    ids=["comma", "tab", "blank lines", "no costs"],
)
def test_line_formats(tmp_path, capsys, text, options, requests, distinct, lru_cost_ratio):
    log = tmp_path / "requests.log"
    log.write_text(text)
    result = replay_json(capsys, log, "--sizes", "1", *options)
    assert (result["requests"], result["distinct"]) == (requests, distinct)
    assert rows_of(result, "lru")[1]["cost_miss_ratio"] == lru_cost_ratio


def test_a_dash_reads_standard_input_gzip_or_not(tmp_path):
    text = b"a\nb\na\n"
    for content in (text, gzip.compress(text)):
        result = subprocess.run([sys.executable, "-P", "-m", "kestrin", "replay", "-", "--json"],
                                cwd=tmp_path, input=content, capture_output=True, check=False)
        assert result.returncode == 0, result.stderr
        assert json.loads(result.stdout)["requests"] == 3


def test_a_log_read_in_many_chunks_counts_every_line(tmp_path, capsys, monkeypatch):
    # Chunks of 7 bytes cut lines, multi-byte characters and gzip members at every place.
    from kestrin import _replay_log
    monkeypatch.setattr(_replay_log, "CHUNK_BYTES", 7)
    lines = [f"k\u00e9y{i % 13},{i % 5}" for i in range(500)]
    text = ("\n".join(lines) + "\n").encode()
    log = tmp_path / "requests.log"
    log.write_bytes(gzip.compress(text[:1000]) + gzip.compress(text[1000:]))
    result = replay_json(capsys, log, "--sizes", "1")
    assert (result["requests"], result["distinct"]) == (500, 13)


@pytest.mark.parametrize(
    "distinct, sizes",
    [(1, [1]), (5, [5]), (6, [5, 6]), (100, [5, 10, 20, 50, 100]),
     (1234, [5, 10, 20, 50, 100, 200, 500, 1000, 1234])],
)
def test_default_sizes(distinct, sizes):
    assert _replay.default_sizes(distinct) == sizes


@pytest.mark.parametrize(
    "sizes, line",
    [
        # Two keys alternating: size 1 misses all, sizes 2 and 3 only the first two requests.
        ("3,1,2", "kestrin at size 2 hits 99.00% of requests, within 1 point of size 3 (99.00%)."),
        ("2,1", "kestrin: no smaller size comes within 1 point of the hit ratio at size 2 "
                "(99.00%)."),
    ],
)
def test_table_names_the_size_within_a_point_of_the_largest(tmp_path, capsys, sizes, line):
    log = tmp_path / "requests.log"
    log.write_text("a\nb\n" * 100)
    assert _replay.main(["replay", str(log), "--sizes", sizes]) == 0
    table = capsys.readouterr().out
    assert "200 requests, 2 distinct keys" in table
    rows = [row.split()[0] for row in table.splitlines() if row.strip()[:1].isdigit()]
    assert rows == sorted(sizes.split(","))
    assert line in table.splitlines()


ERRORS = [
    ("missing file", None, [], "cannot read"),
    ("empty log", b"", [], "the log is empty"),
    ("only blank lines", b"\n \n\n", [], "the log is empty"),
    ("no key before the cost", b"a\n,4\n", [], "line 2: no key: ',4'"),
    ("cost not a number", b"a,1\nb,x\n", [], "line 2: the cost is not a number: 'b,x'"),
    ("negative cost", b"a,1\nb,-2\n", [], "line 2: the cost must be a finite number >= 0: 'b,-2'"),
    ("nan cost", b"a,nan\n", [], "line 1: the cost must be a finite number >= 0: 'a,nan'"),
    ("infinite cost", b"a,1\nb,inf\n", [], "line 2: the cost must be a finite number >= 0"),
    ("not UTF-8", b"a\nb\xff\n", [], "line 2: not UTF-8 text"),
    ("truncated gzip", gzip.compress(b"a\nb\n" * 100)[:-8], [], "not a whole gzip file"),
    ("corrupt gzip", gzip.compress(b"a\nb\n" * 100)[:12] + b"junk" * 8, [],
     "not a whole gzip file"),
    ("plot path unwritable", b"a\n", ["--plot", "no/such/folder/out.png"],
     "--plot: cannot write no/such/folder/out.png"),
    ("size zero", b"a\n", ["--sizes", "0"], "--sizes: a size must be >= 1, not 0"),
    ("size negative", b"a\n", ["--sizes", "4,-1"], "--sizes: a size must be >= 1, not -1"),
    ("size not a number", b"a\n", ["--sizes", "ten"], "--sizes: 'ten' is not a whole number"),
    ("size past the cache's bound", b"a\n", ["--sizes", str(2**63)], f"size {2**63}:"),
]


@pytest.mark.parametrize("content, options, message",
                         [case[1:] for case in ERRORS], ids=[case[0] for case in ERRORS])
def test_bad_input_is_one_line_and_status_2(tmp_path, content, options, message):
    log = tmp_path / "requests.log"
    if content is not None:
        log.write_bytes(content)
    result = run_command(tmp_path, str(log), *options)
    assert result.returncode == 2
    assert result.stdout == ""
    assert result.stderr.count("\n") == 1 and "Traceback" not in result.stderr, result.stderr
    assert result.stderr.startswith("python -m kestrin replay: error: ")
    assert message in result.stderr, result.stderr


@pytest.mark.slow
def test_a_log_too_large_for_memory_is_one_line_and_status_2(tmp_path):
    # A gzip bomb: one line of 1 GiB in 1 MB, read with 512 MiB of address space.
    if "PYTHONMALLOC" in os.environ:
        pytest.skip("an address-space limit does not hold under the sanitizers' allocator")
    log = tmp_path / "bomb.log.gz"
    member = gzip.compress(b"a" * (64 << 20), compresslevel=1)
    log.write_bytes(member * 16)
    limit = 512 << 20
    code = ("import resource, sys; "
            f"resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit})); "
            "from kestrin._replay import main; "
            f"sys.exit(main(['replay', {str(log)!r}, '--sizes', '4']))")
    result = subprocess.run([sys.executable, "-P", "-c", code], cwd=tmp_path,
                            capture_output=True, text=True, check=False)
    assert result.returncode == 2, result.stderr
    assert result.stderr.count("\n") == 1, result.stderr
    assert "does not fit in memory" in result.stderr


def test_command_prints_the_table_and_nothing_on_stderr_off_a_terminal(tmp_path):
    log = tmp_path / "requests.log"
    log.write_text("a\nb\na\n")
    result = run_command(tmp_path, str(log))
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    assert "3 requests, 2 distinct keys" in result.stdout


@pytest.mark.slow
def test_plot_is_a_png(tmp_path):
    pytest.importorskip("matplotlib")
    log = tmp_path / "requests.log"
    log.write_text("".join(f"k{i % 40},{1 + i % 3}\n" for i in range(400)))
    plot = tmp_path / "curves.png"
    result = run_command(tmp_path, str(log), "--plot", str(plot))
    assert result.returncode == 0, result.stderr
    assert plot.read_bytes().startswith(PNG_MAGIC)


def test_plot_without_matplotlib_says_how_to_get_it(tmp_path):
    log = tmp_path / "requests.log"
    log.write_text("a\n")
    # matplotlib made unimportable in the child alone.
    code = ("import sys; sys.modules['matplotlib'] = None; from kestrin._replay import main; "
            f"sys.exit(main(['replay', {str(log)!r}, '--plot', 'out.png']))")
    result = subprocess.run([sys.executable, "-P", "-c", code], cwd=tmp_path,
                            capture_output=True, text=True, check=False)
    assert result.returncode == 2
    assert result.stderr.count("\n") == 1 and "kestrin[plot]" in result.stderr, result.stderr
    assert not (tmp_path / "out.png").exists()


class Terminal(io.StringIO):
    def isatty(self) -> bool:
        return True


@pytest.mark.parametrize("stream, elapsed, drawn", [
    (Terminal(), 0.5, False),   # a short run draws nothing
    (Terminal(), 1.5, True),
    (io.StringIO(), 1.5, False),  # not a terminal
])
def test_progress_bar_only_on_a_terminal_after_a_second(monkeypatch, stream, elapsed, drawn):
    now = [100.0]
    monkeypatch.setattr(_replay.time, "monotonic", lambda: now[0])
    progress = _replay.Progress(10, stream)
    now[0] += elapsed
    progress.advance(5)
    assert ("replaying [" in stream.getvalue()) == drawn
    assert (" 50%" in stream.getvalue()) == drawn
    progress.finish()
    assert stream.getvalue().endswith("\r") == drawn


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: _core._replay_lru(array("q", [0, 2]), 2, 1, None), ValueError),
        (lambda: _core._replay_lru(array("q", [-1]), 2, 1, None), ValueError),
        (lambda: _core._replay_lru(array("i", [0]), 2, 1, None), TypeError),
        (lambda: _core._replay_lru(array("q", [0]), 1, 0, None), ValueError),
        (lambda: _core._replay_lru(array("q", [0, 0]), 1, 1, array("d", [1.0])), ValueError),
        (lambda: _core._replay_optimal(array("q", [1]), 1, 1), ValueError),
        (lambda: _core._replay_kestrin({}, ("a",), array("q", [0]), None), TypeError),
        (lambda: _core._replay_kestrin(kestrin.Cache(4), ("a",), array("q", [1]), None),
         ValueError),
        (lambda: _core._replay_kestrin(kestrin.Cache(4), ["a"], array("q", [0]), None),
         TypeError),
    ],
)
def test_native_replays_refuse_bad_columns(call, error):
    with pytest.raises(error):
        call()

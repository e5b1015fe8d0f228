"""Miss ratio and miss cost on the shared traces and on two generated workloads.

Each key stream is written once as raw unsigned 64-bit keys; the engine's pipelines replay it
natively (kestrin_trace_replay, clock advanced one millisecond per request) and the policies of
libcachesim replay the very same keys in Python, request by request, so that the miss cost of
every miss can be summed. Cache sizes are 0.1 %, 1 % and 10 % of the stream's distinct keys,
rounded to the nearest power of two; sizes under MIN_CAPACITY items are left out.

libcachesim's policies ignore cost, so one run of each gives both its miss ratio (all costs 1)
and its miss cost under the heavy-tailed costs; the engine's pipelines run once per cost model.

Beside them: the engine with the kestrin package's default settings ("recommended"), a grid of
layouts of the same settings held still, GreedyDual-Size-Frequency as the cost-aware reference,
and kestrin.Cache itself replayed through the package. Four more generated streams: a stationary
Zipf stream, one whose hot set shifts once half-way (with the time of every decision, to see when
the layout settles), and per cache size a loop slightly larger than the cache and a stream whose
hot set changes every few capacities of requests (at the sizes of SMALL_CAPACITIES too); and per
size of SMALL_CAPACITIES a stream whose keys are each requested twice a little apart and never
again, alone and beside a popular core.
"""

from __future__ import annotations

import json
import math
import os
import subprocess
from collections.abc import Callable
from concurrent.futures import ProcessPoolExecutor
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from kestrin_bench.traces import TRACES, TRACES_DIR

FRACTIONS = (0.001, 0.01, 0.1)
MIN_CAPACITY = 64
OUR_POLICIES = ("fifo", "alru", "cost_aware_lfu", "kestrin", "kestrin_wide_sketch")
NEW_DEFAULT = "recommended"
COST_AWARE_REFERENCE = "gdsf"
# The package's settings held still in F, A and L sixteenths of the quanta in FIFO, ALRU and
# cost-aware LFU: steps of a quarter, the one-block pipelines among them.
FIXED_LAYOUTS = tuple(f"fixed_{f}_{a}_{16 - f - a}" for f in range(0, 17, 4)
                      for a in range(0, 17 - f, 4))
PACKAGE = "kestrin.Cache"
# A loop this much longer than the cache; a hot set over this many capacities of keys, changing
# every HOT_SET_PERIOD capacities of requests.
LOOP_STRETCH = 1.125
HOT_SET_UNIVERSE = 8
HOT_SET_PERIOD = 4
# Small caches the generated streams are made for as well, beside the sizes chosen from their
# universe.
SMALL_CAPACITIES = (64, 256, 1024, 4096)
MIN_CAPACITIES_PER_STREAM = 8
# Two-touch keys come back 1 to TWO_TOUCH_GAP x capacity requests later (LRU hits a little over
# half of the second requests); with a core, CORE_SHARE of the requests go to a Zipf 1.0 core of
# CORE_UNIVERSE x capacity keys.
TWO_TOUCH_GAP = 2
CORE_SHARE = 0.5
CORE_UNIVERSE = 1
# The stream whose hot set shifts once, and where.
SHIFT_STREAM = "generated/zipf-1.0-shift"
SHIFT_AT = 0.5
# libcachesim class name -> the name shown in the results.
LIBCACHESIM_POLICIES = {
    "LRU": "LRU",
    "ARC": "ARC",
    "LIRS": "LIRS",
    "WTinyLFU": "W-TinyLFU",
    "S3FIFO": "S3-FIFO",
    "Sieve": "SIEVE",
    "Belady": "Belady (offline optimum)",
}
NEVER_AGAIN = np.iinfo(np.int64).max


@dataclass(frozen=True)
class Stream:
    name: str
    path: str
    requests: int
    distinct: int
    capped: bool
    note: str
    # Sizes of a stream made for them (otherwise chosen from the distinct keys).
    capacities: tuple[int, ...] = ()
    # Whether the adaptive replays log the time of every decision.
    timeline: bool = False


def heavy_tailed_costs(keys: np.ndarray) -> np.ndarray:
    """The engine's heavy_tailed_cost (bench/workload.cpp) for an array of keys."""
    value = keys ^ np.uint64(0x5DEECE66D)
    value = value ^ (value >> np.uint64(30))
    value = value * np.uint64(0xBF58476D1CE4E5B9)
    value = value ^ (value >> np.uint64(27))
    value = value * np.uint64(0x94D049BB133111EB)
    value = value ^ (value >> np.uint64(31))
    unit = ((value >> np.uint64(11)).astype(np.float64) + 1.0) * 2.0 ** -53
    return np.power(unit, -1.0 / 1.2)


def capacities_for(distinct: int) -> dict[float, int]:
    sizes = {}
    for fraction in FRACTIONS:
        capacity = 1 << max(0, round(math.log2(max(distinct * fraction, 1))))
        if capacity >= MIN_CAPACITY:
            sizes[fraction] = capacity
    return sizes


def sizes_for(stream: Stream) -> dict[float, int]:
    if stream.capacities:
        return {c / stream.distinct: c for c in stream.capacities}
    return capacities_for(stream.distinct)


def _write_stream(name: str, keys: np.ndarray, workdir: Path, capped: bool, note: str) -> Stream:
    path = workdir / (name.replace("/", "_") + ".u64")
    keys.astype("<u8").tofile(path)
    return Stream(name, str(path), len(keys), len(np.unique(keys)), capped, note)


def prepare_streams(replay_tool: Path, workdir: Path, quick: bool, request_cap: int,
                    log: Callable[[str], None]) -> tuple[list[Stream], list[str]]:
    """Writes every key stream into `workdir`; returns them with notes on what was skipped."""
    streams, notes = [], []
    generated = [("zipf-0.8", 0.8), ("zipf-1.0", 1.0)]
    requests, universe = (40_000, 8_000) if quick else (2_000_000, 200_000)
    for name, exponent in generated:
        path = workdir / f"generated_{name}.u64"
        subprocess.run([str(replay_tool), "generate", "--out", str(path), "--requests",
                        str(requests), "--distinct", str(universe), "--zipf", str(exponent),
                        "--scan", str(universe // 4), "--scan-at", "0.3", "--shift-at", "0.6",
                        "--seed", "42"], check=True)
        keys = np.fromfile(path, dtype="<u8")
        streams.append(Stream(f"generated/{name}", str(path), len(keys), len(np.unique(keys)),
                              False, f"Zipf {exponent} over {universe} keys, a scan of "
                              f"{universe // 4} new keys at 30 %, hot set shifted at 60 %"))
    streams += _harder_streams(replay_tool, workdir, requests, universe)
    if not TRACES_DIR.is_dir():
        notes.append(f"The trace folder {TRACES_DIR} is absent: only the generated workloads ran.")
        log(f"miss ratio: {TRACES_DIR} not found, traces skipped")
        return streams, notes
    chosen = [t for t in TRACES if t.name in ("lirs/multi2", "cache2k/web07")] if quick else TRACES
    for trace in chosen:
        if not trace.path.is_file():
            notes.append(f"{trace.name}: {trace.path} is missing, skipped.")
            continue
        keys = trace.load(request_cap + 1)
        capped = len(keys) > request_cap
        streams.append(_write_stream(trace.name, keys[:request_cap], workdir, capped, trace.note))
        log(f"miss ratio: loaded {trace.name} ({min(len(keys), request_cap)} requests)")
    return streams, notes


def _generate(replay_tool: Path, path: Path, requests: int, **options: float) -> np.ndarray:
    command = [str(replay_tool), "generate", "--out", str(path), "--requests", str(requests),
               "--seed", "42"]
    for name, value in options.items():
        command += [f"--{name.replace('_', '-')}", str(value)]
    subprocess.run(command, check=True)
    return np.fromfile(path, dtype="<u8")


def _harder_streams(replay_tool: Path, workdir: Path, requests: int,
                    universe: int) -> list[Stream]:
    """The stationary and the once-shifted Zipf streams, and per size of the generated streams
    and of SMALL_CAPACITIES a loop slightly larger than the cache and a hot set that keeps
    changing, and per size of SMALL_CAPACITIES two-touch keys with and without a core."""
    streams = []
    for name, note, options in (
            ("zipf-1.0-stationary", f"Zipf 1.0 over {universe} keys, nothing changes", {}),
            ("zipf-1.0-shift", f"Zipf 1.0 over {universe} keys, hot set shifted at "
             f"{SHIFT_AT:.0%}", {"shift_at": SHIFT_AT})):
        path = workdir / f"generated_{name}.u64"
        keys = _generate(replay_tool, path, requests, distinct=universe, zipf=1.0, **options)
        streams.append(Stream(f"generated/{name}", str(path), len(keys), len(np.unique(keys)),
                              False, note, timeline=f"generated/{name}" == SHIFT_STREAM))
    per_size_requests = requests // 4
    # A size whose stream is too short to fill the cache and decide a few times is left out.
    long_enough = [c for c in sorted({*capacities_for(universe).values(), *SMALL_CAPACITIES})
                   if per_size_requests >= MIN_CAPACITIES_PER_STREAM * c]
    for capacity in SMALL_CAPACITIES:
        if capacity in long_enough:
            streams += _two_touch_streams(replay_tool, workdir, per_size_requests, capacity)
    for capacity in long_enough:
        loop = round(capacity * LOOP_STRETCH)
        path = workdir / f"generated_loop_{capacity}.u64"
        keys = _generate(replay_tool, path, per_size_requests, loop=loop)
        streams.append(Stream(f"generated/loop-{capacity}", str(path), len(keys), loop, False,
                              f"{loop} keys ({LOOP_STRETCH} x {capacity}) in turn, again "
                              "and again", (capacity,)))
        period = HOT_SET_PERIOD * capacity
        path = workdir / f"generated_hot_set_{capacity}.u64"
        keys = _generate(replay_tool, path, per_size_requests, distinct=HOT_SET_UNIVERSE * capacity,
                         zipf=1.0, shift_every=period)
        streams.append(Stream(f"generated/hot-set-{capacity}", str(path), len(keys),
                              len(np.unique(keys)), False,
                              f"Zipf 1.0 over {HOT_SET_UNIVERSE * capacity} keys, all of them "
                              f"new every {period} requests ({HOT_SET_PERIOD} x {capacity})",
                              (capacity,)))
    return streams


def _two_touch_streams(replay_tool: Path, workdir: Path, requests: int,
                       capacity: int) -> list[Stream]:
    gap = round(TWO_TOUCH_GAP * capacity)
    streams = []
    for name, share in (("two-touch", 0.0), ("two-touch-core", CORE_SHARE)):
        path = workdir / f"generated_{name}_{capacity}.u64"
        keys = _generate(replay_tool, path, requests, two_touch_gap=gap, core_share=share,
                         distinct=CORE_UNIVERSE * capacity, zipf=1.0)
        core = (f", {share:.0%} of the requests to a Zipf 1.0 core of "
                f"{CORE_UNIVERSE * capacity} keys" if share else "")
        streams.append(Stream(f"generated/{name}-{capacity}", str(path), len(keys),
                              len(np.unique(keys)), False,
                              f"every key requested twice, 1 to {gap} requests apart "
                              f"({TWO_TOUCH_GAP} x {capacity}), and never again{core}",
                              (capacity,)))
    return streams


def _native_job(replay_tool: str, stream: Stream, policy: str, capacities: list[int]) -> list[dict]:
    completed = subprocess.run(
        [replay_tool, "replay", "--keys", stream.path, "--capacities",
         ",".join(map(str, capacities)), "--policies", policy, "--costs", "unit,heavy",
         "--timeline", "1" if stream.timeline else "0"],
        check=True, capture_output=True, text=True)
    records = []
    for line in completed.stdout.splitlines():
        run = json.loads(line)
        records.append({"stream": stream.name, "policy": policy, "family": "kestrin",
                        "capacity": run["capacity"], "costs": run["costs"],
                        "miss_ratio": run["miss_ratio"],
                        "cost_miss_ratio": run["miss_cost"] / run["total_cost"],
                        "total_cost": run["total_cost"], "layout": run["layout"],
                        "moves": run.get("moves"), "sample_rate": run.get("sample_rate"),
                        "shadow_cost_per_access": run.get("shadow_cost_per_access"),
                        "decisions": run.get("decisions"),
                        "quantum_moves": run.get("quantum_moves"),
                        "decision_at": run.get("decision_at"),
                        "decision_moves": run.get("decision_moves"),
                        "sketch_bytes_per_item": run.get("sketch_bytes_per_item")})
    return records


def _package_job(stream: Stream, capacity: int) -> list[dict]:
    """kestrin.Cache with its default settings, as a program would use it: a hit is a get, a
    miss is a set of the key with its cost."""
    import kestrin

    keys = np.fromfile(stream.path, dtype="<u8")
    all_costs = heavy_tailed_costs(keys)
    records = []
    for costs, per_key in (("unit", np.ones(len(keys))), ("heavy", all_costs)):
        cache = kestrin.Cache(maxsize=capacity)
        get, store = cache.get, cache.set
        hits = 0
        missed_cost = 0.0
        for key, cost in zip(keys.tolist(), per_key.tolist()):
            if get(key) is None:
                store(key, key, cost=cost)
                missed_cost += cost
            else:
                hits += 1
        stats = cache.stats()
        total_cost = float(per_key.sum())
        records.append({"stream": stream.name, "policy": PACKAGE, "family": "package",
                        "capacity": capacity, "costs": costs,
                        "miss_ratio": (len(keys) - hits) / len(keys),
                        "cost_miss_ratio": missed_cost / total_cost, "total_cost": total_cost,
                        "layout": stats["layout"], "decisions": stats["decisions"],
                        "moves": stats["moves"], "refusals": stats["refusals"],
                        "package_misses": stats["misses"], "package_miss_cost": stats["miss_cost"]})
    return records


def _libcachesim_job(stream: Stream, policy: str, capacity: int) -> list[dict]:
    import libcachesim

    keys = np.fromfile(stream.path, dtype="<u8")
    costs = heavy_tailed_costs(keys)
    cache = getattr(libcachesim, policy)(capacity)
    request = libcachesim.Request()
    request.obj_size = 1
    get = cache._cache.get
    hits = 0
    missed_cost = 0.0
    if policy == "Belady":
        # The offline optimum needs each request's next use of the same key.
        next_use = _next_use(keys).tolist()
        for key, cost, upcoming in zip(keys.tolist(), costs.tolist(), next_use):
            request.obj_id = key
            request.next_access_vtime = upcoming
            if get(request):
                hits += 1
            else:
                missed_cost += cost
    else:
        for key, cost in zip(keys.tolist(), costs.tolist()):
            request.obj_id = key
            if get(request):
                hits += 1
            else:
                missed_cost += cost
    total_cost = float(costs.sum())
    name = LIBCACHESIM_POLICIES[policy]
    common = {"stream": stream.name, "policy": name, "family": "libcachesim",
              "capacity": capacity, "total_cost": total_cost}
    misses = (len(keys) - hits) / len(keys)
    return [{**common, "costs": "unit", "miss_ratio": misses, "cost_miss_ratio": misses},
            {**common, "costs": "heavy", "miss_ratio": misses,
             "cost_miss_ratio": missed_cost / total_cost}]


def _next_use(keys: np.ndarray) -> np.ndarray:
    """For each request, the index (plus one) of the next request of its key, or NEVER_AGAIN."""
    order = np.argsort(keys, kind="stable")
    following = np.full(len(keys), NEVER_AGAIN, dtype=np.int64)
    same = keys[order[1:]] == keys[order[:-1]]
    following[order[:-1][same]] = order[1:][same] + 1
    return following


def run(replay_tool: Path, workdir: Path, quick: bool, log: Callable[[str], None] = print,
        request_cap: int | None = None) -> dict:
    cap = request_cap or (20_000 if quick else 2_000_000)
    streams, notes = prepare_streams(replay_tool, workdir, quick, cap, log)
    plan = []
    for stream in streams:
        sizes = sizes_for(stream)
        skipped = [] if stream.capacities else [f for f in FRACTIONS if f not in sizes]
        if skipped:
            notes.append(f"{stream.name}: {', '.join(f'{f:.1%}' for f in skipped)} of "
                         f"{stream.distinct} distinct keys is under {MIN_CAPACITY} items, left out.")
        plan.append((stream, sizes))
    jobs = []
    with ProcessPoolExecutor(max_workers=os.cpu_count()) as pool:
        # Longest first, so that the pool ends evenly.
        for stream, sizes in sorted(plan, key=lambda item: -item[0].requests):
            if not sizes:
                continue
            for policy in (*OUR_POLICIES, NEW_DEFAULT, COST_AWARE_REFERENCE, *FIXED_LAYOUTS):
                jobs.append(pool.submit(_native_job, str(replay_tool), stream, policy,
                                        sorted(sizes.values())))
            for capacity in sorted(sizes.values()):
                jobs.append(pool.submit(_package_job, stream, capacity))
            for policy in LIBCACHESIM_POLICIES:
                for capacity in sorted(sizes.values()):
                    jobs.append(pool.submit(_libcachesim_job, stream, policy, capacity))
        records = []
        for done, job in enumerate(jobs, 1):
            records.extend(job.result())
            if done % 50 == 0 or done == len(jobs):
                log(f"miss ratio: {done}/{len(jobs)} runs done")
    fractions = {(s.name, c): f for s, sizes in plan for f, c in sizes.items()}
    for record in records:
        record["fraction"] = fractions[(record["stream"], record["capacity"])]
    cost_checks = _check_costs(streams, records)
    return {"streams": [s.__dict__ for s in streams], "records": records, "notes": notes,
            "request_cap": cap, "cost_check_max_relative_difference": cost_checks,
            "shift_at": SHIFT_AT}


def _check_costs(streams: list[Stream], records: list[dict]) -> float:
    """Largest relative gap between the native and the Python total cost of a stream."""
    worst = 0.0
    native = {r["stream"]: r["total_cost"] for r in records
              if r["family"] == "kestrin" and r["costs"] == "heavy"}
    python = {r["stream"]: r["total_cost"] for r in records if r["family"] == "libcachesim"}
    for stream in streams:
        if stream.name in native and stream.name in python:
            worst = max(worst, abs(native[stream.name] - python[stream.name]) /
                        python[stream.name])
    return worst

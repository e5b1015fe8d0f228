"""Several processes over one Redis: kestrin's shared tier beside the Redis-backed decorators of
cashews, aiocache and dogpile.cache (part shared).

Four spawned worker processes call a function that computes for 1 ms (a busy loop) over Zipf
streams of keys, one stream each from one distribution, all starting at one moment against the
redis-server that scripts/bench started (KESTRIN_BENCH_REDIS=host:port), flushed before each
contender. Per contender: the CPU time spent computing summed over the workers, the calls made per
distinct key requested, the p50 and p99 latency of a call and the wall time. kestrin also runs with
its tier pointed at a port where nothing listens, as Redis stopped looks to a client. Then, in one
process, a local hit of @kestrin.cached with and without a tier (medians of rotated rounds), and
the delay from cache_invalidate in one process to another process's first call that sees the new
value.
"""

from __future__ import annotations

import asyncio
import multiprocessing
import os
import socket
import statistics
import time

import numpy as np

COST = 0.001
WORKERS = 4
SIGNING_KEY = b"kestrin benchmark signing key"
KESTRIN = ("kestrin local", "kestrin + tier", "kestrin + tier, Redis stopped")
PEERS = ("cashews (lock=True)", "aiocache", "dogpile.cache (distributed_lock)")
CONTENDERS = KESTRIN + PEERS


def _stream(seed: int, keys: int, requests: int) -> list[int]:
    weights = 1.0 / np.arange(1, keys + 1)
    return np.random.default_rng(seed).choice(keys, size=requests, p=weights / weights.sum()).tolist()


class _Meter:
    """The 1 ms function, counting its calls and the time they took. It spends 1 ms of CPU
    time, measured as such, so that a busy machine's preemptions do not count as computing."""

    def __init__(self) -> None:
        self.computing = 0.0
        self.calls = 0

    def work(self, key: int) -> str:
        started = time.thread_time()
        while time.thread_time() - started < COST:
            pass
        self.computing += time.thread_time() - started
        self.calls += 1
        return f"value {key}"


def _dead_url() -> str:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return f"redis://127.0.0.1:{probe.getsockname()[1]}/0"


def _kestrin(meter: _Meter, url: str, contender: str, local_size: int):
    import redis

    import kestrin

    tier = None
    if contender != "kestrin local":
        if contender.endswith("stopped"):
            url = _dead_url()
        client = redis.Redis.from_url(url, socket_timeout=0.25, socket_connect_timeout=0.25)
        tier = kestrin.RedisTier(client, signing_key=SIGNING_KEY, namespace="bench")

    @kestrin.cached(maxsize=local_size, shared=tier)
    def compute(key):
        return meter.work(key)

    return compute, compute.cache_stats


def _dogpile(meter: _Meter, url: str, contender: str, local_size: int):
    from dogpile.cache import make_region

    host, port = url.removeprefix("redis://").split("/")[0].split(":")
    region = make_region().configure("dogpile.cache.redis", arguments={
        "host": host, "port": int(port), "db": 0, "redis_expiration_time": 3600,
        "distributed_lock": True, "lock_timeout": 10, "thread_local_lock": False})

    @region.cache_on_arguments()
    def compute(key):
        return meter.work(key)

    return compute, dict


def _async_peer(meter: _Meter, url: str, contender: str):
    if contender.startswith("cashews"):
        from cashews import Cache

        cache = Cache()
        cache.setup(url)

        @cache(ttl="1h", lock=True)
        async def compute(key):
            return meter.work(key)

        return compute
    from aiocache import Cache as Backends
    from aiocache import cached

    host, port = url.removeprefix("redis://").split("/")[0].split(":")

    @cached(ttl=3600, cache=Backends.REDIS, endpoint=host, port=int(port), namespace="bench")
    async def compute(key):
        return meter.work(key)

    return compute


def _wait_for(start_at: float) -> None:
    time.sleep(max(0.0, start_at - time.time()))


def worker(contender: str, url: str, stream: list[int], start_at: float, local_size: int) -> dict:
    meter = _Meter()
    latencies: list[float] = []
    wrong = 0
    stats = dict
    if contender in PEERS[:2]:
        compute = _async_peer(meter, url, contender)

        async def run() -> int:
            mistakes = 0
            _wait_for(start_at)
            for key in stream:
                started = time.perf_counter()
                value = await compute(key)
                latencies.append(time.perf_counter() - started)
                mistakes += value != f"value {key}"
            return mistakes

        began = time.perf_counter()
        wrong = asyncio.run(run())
    else:
        make = _kestrin if contender in KESTRIN else _dogpile
        call, stats = make(meter, url, contender, local_size)
        _wait_for(start_at)
        began = time.perf_counter()
        for key in stream:
            started = time.perf_counter()
            value = call(key)
            latencies.append(time.perf_counter() - started)
            wrong += value != f"value {key}"
    return {"wall": time.perf_counter() - began, "latencies": latencies, "wrong": wrong,
            "computing": meter.computing, "calls": meter.calls, "stats": dict(stats())}


def _contender(pool, contender: str, url: str, streams: list[list[int]], local_size: int) -> dict:
    import redis

    redis.Redis.from_url(url).flushall()
    start_at = time.time() + 2.0
    results = pool.starmap(worker, [(contender, url, stream, start_at, local_size)
                                    for stream in streams])
    latencies = np.array([value for result in results for value in result["latencies"]])
    distinct = len({key for stream in streams for key in stream})
    shared = {name: sum(r["stats"].get(name, 0) for r in results)
              for name in ("shared_computes", "shared_lock_expiries", "shared_lock_timeouts",
                           "shared_errors", "shared_unavailable")}
    return {"contender": contender, "computing_s": sum(r["computing"] for r in results),
            "calls": sum(r["calls"] for r in results), "distinct_keys": distinct,
            "p50_ms": float(np.percentile(latencies, 50)) * 1e3,
            "p99_ms": float(np.percentile(latencies, 99)) * 1e3,
            "wall_s": max(r["wall"] for r in results), "wrong": sum(r["wrong"] for r in results),
            **shared}


def _hit_times(url: str, rounds: int, keys: int) -> dict:
    """ns per local hit of @kestrin.cached without and with a tier, rounds alternating."""
    import redis

    import kestrin

    tier = kestrin.RedisTier(redis.Redis.from_url(url), signing_key=SIGNING_KEY, namespace="hits")
    plain = kestrin.cached(maxsize=2 * keys)(lambda key: key)
    shared = kestrin.cached(maxsize=2 * keys, shared=tier)(lambda key: key)
    stream = list(range(keys)) * 20
    times: dict[str, list[float]] = {"without": [], "with": []}
    for function in (plain, shared):
        for key in range(keys):
            function(key)
    order = (("without", plain), ("with", shared))
    for round_ in range(rounds):
        for name, function in order if round_ % 2 == 0 else order[::-1]:
            started = time.perf_counter_ns()
            for key in stream:
                function(key)
            times[name].append((time.perf_counter_ns() - started) / len(stream))
    assert plain.cache_info().misses == keys and shared.cache_info().misses == keys
    tier.close()
    return {name: statistics.median(values) for name, values in times.items()}


def _watch(url: str, ready, seen, last: int, pause: float) -> None:
    import redis

    import kestrin

    source = redis.Redis.from_url(url)
    tier = kestrin.RedisTier(redis.Redis.from_url(url), signing_key=SIGNING_KEY, namespace="inv")
    version = kestrin.cached(maxsize=4, shared=tier)(_reader(source))
    current = version("version")
    ready.set()
    while current < last:
        value = version("version")
        if value != current:
            seen.put(time.time())
            current = value
        if pause:
            time.sleep(pause)
    tier.close()


def _reader(source):
    """The function both processes cache: one name, so one set of Redis keys."""

    def read(name: str) -> int:
        return int(source.get(name) or 0)

    return read


def _invalidation_delays(context, url: str, count: int, pause: float) -> list[float]:
    """Delays seen by a watcher that calls in a busy loop (pause 0: its thread holds the
    interpreter lock but for switch intervals) or sleeps pause seconds between calls."""
    import redis

    import kestrin

    source = redis.Redis.from_url(url)
    tier = kestrin.RedisTier(redis.Redis.from_url(url), signing_key=SIGNING_KEY, namespace="inv")
    version = kestrin.cached(maxsize=4, shared=tier)(_reader(source))
    ready, seen = context.Event(), context.Queue()
    source.set("version", 0)
    version.cache_clear()  # what an earlier run left in Redis
    watcher = context.Process(target=_watch, args=(url, ready, seen, count, pause))
    watcher.start()
    delays = []
    try:
        ready.wait(60)
        for value in range(1, count + 1):
            source.set("version", value)
            invalidated_at = time.time()
            version.cache_invalidate("version")
            delays.append(seen.get(timeout=30) - invalidated_at)
            time.sleep(0.01)
    finally:
        watcher.join(60)
        tier.close()
    return delays


def run(quick: bool, log) -> dict:
    address = os.environ.get("KESTRIN_BENCH_REDIS")
    if not address:
        return {"skipped": "no redis-server: scripts/bench starts one (KESTRIN_BENCH_REDIS)"}
    import redis

    url = f"redis://{address}/0"
    server = redis.Redis.from_url(url).info("server")["redis_version"]
    keys, requests, local_size = (200, 400, 32) if quick else (2000, 5000, 256)
    streams = [_stream(seed, keys, requests) for seed in range(WORKERS)]
    context = multiprocessing.get_context("spawn")
    records = []
    with context.Pool(WORKERS) as pool:
        for contender in CONTENDERS:
            log(f"shared: {contender}")
            records.append(_contender(pool, contender, url, streams, local_size))
    log("shared: local hits and invalidation delays")
    hits = _hit_times(url, 5 if quick else 21, 256)
    count = 5 if quick else 50
    delays = {"busy": _invalidation_delays(context, url, count, 0.0),
              "pausing": _invalidation_delays(context, url, count, 0.001)}
    return {"records": records, "hit_ns": hits, "invalidation_s": delays, "keys": keys,
            "redis_server": server,
            "requests_per_worker": requests, "local_size": local_size, "workers": WORKERS,
            "cost_s": COST}

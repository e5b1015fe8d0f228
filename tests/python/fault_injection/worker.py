"""One test host's process: random calls of a cached read of a source of truth, updates of the
source followed by invalidations, and clears, each logged as a JSON line with its start and end on
the monotonic clock (one clock for every namespace of the machine), and each span in which the
process ran late.

Run as: worker.py CONFIG_JSON. The config names the Redis address, the source folder, the log
path, the seed, the run's end and the mode: "sync", "async" or "fork" (a blocking process that
decorates, then forks a second process that runs too, as a server's preloaded workers do)."""

from __future__ import annotations

import asyncio
import fcntl
import inspect
import json
import os
import random
import sys
import threading
import time
import traceback
from pathlib import Path

import redis
import redis.asyncio
import redis.asyncio.retry
from redis.backoff import NoBackoff
from redis.retry import Retry

import kestrin

SIGNING_KEY = b"fault-injection signing key"
# One function of the service in every process, whichever client it runs on: one name.
READ = "faults.read"
# The lateness probe's sleep, and the lateness below which a wake is on time (the clock's and the
# interpreter lock's ordinary jitter).
TICK = 0.005
LATE = 0.002


class Source:
    """The source of truth: one file per key holding its version, replaced atomically and read
    from the file system, which no network fault reaches."""

    def __init__(self, folder: str) -> None:
        self.folder = Path(folder)

    def read(self, key: int) -> int:
        return int((self.folder / str(key)).read_text())

    def bump(self, key: int) -> int:
        with open(self.folder / f"{key}.lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            version = self.read(key) + 1
            staged = self.folder / f"{key}.{os.getpid()}"
            staged.write_text(str(version))
            os.replace(staged, self.folder / str(key))
            return version


class Log:
    def __init__(self, path: str, process: str) -> None:
        self.sink = open(path, "a", buffering=1)
        self.process = process
        # The lateness probe writes from a thread of its own.
        self.lock = threading.Lock()

    def write(self, **entry) -> None:
        entry["p"] = self.process
        line = json.dumps(entry) + "\n"
        with self.lock:
            self.sink.write(line)


def client_options(config: dict, retry) -> dict:
    # The client settings the README gives: short timeouts, no retry of redis-py's own.
    return {"host": config["redis_host"], "port": config["redis_port"],
            "socket_timeout": config["socket_timeout"],
            "socket_connect_timeout": config["socket_timeout"], "retry": retry(NoBackoff(), 0)}


def tier_options(config: dict) -> dict:
    return {"signing_key": SIGNING_KEY, "namespace": config["namespace"],
            "lock_timeout": config["lock_timeout"], "backoff": config["backoff"]}


class Plan:
    """The random choices of one process: which operation, which key, how long a computation
    and a pause take."""

    def __init__(self, config: dict, seed: int) -> None:
        self.random = random.Random(seed)
        self.keys = config["keys"]
        self.hot = config["hot_keys"]
        self.deadline = config["until"]
        self.limit = config["max_operations"]
        self.count = 0

    def more(self) -> bool:
        self.count += 1
        return self.count <= self.limit and time.monotonic() < self.deadline

    def next(self) -> tuple[str, int]:
        """Most updates go to a few hot keys, where they race the computations of their keys;
        the cold keys change seldom, so that a missed invalidation leaves a stale value standing
        long enough to be seen. Clears are rare: each invalidates every key."""
        roll = self.random.random()
        key = self.random.randrange(self.keys)
        if roll < 0.02:
            hot = self.random.random() < 0.85
            return "update", self.random.randrange(self.hot) if hot else key
        if roll < 0.025:
            return "invalidate", key
        if roll < 0.0251:
            return "clear", key
        return "call", key

    def compute_pause(self) -> float:
        return self.random.uniform(0.001, 0.004)

    def pause(self) -> float:
        return self.random.uniform(0.001, 0.003)


class Drops:
    """Logs the drops of every local entry by the tier's subscriber, read from its counter
    before and after each operation: how many came in each span between two reads."""

    def __init__(self, tier, log: Log) -> None:
        self.tier = tier
        self.log = log
        self.since = time.monotonic()
        self.seen = tier.local_drops

    def check(self) -> None:
        since = time.monotonic()
        seen = self.tier.local_drops
        if seen != self.seen:
            self.log.write(op="drops", count=seen - self.seen, s=self.since, e=time.monotonic())
        self.since, self.seen = since, seen


class Lateness:
    """Logs each span in which this process ran late: a thread of its own sleeps TICK at a time
    and logs [deadline, woke] whenever it woke more than LATE past its deadline. A starved
    process (a busy machine, a stolen virtual CPU) wakes its subscriber late as well, which
    delays the invalidations it hears and its calls; the checks discount what this measured."""

    def __init__(self, log: Log) -> None:
        self.log = log
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, name="lateness-probe", daemon=True)
        self.thread.start()

    def _run(self) -> None:
        deadline = time.monotonic() + TICK
        while not self.stop.wait(max(0.0, deadline - time.monotonic())):
            woke = time.monotonic()
            if woke - deadline > LATE:
                self.log.write(op="late", s=deadline, e=woke)
            deadline = woke + TICK

    def close(self) -> None:
        self.stop.set()
        self.thread.join()


def how_served(before: dict, after: dict, computed: bool) -> str:
    if computed:
        return "computed"
    return "local" if after["hits"] > before["hits"] else "shared"


async def run(read, tier, plan: Plan, log: Log, source: Source, computed: list) -> None:
    """Runs the plan; read is the cached function, blocking or a coroutine function."""

    async def done(outcome):
        return await outcome if inspect.isawaitable(outcome) else outcome

    drops = Drops(tier, log)
    lateness = Lateness(log)
    while plan.more():
        operation, key = plan.next()
        drops.check()
        started = time.monotonic()
        try:
            if operation == "call":
                before = read.cache_stats()
                computed.clear()
                value = await done(read(key))
                ended = time.monotonic()
                log.write(op="call", key=key, s=started, e=ended, value=list(value),
                          how=how_served(before, read.cache_stats(), bool(computed)))
            elif operation == "update":
                version = source.bump(key)
                written = time.monotonic()
                log.write(op="update", key=key, s=started, e=written, version=version)
                await done(read.cache_invalidate(key))
                log.write(op="invalidate", key=key, s=written, e=time.monotonic())
            elif operation == "invalidate":
                await done(read.cache_invalidate(key))
                log.write(op="invalidate", key=key, s=started, e=time.monotonic())
            else:
                await done(read.cache_clear())
                log.write(op="clear", s=started, e=time.monotonic())
        except Exception as error:
            log.write(op="error", of=operation, key=key, s=started, e=time.monotonic(),
                      error=f"{type(error).__name__}: {error}",
                      trace=traceback.format_exc(limit=-4))
        drops.check()
        # A blocking process's loop runs nothing else: the pause may as well be asyncio's.
        await asyncio.sleep(plan.pause())
    lateness.close()


def blocking_reader(tier, source: Source, plan: Plan, computed: list):
    def read(key: int):
        version = source.read(key)
        computed.append(key)
        # The rest of the work, after the source was read: an update may land meanwhile.
        time.sleep(plan.compute_pause())
        return (key, version)

    return kestrin.cached(maxsize=None, shared=tier, name=READ)(read)


def coroutine_reader(tier, source: Source, plan: Plan, computed: list):
    async def read(key: int):
        version = source.read(key)
        computed.append(key)
        await asyncio.sleep(plan.compute_pause())
        return (key, version)

    return kestrin.cached(maxsize=None, shared=tier, name=READ)(read)


def wait_for_start(config: dict) -> None:
    time.sleep(max(0.0, config["start"] - time.monotonic()))


def main() -> None:
    config = json.loads(sys.argv[1])
    source = Source(config["source"])
    computed: list = []
    plan = Plan(config, config["seed"])
    if config["mode"] == "async":
        async def run_async() -> None:
            client = redis.asyncio.Redis(**client_options(config, redis.asyncio.retry.Retry))
            tier = kestrin.RedisTier(client, **tier_options(config))
            read = coroutine_reader(tier, source, plan, computed)
            wait_for_start(config)
            await run(read, tier, plan, Log(config["log"], config["name"]), source,
                      computed)
            tier.close()

        asyncio.run(run_async())
        return
    tier = kestrin.RedisTier(redis.Redis(**client_options(config, Retry)), **tier_options(config))
    read = blocking_reader(tier, source, plan, computed)
    if config["mode"] == "fork":
        # Decorated (and listening) before the fork, as a preloaded application is.
        read(0)
        child = os.fork()
        if child == 0:
            code = 1
            try:
                plan = Plan(config, config["seed"] + 1000)
                wait_for_start(config)
                asyncio.run(run(read, tier, plan, Log(config["fork_log"], config["fork_name"]),
                                source, computed))
                tier.close()
                code = 0
            except BaseException:
                traceback.print_exc()
            finally:
                os._exit(code)
    wait_for_start(config)
    asyncio.run(run(read, tier, plan, Log(config["log"], config["name"]), source, computed))
    tier.close()
    if config["mode"] == "fork":
        _, status = os.waitpid(child, 0)
        sys.exit(os.waitstatus_to_exitcode(status))


if __name__ == "__main__":
    main()

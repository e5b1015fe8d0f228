"""What the shared tier's tests run in processes of their own (started with spawn, so each has
its own hash seed, as separate services do)."""

from __future__ import annotations

import time

import redis

import kestrin
from kestrin.cachetools.keys import hashkey

SIGNING_KEY = b"kestrin tests' signing key"


def tier_on(url: str, **options) -> kestrin.RedisTier:
    # Short timeouts: a stopped server must cost a call little.
    client = redis.Redis.from_url(url, socket_timeout=0.5, socket_connect_timeout=0.5)
    options.setdefault("signing_key", SIGNING_KEY)
    return kestrin.RedisTier(client, **options)


def squarer(tier: kestrin.RedisTier, calls: list[int], pause: float = 0.002):
    """The function every process computes: the same name in every process."""

    @kestrin.cached(maxsize=None, shared=tier)
    def square(value: int) -> int:
        calls.append(value)
        time.sleep(pause)
        return value * value

    return square


def version_reader(tier: kestrin.RedisTier, source: redis.Redis):
    """A cached read of a version kept in Redis beside the cache, as a database row would be."""

    @kestrin.cached(maxsize=16, shared=tier)
    def version(name: str) -> int:
        return int(source.get(name) or 0)

    return version


def square_keys(url: str, keys: list[int], start_at: float) -> dict:
    """Computes the square of each key once, from a common start time."""
    tier = tier_on(url, lock_timeout=5)
    calls: list[int] = []
    square = squarer(tier, calls)
    time.sleep(max(0.0, start_at - time.time()))
    wrong = [key for key in keys if square(key) != key * key]
    stats = square.cache_stats()
    tier.close()
    return {"wrong": wrong, "calls": calls, "stats": stats}


def square_for(url: str, keys: list[int], seconds: float) -> dict:
    """Squares the keys over and over for a while, the server stopping and starting meanwhile."""
    tier = tier_on(url, backoff=0.05)
    calls: list[int] = []
    square = squarer(tier, calls, pause=0.0)
    wrong = checked = 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for key in keys:
            checked += 1
            wrong += square(key) != key * key
        # Some entries leave the local cache, so that misses keep reaching Redis.
        square.cache.pop(hashkey(keys[checked % len(keys)]), None)
        time.sleep(0.001)
    stats = square.cache_stats()
    tier.close()
    return {"wrong": wrong, "checked": checked, "stats": stats}


def watch_version(url: str, ready, seen, last: int) -> None:
    """Reads the version until it reaches last, putting (version, time seen) on seen for each
    change; ready is set once the first version is held locally."""
    source = redis.Redis.from_url(url)
    tier = tier_on(url)
    version = version_reader(tier, source)
    current = version("version")
    ready.set()
    deadline = time.monotonic() + 30
    while current < last and time.monotonic() < deadline:
        value = version("version")
        if value != current:
            seen.put((value, time.time()))
            current = value
    tier.close()

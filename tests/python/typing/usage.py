"""What a typed caller writes; mypy --strict must accept it as it stands."""

import asyncio
import threading
from datetime import datetime, timedelta

import kestrin

profiles: kestrin.Cache[str, dict[str, int]] = kestrin.Cache(
    10_000, getcost=lambda key, value: float(len(value)), on_evict=lambda key, value: None)
profiles["user:42"] = {"age": 42}
profiles.set("user:7", {"age": 7}, cost=12.5)
age: dict[str, int] | None = profiles.get("user:42")
evicted_key, evicted_value = profiles.popitem()
stats: kestrin.CacheStats = profiles.stats()
layout: str | None = profiles.layout
version: str = kestrin.__version__
weighted: kestrin.Cache[int, bytes] = kestrin.Cache(2**20, len, layout=[("fifo", 1), ("alru", 3)])


@kestrin.cached(maxsize=1024, lock=threading.Lock())
def load(user_id: int) -> str:
    return str(user_id)


@kestrin.cached
def square(value: int) -> int:
    return value * value


@kestrin.cached(cost=None)
async def fetch(url: str) -> bytes:
    return url.encode()


class Loader:
    def __init__(self) -> None:
        self.cache: kestrin.Cache[object, int] = kestrin.Cache(64)

    @kestrin.cachedmethod(lambda self: self.cache)
    def size(self, name: str) -> int:
        return len(name)


name: str = load(42)
info: kestrin.CacheInfo = load.cache_info()
hits: int = info.hits + square(3)
saved: float = load.cache_stats()["cost_saved"]
body: bytes = asyncio.run(fetch("a"))
length: int = Loader().size("name")
load.cache_clear()


@kestrin.cached(maxsize=16, ttl=30.0)
def rate(currency: str) -> float:
    return float(len(currency))


sessions: kestrin.TTLCache[str, dict[str, int]] = kestrin.TTLCache(1024, ttl=600)
sessions["alice"] = {"visits": 1}
sessions.set("bob", {"visits": 2}, ttl=60)
expired: list[tuple[str, dict[str, int]]] = sessions.expire()
with sessions.timer as now:
    alive: bool = "alice" in sessions
daily: kestrin.TTLCache[int, int] = kestrin.TTLCache(8, ttl=timedelta(days=1), timer=datetime.now)
deadlines: kestrin.TLRUCache[str, int] = kestrin.TLRUCache(8, ttu=lambda key, value, now: now + value)
idle: kestrin.Cache[str, int] = kestrin.Cache(64, tti=5.0)
gone: int = idle.stats()["expirations"] + int(rate("EUR"))

import redis.asyncio  # noqa: E402

tier = kestrin.RedisTier(redis.asyncio.Redis(), serializer="json", namespace="usage", ttl=60.0)
signed = kestrin.RedisTier(redis.asyncio.Redis(), signing_key=b"sixteen bytes at least", ttl=None)


@kestrin.cached(maxsize=256, shared=tier)
async def profile(user_id: int) -> dict[str, int]:
    return {"id": user_id}


pending_invalidation = profile.cache_invalidate(42)
pending_invalidation.close()
shared_errors: int = profile.cache_stats().get("shared_errors", 0)
local_drops: int = tier.local_drops


import kestrin.cachetools as cachetools  # noqa: E402
from kestrin.cachetools import func, keys  # noqa: E402

lru: cachetools.LRUCache[str, int] = cachetools.LRUCache(maxsize=128)
lru["a"] = 1
picker: cachetools.RRCache[int, str] = cachetools.RRCache(8, choice=min)
shared_lock = threading.Lock()


@cachetools.cached(cache=cachetools.TTLCache(maxsize=64, ttl=60), lock=shared_lock, info=True)
def quote(symbol: str) -> float:
    return float(len(symbol))


@kestrin.cached(cachetools.LFUCache(32), key=keys.typedkey, condition=threading.Condition())
def parse(text: str) -> int:
    return len(text)


class Account:
    def __init__(self) -> None:
        self.cache: cachetools.LRUCache[object, int] = cachetools.LRUCache(16)
        self.lock = threading.Lock()

    @cachetools.cachedmethod(lambda self: self.cache, lock=lambda self: self.lock)
    def balance(self, currency: str) -> int:
        return len(currency)


@func.ttl_cache(maxsize=32, ttl=5)
def price(item: str) -> float:
    return 1.0


quoted: float = quote("ABC") + price("x")
parsed: int = parse("abc") + Account().balance("EUR")
quote_hits: int = quote.cache_info().hits


# An explicit None takes the default, as it does at run time.
@kestrin.cached(maxsize=8, info=None, cache=None, condition=None)
def halve(value: int) -> float:
    return value / 2


@kestrin.cached(cachetools.LRUCache(8), info=None)
def double(value: int) -> int:
    return value * 2


# The wrappers' types, named in annotations that are evaluated at run time.
halving: kestrin.CachedFunction[[int], float] = halve
doubling: kestrin.CachetoolsWrapper[[int], int] = double
halved: float = halving(4) + halving.cache_info().misses + doubling(2)

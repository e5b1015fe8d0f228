"""kestrin.RedisTier: a second tier on Redis shared by the processes behind the decorators.

The steps of a miss (read Redis, take the key's lock or wait for its holder's value, compute,
write, release) are written once, as a generator of Redis operations; a blocking driver runs
them on redis.Redis and an awaiting one on redis.asyncio.Redis."""

from __future__ import annotations

import asyncio
import logging
import math
import os
import threading
import time

from kestrin._shared_codec import MIN_SIGNING_KEY, PayloadCodec, key_digest, serializer_of
from kestrin._single_flight import MISSING

log = logging.getLogger("kestrin.shared")

_COMPUTE = "compute"
_CLEAR_BATCH = 500
# The value (KEYS[1]) if there is one, else 1 when this caller took the key's lock (KEYS[2], with
# token ARGV[1] and expiry ARGV[2] ms) or 0 when another holds it. In one step, so that a holder's
# write and release cannot fall between a read and a lock and make the key computed twice.
_FETCH_OR_LOCK = """
local value = redis.call('get', KEYS[1])
if value then return value end
if redis.call('set', KEYS[2], ARGV[1], 'NX', 'PX', ARGV[2]) then return 1 end
return 0
"""
# Frees the lock only while it still holds this holder's token: an expired lock another process
# has taken since stays theirs.
_RELEASE = "if redis.call('get', KEYS[1]) == ARGV[1] then return redis.call('del', KEYS[1]) end return 0"
_FIRST_POLL = 0.0005
_LAST_POLL = 0.02


def _redis():
    try:
        import redis
        import redis.asyncio
    except ImportError as error:
        raise ImportError("kestrin.RedisTier needs redis-py: pip install kestrin[redis]") from error
    return redis


def _seconds(value, name: str, allow_none: bool) -> float | None:
    if value is None and allow_none:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{name} must be a number of seconds{' or None' if allow_none else ''}, "
                        f"not {type(value).__name__}")
    if not math.isfinite(value) or value <= 0:
        raise ValueError(f"{name} must be a positive number of seconds, not {value!r}")
    return float(value)


class RedisTier:
    """A shared second tier on a redis.Redis or redis.asyncio.Redis client, for
    kestrin.cached(..., shared=tier) and kestrin.cachedmethod(..., shared=tier)."""

    def __init__(self, client, *, signing_key=None, serializer="pickle", namespace="kestrin",
                 ttl=None, lock_timeout=10.0, backoff=1.0):
        redis = _redis()
        if isinstance(client, redis.asyncio.Redis):
            self.is_async = True
        elif isinstance(client, redis.Redis):
            self.is_async = False
        else:
            raise TypeError(f"client must be a redis.Redis or redis.asyncio.Redis, not "
                            f"{type(client).__name__}")
        if signing_key is not None:
            if not isinstance(signing_key, bytes):
                raise TypeError(f"signing_key must be bytes, not {type(signing_key).__name__}")
            if len(signing_key) < MIN_SIGNING_KEY:
                raise ValueError(f"signing_key must be at least {MIN_SIGNING_KEY} bytes, not "
                                 f"{len(signing_key)}")
        if serializer == "pickle" and signing_key is None:
            raise ValueError('serializer="pickle" needs a signing_key: unpickling what another '
                             'process wrote runs its code, so nothing unsigned is unpickled')
        codec = PayloadCodec(serializer_of(serializer), signing_key)
        if not isinstance(namespace, str) or not namespace:
            raise ValueError(f"namespace must be a non-empty str, not {namespace!r}")
        ttl = _seconds(ttl, "ttl", True)
        lock_timeout = _seconds(lock_timeout, "lock_timeout", False)
        self.backoff = _seconds(backoff, "backoff", False)
        self.client = client
        self.codec = codec
        self.namespace = namespace
        self.ttl_ms = None if ttl is None else max(1, math.ceil(ttl * 1000))
        self.lock_timeout = lock_timeout
        self.lock_ms = max(1, math.ceil(lock_timeout * 1000))
        self.channel = f"{namespace}:invalidate"
        self.errors = (redis.RedisError, OSError)
        self.fetch_or_lock = client.register_script(_FETCH_OR_LOCK)
        self.release = client.register_script(_RELEASE)
        self._functions: dict[str, list[SharedFunction]] = {}
        self._state = threading.Lock()
        self._down_until = 0.0
        self._outage = False
        self._stop = threading.Event()
        self._listener = None
        self._subscribed = None

    def __repr__(self) -> str:
        return f"RedisTier(namespace={self.namespace!r})"

    # --- availability -----------------------------------------------------------------------

    def usable(self) -> bool:
        return time.monotonic() >= self._down_until

    def failed(self, error: BaseException) -> None:
        """Stops using Redis for the back-off period; the first failure of an outage is logged."""
        with self._state:
            self._down_until = time.monotonic() + self.backoff
            first = not self._outage
            self._outage = True
        if first:
            log.warning("Redis is unreachable (%s: %s); calls compute locally, retrying every "
                        "%.3g s", type(error).__name__, error, self.backoff)

    def succeeded(self) -> None:
        if self._outage:
            with self._state:
                recovered, self._outage = self._outage, False
            if recovered:
                log.warning("Redis is reachable again")

    # --- the functions that use this tier --------------------------------------------------

    def attach(self, func, caches, lock) -> SharedFunction:
        """The view of one decorated function; caches() gives the local caches its entries may be
        in, which invalidations from any process reach, changed under lock."""
        shared = SharedFunction(self, f"{func.__module__}.{func.__qualname__}", caches, lock)
        with self._state:
            self._functions.setdefault(shared.name, []).append(shared)
        if not self.is_async:
            self._start_thread()
        return shared

    def _drop(self, name: str, digest: str) -> None:
        for shared in self._functions.get(name, ()):
            shared.drop_local(digest)

    def _drop_all(self) -> None:
        # While unsubscribed, invalidations may have been missed: nothing held is trusted.
        for functions in list(self._functions.values()):
            for shared in functions:
                shared.drop_local(None)

    def _on_message(self, message) -> None:
        data = message.get("data")
        if isinstance(data, bytes):
            name, _, digest = data.decode(errors="replace").rpartition("\n")
            self._drop(name, None if digest == "*" else digest)

    def close(self) -> None:
        """Stops listening for invalidations: the blocking client's thread, or the asyncio
        client's task."""
        self._stop.set()
        listener = self._listener
        if isinstance(listener, threading.Thread) and listener is not threading.current_thread():
            listener.join()
        elif isinstance(listener, asyncio.Task):
            listener.cancel()

    def _start_thread(self) -> None:
        with self._state:
            if self._listener is not None:
                return
            subscribed = threading.Event()
            self._listener = threading.Thread(target=self._listen, args=(subscribed,),
                                              name="kestrin-invalidations", daemon=True)
        self._listener.start()
        # The first values read are only kept locally once invalidations can reach them.
        subscribed.wait(self.lock_timeout)

    def _listen(self, subscribed: threading.Event) -> None:
        while not self._stop.is_set():
            pubsub = self.client.pubsub(ignore_subscribe_messages=True)
            try:
                pubsub.subscribe(self.channel)
                self._drop_all()
                subscribed.set()
                while not self._stop.is_set():
                    message = pubsub.get_message(timeout=0.1)
                    if message is not None:
                        self._on_message(message)
            except self.errors as error:
                self.failed(error)
                self._drop_all()
                subscribed.set()
                self._stop.wait(self.backoff)
            finally:
                try:
                    pubsub.close()
                except self.errors:
                    pass

    async def listening(self) -> None:
        """For the asyncio client: one listening task per running event loop, subscribed (or
        failed to) before the first value is read."""
        loop = asyncio.get_running_loop()
        task = self._listener
        if task is None or task.done() or task.get_loop() is not loop:
            self._subscribed = loop.create_future()
            self._listener = loop.create_task(self._listen_async(self._subscribed))
        if not self._subscribed.done():
            await asyncio.shield(self._subscribed)

    async def _listen_async(self, subscribed: asyncio.Future) -> None:
        while True:
            pubsub = self.client.pubsub(ignore_subscribe_messages=True)
            try:
                await pubsub.subscribe(self.channel)
                self._drop_all()
                if not subscribed.done():
                    subscribed.set_result(None)
                while True:
                    message = await pubsub.get_message(timeout=1.0)
                    if message is not None:
                        self._on_message(message)
            except self.errors as error:
                self.failed(error)
                self._drop_all()
                if not subscribed.done():
                    subscribed.set_result(None)
                await asyncio.sleep(self.backoff)
            finally:
                try:
                    await pubsub.aclose()
                except self.errors:
                    pass


class SharedFunction:
    """One decorated function's part of a tier: its Redis keys, the steps of its misses, its
    invalidations and its counters."""

    def __init__(self, tier: RedisTier, name: str, caches, lock) -> None:
        self.tier = tier
        self.name = name
        self.prefix = f"{tier.namespace}:{name}:"
        self.caches = caches
        self._caches_lock = lock
        self.counters = dict.fromkeys(STAT_NAMES, 0)
        # Digest -> local key of what may be held locally, for invalidations that name digests.
        self._held: dict = {}
        self._prune_at = 64
        self._guard = threading.Lock()

    def _count(self, name: str) -> None:
        with self._guard:
            self.counters[name] += 1

    def _hold(self, digest: str, key) -> None:
        with self._guard:
            self._held[digest] = key
            if len(self._held) > self._prune_at:
                # Keys evicted since stay here until the map doubles: then only held keys stay.
                caches = self.caches()
                self._held = {d: k for d, k in self._held.items() if any(k in c for c in caches)}
                self._prune_at = 64 + 2 * len(self._held)

    def drop_local(self, digest: str | None) -> None:
        with self._guard:
            if digest is None:
                keys, self._held = list(self._held.values()), {}
            else:
                key = self._held.pop(digest, MISSING)
                keys = [] if key is MISSING else [key]
        for cache in self.caches():
            with self._caches_lock:
                for key in keys:
                    cache.pop(key, None)

    def steps(self, key):
        """The steps of a miss of key, as a generator of Redis operations; it yields _COMPUTE
        for the call itself and returns (value, cost), which the caller keeps locally at once."""
        digest = key_digest(key)
        found = yield from self._steps(digest)
        # Held from here, not from the start: a listener that resubscribes meanwhile drops what
        # is held, and must not miss this value.
        self._hold(digest, key)
        return found

    def _steps(self, digest: str):
        tier = self.tier
        if not tier.usable():
            self._count("shared_unavailable")
            return (yield _COMPUTE)
        redis_key = self.prefix + digest
        lock_key = redis_key + ":lock"
        token = os.urandom(16).hex()
        # Only Redis's own operations are guarded here: what the call raises is the caller's.
        locked = False
        try:
            started = time.perf_counter()
            reply = yield ("fetch_or_lock", redis_key, lock_key, token, tier.lock_ms)
            if isinstance(reply, bytes):
                value = self._decoded(redis_key, reply)
                if value is not MISSING:
                    self._count("shared_hits")
                    return value, time.perf_counter() - started
                # A bad payload: this call computes and overwrites it, without the lock.
                return (yield _COMPUTE)
            self._count("shared_misses")
            deadline = time.monotonic() + tier.lock_timeout
            pause = _FIRST_POLL
            while not (locked := reply == 1):
                # Another process computes it: wait for its value, or for its lock to go.
                if time.monotonic() >= deadline:
                    self._count("shared_lock_timeouts")
                    break
                yield ("sleep", pause)
                pause = min(2 * pause, _LAST_POLL)
                reply = yield ("fetch_or_lock", redis_key, lock_key, token, tier.lock_ms)
                if isinstance(reply, bytes):
                    value = self._decoded(redis_key, reply)
                    if value is not MISSING:
                        self._count("shared_waits")
                        return value, time.perf_counter() - started
                    break
        except tier.errors as error:
            self._failed(error)
        if not locked:
            return (yield _COMPUTE)
        self._count("shared_computes")
        try:
            value, cost = yield _COMPUTE
        except BaseException:
            yield from self._unlock(lock_key, token)
            raise
        try:
            payload = tier.codec.encode(redis_key, value)
        except Exception:
            self._count("shared_rejected")
        else:
            try:
                yield ("set", redis_key, payload, tier.ttl_ms)
            except tier.errors as error:
                self._failed(error)
        yield from self._unlock(lock_key, token)
        return value, cost

    def _unlock(self, lock_key: str, token: str):
        if not self.tier.usable():
            # Redis just failed: another try would make this call wait a second timeout, and the
            # lock expires by itself.
            return
        try:
            if not (yield ("unlock", lock_key, token)):
                self._count("shared_lock_expiries")
        except self.tier.errors as error:
            self._failed(error)

    def _decoded(self, redis_key: str, payload):
        if payload is None:
            return MISSING
        value = self.tier.codec.decode(redis_key, payload)
        if value is MISSING:
            self._count("shared_rejected")
        return value

    def _failed(self, error: BaseException) -> None:
        self._count("shared_errors")
        self.tier.failed(error)

    def invalidation(self, key):
        """The steps that remove one call's entry (key, or every entry for None) in Redis and in
        every process."""
        if not self.tier.usable():
            self._count("shared_unavailable")
            return
        try:
            if key is None:
                yield ("clear", self.prefix + "*")
                yield ("publish", self.tier.channel, f"{self.name}\n*")
            else:
                digest = key_digest(key)
                yield ("delete", self.prefix + digest)
                yield ("publish", self.tier.channel, f"{self.name}\n{digest}")
        except self.tier.errors as error:
            self._failed(error)

    def reset(self) -> None:
        with self._guard:
            self.counters = dict.fromkeys(STAT_NAMES, 0)


STAT_NAMES = ("shared_hits", "shared_misses", "shared_waits", "shared_computes", "shared_errors",
              "shared_unavailable", "shared_rejected", "shared_lock_timeouts",
              "shared_lock_expiries")


def _reply(error: BaseException | None, value, steps):
    return steps.throw(error) if error is not None else steps.send(value)


def run_steps(tier, steps, compute):
    """Runs the steps on a blocking client; compute() gives the call's (value, cost)."""
    reply, error = None, None
    while True:
        try:
            operation = _reply(error, reply, steps)
        except StopIteration as done:
            return done.value
        reply = error = None
        try:
            if operation == _COMPUTE:
                reply = compute()
            else:
                reply = _execute(tier, operation)
                tier.succeeded()
        except BaseException as caught:
            error = caught


def _execute(tier, operation):
    name, *args = operation
    client = tier.client
    if name == "fetch_or_lock":
        return tier.fetch_or_lock(keys=args[:2], args=args[2:])
    if name == "set":
        return client.set(args[0], args[1], px=args[2])
    if name == "unlock":
        return tier.release(keys=args[:1], args=args[1:])
    if name == "sleep":
        return time.sleep(args[0])
    if name == "delete":
        return client.unlink(args[0])
    if name == "publish":
        return client.publish(args[0], args[1])
    batch = []
    for key in client.scan_iter(match=args[0], count=_CLEAR_BATCH):
        batch.append(key)
        if len(batch) == _CLEAR_BATCH:
            client.unlink(*batch)
            batch.clear()
    return client.unlink(*batch) if batch else 0


async def run_steps_async(tier, steps, compute):
    """Runs the steps on an asyncio client; compute() gives an awaitable of (value, cost)."""
    reply, error = None, None
    while True:
        try:
            operation = _reply(error, reply, steps)
        except StopIteration as done:
            return done.value
        reply = error = None
        try:
            if operation == _COMPUTE:
                reply = await compute()
            else:
                reply = await _execute_async(tier, operation)
                tier.succeeded()
        except BaseException as caught:
            error = caught


async def _execute_async(tier, operation):
    name, *args = operation
    if name == "sleep":
        return await asyncio.sleep(args[0])
    if name != "clear":
        return await _execute(tier, operation)
    client = tier.client
    batch = []
    async for key in client.scan_iter(match=args[0], count=_CLEAR_BATCH):
        batch.append(key)
        if len(batch) == _CLEAR_BATCH:
            await client.unlink(*batch)
            batch.clear()
    return await client.unlink(*batch) if batch else 0


"""The steps of a shared tier's miss and invalidations, and the drivers that run them.

A miss (read Redis, take the key's lock or wait for its holder's value, compute, write, unlock)
is written once, as a generator of Redis operations; run_steps runs it on redis.Redis and
run_steps_async on redis.asyncio.Redis."""

from __future__ import annotations

import asyncio
import os
import re
import threading
import time
from collections.abc import Awaitable, Callable, Generator, Hashable, Iterable
from contextlib import AbstractContextManager
from typing import TYPE_CHECKING, Any, Protocol

from kestrin._shared_codec import key_digest
from kestrin._single_flight import MISSING

if TYPE_CHECKING:
    from kestrin._shared import RedisTier

_COMPUTE = "compute"
_CLEAR_BATCH = 500
# The value (KEYS[1]) if there is one, else 1 when this caller took the key's lock (KEYS[2], with
# token ARGV[1] and expiry ARGV[2] ms) or 0 when another holds it. In one step, so that a holder's
# write and unlock cannot fall between a read and a lock and make the key computed twice.
FETCH_OR_LOCK = """
local value = redis.call('get', KEYS[1])
if value then return value end
if redis.call('set', KEYS[2], ARGV[1], 'NX', 'PX', ARGV[2]) then return 1 end
return 0
"""
# Frees the lock only while it still holds this holder's token: an expired lock another process
# has taken since stays theirs.
UNLOCK = "if redis.call('get', KEYS[1]) == ARGV[1] then return redis.call('del', KEYS[1]) end return 0"
# Writes the value (KEYS[1], ARGV[2], with an expiry of ARGV[3] ms unless 0) and frees the lock
# (KEYS[2]) only while the lock holds this holder's token (ARGV[1]). An invalidation deletes the
# lock with the value: a value computed across an invalidation is not written back.
WRITE = """
if redis.call('get', KEYS[2]) ~= ARGV[1] then return 0 end
if ARGV[3] == '0' then redis.call('set', KEYS[1], ARGV[2])
else redis.call('set', KEYS[1], ARGV[2], 'PX', ARGV[3]) end
redis.call('del', KEYS[2])
return 1
"""
_FIRST_POLL = 0.0005
_LAST_POLL = 0.02

# What steps yield: _COMPUTE, or a Redis operation (its name, then its arguments); they are sent
# the call's outcome or Redis's reply.
Operation = tuple[Any, ...]
Steps = Generator[str | Operation, Any, Any]


class LocalCache(Protocol):
    """What a function's local caches are to its invalidations."""

    def __contains__(self, key: object, /) -> bool: ...
    def pop(self, key: Any, default: Any, /) -> Any: ...


class SharedFunction:
    """One decorated function's part of a tier: its Redis keys, the steps of its misses, its
    invalidations and its counters."""

    def __init__(self, tier: RedisTier, name: str, func: Any,
                 caches: Callable[[], Iterable[LocalCache]],
                 lock: AbstractContextManager[Any], ttl_ms: int | None) -> None:
        self.tier = tier
        self.ttl_ms = ttl_ms
        self.name = name
        self.func = func
        # The name is the keys' hash tag: on a cluster they share one slot, as the scripts and
        # the clearing need.
        self.prefix = f"{tier.namespace}:{{{name}}}:"
        self.caches = caches
        self._caches_lock = lock
        self.counters = dict.fromkeys(STAT_NAMES, 0)
        # Digest -> local key of what may be held locally, for invalidations that name digests.
        self._held: dict[Hashable, Any] = {}
        self._prune_at = 64
        # Invalidations not yet in Redis (a digest, or "*" for all): digest -> the latest token.
        self._pending: dict[str, object] = {}
        # Counts local drops: a read that spans one may hold what was just invalidated.
        self._drops = 0
        self._state_lock = threading.Lock()

    def after_fork(self) -> None:
        self._state_lock = threading.Lock()

    def _count(self, name: str) -> None:
        with self._state_lock:
            self.counters[name] += 1

    def _hold(self, digest: Hashable, key: Any, began: tuple[int, int] | None) -> None:
        with self._state_lock:
            if began is not None and began != (self.tier.listener.epoch, self._drops):
                # A drop came while this value was read: it may be what the drop removed.
                self.tier.listener.redrop(self, digest)
            self._held[digest] = key
            if len(self._held) > self._prune_at:
                # Keys evicted since stay here until the map doubles: then only held keys stay.
                caches = self.caches()
                self._held = {d: k for d, k in self._held.items() if any(k in c for c in caches)}
                self._prune_at = 64 + 2 * len(self._held)

    def drop_local(self, digest: Hashable | None) -> None:
        self._pop_local(digest, counted=True)

    def redrop_local(self, digest: Hashable) -> None:
        """Drops again a value read across a drop, uncounted: a read that spans only this began
        after the drop that called for it, so what it read is no older than that drop. Counted,
        each redrop would send the reads of other keys it spans to be dropped again in turn."""
        self._pop_local(digest, counted=False)

    def _pop_local(self, digest: Hashable | None, counted: bool) -> None:
        with self._state_lock:
            if counted:
                self._drops += 1
            if digest is None:
                keys, self._held = list(self._held.values()), {}
            else:
                key = self._held.pop(digest, MISSING)
                keys = [] if key is MISSING else [key]
        for cache in self.caches():
            with self._caches_lock:
                for key in keys:
                    cache.pop(key, None)

    def steps(self, key: Any) -> Steps:
        """The steps of a miss of key, as a generator of Redis operations; it yields _COMPUTE
        for the call itself and returns (value, cost), which the caller keeps locally at once."""
        digest = key_digest(key)
        if digest is None:
            # No writing of this key means the same in another process: computed here alone,
            # and held under a name of its own, which only a drop of every entry reaches.
            self._count("shared_unencodable")
            found = yield _COMPUTE
            self._hold(object(), key, None)
            return found
        with self._state_lock:
            began = (self.tier.listener.epoch, self._drops)
            pending = digest in self._pending or "*" in self._pending
        if pending:
            # Redis may still hold the value this process invalidated: computed here alone.
            self._count("shared_unavailable")
            found = yield _COMPUTE
        else:
            found = yield from self._steps(digest)
        self._hold(digest, key, began)
        return found

    def _steps(self, digest: str) -> Steps:
        tier = self.tier
        if not tier._usable():
            self._count("shared_unavailable")
            return (yield _COMPUTE)
        redis_key = self.prefix + digest
        lock_key = redis_key + ":lock"
        token = os.urandom(16).hex()
        # Only Redis's own operations are trapped here: what the call raises is the caller's.
        locked = False
        try:
            started = time.perf_counter()
            deadline = time.monotonic() + tier.lock_timeout
            pause = _FIRST_POLL
            waited = discarded = False
            while True:
                reply = yield ("fetch_or_lock", redis_key, lock_key, token, tier.lock_ms)
                if isinstance(reply, bytes):
                    value = self._decoded(redis_key, reply)
                    if value is not MISSING:
                        self._count("shared_waits" if waited else "shared_hits")
                        return value, time.perf_counter() - started
                    if discarded:
                        break  # bad again at once: computed here, unlocked
                    # A bad payload (another key, another version) goes, unless it was replaced
                    # since; then the lock is taken and the value written as for a miss.
                    yield ("discard", redis_key, reply)
                    discarded = True
                    continue
                if not waited:
                    self._count("shared_misses")
                if reply == 1:
                    locked = True
                    break
                # Another process computes it: wait for its value, or for its lock to go.
                if time.monotonic() >= deadline:
                    self._count("shared_lock_timeouts")
                    break
                waited = True
                yield ("sleep", pause)
                pause = min(2 * pause, _LAST_POLL)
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
            yield from self._unlock(lock_key, token)
            return value, cost
        try:
            if not (yield ("write", redis_key, lock_key, token, payload, self.ttl_ms or 0)):
                # The lock expired, or an invalidation took it, while this call computed.
                self._count("shared_lock_expiries")
        except tier.errors as error:
            self._failed(error)
        return value, cost

    def _unlock(self, lock_key: str, token: str) -> Generator[Operation, Any, None]:
        if not self.tier._usable():
            # Redis just failed: another try would make this call wait a second timeout, and the
            # lock expires by itself.
            return
        try:
            if not (yield ("unlock", lock_key, token)):
                self._count("shared_lock_expiries")
        except self.tier.errors as error:
            self._failed(error)

    def _decoded(self, redis_key: str, payload: bytes | None) -> Any:
        if payload is None:
            return MISSING
        value = self.tier.codec.decode(redis_key, payload)
        if value is MISSING:
            self._count("shared_rejected")
        return value

    def _failed(self, error: BaseException) -> None:
        self._count("shared_errors")
        self.tier._failed(error)

    def invalidation(self, key: Any) -> Generator[Operation, Any, None]:
        """The steps that remove one call's entry (key, or every entry for None) in Redis and in
        every process. One that cannot reach Redis stays pending, and is sent again once the
        listener is subscribed again; meanwhile this process does not read that entry."""
        digest = "*" if key is None else key_digest(key)
        if digest is None:
            return  # never written to Redis
        token = object()
        with self._state_lock:
            self._pending[digest] = token
        if not self.tier._usable():
            self._count("shared_unavailable")
            return
        yield from self._send(digest, token)

    def has_pending(self) -> bool:
        return bool(self._pending)

    def resend(self) -> Generator[Operation, Any, None]:
        """The steps that send the pending invalidations again."""
        with self._state_lock:
            pending = list(self._pending.items())
        for digest, token in pending:
            if not (yield from self._send(digest, token)):
                return

    def _send(self, digest: str, token: object) -> Generator[Operation, Any, bool]:
        try:
            if digest == "*":
                yield ("clear", _glob_escaped(self.prefix) + "*")
            else:
                # The lock too: a holder computing meanwhile then does not write its value.
                yield ("delete", self.prefix + digest, self.prefix + digest + ":lock")
            yield ("publish", self.tier.channel, f"{self.name}\n{digest}")
        except self.tier.errors as error:
            self._failed(error)
            return False
        with self._state_lock:
            if self._pending.get(digest) is token:
                del self._pending[digest]
        return True

    def reset(self) -> None:
        with self._state_lock:
            self.counters = dict.fromkeys(STAT_NAMES, 0)


STAT_NAMES = ("shared_hits", "shared_misses", "shared_waits", "shared_computes", "shared_errors",
              "shared_unavailable", "shared_rejected", "shared_lock_timeouts",
              "shared_lock_expiries", "shared_unencodable")


def _glob_escaped(text: str) -> str:
    """text matched literally by a SCAN pattern."""
    return re.sub(r"([*?\[\]\\])", r"\\\1", text)


class Garbled(Exception):
    """Anything but a Redis or socket error raised by a Redis operation (an answer from
    something that is not Redis, a bug in the client): Redis is counted unusable, and the call
    goes on without it."""


def _advance(steps: Steps, reply: Any, error: BaseException | None) -> tuple[bool, Any]:
    """(False, the next operation) of the steps once given this reply or error, or (True, what
    they returned)."""
    try:
        return False, (steps.throw(error) if error is not None else steps.send(reply))
    except StopIteration as done:
        return True, done.value


def run_steps(tier: RedisTier, steps: Steps, compute: Callable[[], Any] | None) -> Any:
    """Runs the steps on a blocking client; compute() gives the call's (value, cost)."""
    finished, operation = _advance(steps, None, None)
    outcome: tuple[Any, BaseException | None]
    while not finished:
        try:
            if operation == _COMPUTE:
                assert compute is not None, "invalidation steps compute nothing"
                outcome = (compute(), None)
            else:
                outcome = (tier._answered(_run_or_disconnect(tier, _execute, operation)), None)
        except BaseException as caught:
            outcome = (None, caught)
        finished, operation = _advance(steps, *outcome)
    return operation


def _run_or_disconnect(tier: RedisTier, execute: Callable[[RedisTier, Operation], Any],
             operation: Operation) -> Any:
    try:
        return execute(tier, operation)
    except tier.errors:
        raise
    except Exception as error:
        # The connection may be out of step with its replies: none of them is reused.
        client = tier.client
        if hasattr(client, "disconnect_connection_pools"):
            client.disconnect_connection_pools()
        else:
            client.connection_pool.disconnect()
        raise Garbled(f"{type(error).__name__}: {error}") from error


async def _run_or_disconnect_async(tier: RedisTier, operation: Operation) -> Any:
    try:
        return await _execute_async(tier, operation)
    except tier.errors:
        raise
    except Exception as error:
        await tier.client.connection_pool.disconnect()
        raise Garbled(f"{type(error).__name__}: {error}") from error


def _execute(tier: RedisTier, operation: Operation) -> Any:
    name, *args = operation
    client = tier.client
    if name == "fetch_or_lock":
        return tier.fetch_or_lock(keys=args[:2], args=args[2:])
    if name == "write":
        return tier.write(keys=args[:2], args=args[2:])
    if name in ("unlock", "discard"):
        return tier.unlock(keys=args[:1], args=args[1:])
    if name == "sleep":
        return time.sleep(args[0])
    if name == "delete":
        return client.unlink(*args)
    if name == "publish":
        return client.publish(args[0], args[1])
    batch = []
    for key in client.scan_iter(match=args[0], count=_CLEAR_BATCH):
        batch.append(key)
        if len(batch) == _CLEAR_BATCH:
            client.unlink(*batch)
            batch.clear()
    return client.unlink(*batch) if batch else 0


async def run_steps_async(tier: RedisTier, steps: Steps,
                          compute: Callable[[], Awaitable[Any]] | None) -> Any:
    """Runs the steps on an asyncio client; compute() gives an awaitable of (value, cost)."""
    finished, operation = _advance(steps, None, None)
    outcome: tuple[Any, BaseException | None]
    while not finished:
        try:
            if operation == _COMPUTE:
                assert compute is not None, "invalidation steps compute nothing"
                outcome = (await compute(), None)
            else:
                outcome = (tier._answered(await _run_or_disconnect_async(tier, operation)), None)
        except BaseException as caught:
            outcome = (None, caught)
        finished, operation = _advance(steps, *outcome)
    return operation


async def _execute_async(tier: RedisTier, operation: Operation) -> Any:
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


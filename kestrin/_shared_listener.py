"""The subscriber that brings every process's invalidations to this one's local caches.

It is a small state machine. Up: subscribed, so every invalidation published reaches it, and
what the local caches hold is trusted. Down: it may miss invalidations. It goes down when the
connection fails, when the link stays silent past its pings, or when anything else goes wrong in
it; it comes up at each confirmation of its subscription, which redis-py also gets when it
reconnects by itself. Each change drops every local entry of the tier's functions, once: an
outage costs one drop when it is noticed and one when it ends, and local hits go on between.
Invalidations that could not be sent are sent again once it is up."""

from __future__ import annotations

import asyncio
import collections
import logging
import os
import threading
import time
import weakref
from collections.abc import Hashable
from typing import TYPE_CHECKING, Any

from kestrin._shared_steps import run_steps, run_steps_async

if TYPE_CHECKING:
    from kestrin._shared import RedisTier
    from kestrin._shared_steps import SharedFunction

log = logging.getLogger("kestrin.shared")
_POLL = 0.1
# The link is pinged this often, and counted lost when nothing, pongs included, came for _SILENT.
_PING = 0.5
_SILENT = 1.5
# A value whose read overlapped a drop is dropped again this long after, once the caller holds it.
_REDROP = 0.05

_TIERS: weakref.WeakSet[RedisTier] = weakref.WeakSet()


class Silent(Exception):
    """The subscriber heard nothing from Redis, not even its pings' answers."""


class _Link:
    """When one subscription last heard from Redis and last pinged it."""

    __slots__ = ("heard", "pinged")

    def __init__(self, now: float) -> None:
        self.heard = self.pinged = now

    def ping_due(self, now: float, heard: bool) -> bool:
        """After a poll at now, which heard a message or not: whether to ping now. Raises Silent
        once nothing came for _SILENT."""
        if heard:
            self.heard = now
        elif now - self.heard > _SILENT:
            raise Silent(f"no answer for {_SILENT} s")
        if now - self.pinged < _PING:
            return False
        self.pinged = now
        return True


def _pause(deadline: float) -> float | None:
    """The next wait of a back-off that ends at deadline, at most _POLL so that a close is
    noticed; None once it has ended."""
    left = deadline - time.monotonic()
    return min(_POLL, left) if left > 0 else None


class Listener:
    """The subscriber of one tier: a thread for a blocking client, a task per event loop for an
    asyncio client."""

    def __init__(self, tier: RedisTier) -> None:
        self.tier = tier
        self.up = False
        # Counts the drops of every local entry: a read that spans one may hold a stale value.
        self.epoch = 0
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._settled = threading.Event()
        self._future: asyncio.Future[None] | None = None
        self._runner: threading.Thread | asyncio.Task[None] | None = None
        self._pubsub: Any = None
        # Pending redrops, in the order they fall due, and the one timer that serves them.
        self._redrops: collections.deque[tuple[float, SharedFunction, Hashable]] = (
            collections.deque())
        self._redrop_timer: threading.Timer | None = None
        _TIERS.add(tier)

    # --- starting and stopping ------------------------------------------------------------------

    def start(self, wait: bool = True) -> None:
        """Starts the thread of a blocking client's tier, waiting a bounded time for it to
        subscribe: a value read before it does is dropped when it does."""
        if self.tier.is_async:
            return
        with self._lock:
            if self._runner is not None:
                return
            runner = self._runner = threading.Thread(target=self._run,
                                                     name="kestrin-invalidations", daemon=True)
        runner.start()
        if wait:
            self._settled.wait(_SILENT)

    async def listening(self) -> None:
        loop = asyncio.get_running_loop()
        task = self._runner
        if not isinstance(task, asyncio.Task) or task.done() or task.get_loop() is not loop:
            self._future = loop.create_future()
            self._runner = loop.create_task(self._run_async())
        future = self._future
        if future is not None and not future.done():
            try:
                await asyncio.wait_for(asyncio.shield(future), _SILENT)
            except asyncio.TimeoutError:
                pass

    def close(self) -> None:
        self._stop.set()
        pubsub = self._pubsub
        connection = getattr(pubsub, "connection", None)
        runner = self._runner
        if isinstance(runner, threading.Thread):
            if connection is not None:
                # Wakes a read that waits on a server that does not answer.
                try:
                    connection.disconnect()
                except Exception:
                    pass
            if runner is not threading.current_thread():
                runner.join(_SILENT)
        elif isinstance(runner, asyncio.Task):
            runner.cancel()

    def forked(self) -> Listener:
        """A listener for a forked child, whose threads did not come with it."""
        child = Listener(self.tier)
        if isinstance(self._runner, threading.Thread) and not self._stop.is_set():
            child.start(wait=False)
        return child

    # --- the states ---------------------------------------------------------------------------

    def _settle(self) -> None:
        self._settled.set()
        future = self._future
        if future is not None and not future.done():
            future.set_result(None)

    def _subscribed(self) -> None:
        # The first subscription, or redis-py's own after it reconnected: what was published
        # in between never arrives.
        with self._lock:
            self.up = True
            self.epoch += 1
        self._drop_all()
        self.tier._succeeded()
        self._settle()

    def _lost(self, error: BaseException) -> float:
        """Down; returns when its back-off ends."""
        with self._lock:
            was_up, self.up = self.up, False
            if was_up:
                self.epoch += 1
        if not isinstance(error, self.tier.errors + (Silent,)):
            log.error("kestrin's invalidation subscriber met %s: %s; it subscribes again",
                      type(error).__name__, error)
        self.tier._failed(error)
        if was_up:
            self._drop_all()
        self._settle()
        return time.monotonic() + self.tier.backoff

    def _drop_all(self) -> None:
        for shared in self.tier._live_functions():
            _drop(shared, None)

    def _heard(self, message: dict[Any, Any]) -> None:
        kind = message.get("type")
        if kind in ("subscribe", b"subscribe"):
            self._subscribed()
        elif kind in ("message", b"message"):
            data = message.get("data")
            if isinstance(data, bytes):
                name, _, digest = data.decode(errors="replace").rpartition("\n")
                for shared in self.tier._live_functions(name):
                    _drop(shared, None if digest == "*" else digest)

    def _polled(self, link: _Link, message: dict[Any, Any] | None) -> bool:
        """What one poll brought, a message or none: whether to ping."""
        ping = link.ping_due(time.monotonic(), message is not None)
        if message is not None:
            self._heard(message)
        return ping

    def redrop(self, shared: SharedFunction, digest: Hashable) -> None:
        """Drops digest's local entry shortly, once its caller has stored it: on a timer, since
        a poll may wait _POLL for a message. One timer thread serves every pending redrop, so
        that many reads across invalidations cost no thread each."""
        with self._lock:
            self._redrops.append((time.monotonic() + _REDROP, shared, digest))
            if self._redrop_timer is None:
                self._arm_redrops(_REDROP)

    def _arm_redrops(self, wait: float) -> None:
        timer = self._redrop_timer = threading.Timer(wait, self._due_redrops)
        timer.daemon = True
        timer.start()

    def _due_redrops(self) -> None:
        now = time.monotonic()
        due = []
        with self._lock:
            while self._redrops and self._redrops[0][0] <= now:
                due.append(self._redrops.popleft())
            self._redrop_timer = None
            if self._redrops:
                self._arm_redrops(self._redrops[0][0] - now)
        for _, shared, digest in due:
            _drop(shared, digest, again=True)

    def _resends(self) -> list[SharedFunction]:
        if not self.up or not self.tier._usable():
            return []
        return [shared for shared in self.tier._live_functions() if shared.has_pending()]

    # --- the blocking client's thread --------------------------------------------------------

    def _run(self) -> None:
        while not self._stop.is_set():
            pubsub = self.tier.client.pubsub()
            self._pubsub = pubsub
            try:
                pubsub.subscribe(self.tier.channel)
                link = _Link(time.monotonic())
                while not self._stop.is_set():
                    if self._polled(link, pubsub.get_message(timeout=_POLL)):
                        pubsub.ping()
                    for shared in self._resends():
                        run_steps(self.tier, shared.resend(), None)
            except Exception as error:
                if self._stop.is_set():
                    break
                self._stop.wait(max(0.0, self._lost(error) - time.monotonic()))
            finally:
                self._pubsub = None
                try:
                    pubsub.close()
                except Exception:
                    pass

    # --- the asyncio client's task -------------------------------------------------------------

    async def _run_async(self) -> None:
        while not self._stop.is_set():
            pubsub = self.tier.client.pubsub()
            try:
                await pubsub.subscribe(self.tier.channel)
                link = _Link(time.monotonic())
                while not self._stop.is_set():
                    if self._polled(link, await pubsub.get_message(timeout=_POLL)):
                        await pubsub.ping()
                    for shared in self._resends():
                        await run_steps_async(self.tier, shared.resend(), None)
            except Exception as error:
                deadline = self._lost(error)
                while (pause := _pause(deadline)) is not None and not self._stop.is_set():
                    await asyncio.sleep(pause)
            finally:
                try:
                    await pubsub.aclose()
                except Exception:
                    pass


def _drop(shared: SharedFunction, digest: Hashable | None, again: bool = False) -> None:
    # What a method's cache(self) raises must not stop the subscriber, nor the other drops.
    try:
        if again and digest is not None:
            shared.redrop_local(digest)
        else:
            shared.drop_local(digest)
    except Exception as error:
        log.error("kestrin could not drop the local entries of %s: %s: %s", shared.name,
                  type(error).__name__, error)


def _after_fork_in_child() -> None:
    for tier in list(_TIERS):
        tier._after_fork()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)

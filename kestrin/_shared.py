"""kestrin.RedisTier: a second tier on Redis shared by the processes behind the decorators: its
settings, its availability and back-off, and the subscriber that brings invalidations from every
process. What a miss does is in kestrin._shared_steps."""

from __future__ import annotations

import asyncio
import logging
import math
import threading
import time

from kestrin._shared_codec import MIN_SIGNING_KEY, PayloadCodec, serializer_of
from kestrin._shared_steps import FETCH_OR_LOCK, RELEASE, SharedFunction

log = logging.getLogger("kestrin.shared")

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
        self.fetch_or_lock = client.register_script(FETCH_OR_LOCK)
        self.release = client.register_script(RELEASE)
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

    def answered(self, reply):
        """reply, once Redis answered: an outage, if any, is over."""
        self.succeeded()
        return reply

    def succeeded(self) -> None:
        if self._outage:
            with self._state:
                recovered, self._outage = self._outage, False
            if recovered:
                log.warning("Redis is reachable again")

    # --- the functions that use this tier --------------------------------------------------

    def attach(self, func, caches, lock, ttl=None) -> SharedFunction:
        """The view of one decorated function; caches() gives the local caches its entries may be
        in, which invalidations from any process reach, changed under lock. What it writes lives
        the shorter of the tier's ttl and the decorator's."""
        if ttl is not None:
            seconds = ttl.total_seconds() if hasattr(ttl, "total_seconds") else float(ttl)
            ttl = max(1, math.ceil(seconds * 1000))
        lives = [life for life in (self.ttl_ms, ttl) if life is not None]
        shared = SharedFunction(self, f"{func.__module__}.{func.__qualname__}", caches, lock,
                                min(lives, default=None))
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

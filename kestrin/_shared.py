"""kestrin.RedisTier: a second tier on Redis shared by the processes behind the decorators: its
settings, its availability and back-off, and the names of the functions that use it. The
subscriber that brings invalidations from every process is in kestrin._shared_listener; what a
miss does, in kestrin._shared_steps."""

from __future__ import annotations

import logging
import math
import os
import sys
import threading
import time
import weakref
from collections.abc import Callable, Iterable
from contextlib import AbstractContextManager
from datetime import timedelta
from types import ModuleType
from typing import Any, Literal, TypeVar, overload

from kestrin._shared_codec import MIN_SIGNING_KEY, PayloadCodec, Serializer, serializer_of
from kestrin._shared_listener import Listener
from kestrin._shared_steps import (FETCH_OR_LOCK, UNLOCK, WRITE, Garbled, LocalCache,
                                   SharedFunction)

log = logging.getLogger("kestrin.shared")
# Longer lives than this (about 285 000 years) are no expiry: Redis refuses an expiry past its
# clock's range, and every write would fail.
_LONGEST_MS = 2 ** 53
_T = TypeVar("_T")


def _redis() -> ModuleType:
    try:
        import redis
        import redis.asyncio
        import redis.cluster
    except ImportError as error:
        raise ImportError("kestrin.RedisTier needs redis-py: pip install kestrin[redis]") from error
    return redis


@overload
def _seconds(value: object, name: str, allow_none: Literal[False]) -> float: ...
@overload
def _seconds(value: object, name: str, allow_none: bool) -> float | None: ...
def _seconds(value: object, name: str, allow_none: bool) -> float | None:
    if value is None and allow_none:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{name} must be a number of seconds{' or None' if allow_none else ''}, "
                        f"not {type(value).__name__}")
    if math.isnan(value) or value <= 0 or (math.isinf(value) and not allow_none):
        raise ValueError(f"{name} must be a positive number of seconds, not {value!r}")
    return float(value)


def milliseconds(seconds: float | timedelta | None) -> int | None:
    """A life in Redis: None (no expiry) for None, math.inf or one past Redis's range."""
    if seconds is None:
        return None
    seconds = seconds.total_seconds() if hasattr(seconds, "total_seconds") else float(seconds)
    if seconds * 1000 >= _LONGEST_MS:
        return None
    return max(1, math.ceil(seconds * 1000))


def _checked_name(name: object, what: str) -> str:
    if not isinstance(name, str) or not name:
        raise ValueError(f"{what} must be a non-empty str, not {name!r}")
    if "{" in name or "}" in name:
        # Braces would move the hash tag that keeps a function's keys on one cluster node.
        raise ValueError(f"{what} must not contain braces, not {name!r}")
    return name


def _default_name(func: Any) -> str:
    module = func.__module__
    if module == "__main__":
        # Every script is __main__: name it by what was run.
        main = sys.modules.get("__main__")
        spec = getattr(main, "__spec__", None)
        path = getattr(main, "__file__", None)
        if spec is not None and spec.name != "__main__":
            module = spec.name
        elif path is not None:
            module = "__main__:" + os.path.abspath(path).replace("{", "(").replace("}", ")")
    return f"{module}.{func.__qualname__}"


def _decodes_responses(client: Any) -> bool:
    kwargs = getattr(client, "get_connection_kwargs", None)
    return bool(kwargs is not None and kwargs().get("decode_responses"))


class RedisTier:
    """A shared second tier on a redis.Redis, redis.cluster.RedisCluster or redis.asyncio.Redis
    client, for kestrin.cached(..., shared=tier) and kestrin.cachedmethod(..., shared=tier)."""

    def __init__(self, client: Any, *, signing_key: bytes | None = None,
                 serializer: str | Serializer = "pickle", namespace: str = "kestrin",
                 ttl: float | None = None, lock_timeout: float = 10.0,
                 backoff: float = 1.0) -> None:
        redis = _redis()
        if isinstance(client, redis.asyncio.Redis):
            self.is_async = True
        elif isinstance(client, (redis.Redis, redis.cluster.RedisCluster)):
            self.is_async = False
        else:
            raise TypeError(f"client must be a redis.Redis, redis.cluster.RedisCluster or "
                            f"redis.asyncio.Redis, not {type(client).__name__}")
        if _decodes_responses(client):
            raise ValueError("client has decode_responses=True: the tier reads and writes bytes, "
                             "so give it a client made without decode_responses")
        if signing_key is not None:
            if not isinstance(signing_key, bytes):
                raise TypeError(f"signing_key must be bytes, not {type(signing_key).__name__}")
            if len(signing_key) < MIN_SIGNING_KEY:
                raise ValueError(f"signing_key must be at least {MIN_SIGNING_KEY} bytes, not "
                                 f"{len(signing_key)}")
        codec = PayloadCodec(serializer_of(serializer, signing_key), signing_key)
        namespace = _checked_name(namespace, "namespace")
        ttl = _seconds(ttl, "ttl", True)
        lock_timeout = _seconds(lock_timeout, "lock_timeout", False)
        self.backoff = _seconds(backoff, "backoff", False)
        self.lock_ms = milliseconds(lock_timeout)
        if self.lock_ms is None:
            raise ValueError(f"lock_timeout must be a positive number of seconds Redis can hold a "
                             f"lock for, not {lock_timeout!r}")
        self.client = client
        self.codec = codec
        self.namespace = namespace
        self.ttl_ms = milliseconds(ttl)
        self.lock_timeout = lock_timeout
        self.channel = f"{namespace}:invalidate"
        self.errors: tuple[type[BaseException], ...] = (redis.RedisError, OSError, Garbled)
        self.fetch_or_lock = client.register_script(FETCH_OR_LOCK)
        self.unlock = client.register_script(UNLOCK)
        self.write = client.register_script(WRITE)
        self._functions: dict[str, list[weakref.ref[SharedFunction]]] = {}
        self._state = threading.Lock()
        self._down_until = 0.0
        self._outage = False
        self.listener = Listener(self)

    def __repr__(self) -> str:
        return f"RedisTier(namespace={self.namespace!r})"

    @property
    def local_drops(self) -> int:
        """How many times this process's subscriber has dropped every local entry of the tier's
        functions: when it lost its subscription and each time it subscribed."""
        return self.listener.epoch

    # --- availability -----------------------------------------------------------------------

    def _usable(self) -> bool:
        return time.monotonic() >= self._down_until

    def _failed(self, error: BaseException) -> None:
        """Stops using Redis for the back-off period; the first failure of an outage is logged."""
        with self._state:
            self._down_until = time.monotonic() + self.backoff
            first = not self._outage
            self._outage = True
        if first:
            log.warning("Redis is unreachable (%s: %s); calls compute locally, retrying every "
                        "%.3g s", type(error).__name__, error, self.backoff)

    def _answered(self, reply: _T) -> _T:
        """reply, once Redis answered: an outage, if any, is over."""
        self._succeeded()
        return reply

    def _succeeded(self) -> None:
        if self._outage:
            with self._state:
                recovered, self._outage = self._outage, False
            if recovered:
                log.warning("Redis is reachable again")

    # --- the functions that use this tier --------------------------------------------------

    def _attach(self, func: Any, caches: Callable[[], Iterable[LocalCache]],
               lock: AbstractContextManager[Any], ttl: float | timedelta | None = None,
               name: str | None = None) -> SharedFunction:
        """The view of one decorated function; caches() gives the local caches its entries may be
        in, which invalidations from any process reach, changed under lock. What it writes lives
        the shorter of the tier's ttl and the decorator's. name, if given, is the function's
        name in Redis, which may be shared on purpose; a default name (module.qualname) is
        refused when another function of this tier has it."""
        named = name is not None
        name = _checked_name(name, "name") if named else _default_name(func)
        lives = [life for life in (self.ttl_ms, milliseconds(ttl)) if life is not None]
        shared = SharedFunction(self, name, func, caches, lock, min(lives, default=None))
        with self._state:
            refs = [ref for ref in self._functions.get(name, ()) if ref() is not None]
            if not named and any(other is not None and other.func is not func
                                 for other in (ref() for ref in refs)):
                raise ValueError(
                    f"shared: another function of this tier (namespace {self.namespace!r}) is "
                    f"named {name!r} already, and the two would share entries: give each its own "
                    f"name with name=, e.g. @kestrin.cached(shared=tier, name={name + '.2'!r})")
            refs.append(weakref.ref(shared))
            self._functions[name] = refs
        self.listener.start()
        return shared

    def _live_functions(self, name: str | None = None) -> list[SharedFunction]:
        """The live functions under name, or all of them."""
        with self._state:
            groups = [self._functions.get(name, ())] if name is not None else list(
                self._functions.values())
        return [shared for refs in groups for ref in refs if (shared := ref()) is not None]

    def close(self) -> None:
        """Stops listening for invalidations: the blocking client's thread, or the asyncio
        client's task."""
        self.listener.close()

    async def _listening(self) -> None:
        """For the asyncio client: one listening task per running event loop, subscribed (or
        failed to) before the first value is read."""
        await self.listener.listening()

    def _after_fork(self) -> None:
        """In a forked child: locks of its own and a listener of its own."""
        self._state = threading.Lock()
        for shared in self._live_functions():
            shared.after_fork()
        self.listener = self.listener.forked()

"""One computation per key at a time across threads, for the decorators' miss path."""

from __future__ import annotations

import threading
from collections.abc import Callable, Hashable
from typing import Any

MISSING = object()


class _Flight:
    __slots__ = ("owner", "done", "value", "error")

    def __init__(self, owner: int) -> None:
        self.owner = owner
        self.done = threading.Event()
        self.value: Any = None
        self.error: BaseException | None = None


class SingleFlight:
    """Concurrent misses of one key share one computation. The others wait on that
    computation's own event, so a slow key holds up no other key; the lock is held only to look
    up and retire flights. It also keeps the miss counters, which change under that lock alone.

    Every call that comes here missed the cache and counts as a miss, whether it computes,
    waits or re-enters; miss_cost adds what each computation cost."""

    __slots__ = ("_lock", "_flights", "misses", "miss_cost")

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._flights: dict[Hashable, _Flight] = {}
        self.misses = 0
        self.miss_cost = 0.0

    def run(self, slot: Hashable, present: Callable[[], Any], compute: Callable[[], Any],
            uncached: Callable[[], Any]) -> Any:
        """The value of slot (a hashable naming the cache and key): present() when another
        computation stored it between the caller's lookup and here, else compute()'s, shared with
        every concurrent caller. compute() stores what it returns. uncached() answers a call that
        re-enters slot on the thread computing it, which waiting would deadlock."""
        me = threading.get_ident()
        with self._lock:
            self.misses += 1
            flight = self._flights.get(slot)
            if flight is None:
                value = present()
                if value is not MISSING:
                    return value
                flight = self._flights[slot] = _Flight(me)
                leading = True
            else:
                leading = False
        if not leading:
            if flight.owner == me:
                return uncached()
            flight.done.wait()
            if flight.error is not None:
                raise flight.error
            return flight.value
        try:
            flight.value = compute()
        except BaseException as error:
            flight.error = error
            raise
        finally:
            with self._lock:
                del self._flights[slot]
            flight.done.set()
        return flight.value

    def add_cost(self, price: float) -> None:
        with self._lock:
            self.miss_cost += price

    def reset(self) -> None:
        with self._lock:
            self.misses = 0
            self.miss_cost = 0.0

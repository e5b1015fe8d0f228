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
    up and retire flights. Only the key's hash and equality run under it (in the table of
    flights); a miss they make runs uncached, since this thread holds the lock. It also keeps
    the miss counters, which change under that lock alone.

    A thread waits only where waiting cannot close a circle: each waiting thread is noted with
    the flight it waits on, and a thread whose wait would lead, from owner to the flight that
    owner waits on, back to itself computes uncached instead (f(1) needing f(2) on one thread
    while f(2) needs f(1) on another). Re-entering one's own key is the shortest such circle.

    Every call that comes here missed the cache and counts as a miss, whether it computes,
    waits or re-enters; miss_cost adds what each computation cost."""

    __slots__ = ("_lock", "_holder", "_flights", "_waiting", "misses", "miss_cost")

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._holder: int | None = None
        self._flights: dict[Hashable, _Flight] = {}
        self._waiting: dict[int, _Flight] = {}
        self.misses = 0
        self.miss_cost = 0.0

    def run(self, slot: Hashable, present: Callable[[], Any], compute: Callable[[], Any],
            uncached: Callable[[], Any]) -> Any:
        """The value of slot (a hashable naming the cache and key): present() when another
        computation stored it between the caller's lookup and here, else compute()'s, shared with
        every concurrent caller. compute() stores what it returns. uncached() answers a call
        whose wait would never end: one that re-enters slot on the thread computing it, or whose
        flight's owner waits, directly or through other waits, on this thread."""
        me = threading.get_ident()
        if self._holder == me:
            self.misses += 1
            return uncached()
        self._hold(me)
        try:
            self.misses += 1
            flight = self._flights.get(slot)
            if flight is None:
                flight = self._flights[slot] = _Flight(me)
                leading = True
            else:
                leading = False
                circular = self._leads_back(flight, me)
                if not circular:
                    self._waiting[me] = flight
        finally:
            self._let_go()
        if not leading:
            if circular:
                return uncached()
            try:
                flight.done.wait()
            finally:
                with self._lock:
                    del self._waiting[me]
            if flight.error is not None:
                raise flight.error
            return flight.value
        try:
            # Outside the lock: the lookup takes the caller's lock and compares keys.
            value = present()
            flight.value = compute() if value is MISSING else value
        except BaseException as error:
            flight.error = error
            raise
        finally:
            self._hold(me)
            try:
                del self._flights[slot]
            finally:
                self._let_go()
                flight.done.set()
        return flight.value

    def _hold(self, me: int) -> None:
        """Takes the lock for a section that hashes and compares keys, noting the holder."""
        self._lock.acquire()
        self._holder = me

    def _let_go(self) -> None:
        self._holder = None
        self._lock.release()

    def _leads_back(self, flight: _Flight, me: int) -> bool:
        """Whether the chain of waits from flight's owner reaches me; under the lock. Each
        thread waits on one flight at most and the chain never had a circle, so it ends."""
        owner = flight.owner
        while owner != me:
            waited = self._waiting.get(owner)
            if waited is None:
                return False
            owner = waited.owner
        return True

    def add_cost(self, price: float) -> None:
        with self._lock:
            self.miss_cost += price

    def reset(self) -> None:
        with self._lock:
            self.misses = 0
            self.miss_cost = 0.0


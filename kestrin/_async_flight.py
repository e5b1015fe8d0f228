"""One computation per key at a time among the coroutines of an event loop, for the decorators'
miss path of coroutine functions."""

from __future__ import annotations

import asyncio
import contextvars
from collections.abc import Awaitable, Callable, Hashable
from typing import Any


class _Flight:
    __slots__ = ("task", "parent", "waits")

    def __init__(self, parent: _Flight | None) -> None:
        self.task: asyncio.Task[Any] | None = None
        # The flight whose computation started this one, if any.
        self.parent = parent
        # The flights that code computing this one awaits, each with how many awaits.
        self.waits: dict[_Flight, int] = {}


# The innermost flight whose computation the running code is part of: set in the task computing
# each flight, so that the tasks it starts inherit it.
_computing: contextvars.ContextVar[_Flight | None] = contextvars.ContextVar("kestrin_computing",
                                                                            default=None)


class AsyncFlights:
    """Concurrent misses of one key within an event loop await one task. Each loop has its own
    flights, since a task can be awaited only from its loop; the table of a loop that closed
    with calls in flight is dropped when the next loop comes, so the key starts afresh there.

    A call whose await would never end computes uncached instead: one made inside the
    computation of its own key (in the task computing it or in a task that one started), or
    whose flight awaits, through the flights its computation awaits, a computation the call is
    part of."""

    __slots__ = ("_loops",)

    def __init__(self) -> None:
        self._loops: dict[asyncio.AbstractEventLoop, dict[Hashable, _Flight]] = {}

    async def run(self, slot: Hashable, compute: Callable[[], Awaitable[Any]],
                  uncached: Callable[[], Awaitable[Any]]) -> Any:
        """The result of compute() (a coroutine function that stores what it returns) for slot,
        shared with the loop's concurrent callers; uncached() answers a call that would await
        itself."""
        loop = asyncio.get_running_loop()
        table = self._loops.get(loop)
        if table is None:
            self._drop_closed()
            table = self._loops[loop] = {}
        waiter = _computing.get()
        flight = table.get(slot)
        if flight is None:
            flight = table[slot] = _Flight(waiter)
            flight.task = loop.create_task(_lead(flight, compute))
            flight.task.add_done_callback(lambda _: self._retire(loop, slot, flight))
        elif _leads_back(flight, waiter):
            return await uncached()
        if waiter is not None:
            waiter.waits[flight] = waiter.waits.get(flight, 0) + 1
        task = flight.task
        assert task is not None, "a flight in the table has its task"
        try:
            return await asyncio.shield(task)
        finally:
            if waiter is not None:
                left = waiter.waits.pop(flight) - 1
                if left:
                    waiter.waits[flight] = left

    def _retire(self, loop: asyncio.AbstractEventLoop, slot: Hashable, flight: _Flight) -> None:
        # Its awaiters hold the task; the flights it started, whose parent it is, need not.
        flight.task = None
        table = self._loops.get(loop)
        if table is not None and table.get(slot) is flight:
            del table[slot]
            if not table:
                self._loops.pop(loop, None)

    def _drop_closed(self) -> None:
        for loop in list(self._loops):
            if loop.is_closed():
                self._loops.pop(loop, None)


async def _lead(flight: _Flight, compute: Callable[[], Awaitable[Any]]) -> Any:
    _computing.set(flight)
    return await compute()


def _leads_back(flight: _Flight, waiter: _Flight | None) -> bool:
    """Whether flight is the waiter's (the innermost flight the waiting code computes) or one
    of its parents, or awaits, through the flights its computation awaits, one that is."""
    computing: set[_Flight] = set()
    while waiter is not None:
        computing.add(waiter)
        waiter = waiter.parent
    seen = {flight}
    stack = [flight]
    while computing and stack:
        current = stack.pop()
        if current in computing:
            return True
        for awaited in current.waits:
            if awaited not in seen:
                seen.add(awaited)
                stack.append(awaited)
    return False

"""Coroutines missing one key share one call within their event loop, and never await a call
that awaits them."""

from __future__ import annotations

import asyncio
import contextvars
import gc
import threading
import weakref

import pytest

import kestrin

LIMIT = 10  # seconds before a test that would hang fails instead


def decorate(kind: str, function):
    """An async function behind a plain cached wrapper or a cached method."""
    if kind == "method":
        class Holder:
            cache = kestrin.Cache(64)

            @kestrin.cachedmethod(lambda self: self.cache)
            async def load(self, key):
                return await function(key)

        holder = Holder()
        return lambda key: holder.load(key)
    return kestrin.cached(maxsize=64)(function)


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, LIMIT))


@pytest.mark.parametrize("kind", ["plain", "method"])
@pytest.mark.parametrize("through_a_task", [False, True])
def test_a_coroutine_that_awaits_its_own_key_computes_it_uncached(kind, through_a_task):
    calls = []

    async def value(key):
        calls.append(key)
        if len(calls) > 1:
            return 0
        again = asyncio.create_task(call(key)) if through_a_task else call(key)
        return await again + 1

    call = decorate(kind, value)
    assert run(call(3)) == 1
    assert calls == [3, 3]
    assert run(call(3)) == 1 and calls == [3, 3]


@pytest.mark.parametrize("kind", ["plain", "method"])
@pytest.mark.parametrize(("count", "closed"), [(2, True), (3, True), (3, False)])
def test_coroutines_whose_keys_need_each_other_all_finish(kind, count, closed):
    """Coroutine i computes key i, which needs key i + 1 (and, closed, the last key needs key
    0); in a circle the await that would close it computes the key uncached."""
    outermost = contextvars.ContextVar("outermost", default=True)
    calls: list[int] = []
    needed: dict[int, int] = {}

    async def value(key):
        calls.append(key)
        if outermost.get():
            outermost.set(False)
            await holding.wait()
            if closed or key < count - 1:
                needed[key] = await call((key + 1) % count)
        return key * 10

    call = decorate(kind, value)
    holding = asyncio.Barrier(count)

    async def every_key():
        return await asyncio.gather(*(call(key) for key in range(count)))

    assert run(every_key()) == [key * 10 for key in range(count)]
    waiting = range(count) if closed else range(count - 1)
    assert needed == {key: (key + 1) % count * 10 for key in waiting}
    # Each key computed once, and in a circle one key once more, uncached.
    assert sorted(set(calls)) == list(range(count)) and len(calls) == count + closed
    assert run(every_key()) == [key * 10 for key in range(count)]
    assert len(calls) == count + closed


def test_loops_in_two_threads_each_compute_the_key_they_miss():
    calls = []
    in_flight = threading.Event()
    proceed = threading.Event()

    @kestrin.cached(maxsize=8)
    async def fetch(key):
        calls.append(key)
        if len(calls) == 1:
            in_flight.set()
            await asyncio.to_thread(proceed.wait, LIMIT)
        return key.upper()

    first: list[object] = []
    thread = threading.Thread(target=lambda: first.append(run(fetch("k"))), daemon=True)
    thread.start()
    assert in_flight.wait(LIMIT)
    try:
        # The first loop's call is in flight: this loop cannot await that loop's task.
        assert run(fetch("k")) == "K"
    finally:
        proceed.set()
        thread.join(LIMIT)
    assert not thread.is_alive() and first == ["K"]
    assert calls == ["k", "k"] and run(fetch("k")) == "K" and len(calls) == 2


def test_a_loop_closed_with_a_call_in_flight_leaves_nothing_behind():
    calls = []

    @kestrin.cached(maxsize=8)
    async def fetch(key):
        calls.append(key)
        if len(calls) == 1:
            await asyncio.sleep(3600)
        return key.upper()

    loop = asyncio.new_event_loop()
    with pytest.raises(TimeoutError):
        loop.run_until_complete(asyncio.wait_for(fetch("k"), 0.01))
    loop.close()
    closed = weakref.ref(loop)
    del loop
    assert run(fetch("k")) == "K" and calls == ["k", "k"]
    assert run(fetch("k")) == "K" and len(calls) == 2
    gc.collect()
    assert closed() is None

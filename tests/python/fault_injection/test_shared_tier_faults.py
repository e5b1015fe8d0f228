"""The shared tier under real faults: test hosts in network namespaces of the test's own, with
delayed links, partitions, a Redis that is paused and restarted and whose subscribers'
connections are dropped, while processes call, update the source and invalidate; the invariants
are checked on the log of every operation (see history.py for their precise statement)."""

from __future__ import annotations

import os
import random

import pytest

pytest.importorskip("redis")

import netns  # noqa: E402
import scenario  # noqa: E402
from redis_server import binary  # noqa: E402

pytestmark = pytest.mark.faults

# How long after an invalidation returned a connected process may still return the old value,
# besides the time the process measurably ran late (a loaded machine): the README's bound is about
# 20 ms. Half the subscriber's poll: one that handled messages only when its poll timed out would
# leave half its stale values past it. And how long after a fault is over a process may take to
# find what it missed (the tier's back-off, a reconnection).
BOUND = 0.05
HEAL = 2.0
# A value read across an invalidation is dropped again 0.05 s after its call holds it.
ACROSS = 0.05
# No call waits longer: the lock wait plus the client's timeouts (connecting and reading) on a
# server that does not answer, and a margin for a loaded machine.
LONGEST_CALL = (scenario.SETTINGS["lock_timeout"] + 2 * scenario.SOCKET_TIMEOUT + 0.5)


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    why = netns.unavailable()
    if why is not None:
        pytest.skip(why)
    server = binary()
    if server is None:
        pytest.skip("redis-server is not installed (scripts/test installs Debian's)")
    seed = int(os.environ.get("KESTRIN_FAULT_SEED", random.randrange(1 << 30)))
    return scenario.run(tmp_path_factory.mktemp("faults"), server, seed)


def _report(run, found: list[str]) -> str:
    shown = "\n".join(found[:15])
    return f"{len(found)} found (KESTRIN_FAULT_SEED={run.seed}):\n{shown}"


def test_the_run_exercised_every_fault(run, capsys):
    if run.network_note:
        with capsys.disabled():
            print(f"\n{run.network_note}")
    kinds = {fault.kind for fault in run.history.faults}
    assert kinds == {"partition", "pause", "restart", "drop"}
    served = {call["how"] for call in run.history.calls}
    assert served == {"local", "shared", "computed"}
    assert len({entry["p"] for entry in run.history.invalidations}) == len(run.history.host_of)


def test_every_value_was_the_sources(run):
    wrong = run.history.values_never_held()
    assert not wrong, _report(run, wrong)


def test_no_value_outlives_its_invalidation(run, capsys):
    worst = run.history.staleness(HEAL)
    after = ", ".join(f"{kind} {worst[kind]:.3f} s" for kind in worst if kind != "quiet")
    late = [end - start for spans in run.history.late.values() for start, end in spans]
    with capsys.disabled():
        print(f"\nlongest staleness after an invalidation returned: {worst['quiet'] * 1000:.1f} ms "
              f"with no fault near; after the faults that held it up ended: {after}; the "
              f"processes ran late {len(late)} times, {sum(late):.3f} s in all, at most "
              f"{max(late, default=0.0) * 1000:.1f} ms at a time")
    stale = run.history.stale_calls(BOUND, HEAL, ACROSS)
    assert not stale, _report(run, stale)


def test_a_process_reads_its_own_invalidations(run):
    stale = run.history.own_stale_calls()
    assert not stale, _report(run, stale)


def test_local_hits_go_on_during_outages(run, capsys):
    problems, computed, local = run.history.outages(shortest=1.0)
    with capsys.disabled():
        print(f"\nduring outages: {local} local hits, {computed} computations")
    assert not problems, _report(run, problems)


def test_no_operation_fails_or_waits_past_the_bound(run):
    failures = [f"{entry['p']}: {entry['of']} of key {entry['key']} raised {entry['error']}"
                for entry in run.history.errors]
    assert not failures, _report(run, failures)
    slow = run.history.slow_calls(LONGEST_CALL)
    assert not slow, _report(run, slow)

"""The checks of the fault-injection run on small histories: how long after an invalidation a
value may still be read, given how late the reading process ran; what a process's drops of every
local entry and its own invalidations allow it to compute during an outage, and what nothing
allows."""

from __future__ import annotations

import json

import pytest

from history import Fault, History

# How long after an invalidation returned the old value may still be read, less lateness, and
# after a read across it returned.
BOUND = 0.05
ACROSS = 0.05


def invalidated(tmp_path, read_at: float, late: dict[str, list[tuple[float, float]]],
                computed: tuple[float, float] | None = None) -> History:
    """Process q writes version 1 of key 0 and invalidates it, returning at 10.002; process p,
    on another host, reads version 0 at read_at from its local cache, after computing it
    during computed if given. Each process's spans of lateness as given, read back from the
    logs as the run's are."""
    entries = [{"op": "update", "p": "q", "key": 0, "version": 1, "s": 10.0, "e": 10.001},
               {"op": "invalidate", "p": "q", "key": 0, "s": 10.001, "e": 10.002},
               {"op": "call", "p": "p", "key": 0, "s": read_at, "e": read_at + 0.001,
                "value": [0, 0], "how": "local"}]
    if computed is not None:
        entries.append({"op": "call", "p": "p", "key": 0, "s": computed[0], "e": computed[1],
                        "value": [0, 0], "how": "computed"})
    entries += [{"op": "late", "p": process, "s": start, "e": end}
                for process, spans in late.items() for start, end in spans]
    logs = []
    for process in ("p", "q"):
        logs.append(tmp_path / f"{process}.jsonl")
        logs[-1].write_text("".join(json.dumps(entry) + "\n" for entry in entries
                                    if entry["p"] == process))
    return History.read(logs, [], {"p": 1, "q": 2}, keys=1)


# Late a third of the time from the invalidation to the read: more than any run measured.
BUSY = [(10.005 + 0.01 * step, 10.008 + 0.01 * step) for step in range(10)]


@pytest.mark.parametrize(("read_at", "late", "problem"), [
    (10.04, {}, None),
    (10.08, {}, "0.078 s after the invalidation of the next returned, 0.000 s of it running late"),
    (10.08, {"p": [(10.01, 10.045)]}, None),
    # Only the reading process's lateness counts, and only after the invalidation returned.
    (10.08, {"q": [(10.01, 10.045)]}, "0.078 s after the invalidation of the next returned, "
     "0.000 s of it running late"),
    (10.08, {"p": [(9.95, 9.99)]}, "0.000 s of it running late"),
    (10.08, {"p": [(9.98, 10.02)]}, "0.078 s after the invalidation of the next returned, "
     "0.018 s of it running late"),
    # A subscriber that handles messages only when its poll (0.1 s) times out.
    (10.1, {"p": BUSY}, "0.098 s after the invalidation of the next returned, 0.030 s of it "
     "running late"),
], ids=["within-the-bound", "past-the-bound", "explained-by-lateness", "another-process-late",
        "late-before-the-invalidation", "late-across-the-invalidation",
        "a-poll-late-while-busy"])
def test_values_read_past_the_bound_and_their_lateness_are_reported(tmp_path, read_at, late,
                                                                    problem):
    found = invalidated(tmp_path, read_at, late).stale_calls(BOUND, 2.0, ACROSS)
    if problem is None:
        assert found == []
    else:
        assert len(found) == 1 and found[0].startswith(
            f"p (host 1) got version 0 of key 0 (local) at {read_at:.3f}, "), found
        assert found[0].endswith(problem), found


@pytest.mark.parametrize(("computed", "read_at", "problem"), [
    ((9.99, 10.01), 10.1, None),
    ((9.99, 10.01), 10.12, "0.118 s after the invalidation of the next returned, read across it "
     "by a call that returned at 10.010, 0.000 s of it running late"),
    # A read that ended before the invalidation returned is dropped by it.
    ((9.99, 10.001), 10.08, "0.078 s after the invalidation of the next returned, 0.000 s"),
], ids=["dropped-again-in-time", "kept-too-long", "read-before"])
def test_a_value_read_across_the_invalidation_may_stay_until_it_is_dropped_again(
        tmp_path, computed, read_at, problem):
    found = invalidated(tmp_path, read_at, {}, computed).stale_calls(BOUND, 2.0, ACROSS)
    if problem is None:
        assert found == []
    else:
        assert len(found) == 1 and problem in found[0], found


@pytest.mark.parametrize(("late", "problem"), [
    ([], "p: a call of key 0 took 2.50 s (local), 0.00 s of it running late"),
    ([(10.5, 11.2)], None),
    ([(10.5, 10.7)], "p: a call of key 0 took 2.50 s (local), 0.20 s of it running late"),
], ids=["not-late", "explained-by-lateness", "partly-late"])
def test_calls_past_the_longest_wait_less_their_lateness_are_reported(tmp_path, late, problem):
    history = invalidated(tmp_path, 10.0, {"p": late})
    (call,) = history.calls
    call["e"] = 12.5
    assert history.slow_calls(2.0) == ([] if problem is None else [problem])


# Redis restarted from 10 s to 12 s; its start began at 11.5 s.
RESTART = Fault("restart", None, 10.0, 12.0, 11.5)


def outage(computed: list[float], drops: list[tuple[str, float]], own: list[float],
           fault: Fault = RESTART) -> History:
    """Process p computing key 0 at the times computed, with local hits of it between; the drops
    of every local entry by p or q, and p's own invalidations of key 0, at the times given."""
    calls = [{"op": "call", "p": "p", "key": 0, "s": at, "e": at + 0.002, "value": [0, 0],
              "how": how}
             for at, how in [(at, "computed") for at in computed]
             + [(at + 0.01, "local") for at in computed]
             + [(10.05 + 0.1 * step, "local") for step in range(19)]]
    calls += [{**call, "p": "q", "how": "local"} for call in calls if call["p"] == "p"]
    return History({"p": 1, "q": 2},
                   calls=sorted(calls, key=lambda call: call["s"]),
                   invalidations=[{"op": "invalidate", "p": "p", "key": 0, "s": at,
                                   "e": at + 0.001} for at in own],
                   drops=[{"op": "drops", "p": process, "count": 1, "s": at, "e": at + 0.003}
                          for process, at in drops],
                   faults=[fault], keys=1)


@pytest.mark.parametrize(("computed", "drops", "own", "problem"), [
    # The outage noticed, a value read across that drop, a drop from before the outage.
    ([10.1, 10.3, 10.5], [("p", 10.2)], [], None),
    ([10.1, 10.3, 10.5, 11.0], [("p", 10.2)], [], "p: key 0 computed 4 times during the 2.0 s "
     "restart at 10.000, after 1 drops of every local entry and 0 invalidations of its own"),
    ([10.1, 10.3, 10.5], [], [], "p: key 0 computed 3 times"),
    # Another process's drops allow this one nothing.
    ([10.1, 10.3, 10.5, 11.0], [("p", 10.2), ("q", 10.8)], [], "p: key 0 computed 4 times"),
    ([10.1, 10.3, 10.5, 11.0], [("p", 10.2)], [10.9], None),
    # A drop at each retry allows its computations, but no subscription succeeds before the mend.
    ([10.1, 10.3, 10.5, 10.7, 10.9, 11.1], [("p", 10.0 + 0.2 * step) for step in range(6)], [],
     "p: dropped every local entry 6 times during the 2.0 s restart at 10.000, before its mend "
     "began"),
], ids=["allowed", "one-too-many", "never-noticed", "others-drops", "own-invalidation",
        "drop-at-each-retry"])
def test_computations_beyond_what_the_drops_allow_are_reported(computed, drops, own, problem):
    found, computations, local_hits = outage(computed, drops, own).outages(shortest=1.0)
    assert computations == len(computed)
    assert local_hits > 0
    if problem is None:
        assert found == []
    else:
        assert len(found) == 1 and found[0].startswith(problem), found


def test_the_outage_of_a_process_ends_when_it_subscribes_again():
    # From its drop after the mend began, it hears the others' invalidations again.
    history = outage([10.1, 10.3, 10.5, 11.8, 11.9], [("p", 10.2), ("p", 11.7)], [])
    assert history.outages(shortest=1.0)[:2] == ([], 3)


def test_a_slow_drop_of_the_subscriptions_is_no_outage():
    # Closing the subscriptions took 2 s on a busy machine; each subscriber noticed and
    # subscribed again meanwhile, and heard the others' invalidations from there.
    drop = Fault("drop", None, 10.0, 12.0, 12.0)
    history = outage([10.1, 10.3, 10.5, 10.7], [("p", 10.2), ("p", 10.25)], [], drop)
    assert history.outages(shortest=1.0) == ([], 0, 0)


def test_a_process_without_local_hits_is_reported():
    history = outage([10.1], [("p", 10.2)], [])
    history.calls = [call for call in history.calls if call["p"] == "q" or call["how"] != "local"]
    found, _, _ = history.outages(shortest=1.0)
    assert found == ["p: no local hit during the 2.0 s restart at 10.000"]

"""The history of a fault-injection run, read from the processes' logs and the faults' log, and
the invariants checked on it.

Versions: key k starts at version 0; update j of k writes version j to the source during
[update.s, update.e] and is followed by an invalidation. Version j is superseded by version j + 1;
the first invalidation of k (or clear) that starts after update j + 1 has written, returning at r
from a process on host q, makes version j *due to go* on host h at

    D = r + bound, pushed past any fault that touches h, q or Redis: while a fault [a, b] with
    a < D and b + heal > r exists, D = max(D, b + heal),

since no message crosses a partition or a stopped server. A process that is not given the CPU
hears invalidations late by as much: each process logs the spans in which it woke late (worker.py's
Lateness), and the time a call's process ran late between r and the call's start is added to D for
that call. The invariants:
- every value returned is (key, v) for the key asked, and version v had been written before the
  call ended (no value the source never held);
- no call on host h that starts after D (plus its process's lateness) returns version j or
  older;
- a process's own invalidation holds for it at once: once it has returned, the process's calls
  return no version older than the newest written before it began, Redis reachable or not;
- during an outage of a process's host (Redis stopped or paused, or the host cut off), the
  process serves local hits and keeps its local entries. Its subscriber drops every local entry
  when it notices the outage and at each subscription, so at most once before the mend (the
  heal, the resume, the start) began, when none can succeed; dropping at each retry would drop
  once a back-off. Until it subscribes again (its first drop after the mend began: from there it
  hears the others' invalidations again), each key is computed there at most once after each
  drop of every entry it logged, once for another process's invalidation heard before, and once
  after the second drop of a value read across a drop, besides its own invalidations;
- no operation raises, and no call lasts longer than the stated bound (plus its process's
  lateness during it)."""

from __future__ import annotations

import bisect
import json
import math
from collections import defaultdict
from dataclasses import dataclass, field
from pathlib import Path


@dataclass
class Fault:
    kind: str  # "partition", "pause", "restart" or "drop" (of the subscribers' connections)
    hosts: frozenset[int] | None  # None: every host (the server itself)
    a: float
    b: float
    # When the mend (the heal, the resume, the start) began: till then Redis answers no host.
    mended: float

    def touches(self, hosts: set[int]) -> bool:
        return self.hosts is None or bool(self.hosts & hosts)


@dataclass(repr=False)
class History:
    host_of: dict[str, int]
    calls: list[dict] = field(default_factory=list)
    updates: dict[int, dict[int, dict]] = field(default_factory=lambda: defaultdict(dict))
    invalidations: list[dict] = field(default_factory=list)
    errors: list[dict] = field(default_factory=list)
    # Each span in which a process's subscriber dropped every local entry, count times.
    drops: list[dict] = field(default_factory=list)
    # Each process's spans (start, end) in which it ran late, in order: they follow one another.
    late: dict[str, list[tuple[float, float]]] = field(default_factory=lambda: defaultdict(list))
    faults: list[Fault] = field(default_factory=list)
    keys: int = 0
    _dues: dict = field(default_factory=dict)
    _writes: dict = field(default_factory=dict)
    _reads: dict = field(default_factory=dict)

    def __repr__(self) -> str:
        return (f"History({len(self.calls)} calls, {len(self.invalidations)} invalidations, "
                f"{len(self.faults)} faults)")

    @classmethod
    def read(cls, logs: list[Path], faults: list[Fault], host_of: dict[str, int],
             keys: int) -> "History":
        history = cls(host_of, faults=sorted(faults, key=lambda fault: fault.a), keys=keys)
        for path in logs:
            for line in path.read_text().splitlines():
                entry = json.loads(line)
                operation = entry["op"]
                if operation == "call":
                    history.calls.append(entry)
                elif operation == "update":
                    history.updates[entry["key"]][entry["version"]] = entry
                elif operation in ("invalidate", "clear"):
                    history.invalidations.append(entry)
                elif operation == "drops":
                    history.drops.append(entry)
                elif operation == "late":
                    history.late[entry["p"]].append((entry["s"], entry["e"]))
                else:
                    history.errors.append(entry)
        history.calls.sort(key=lambda call: call["s"])
        history.invalidations.sort(key=lambda entry: entry["e"])
        return history

    # --- when a version is due to go ------------------------------------------------------

    def _first_invalidation(self, key: int, written: float) -> dict | None:
        first = None
        for entry in self.invalidations:
            if entry["s"] >= written and entry.get("key", key) == key and (
                    first is None or entry["e"] < first["e"]):
                first = entry
        return first

    def _pushed(self, returned: float, hosts: set[int], bound: float, heal: float) -> float:
        due = returned + bound
        moved = True
        while moved:
            moved = False
            for fault in self.faults:
                if (fault.touches(hosts) and fault.a < due and fault.b + heal > returned
                        and fault.b + heal > due):
                    due, moved = fault.b + heal, True
        return due

    def due(self, key: int, version: int, host: int, bound: float, heal: float
            ) -> tuple[float, float, set[int]]:
        """(when version's predecessors are due to go on host, the invalidation's return, the
        hosts whose faults pushed it, if any); inf when nothing invalidated it."""
        memo = (key, version, host, bound, heal)
        if memo not in self._dues:
            self._dues[memo] = self._due(key, version, host, bound, heal)
        return self._dues[memo]

    def _due(self, key: int, version: int, host: int, bound: float, heal: float
             ) -> tuple[float, float, set[int]]:
        update = self.updates[key].get(version)
        if update is None:
            return math.inf, math.inf, set()
        invalidation = self._first_invalidation(key, update["e"])
        if invalidation is None:
            return math.inf, math.inf, set()
        returned = invalidation["e"]
        hosts = {host, self.host_of[invalidation["p"]]}
        due = self._pushed(returned, hosts, bound, heal)
        return due, returned, hosts if due > returned + bound else set()

    def ran_late(self, process: str, a: float, b: float) -> float:
        """How long process ran late during [a, b]: its late spans' overlap with it."""
        spans = self.late.get(process, [])
        total = 0.0
        for start, end in spans[bisect.bisect_right(spans, a, key=lambda span: span[1]):]:
            if start >= b:
                break
            total += min(end, b) - max(start, a)
        return total

    # --- the invariants -------------------------------------------------------------------

    def values_never_held(self) -> list[str]:
        wrong = []
        for call in self.calls:
            key, version = call["value"]
            update = self.updates[call["key"]].get(version)
            if key != call["key"] or (version != 0 and (update is None or update["s"] > call["e"])):
                wrong.append(f"{call['p']} asked key {call['key']} during [{call['s']:.3f}, "
                             f"{call['e']:.3f}] and got {call['value']} ({call['how']}), a value "
                             f"the source did not hold by then")
        return wrong

    def _written_by(self, key: int, moment: float) -> int:
        """The newest version of key whose write had ended by moment."""
        ends, versions = self._writes.setdefault(key, ([], []))
        if not ends:
            for version, update in sorted(self.updates[key].items(),
                                          key=lambda item: item[1]["e"]):
                ends.append(update["e"])
                versions.append(version)
        index = bisect.bisect_right(ends, moment)
        return max(versions[:index], default=0)

    def own_stale_calls(self) -> list[str]:
        """Calls that returned, after their own process's invalidation (or clear) of the key had
        returned, a version older than the newest written before that invalidation began: a
        process's own invalidation holds for it at once, Redis reachable or not."""
        stale = []
        entries = sorted(self.calls + self.invalidations, key=lambda entry: entry["s"])
        floors: dict[tuple[str, int], tuple[int, float]] = {}
        for entry in entries:
            process = entry["p"]
            if entry["op"] != "call":
                keys = [entry["key"]] if "key" in entry else range(self.keys)
                for key in keys:
                    version = self._written_by(key, entry["s"])
                    if version > floors.get((process, key), (0, 0.0))[0]:
                        floors[process, key] = (version, entry["e"])
                continue
            floor, since = floors.get((process, entry["key"]), (0, 0.0))
            if entry["value"][1] < floor and entry["s"] >= since:
                stale.append(f"{process} got version {entry['value'][1]} of key {entry['key']} "
                             f"({entry['how']}) at {entry['s']:.3f}, after its own invalidation, "
                             f"made once version {floor} was written, returned at {since:.3f}")
        return stale

    def _read_across(self, call: dict, returned: float, due: float) -> float:
        """When the last call of call's process that read its value (computed, or from Redis)
        across the invalidation returned: one that began before the value was due to go and
        ended after the invalidation returned, before call began; -inf if none did."""
        reads = self._reads.get((call["p"], call["key"]))
        if reads is None:
            reads = self._reads[call["p"], call["key"]] = [
                other for other in self.calls if other["p"] == call["p"]
                and other["key"] == call["key"] and other["how"] != "local"]
        return max((other["e"] for other in reads if other["value"] == call["value"]
                    and other["s"] < due and returned < other["e"] <= call["s"]),
                   default=-math.inf)

    def stale_calls(self, bound: float, heal: float, across: float) -> list[str]:
        """Calls that returned a version after it was due to go on their host, less the time
        their process ran late since the invalidation of the next returned. A value read across
        the invalidation is dropped again later: it may stay until across after its read
        returned, plus bound (and lateness)."""
        stale = []
        for call in self.calls:
            host = self.host_of[call["p"]]
            due, returned, pushed = self.due(call["key"], call["value"][1] + 1, host, bound, heal)
            if call["s"] <= due:
                continue
            late = self.ran_late(call["p"], returned, call["s"])
            read = self._read_across(call, returned, due)
            if call["s"] - late > max(due, read + across + bound):
                what = ("" if read == -math.inf
                        else f", read across it by a call that returned at {read:.3f}")
                stale.append(f"{call['p']} (host {host}) got version {call['value'][1]} of key "
                             f"{call['key']} ({call['how']}) at {call['s']:.3f}, "
                             f"{call['s'] - returned:.3f} s after the invalidation of the next "
                             f"returned{' (pushed by a fault)' if pushed else ''}{what}, "
                             f"{late:.3f} s of it running late")
        return stale

    def staleness(self, heal: float) -> dict[str, float]:
        """The longest time at which a process still started a call that returned a version
        after the invalidation of the next had returned: with no fault near, from that return;
        else from that return or the end of the faults that held the invalidation up, whichever
        is later (calls during them are not counted), by the kind of the last of them."""
        worst = dict.fromkeys(("quiet", "partition", "pause", "restart", "drop"), 0.0)
        for call in self.calls:
            host = self.host_of[call["p"]]
            _, returned, pushed = self.due(call["key"], call["value"][1] + 1, host, 0.0, heal)
            if returned == math.inf or call["s"] <= returned:
                continue
            if not pushed:
                worst["quiet"] = max(worst["quiet"], call["s"] - returned)
                continue
            holding = [fault for fault in self.faults if fault.touches(pushed)
                       and fault.a < call["s"] and fault.b + heal > returned]
            if all(fault.b < call["s"] for fault in holding):
                last = max(holding, key=lambda fault: fault.b)
                since = call["s"] - max(returned, last.b)
                worst[last.kind] = max(worst[last.kind], since)
        return worst

    def _drops(self, process: str, a: float, b: float) -> int:
        """The drops of every local entry by process that may have happened in [a, b)."""
        return sum(entry["count"] for entry in self.drops
                   if entry["p"] == process and entry["e"] >= a and entry["s"] < b)

    def _outage_ends(self, fault: Fault) -> dict[str, float]:
        """For each process of the hosts fault touches: when its outage ended, at the first drop
        of every local entry that may have come after the mend began (the subscription: it
        hears the others' invalidations again from there), or with the fault."""
        return {process: min([fault.b] + [entry["s"] for entry in self.drops
                                          if entry["p"] == process and entry["e"] > fault.mended])
                for process, host in self.host_of.items() if fault.touches({host})}

    def outages(self, shortest: float) -> tuple[list[str], int, int]:
        """(each process that, during an outage of its host, served no local hit, dropped every
        local entry more than once before the mend began, or computed a key more often than its
        drops and its own invalidations allow; the computations and the local hits during
        outages)."""
        problems = []
        computations = local_hits = 0
        for fault in self.faults:
            # A drop of the subscriptions is no outage: Redis answers throughout, and its span is
            # only how long the command that closed them took.
            if fault.kind == "drop" or fault.b - fault.a < shortest:
                continue
            ends = self._outage_ends(fault)
            computed: dict[tuple[str, int], int] = defaultdict(int)
            local = dict.fromkeys(ends, 0)
            for call in self.calls:
                if call["p"] in ends and fault.a <= call["s"] and call["e"] <= fault.b:
                    if call["how"] == "local":
                        local[call["p"]] += 1
                    elif call["how"] == "computed" and call["e"] <= ends[call["p"]]:
                        computed[call["p"], call["key"]] += 1
            own: dict[tuple[str, int], int] = defaultdict(int)
            for entry in self.invalidations:
                if entry["p"] in ends and fault.a <= entry["e"] and entry["s"] <= ends[entry["p"]]:
                    for key in [entry["key"]] if "key" in entry else range(self.keys):
                        own[entry["p"], key] += 1
            drops = {process: self._drops(process, fault.a, end) for process, end in ends.items()}
            computations += sum(computed.values())
            local_hits += sum(local.values())
            what = f"the {fault.b - fault.a:.1f} s {fault.kind} at {fault.a:.3f}"
            problems += [f"{process}: no local hit during {what}"
                         for process, hits in sorted(local.items()) if hits == 0]
            for process in sorted(ends):
                # Spans that surely fell before the mend, when no subscription could succeed.
                unanswered = sum(entry["count"] for entry in self.drops if entry["p"] == process
                                 and fault.a <= entry["s"] and entry["e"] <= fault.mended)
                if unanswered > 1:
                    problems.append(f"{process}: dropped every local entry {unanswered} times "
                                    f"during {what}, before its mend began")
            problems += [f"{process}: key {key} computed {count} times during {what}, after "
                         f"{drops[process]} drops of every local entry and {own[process, key]} "
                         f"invalidations of its own"
                         for (process, key), count in sorted(computed.items())
                         if count > 2 + drops[process] + own[process, key]]
        return problems, computations, local_hits

    def slow_calls(self, longest: float) -> list[str]:
        """Calls that lasted longer than longest, less the time their process ran late."""
        slow = []
        for call in self.calls:
            if call["e"] - call["s"] > longest:
                late = self.ran_late(call["p"], call["s"], call["e"])
                if call["e"] - call["s"] - late > longest:
                    slow.append(f"{call['p']}: a call of key {call['key']} took "
                                f"{call['e'] - call['s']:.2f} s ({call['how']}), {late:.2f} s of "
                                f"it running late")
        return slow

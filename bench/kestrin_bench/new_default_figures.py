"""The figures of section 4b (the new default) that its tables and its aims share: each
cell's policies, their values in %, and how the layout settles after a shift."""

from __future__ import annotations

from kestrin_bench.miss_ratio_report import ONLINE_PEERS

NEW_DEFAULT = "recommended"
PACKAGE = "kestrin.Cache"
TODAYS_DEFAULT = "kestrin"
GDSF = "gdsf"
SHIFT_STREAM = "generated/zipf-1.0-shift"
STATIONARY_STREAM = "generated/zipf-1.0-stationary"
# The layout has settled at the first decision from which, to the end of the run and over at
# least SETTLED_DECISIONS decisions, at most SETTLED_MOVING of the decisions move it.
SETTLED_DECISIONS = 10
SETTLED_MOVING = 0.2


def runs_by_cell(miss: dict) -> dict:
    """(stream, capacity, costs) -> {policy: record}."""
    runs: dict = {}
    for record in miss["records"]:
        runs.setdefault((record["stream"], record["capacity"], record["costs"]), {})[
            record["policy"]] = record
    return runs


def _value(record: dict) -> float:
    key = "miss_ratio" if record["costs"] == "unit" else "cost_miss_ratio"
    return record[key] * 100


def _moves_per_decision(record: dict | None) -> float | None:
    """Quanta moved per decision, in %; the package reports the layout changes it made."""
    if not record or not record.get("decisions"):
        return None
    moved = record.get("quantum_moves")
    return (record["moves"] if moved is None else moved) / record["decisions"] * 100


def cell_figures(policies: dict) -> dict | None:
    """The figures of one cell that the tables and the aims use, in %."""
    if NEW_DEFAULT not in policies:
        return None
    fixed = [(_value(r), p) for p, r in policies.items() if p.startswith("fixed_")]
    online = [(_value(r), p) for p, r in policies.items() if p in ONLINE_PEERS]
    return {
        "new": _value(policies[NEW_DEFAULT]),
        "package": _value(policies[PACKAGE]) if PACKAGE in policies else None,
        "today": _value(policies[TODAYS_DEFAULT]) if TODAYS_DEFAULT in policies else None,
        "fixed": min(fixed) if fixed else None,
        "lru": _value(policies["LRU"]) if "LRU" in policies else None,
        "online": min(online) if online else None,
        "gdsf": _value(policies[GDSF]) if GDSF in policies else None,
        "moves_new": _moves_per_decision(policies.get(NEW_DEFAULT)),
        "moves_today": _moves_per_decision(policies.get(TODAYS_DEFAULT)),
        "moves_package": _moves_per_decision(policies.get(PACKAGE)),
    }


def settling_after(record: dict, shift_request: int) -> tuple[int, int, int | None, float | None]:
    """Decisions after the shift, moves among them, how many came before the layout settled
    (None: it never did) and the quanta moved per decision after that, in %."""
    after = [moved for at, moved in zip(record["decision_at"], record["decision_moves"])
             if at > shift_request]
    moving_from = [0] * (len(after) + 1)
    for index in range(len(after) - 1, -1, -1):
        moving_from[index] = moving_from[index + 1] + (after[index] != 0)
    moved = moving_from[0]
    for index in range(len(after) - SETTLED_DECISIONS + 1):
        remaining = len(after) - index
        if moving_from[index] <= SETTLED_MOVING * remaining:
            return len(after), moved, index, sum(after[index:]) / remaining * 100
    return len(after), moved, None, None


def shift_request_of(miss: dict) -> int | None:
    """The request at which the hot set of SHIFT_STREAM shifts; None when it did not run."""
    stream = next((s for s in miss["streams"] if s["name"] == SHIFT_STREAM), None)
    return None if stream is None else int(stream["requests"] * miss["shift_at"])

"""Section 4b of RESULTS.md: the package's default settings replayed beside today's default,
every fixed layout, the online policies and GDSF."""

from __future__ import annotations

from kestrin_bench import new_default_aims
from kestrin_bench.new_default_figures import (NEW_DEFAULT, SETTLED_DECISIONS, SETTLED_MOVING,
                                               SHIFT_STREAM, TODAYS_DEFAULT, cell_figures,
                                               runs_by_cell, settling_after, shift_request_of)
from kestrin_bench.report_common import table


def section(miss: dict) -> str:
    streams = [s["name"] for s in miss["streams"]]
    runs = runs_by_cell(miss)
    if not any(NEW_DEFAULT in policies for policies in runs.values()):
        return ""
    order = sorted(runs, key=lambda key: (streams.index(key[0]), key[1]))
    lines = [
        "## 4b. The new default",
        "",
        "The same replays as section 4. **New default**: the engine with the kestrin package's "
        "default settings (`recommended_settings(capacity)`, as built into this commit), replayed "
        "natively on its own operation clock with each request's cost and size 1. "
        "**kestrin.Cache**: the package itself, `kestrin.Cache(maxsize=capacity)`, replayed in "
        "Python (a hit is a `get`, a miss is `cache.set(key, value, cost=cost)`); its engine "
        "keys are its entry indices tagged with a 32-bit tag of each key's hash, which the sampling "
        "and the sketch see instead of the replay's keys, so which items it samples into the "
        "shadow differ "
        "from the native replay's, and so may its layout and misses. **Today's default**: the "
        "bench's three-block pipeline of section 4. **Best fixed layout**: the best of the "
        "package's settings held still (a decision window no run reaches) in every layout of "
        "FIFO (F), ALRU (A) and cost-aware LFU (L) in quarters of the quanta, the one- and "
        "two-block pipelines among them (F4 A8 L4: 4, 8 and 4 sixteenths). **Best online**: the "
        "best of libcachesim's online policies, all cost-unaware, with its name and the new "
        "default's gap to it (new default minus best online, in percentage points: at or below 0 "
        "where the new default misses no more). **GDSF**: our reference "
        "GreedyDual-Size-Frequency (bench/greedy_dual_size_frequency.h; priority L + references "
        "while cached x cost / size, L rising to each evicted priority). Moves: quanta moved per "
        "decision, in % (kestrin.Cache: the layout changes its stats() report per decision).",
        "",
        "Each value is in %, and in brackets its difference from the new default in percentage "
        "points (positive: worse than it).",
        "",
    ]

    def cell(value: float | None, new: float) -> str:
        return "n/a" if value is None else f"{value:.2f} ({value - new:+.2f})"

    def moves(value: float | None) -> str:
        return "n/a" if value is None else f"{value:.0f}"

    for costs, title in (("unit", "Miss ratio, every cost 1"),
                         ("heavy", "Cost-weighted miss ratio, heavy-tailed costs")):
        rows = []
        for key in order:
            if key[2] != costs:
                continue
            figures = cell_figures(runs[key])
            if figures is None:
                continue
            new = figures["new"]
            fixed, online = figures["fixed"], figures["online"]
            rows.append([
                key[0], str(key[1]), f"**{new:.2f}**", cell(figures["package"], new),
                cell(figures["today"], new),
                "n/a" if fixed is None else f"{cell(fixed[0], new)} {_fixed_label(fixed[1])}",
                cell(figures["lru"], new),
                "n/a" if online is None else cell(online[0], new),
                "n/a" if online is None else online[1],
                "n/a" if online is None else f"{new - online[0]:+.2f}",
                cell(figures["gdsf"], new), moves(figures["moves_new"]),
                moves(figures["moves_package"]), moves(figures["moves_today"])])
        lines += [f"### {title}", "",
                  table(["stream", "items", "new default", "kestrin.Cache", "today's default",
                         "best fixed layout", "LRU", "best online", "best online policy",
                         "new default minus best online", "GDSF",
                         "moves new", "moves kestrin.Cache", "moves today"], rows,
                        "lrrrrrrrlrrrrr"), ""]
    lines += _settling_lines(miss, runs)
    lines += new_default_aims.lines(runs, order, shift_request_of(miss))
    return "\n".join(lines)


def _fixed_label(policy: str) -> str:
    """fixed_4_8_4 -> "F4 A8 L4" (sixteenths of the quanta), blocks of none left out."""
    shares = policy.split("_")[1:]
    return " ".join(f"{letter}{share}" for letter, share in zip("FAL", shares) if share != "0")


def _settling_lines(miss: dict, runs: dict) -> list[str]:
    shift_request = shift_request_of(miss)
    if shift_request is None:
        return []
    rows = []
    for (name, capacity, costs), policies in sorted(runs.items()):
        if name != SHIFT_STREAM:
            continue
        for policy, label in ((NEW_DEFAULT, "new default"), (TODAYS_DEFAULT, "today's default")):
            record = policies.get(policy)
            if not record or record.get("decision_at") is None:
                continue
            after, moved, settled, rest = settling_after(record, shift_request)
            rows.append([str(capacity), costs, label, str(after), str(moved),
                         "never" if settled is None else str(settled),
                         "n/a" if rest is None else f"{rest:.0f}"])
    if not rows:
        return []
    return [f"### Settling after a shift ({SHIFT_STREAM})", "",
            f"The hot set shifts at request {shift_request}. Decisions after it, those that moved "
            f"the layout, the decisions that came before the layout settled (from there to the "
            f"end, over at least {SETTLED_DECISIONS} decisions, at most {SETTLED_MOVING:.0%} of "
            "them move it; never: no such point) and the quanta moved per decision from there to "
            "the end, in %.", "",
            table(["items", "costs", "policy", "decisions after the shift", "moved",
                   "decisions until settled", "moves per decision after"], rows, "rllrrrr"),
            ""]

"""Section 8 of RESULTS.md: several processes sharing one Redis through the shared tier."""

from __future__ import annotations

import statistics

from kestrin_bench.report_common import table
from kestrin_bench.shared_tier import KESTRIN, PEERS


def section(shared: dict) -> str:
    lines = ["## 8. Several processes: the shared tier on Redis (part shared)", ""]
    if "skipped" in shared:
        return "\n".join(lines + [f"Not run: {shared['skipped']}.", ""])
    records = {record["contender"]: record for record in shared["records"]}
    lines += [
        f"{shared['workers']} spawned processes call a function that computes for "
        f"{shared['cost_s'] * 1e3:g} ms of CPU time (a busy loop), each over its own Zipf(1.0) stream of "
        f"{shared['requests_per_worker']} calls over {shared['keys']} keys, all at one moment, "
        f"against one redis-server {shared['redis_server']} on loopback, flushed between "
        f"contenders. kestrin's local cache holds {shared['local_size']} items per process; the "
        "peers keep no local tier. Redis stopped: the tier's client points at a port where "
        "nothing listens.", "",
        table(["contender", "computing (CPU s)", "calls per distinct key", "p50 (ms)", "p99 (ms)",
               "wall (s)", "wrong results"],
              [[name, f"{r['computing_s']:.2f}", f"{r['calls'] / r['distinct_keys']:.2f}",
                f"{r['p50_ms']:.3f}", f"{r['p99_ms']:.3f}", f"{r['wall_s']:.2f}", str(r["wrong"])]
               for name, r in records.items()]), ""]
    local, tier, stopped = (records[name] for name in KESTRIN)
    peers = [records[name] for name in PEERS if name in records]
    hits = shared["hit_ns"]
    busy, pausing = (sorted(shared["invalidation_s"][name]) for name in ("busy", "pausing"))
    lines += [
        f"kestrin + tier: {tier['shared_computes']} computations under the lock, "
        f"{tier['shared_lock_expiries']} lock expiries, {tier['shared_lock_timeouts']} lock "
        f"timeouts, {tier['shared_errors']} errors.", "",
        f"Local hit of @kestrin.cached (median of rotated rounds, one process): "
        f"{hits['without']:.1f} ns without a tier, {hits['with']:.1f} ns with one.", "",
        "Invalidation: from cache_invalidate in one process to another process's first call "
        f"that returns the new value, over {len(busy)} invalidations each: p50 "
        f"{statistics.median(busy) * 1e3:.2f} ms, max {busy[-1] * 1e3:.2f} ms when the other "
        "process calls in a busy loop (its subscriber thread waits for switch intervals to get "
        f"the interpreter lock); p50 {statistics.median(pausing) * 1e3:.2f} ms, max "
        f"{pausing[-1] * 1e3:.2f} ms when it sleeps 1 ms between calls.", "",
        "Against the aims (where we stand, not pass/fail):", "",
        f"- Each key computed once across the processes: {tier['calls'] / tier['distinct_keys']:.2f} "
        f"calls per distinct key with the tier ({tier['shared_lock_expiries']} lock expiries), "
        f"{local['calls'] / local['distinct_keys']:.2f} without.",
        f"- No old value more than 100 ms after cache_invalidate: the slowest of {len(busy)} took "
        f"{busy[-1] * 1e3:.2f} ms (busy loop), {pausing[-1] * 1e3:.2f} ms (pausing).",
        f"- Redis stopped: {stopped['wrong']} wrong results; p99 {stopped['p99_ms']:.3f} ms against "
        f"{local['p99_ms']:.3f} ms for the local cache alone "
        f"({stopped['p99_ms'] / local['p99_ms']:.2f}x; the aim is at most 2x).",
        f"- Total compute time at or below every peer's: {tier['computing_s']:.2f} s with the tier, "
        f"the peers' lowest {min(p['computing_s'] for p in peers):.2f} s.",
        f"- A local hit with a tier at most 1.1x one without: {hits['with'] / hits['without']:.2f}x.",
        ""]
    return "\n".join(lines)

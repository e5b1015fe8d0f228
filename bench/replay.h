#pragma once

#include <cstdint>
#include <span>

#include "cache/pipeline_cache.h"

namespace kestrin::bench {

struct ReplayStats {
  std::uint64_t requests = 0;
  std::uint64_t hits = 0;
  double miss_cost = 0.0;

  std::uint64_t misses() const { return requests - hits; }
  double hit_ratio() const {
    return requests ? static_cast<double>(hits) / static_cast<double>(requests) : 0.0;
  }
  double miss_cost_per_request() const {
    return requests ? miss_cost / static_cast<double>(requests) : 0.0;
  }
};

// Replays a key stream as a read-through cache would: a hit is a get, a miss is a set of the
// key's (cost, size) followed by draining the evicted items. `Cache` needs contains, get_item,
// insert_item, should_evict and evict_item with the engine's signatures (PipelineCache and the
// adaptive Kestrin both fit through a thin adapter). `cost_of(key)` gives the miss cost; `tick()`
// runs once per request (for example to advance a manual clock).
template <typename Cache, typename CostOf, typename Tick>
ReplayStats replay(Cache& cache, std::span<const std::uint64_t> keys, CostOf&& cost_of,
                   Tick&& tick) {
  ReplayStats stats;
  for (const std::uint64_t key : keys) {
    tick();
    ++stats.requests;
    if (cache.contains(key)) {
      cache.get_item(key);
      ++stats.hits;
      continue;
    }
    const double cost = cost_of(key);
    stats.miss_cost += cost;
    cache.insert_item(key, cost, 1);
    while (cache.should_evict()) cache.evict_item();
  }
  return stats;
}

}  // namespace kestrin::bench

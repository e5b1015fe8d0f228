#pragma once

// What tests and fuzzers read of a PipelineCache beyond its interface: its blocks, where its
// index puts a key, its counters and the storage of its evicted-items stack.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "cache/key_index.h"
#include "cache/pipeline_cache.h"

namespace kestrin {

struct PipelineCacheTestAccess {
  static const BasePipelineBlock& block(const PipelineCache& cache, std::uint64_t index) {
    return *cache.blocks_[index];
  }
  // Where the index says `key` lives.
  static std::optional<ItemLocation> location_of(const PipelineCache& cache, std::uint64_t key) {
    ItemLocation location{};
    if (!cache.key_index_.find(key, location)) return std::nullopt;
    return location;
  }
  static std::uint64_t aging_counter(const PipelineCache& cache) { return cache.aging_counter_; }
  static std::uint64_t timeframe_requests(const PipelineCache& cache) {
    return cache.timeframe_requests_;
  }
  static double timeframe_cost(const PipelineCache& cache) { return cache.timeframe_cost_; }
  static void age_sketch_if_needed(PipelineCache& cache) { cache.age_sketch_if_needed(); }
  static std::size_t evicted_capacity(const PipelineCache& cache) {
    return cache.evicted_items_.capacity();
  }
};

}  // namespace kestrin

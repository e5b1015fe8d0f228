#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "blocks/cache_item.h"

namespace kestrin {

using CostSize = std::pair<double, std::uint64_t>;

// The operations every cache of the engine offers, in a fixed order. Holders keep caches by
// their concrete type; nothing calls through a pointer to this interface.
class IPipelineCache {
 public:
  virtual ~IPipelineCache() = default;

  // Precondition: contains(key).
  virtual CacheItem& get_item(std::uint64_t key) = 0;
  virtual void insert_item(std::uint64_t key, double cost, std::uint64_t size) = 0;
  virtual bool contains(std::uint64_t key) const = 0;
  // Pops the evicted-items stack. Precondition: should_evict().
  virtual CacheItem evict_item() = 0;
  // Whether the evicted-items stack holds an item (not whether an eviction is due).
  virtual bool should_evict() const = 0;
  virtual void move_quantum(std::uint64_t from, std::uint64_t to) = 0;
  virtual std::vector<std::uint64_t> keys() const = 0;
  virtual std::vector<CostSize> values() const = 0;
  virtual std::uint64_t capacity() const = 0;
  virtual std::uint64_t size() const = 0;
  virtual bool empty() const = 0;
  virtual void clear() = 0;
  virtual bool can_adapt(std::uint64_t block_index, bool receive) const = 0;
  // Miss cost per access since reset_timeframe_stats: for the live cache, the decision window.
  virtual double get_timeframe_aggregated_cost() const = 0;
  virtual void reset_timeframe_stats() = 0;
  virtual void prepare_for_copy() = 0;
};

}  // namespace kestrin

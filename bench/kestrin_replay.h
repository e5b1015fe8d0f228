#pragma once

#include <cstdint>

#include "controller/kestrin.h"

namespace kestrin::bench {

// Kestrin seen through the cache operations that replay() drives: the live cache answers
// should_evict, popitem takes what it evicted.
class KestrinReplayAdapter {
 public:
  explicit KestrinReplayAdapter(Kestrin& cache) : cache_(cache) {}

  bool contains(std::uint64_t key) const { return cache_.contains(key); }
  void get_item(std::uint64_t key) { cache_.get_item(key); }
  void insert_item(std::uint64_t key, double cost, std::uint64_t size) {
    cache_.insert_item(key, cost, size);
  }
  bool should_evict() const { return cache_.live_cache().should_evict(); }
  void evict_item() { cache_.popitem(); }

 private:
  Kestrin& cache_;
};

}  // namespace kestrin::bench

#pragma once

#include <cstdint>
#include <list>
#include <unordered_map>
#include <utility>

#include "cache/i_pipeline_cache.h"

namespace kestrin::bench {

// The yardstick the native benchmarks measure the engine against: the textbook LRU cache, a
// hash map from key to a node of a recency list, most recent first. Holds (cost, size) values
// like the engine. Not thread-safe.
class ClassicLru {
 public:
  explicit ClassicLru(std::uint64_t capacity) : capacity_(capacity) { index_.reserve(capacity); }

  // The value of a present key, which becomes the most recent; nullptr for an absent key.
  CostSize* find(std::uint64_t key) {
    const auto found = index_.find(key);
    if (found == index_.end()) return nullptr;
    recency_.splice(recency_.begin(), recency_, found->second);
    return &found->second->second;
  }

  // Stores or updates `key` as the most recent; a new key in a full cache evicts the least
  // recent one.
  void insert(std::uint64_t key, double cost, std::uint64_t size) {
    if (CostSize* value = find(key)) {
      *value = {cost, size};
      return;
    }
    if (index_.size() == capacity_) {
      index_.erase(recency_.back().first);
      recency_.pop_back();
    }
    recency_.emplace_front(key, CostSize{cost, size});
    index_.emplace(key, recency_.begin());
  }

  bool contains(std::uint64_t key) const { return index_.contains(key); }
  std::uint64_t size() const { return index_.size(); }

 private:
  using Entry = std::pair<std::uint64_t, CostSize>;

  std::uint64_t capacity_;
  std::list<Entry> recency_;
  std::unordered_map<std::uint64_t, std::list<Entry>::iterator> index_;
};

}  // namespace kestrin::bench

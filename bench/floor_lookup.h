#pragma once

#include <bit>
#include <cstdint>
#include <vector>

#include "cache/cache_settings.h"
#include "common/mix64.h"
#include "sketch/count_min_sketch.h"

namespace kestrin::bench {

// The floor a get hit is measured against: the least a cache of these settings must do for
// one, a linear-probing lookup of the key and one add to a sketch of the same dimensions. It
// never evicts: inserting more keys than the capacity it was built for is not supported.
// Not thread-safe.
class FloorLookup {
 public:
  struct Entry {
    std::uint64_t key;
    double cost;
    std::uint64_t size;
  };

  explicit FloorLookup(const CacheSettings& settings)
      : slots_(std::bit_ceil(2 * settings.capacity)),
        used_(slots_.size(), false),
        sketch_(settings.sketch_error, settings.sketch_probability, settings.seed) {}

  // The entry of a present key, counted in the sketch; nullptr for an absent key.
  Entry* find(std::uint64_t key) {
    const std::uint64_t mask = slots_.size() - 1;
    for (std::uint64_t slot = mix64(key) & mask; used_[slot]; slot = (slot + 1) & mask) {
      if (slots_[slot].key == key) {
        sketch_.add(key);
        return &slots_[slot];
      }
    }
    return nullptr;
  }

  void insert(std::uint64_t key, double cost, std::uint64_t size) {
    const std::uint64_t mask = slots_.size() - 1;
    std::uint64_t slot = mix64(key) & mask;
    while (used_[slot] && slots_[slot].key != key) slot = (slot + 1) & mask;
    used_[slot] = true;
    slots_[slot] = {key, cost, size};
    sketch_.add(key);
  }

 private:
  std::vector<Entry> slots_;
  std::vector<bool> used_;
  CountMinSketch sketch_;
};

}  // namespace kestrin::bench

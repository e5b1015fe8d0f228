#pragma once

#include <cstdint>

#include "blocks/sampled_eviction_block.h"

namespace kestrin {

// Approximate-LRU block: a full block evicts the least recently accessed entry of a sampled run
// and refuses a newcomer accessed longer ago than that victim, so an entry pushed on from an
// earlier block enters only if it is at least as recent as what it replaces. Keeps no recency
// order of its own: an entry's score is its `last_access`. Not thread-safe.
class ALRUBlock final : public SampledEvictionBlock<ALRUBlock> {
 public:
  // Its scores are the entries themselves: nothing to overlap.
  static constexpr bool kScoresInBatches = false;

  ALRUBlock(std::uint64_t total_capacity, std::uint64_t quantum_size, std::uint64_t initial_quanta,
            std::uint64_t seed, std::uint64_t sample_size);

  std::uint64_t score(const CacheItem& item) const { return item.last_access; }
};

}  // namespace kestrin

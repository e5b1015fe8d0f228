#pragma once

#include <cstdint>

#include "blocks/sampled_eviction_block.h"
#include "sketch/count_min_sketch.h"

namespace kestrin {

// Frequency- and cost-aware block: an entry scores estimate x (size x cost), the estimate read
// from a count-min sketch the block does not own. A full block evicts the lowest-scoring entry
// of a sampled run and refuses a newcomer scoring strictly below it. Scores are never stored:
// every comparison reads the sketch as it is then. The sketch must outlive the block; a copy
// reads the same sketch until rebound. Not thread-safe.
class CostAwareLFUBlock final : public SampledEvictionBlock<CostAwareLFUBlock> {
 public:
  CostAwareLFUBlock(std::uint64_t total_capacity, std::uint64_t quantum_size,
                    std::uint64_t initial_quanta, const CountMinSketch* sketch, std::uint64_t seed,
                    std::uint64_t sample_size);

  double score(const CacheItem& item) const {
    return static_cast<double>(sketch_->estimate(item.key)) *
           (static_cast<double>(item.size) * item.cost);
  }

  const CountMinSketch* sketch() const { return sketch_; }
  void bind_sketch(const CountMinSketch* sketch) { sketch_ = sketch; }

 private:
  const CountMinSketch* sketch_;
};

}  // namespace kestrin

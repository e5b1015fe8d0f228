#pragma once

#include <cstddef>
#include <cstdint>

#include "blocks/sampled_eviction_block.h"
#include "sketch/count_min_sketch.h"

namespace kestrin {

// Frequency- and cost-aware block: an entry scores estimate x (size x cost), the estimate read
// from a count-min sketch the block does not own. A full block evicts the lowest-scoring entry
// of a sampled run and refuses a newcomer scoring strictly below it (or, with an admission
// margin, one not clearly above it). Scores are never stored:
// every comparison reads the sketch as it is then. The sketch must outlive the block; a copy
// reads the same sketch until rebound. Not thread-safe.
class CostAwareLFUBlock final : public SampledEvictionBlock<CostAwareLFUBlock> {
 public:
  // Each score reads the sketch: see score_batch.
  static constexpr bool kScoresInBatches = true;

  CostAwareLFUBlock(std::uint64_t total_capacity, std::uint64_t quantum_size,
                    std::uint64_t initial_quanta, const CountMinSketch* sketch, std::uint64_t seed,
                    std::uint64_t sample_size);

  // Inlined into the sampled run; the sketch's estimate stays out of line, as a call there costs
  // little beside the reads it makes.
  [[gnu::always_inline]] double score(const CacheItem& item) const {
    if (own_counts_) {
      return static_cast<double>(entry_count(item)) *
             (static_cast<double>(item.size) * item.cost);
    }
    return sketch_score(item);
  }

  // The scores of `count` entries, at most kScoreBatch: every sketch read starts before any
  // estimate is taken, so that the reads, which mostly miss the cache, overlap.
  void score_batch(const CacheItem* const* items, std::size_t count, double* scores) const {
    sketch_->estimate_each(
        count, [items](std::size_t i) { return items[i]->key; },
        [items, scores](std::size_t i, std::uint32_t estimate) {
          scores[i] = static_cast<double>(estimate) *
                      (static_cast<double>(items[i]->size) * items[i]->cost);
        });
  }

  // With entry counts a score reads only its entry: nothing to overlap.
  bool scores_read_elsewhere() const { return !own_counts_; }

  const CountMinSketch* sketch() const { return sketch_; }
  void bind_sketch(const CountMinSketch* sketch) { sketch_ = sketch; }

  // From now on a newcomer is refused unless it is worth more than the victim would be with
  // `margin` more counts: ties are refused too, so that a loop longer than the cache keeps what
  // the block holds instead of replacing it all before its turn comes.
  void use_admission_margin(std::uint64_t margin) {
    has_admission_margin_ = true;
    admission_margin_ = static_cast<double>(margin);
  }
  bool has_admission_margin() const { return has_admission_margin_; }

  // From now on an entry's frequency is its own count (entry_count) instead of the sketch's
  // estimate: its cache keeps that count, from the sketch's count when the key came in.
  void use_entry_counts() { own_counts_ = true; }
  bool uses_entry_counts() const { return own_counts_; }

 private:
  friend class SampledEvictionBlock<CostAwareLFUBlock>;

  [[gnu::noinline]] double sketch_score(const CacheItem& item) const {
    return static_cast<double>(sketch_->estimate(item.key)) *
           (static_cast<double>(item.size) * item.cost);
  }

  bool refuses(const CacheItem& victim, double newcomer, double lowest) const {
    if (!has_admission_margin_) return newcomer < lowest;
    // `lowest` is the victim's estimate x weight: one more count is worth one more weight.
    return newcomer <=
           lowest + admission_margin_ * (static_cast<double>(victim.size) * victim.cost);
  }

  const CountMinSketch* sketch_;
  bool has_admission_margin_ = false;
  bool own_counts_ = false;
  double admission_margin_ = 0.0;
};

}  // namespace kestrin

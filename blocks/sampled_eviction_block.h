#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <utility>

#include "blocks/base_pipeline_block.h"
#include "common/mix64.h"

namespace kestrin {

// A uniform integer in [0, count - 1]. Count 1 draws nothing. Otherwise the low w bits of one
// output, w the bit width of count - 1, are redrawn until they fall below count. Counts above
// 2^32 take two outputs per try, the first as the high half. Precondition: count >= 1.
std::uint64_t uniform_position(std::mt19937& generator, std::uint64_t count);

// Common part of the blocks that evict by sampling. A full block draws a random start, takes the
// lowest-scoring entry of a run of `sample_size` entries from there (wrapping to position 0,
// first strict minimum wins) and writes the newcomer over it in its slot, unless the newcomer
// scores strictly below it (or `Derived` refuses it by a rule of its own). Scores compare with `<`,
// so a NaN never wins a comparison: a NaN entry is the victim only as the start, and a NaN newcomer
// is never refused.
//
// An MT19937 held by pointer, so that a block that draws from the fast generator keeps none of
// its 5 KB of state (a small cache has sixteen such blocks with its simulations). Copies copy
// the state, so a copy draws what its source would.
class HeldMt19937 {
 public:
  explicit HeldMt19937(std::uint32_t seed) : generator_(std::make_unique<std::mt19937>(seed)) {}
  HeldMt19937(const HeldMt19937& other)
      : generator_(other.generator_ ? std::make_unique<std::mt19937>(*other.generator_)
                                    : nullptr) {}
  HeldMt19937& operator=(const HeldMt19937& other) {
    if (this != &other) {
      generator_ = other.generator_ ? std::make_unique<std::mt19937>(*other.generator_) : nullptr;
    }
    return *this;
  }
  HeldMt19937(HeldMt19937&&) noexcept = default;
  HeldMt19937& operator=(HeldMt19937&&) noexcept = default;
  ~HeldMt19937() = default;

  std::mt19937& get() { return *generator_; }
  void discard() { generator_.reset(); }

 private:
  std::unique_ptr<std::mt19937> generator_;
};

// `Derived` provides `score(const CacheItem&) const`; a higher score is more worth keeping.
// With `kScoresInBatches` it also provides `score_batch(const CacheItem* const* items,
// std::size_t count, Score* scores) const`, giving the same scores for up to kScoreBatch
// entries at once, and `scores_read_elsewhere() const`, whether batches pay now.
// The ring's head stays at slot 0, so positions are slots. prepare_for_copy moves the
// `quantum_size` highest-scoring entries to the last positions, so that a quantum move gives the
// lowest-scoring ones (a NaN score ranks below every number there); it reports no positions,
// only whether entries may have changed slot.
// A copy carries the generator's whole state and draws what its source would. Not thread-safe.
template <class Derived>
class SampledEvictionBlock : public BasePipelineBlock {
 public:
  BlockInsertResult insert(const CacheItem& item) override;
  // The victim an insert into the full block would pick now, drawn the same way.
  std::uint64_t victim_slot() override { return ring().slot_of(sample_victim().victim); }
  // The entry at the last position fills the freed slot, so the head stays at slot 0.
  BlockRemoval remove(std::uint64_t slot) override { return remove_filling_from_back(slot); }
  bool prepare_for_copy() override;

  std::uint64_t sample_size() const { return sample_size_; }
  // From now on a run's start is drawn from a counter-based generator (a Weyl sequence through
  // mix64, scaled to the count by one multiply) instead of the MT19937: a few instructions a
  // draw instead of a few dozen. Seeded with `seed`; a copy draws what its source would.
  void use_fast_random(std::uint64_t seed) {
    fast_random_ = true;
    fast_state_ = seed;
    generator_.discard();
  }
  bool uses_fast_random() const { return fast_random_; }
  // Entries of a sampled run scored before any is compared.
  static constexpr std::uint64_t kScoreBatch = 32;

 protected:
  // Whether a full block turns away a newcomer scoring `newcomer` rather than evict `victim`,
  // whose score is `lowest`; a block may hide this with a rule of its own.
  template <class Score>
  bool refuses(const CacheItem& /*victim*/, Score newcomer, Score lowest) const {
    return newcomer < lowest;
  }

  // `seed`: only its low 32 bits seed the generator.
  SampledEvictionBlock(std::uint64_t total_capacity, std::uint64_t quantum_size,
                       std::uint64_t initial_quanta, std::string name, std::uint64_t seed,
                       std::uint64_t sample_size)
      : BasePipelineBlock(total_capacity, quantum_size, initial_quanta, std::move(name)),
        generator_(static_cast<std::uint32_t>(seed)),
        sample_size_(sample_size) {}

 private:
  auto score_of(const CacheItem& item) const {
    return static_cast<const Derived&>(*this).score(item);
  }
  template <class Score>
  struct Sample {
    std::uint64_t victim;
    Score lowest;
    // The newcomer's score, when one was given.
    Score newcomer;
  };
  // The lowest-scoring entry of a sampled run from a random start (wrapping to position 0,
  // first strict minimum wins), and the newcomer's score if one is given. A block whose scores
  // read memory elsewhere (Derived::kScoresInBatches) scores the newcomer and the run in
  // batches through its score_batch, which can start every read of a batch (the sketch's
  // counters, mostly cache misses) before it needs any, rather than one entry's after another's
  // comparison.
  // Precondition: size() > 0.
  [[gnu::always_inline]] auto sample_victim(const CacheItem* newcomer = nullptr) {
    using Score = decltype(score_of(*newcomer));
    const std::uint64_t count = size();
    const std::uint64_t start =
        fast_random_ ? fast_position(count) : uniform_position(generator_.get(), count);
    // A sample size of 0 still scores the start.
    const std::uint64_t run = std::max<std::uint64_t>(std::min(count, sample_size_), 1);
    Sample<Score> sample{start, Score{}, Score{}};
    if (!scores_in_batches()) {
      if (newcomer != nullptr) sample.newcomer = score_of(*newcomer);
      const std::uint64_t first_slot = ring().slot_of(start);
      if (start + run <= count && first_slot + run <= ring().span()) {
        // Neither the positions nor the slots wrap: the run is consecutive entries in memory.
        const CacheItem* const items = &ring().in_slot(first_slot);
        sample.lowest = score_of(items[0]);
        for (std::uint64_t j = 1; j < run; ++j) {
          const Score candidate = score_of(items[j]);
          if (candidate < sample.lowest) {
            sample.victim = start + j;
            sample.lowest = candidate;
          }
        }
        return sample;
      }
      sample.lowest = score_of(ring().in_slot(first_slot));
      std::uint64_t position = start + 1 == count ? 0 : start + 1;
      for (std::uint64_t j = 1; j < run; ++j) {
        const Score candidate = score_of(ring().at(position));
        if (candidate < sample.lowest) {
          sample.victim = position;
          sample.lowest = candidate;
        }
        position = position + 1 == count ? 0 : position + 1;
      }
    } else if constexpr (Derived::kScoresInBatches) {
      sample_in_batches(newcomer, start, run, sample);
    }
    return sample;
  }
  // sample_victim's batched scoring, out of line: the entry-local scores' path keeps its few
  // registers.
  template <class Score>
  [[gnu::noinline]] void sample_in_batches(const CacheItem* newcomer, std::uint64_t start,
                                         std::uint64_t run, Sample<Score>& sample) const {
    const std::uint64_t count = size();
    const CacheItem* items[kScoreBatch];
    Score scores[kScoreBatch];
    std::uint64_t position = start;
    // The newcomer is scored in the first batch, ahead of the run.
    std::uint64_t ahead = newcomer != nullptr ? 1 : 0;
    if (ahead != 0) items[0] = newcomer;
    // The victim's offset from the start; the start is the first candidate, and it cannot
    // beat itself.
    std::uint64_t lowest_at = 0;
    for (std::uint64_t scored = 0; scored < run;) {
      const std::uint64_t batch = std::min<std::uint64_t>(kScoreBatch - ahead, run - scored);
      const CacheItem** const run_items = items + ahead;
      for (std::uint64_t i = 0; i < batch; ++i) {
        run_items[i] = &ring().at(position);
        position = position + 1 == count ? 0 : position + 1;
      }
      static_cast<const Derived&>(*this).score_batch(items, ahead + batch, scores);
      if (ahead != 0) sample.newcomer = scores[0];
      const Score* const run_scores = scores + ahead;
      if (scored == 0) sample.lowest = run_scores[0];
      for (std::uint64_t i = scored == 0 ? 1 : 0; i < batch; ++i) {
        // Without a branch on the data: which entry scores lowest is unpredictable.
        const bool lower = run_scores[i] < sample.lowest;
        lowest_at = lower ? scored + i : lowest_at;
        sample.lowest = lower ? run_scores[i] : sample.lowest;
      }
      scored += batch;
      ahead = 0;
    }
    sample.victim = start + lowest_at >= count ? start + lowest_at - count : start + lowest_at;
  }
  // Whether this block's scores read memory elsewhere, so that batches pay.
  bool scores_in_batches() const {
    if constexpr (Derived::kScoresInBatches) {
      return static_cast<const Derived&>(*this).scores_read_elsewhere();
    } else {
      return false;
    }
  }
  // A strict weak order for the selection step, which `<` is not once NaN appears: NaN ranks
  // below every number.
  template <class Score>
  static bool ranks_below(Score a, Score b) {
    if constexpr (std::is_floating_point_v<Score>) {
      if (std::isnan(a)) return !std::isnan(b);
    }
    return a < b;
  }

  std::uint64_t fast_position(std::uint64_t count) {
    fast_state_ += 0x9E3779B97F4A7C15ULL;
    __extension__ using Wide = unsigned __int128;
    return static_cast<std::uint64_t>((static_cast<Wide>(mix64(fast_state_)) * count) >> 64);
  }

  HeldMt19937 generator_;
  std::uint64_t sample_size_;
  bool fast_random_ = false;
  std::uint64_t fast_state_ = 0;
};

// Always inlined, with its sampled run: the pipeline's insert path calls it by its type, and a
// call would hand the sample and the result back through the stack.
template <class Derived>
[[gnu::always_inline]] inline BlockInsertResult SampledEvictionBlock<Derived>::insert(
    const CacheItem& item) {
  if (capacity() == 0) return {};
  if (size() < capacity()) return append(item);

  const auto sample = sample_victim(&item);
  const std::uint64_t victim = sample.victim;
  if (static_cast<const Derived&>(*this).refuses(ring().at(victim), sample.newcomer,
                                                 sample.lowest)) {
    return {};
  }

  const std::uint64_t slot = ring().slot_of(victim);
  const CacheItem displaced = ring().in_slot(slot);
  ring().in_slot(slot) = item;
  // Built in place: a named result would be copied out.
  return {true, victim, slot, displaced};
}

template <class Derived>
bool SampledEvictionBlock<Derived>::prepare_for_copy() {
  const bool rotated = ring().rotate_to_slot_zero();
  const std::uint64_t count = size();
  if (quantum_size() == 0 || count < quantum_size()) return rotated;
  CacheItem* first = &ring().in_slot(0);
  std::nth_element(first, first + (count - quantum_size()), first + count,
                   [this](const CacheItem& a, const CacheItem& b) {
                     return ranks_below(score_of(a), score_of(b));
                   });
  return true;
}

}  // namespace kestrin

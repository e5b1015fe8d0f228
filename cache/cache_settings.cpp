/*
 * Validates cache settings through small rule functions, each returning a message for a broken
 * rule or an empty string, and two entry points that throw the first message they meet. The order
 * of the checks matters, because the sketch size rule computes with an error, a probability and
 * counter bits that earlier rules must already have accepted. The adaptive entry point runs the
 * plain cache checks first, then adds its own rules on the number of blocks, the sum of their
 * quanta and the adaptation.
 */
#include "cache/cache_settings.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "sketch/count_min_sketch.h"

namespace kestrin {

namespace {

// Callers evaluate one rule per call, so a throw here keeps later rules from running on values
// they cannot handle.
void throw_if(const std::string& fault) {
  if (!fault.empty()) throw std::invalid_argument(fault);
}

}  // namespace

std::string block_count_fault(std::uint64_t block_count) {
  if (block_count <= kMaxBlocks) return {};
  return "blocks must have at most " + std::to_string(kMaxBlocks) + " entries";
}

// A capacity of 0 fails whatever the number of quanta, since nothing is both at least 1 and at
// most 0.
std::string quanta_fault(std::uint64_t capacity, std::uint64_t num_of_quanta) {
  // A quantum of no items would make a cache that holds nothing.
  if (num_of_quanta >= 1 && num_of_quanta <= capacity) return {};
  return "num_of_quanta must be from 1 to the capacity";
}

// A rate of 0 is refused too, while 1 passes as the zeroth power.
std::string sample_rate_fault(std::uint64_t sample_rate) {
  return is_power_of_two(sample_rate) ? std::string() : "sample_rate is not a power of 2";
}

// Outside these bounds, sizing the sketch would convert an out-of-range double to a 32-bit count.
std::string sketch_fault(double error, double probability) {
  // An error so small that 2 / error overflows to infinity fails the last test. An error of 1e-10
  // is finite and positive but needs 20000000000, too many for 32 bits.
  if (!(std::isfinite(error) && error > 0.0 && std::ceil(2.0 / error) <= 4294967295.0)) {
    return "count_min_sketch error must be positive and finite, with 2 / error below 4294967296";
  }
  // Written as a negated range so that NaN, which fails both comparisons, is refused.
  if (!(probability >= 0.0 && probability < 1.0)) {
    return "count_min_sketch probability must be at least 0 and below 1";
  }
  return {};
}

std::string sketch_counter_bits_fault(std::uint64_t counter_bits) {
  if (CountMinSketch::supports_counter_bits(counter_bits)) return {};
  return "count_min_sketch counter_bits must be 4, 8, 16 or 32";
}

std::string sketch_size_fault(std::uint64_t capacity, double error, double probability,
                              std::uint64_t counter_bits) {
  // Widened before multiplying, so that a large width times the depth is not cut to 32 bits.
  const std::uint64_t counters =
      std::uint64_t{CountMinSketch::width_for(error)} * CountMinSketch::depth_for(probability);
  // The memory of 32-bit counters holds 32 / counter_bits times as many narrow ones.
  const std::uint64_t per_word = 32 / counter_bits;
  // With 8-bit counters per_word is 4, giving 64 counters per item and an allowance of 4194304. A
  // capacity of 100000 may then have 6400000 counters, while a capacity of 1000 falls back on the
  // allowance.
  const std::uint64_t per_item = kMaxSketchCountersPerItem * per_word;
  const std::uint64_t allowance = kSketchCounterAllowance * per_word;
  // Saturates instead of wrapping, or a huge capacity could end up with a tiny bound.
  const std::uint64_t per_item_bound =
      capacity > UINT64_MAX / per_item ? UINT64_MAX : capacity * per_item;
  if (counters <= std::max(per_item_bound, allowance)) return {};
  return "count_min_sketch must have at most " + std::to_string(allowance) + " or " +
         std::to_string(per_item) + " x capacity counters, whichever is more";
}

std::string initial_quanta_fault(std::uint64_t index, std::uint64_t quanta,
                                 std::uint64_t num_of_quanta) {
  // Equality passes, so one block may start with all the quanta.
  if (quanta <= num_of_quanta) return {};
  return "The initial quanta of " + std::to_string(index) + " is not valid";
}

std::string block_total_fault(std::uint64_t total_quanta, std::uint64_t num_of_quanta) {
  if (total_quanta == num_of_quanta) return {};
  return "the total quanta isn't the same as the num_of_quanta";
}

std::string too_few_blocks_fault(std::uint64_t block_count) {
  return block_count >= 2 ? std::string() : "num_of_blocks must be 2 or higher";
}

std::string too_many_blocks_fault(std::uint64_t block_count) {
  if (block_count <= kMaxKestrinBlocks) return {};
  return "num_of_blocks must be at most " + std::to_string(kMaxKestrinBlocks);
}

// Capacity 1000 allows a bound of up to 5024. Where 4 x capacity + 1024 would wrap, the limit
// becomes the largest 64-bit value and any bound passes.
std::string dense_key_bound_fault(std::uint64_t capacity, std::uint64_t dense_key_bound) {
  // Room for every index a holder of `capacity` entries can use, with no more than that.
  const std::uint64_t bound = capacity > (UINT64_MAX - 1024) / 4 ? UINT64_MAX : 4 * capacity + 1024;
  if (dense_key_bound <= bound) return {};
  return "dense_key_bound must be at most 4 x capacity + 1024";
}

std::string adaptation_fault(const AdaptationSettings& adaptation) {
  if (!(std::isfinite(adaptation.min_z) && adaptation.min_z >= 0.0)) {
    return "adaptation min_z must be finite and at least 0";
  }
  if (adaptation.min_z > 0.0 && adaptation.reference != DecisionReference::kShadow) {
    return "adaptation min_z above 0 needs the reference \"shadow\"";
  }
  // These four share the same two rules, and the paired name goes into the message. Zero is
  // accepted with either reference.
  for (const auto& [name, z] : {std::pair{"early_z", adaptation.early_z},
                                std::pair{"reversal_z", adaptation.reversal_z},
                                std::pair{"jump_z", adaptation.jump_z},
                                std::pair{"jump_cost_z", adaptation.jump_cost_z}}) {
    if (!(std::isfinite(z) && z >= 0.0)) {
      return std::string("adaptation ") + name + " must be finite and at least 0";
    }
    if (z > 0.0 && adaptation.reference != DecisionReference::kShadow) {
      return std::string("adaptation ") + name + " above 0 needs the reference \"shadow\"";
    }
  }
  if (adaptation.accelerate && adaptation.reference != DecisionReference::kShadow) {
    return "adaptation accelerate needs the reference \"shadow\"";
  }
  // Needs no test of the reference, because accelerate has already been refused without the
  // shadow.
  if (adaptation.accelerate_by_source && !adaptation.accelerate) {
    return "adaptation accelerate_by_source needs accelerate";
  }
  // The loop above has ruled out NaN and negative values, so this fails only when jump_z is
  // exactly 0. A positive jump_z has also proved that the reference is the shadow.
  if (adaptation.jumps_into_first_block && !(adaptation.jump_z > 0.0)) {
    return "adaptation jumps_into_first_block needs jump_z above 0";
  }
  if (adaptation.count_test && adaptation.reference != DecisionReference::kShadow) {
    return "adaptation count_test needs the reference \"shadow\"";
  }
  if (adaptation.max_quanta_per_decision == 0) {
    return "adaptation max_quanta_per_decision must be at least 1";
  }
  if (adaptation.max_quanta_per_decision > 1 &&
      adaptation.reference != DecisionReference::kShadow) {
    return "adaptation max_quanta_per_decision above 1 needs the reference \"shadow\"";
  }
  return {};
}

// The match is exact and case-sensitive; any other word, the empty one included, gives no value.
std::optional<DecisionReference> decision_reference_of_word(std::string_view word) {
  if (word == "live") return DecisionReference::kLiveCache;
  if (word == "shadow") return DecisionReference::kShadow;
  return std::nullopt;
}

const char* word_of_decision_reference(DecisionReference reference) {
  return reference == DecisionReference::kShadow ? "shadow" : "live";
}

void check_cache_settings(const CacheSettings& settings) {
  throw_if(block_count_fault(settings.blocks.size()));
  throw_if(quanta_fault(settings.capacity, settings.num_of_quanta));
  throw_if(sample_rate_fault(settings.sample_rate));
  throw_if(sketch_fault(settings.sketch_error, settings.sketch_probability));
  throw_if(sketch_counter_bits_fault(settings.sketch_counter_bits));
  // Must follow the two checks above: counter bits of 0 would divide by zero, and an unchecked
  // error could give a width out of range.
  throw_if(sketch_size_fault(settings.capacity, settings.sketch_error, settings.sketch_probability,
                             settings.sketch_counter_bits));
  throw_if(dense_key_bound_fault(settings.capacity, settings.dense_key_bound));
  // Bounds each block alone. The sum is left unchecked here, since a plain cache may start with
  // fewer quanta than num_of_quanta.
  for (std::uint64_t i = 0; i < settings.blocks.size(); ++i) {
    throw_if(initial_quanta_fault(i, settings.blocks[i].initial_quanta, settings.num_of_quanta));
  }
}

void check_kestrin_settings(const CacheSettings& settings) {
  check_cache_settings(settings);
  throw_if(too_few_blocks_fault(settings.blocks.size()));
  throw_if(too_many_blocks_fault(settings.blocks.size()));
  // With 8 quanta, blocks of 5 and 3 pass, and 5 and 2 fail. The wrap test matters for huge
  // values: three blocks of 2^63 would wrap round to 2^63 and falsely match a num_of_quanta of
  // 2^63. The arguments 0 and 1 are just an unequal pair that yields the message.
  std::uint64_t total_quanta = 0;
  for (const BlockSettings& block : settings.blocks) {
    // A total that wraps past 2^64 matches nothing.
    if (total_quanta + block.initial_quanta < total_quanta) throw_if(block_total_fault(0, 1));
    total_quanta += block.initial_quanta;
  }
  throw_if(block_total_fault(total_quanta, settings.num_of_quanta));
  throw_if(adaptation_fault(settings.adaptation));
}

}  // namespace kestrin

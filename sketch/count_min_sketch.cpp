#include "sketch/count_min_sketch.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <new>
#include <random>

#include "common/allocation_failure.h"

namespace kestrin {

namespace {

constexpr double kLn2 = 0.6931471805599453;

}  // namespace

std::vector<std::uint32_t> CountMinSketch::allocate_table(std::uint64_t words) {
  try {
    return std::vector<std::uint32_t>(words, 0);
  } catch (const std::bad_alloc&) {
    throw AllocationFailure("a count-min sketch (4 bytes a word of counters)", words * 4);
  }
}

std::uint32_t CountMinSketch::width_for(double error) {
  return static_cast<std::uint32_t>(std::ceil(2.0 / error));
}

std::uint32_t CountMinSketch::depth_for(double probability) {
  return static_cast<std::uint32_t>(std::ceil(std::log(1.0 / (1.0 - probability)) / kLn2));
}

CountMinSketch::CountMinSketch(double error, double probability, std::uint64_t seed)
    : CountMinSketch(error, probability, seed, 32) {}

CountMinSketch::CountMinSketch(double error, double probability, std::uint64_t seed,
                               std::uint32_t counter_bits)
    : CountMinSketch(Dimensions{width_for(error), depth_for(probability), counter_bits}, seed) {}

CountMinSketch CountMinSketch::with_dimensions(std::uint32_t width, std::uint32_t depth,
                                               std::uint64_t seed, std::uint32_t counter_bits) {
  return CountMinSketch(Dimensions{width, depth, counter_bits}, seed);
}

CountMinSketch::CountMinSketch(Dimensions dimensions, std::uint64_t seed)
    : width_(dimensions.width),
      depth_(dimensions.depth),
      lane_shift_(static_cast<std::uint32_t>(std::countr_zero(32 / dimensions.counter_bits))),
      counter_mask_(~std::uint32_t{0} >> (32 - dimensions.counter_bits)),
      halving_mask_(counter_mask_ >> 1),
      saturated_(dimensions.counter_bits == 32 ? std::uint64_t{1} << 32 : counter_mask_),
      words_per_row_(words_per_row(width_, dimensions.counter_bits)),
      // floor((2^64 - 1) / width) + 1, the multiplier of the division-free remainder.
      modulo_multiplier_(~std::uint64_t{0} / width_ + 1),
      table_(allocate_table(std::uint64_t{words_per_row_} * depth_)),
      seeds_(depth_) {
  // Every counter of a word halved at once.
  for (std::uint32_t lane = 1; lane < 32 / dimensions.counter_bits; ++lane) {
    halving_mask_ |= halving_mask_ << dimensions.counter_bits;
  }
  std::mt19937 engine(static_cast<std::uint32_t>(seed));
  for (auto& row_seed : seeds_) {
    auto drawn = static_cast<std::uint32_t>(engine());
    // Redraw the top two values so that seed + 1 stays in [1, 4294967294] uniformly.
    while (drawn >= 4294967294U) drawn = static_cast<std::uint32_t>(engine());
    row_seed = drawn + 1;
  }
  seed_mixes_.reserve(depth_);
  for (const std::uint32_t row_seed : seeds_) {
    seed_mixes_.push_back(std::uint64_t{row_seed} * 0x9E3779B97F4A7C15ULL);
  }
}

void CountMinSketch::reduce() {
  for (auto& word : table_) word = (word >> 1) & halving_mask_;
}

}  // namespace kestrin

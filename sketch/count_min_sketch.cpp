#include "sketch/count_min_sketch.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <utility>


namespace kestrin {

namespace {

constexpr double kLn2 = 0.6931471805599453;

}  // namespace

ZeroedArray<std::uint32_t> CountMinSketch::allocate_table(std::uint64_t counters) {
  return ZeroedArray<std::uint32_t>(counters, "a count-min sketch (4 bytes a counter)");
}

std::uint32_t CountMinSketch::width_for(double error) {
  return static_cast<std::uint32_t>(std::ceil(2.0 / error));
}

std::uint32_t CountMinSketch::depth_for(double probability) {
  return static_cast<std::uint32_t>(std::ceil(std::log(1.0 / (1.0 - probability)) / kLn2));
}

CountMinSketch::CountMinSketch(double error, double probability, std::uint64_t seed)
    : CountMinSketch(Dimensions{width_for(error), depth_for(probability)}, seed) {}

CountMinSketch CountMinSketch::with_dimensions(std::uint32_t width, std::uint32_t depth,
                                               std::uint64_t seed) {
  return CountMinSketch(Dimensions{width, depth}, seed);
}

CountMinSketch::CountMinSketch(Dimensions dimensions, std::uint64_t seed)
    : width_(dimensions.width),
      depth_(dimensions.depth),
      // floor((2^64 - 1) / width) + 1, the multiplier of the division-free remainder.
      modulo_multiplier_(~std::uint64_t{0} / width_ + 1),
      table_(allocate_table(std::uint64_t{width_} * depth_)),
      seeds_(depth_) {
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
  // Halving leaves zeros as they are; an untouched table stays untouched.
  if (!table_.written()) return;
  for (auto& counter : table_) counter >>= 1;
}

void CountMinSketch::double_width() {
  const std::uint32_t width = width_ * 2;
  ZeroedArray<std::uint32_t> table = allocate_table(std::uint64_t{width} * depth_);
  if (table_.written()) {
    const std::uint32_t* from = std::as_const(table_).data();
    std::uint32_t* to = table.data();
    for (std::uint32_t row = 0; row < depth_; ++row) {
      const std::uint32_t* old_row = from + std::size_t{row} * width_;
      std::uint32_t* new_row = to + std::size_t{row} * width;
      std::copy_n(old_row, width_, new_row);
      std::copy_n(old_row, width_, new_row + width_);
    }
  }
  table_ = std::move(table);
  width_ = width;
  modulo_multiplier_ = ~std::uint64_t{0} / width_ + 1;
}

}  // namespace kestrin

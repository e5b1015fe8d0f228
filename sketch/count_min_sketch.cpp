#include "sketch/count_min_sketch.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <utility>

namespace kestrin {

namespace {

constexpr double kLn2 = 0.6931471805599453;

// A power-of-two width takes the remainder by a mask: the same columns, fewer instructions.
std::uint32_t column_mask_for(std::uint32_t width) {
  return std::has_single_bit(width) ? width - 1 : ~std::uint32_t{0};
}

}  // namespace

ZeroedArray<std::uint32_t> CountMinSketch::allocate_table(std::uint64_t words) {
  return ZeroedArray<std::uint32_t>(words, "a count-min sketch (4 bytes a word of counters)");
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
                                               std::uint64_t seed, std::uint32_t counter_bits,
                                               bool sparse) {
  return CountMinSketch(Dimensions{width, depth, counter_bits}, seed, sparse);
}

namespace {

// A quarter of the full table, and at most CountMinSketch::kMaxSparseBytes; 0 when the table's
// bits do not fit a sparse counter's 32-bit place.
std::size_t sparse_byte_limit(std::uint64_t table_bytes) {
  if (table_bytes * 8 >= std::numeric_limits<std::uint32_t>::max()) return 0;
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(table_bytes / 4, CountMinSketch::kMaxSparseBytes));
}

}  // namespace

CountMinSketch::CountMinSketch(Dimensions dimensions, std::uint64_t seed, bool sparse)
    : width_(dimensions.width),
      depth_(dimensions.depth),
      lane_shift_(static_cast<std::uint32_t>(std::countr_zero(32 / dimensions.counter_bits))),
      counter_mask_(~std::uint32_t{0} >> (32 - dimensions.counter_bits)),
      halving_mask_(counter_mask_ >> 1),
      saturated_(dimensions.counter_bits == 32 ? std::uint64_t{1} << 32 : counter_mask_),
      words_per_row_(words_per_row(width_, dimensions.counter_bits)),
      // floor((2^64 - 1) / width) + 1, the multiplier of the division-free remainder.
      modulo_multiplier_(~std::uint64_t{0} / width_ + 1),
      column_mask_(column_mask_for(width_)),
      seeds_(depth_) {
  const std::size_t sparse_limit =
      sparse && depth_ > 0
          ? sparse_byte_limit(table_bytes(width_, depth_, dimensions.counter_bits))
          : 0;
  if (SparseCounters::fits(sparse_limit)) {
    sparse_ = true;
    sparse_counters_ = SparseCounters(sparse_limit);
  } else {
    table_ = allocate_table(std::uint64_t{words_per_row_} * depth_);
  }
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
  if (sparse_) {
    sparse_counters_.halve();
    return;
  }
  // Halving leaves zeros as they are; an untouched table stays untouched.
  if (!table_.written()) return;
  for (auto& word : table_) word = (word >> 1) & halving_mask_;
}

void CountMinSketch::double_width() {
  if (sparse_) become_full();
  const std::uint32_t width = width_ * 2;
  const std::size_t words_per_row_doubled = words_per_row(width, counter_bits());
  ZeroedArray<std::uint32_t> table = allocate_table(std::uint64_t{words_per_row_doubled} * depth_);
  // A key's column at twice the width is its column or that plus the old width: each counter
  // goes to both, so every estimate stays what it was.
  if (table_.written()) {
    const std::uint32_t* from = std::as_const(table_).data();
    std::uint32_t* to = table.data();
    for (std::uint32_t row = 0; row < depth_; ++row) {
      const std::uint32_t* old_row = from + std::size_t{row} * words_per_row_;
      std::uint32_t* new_row = to + std::size_t{row} * words_per_row_doubled;
      if (lane_shift_ == 0) {
        std::copy_n(old_row, width_, new_row);
        std::copy_n(old_row, width_, new_row + width_);
        continue;
      }
      for (std::uint32_t at = 0; at < width_; ++at) {
        const std::uint32_t value = (old_row[at >> lane_shift_] >> shift_of(at)) & counter_mask_;
        for (const std::uint32_t column : {at, at + width_}) {
          new_row[column >> lane_shift_] |= value << shift_of(column);
        }
      }
    }
  }
  table_ = std::move(table);
  width_ = width;
  words_per_row_ = words_per_row_doubled;
  modulo_multiplier_ = ~std::uint64_t{0} / width_ + 1;
  column_mask_ = column_mask_for(width_);
}

}  // namespace kestrin

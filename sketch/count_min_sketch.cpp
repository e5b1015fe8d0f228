#include "sketch/count_min_sketch.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace kestrin {

namespace {

constexpr std::uint32_t kNoCount = std::numeric_limits<std::uint32_t>::max();
constexpr double kLn2 = 0.6931471805599453;

}  // namespace

std::uint32_t CountMinSketch::width_for(double error) {
  return static_cast<std::uint32_t>(std::ceil(2.0 / error));
}

std::uint32_t CountMinSketch::depth_for(double probability) {
  return static_cast<std::uint32_t>(std::ceil(std::log(1.0 / (1.0 - probability)) / kLn2));
}

CountMinSketch::CountMinSketch(double error, double probability, std::uint64_t seed)
    : width_(width_for(error)),
      depth_(depth_for(probability)),
      table_(std::size_t{width_} * depth_, 0),
      seeds_(depth_) {
  std::mt19937 engine(static_cast<std::uint32_t>(seed));
  for (auto& row_seed : seeds_) {
    auto drawn = static_cast<std::uint32_t>(engine());
    // Redraw the top two values so that seed + 1 stays in [1, 4294967294] uniformly.
    while (drawn >= 4294967294U) drawn = static_cast<std::uint32_t>(engine());
    row_seed = drawn + 1;
  }
}

std::uint32_t CountMinSketch::hash(std::uint64_t key, std::uint32_t row) const {
  // The murmur3 64-bit finaliser over the key mixed with the row seed: every input bit reaches
  // every output bit, and different seeds give unrelated columns.
  std::uint64_t mixed = key ^ (std::uint64_t{seeds_[row]} * 0x9E3779B97F4A7C15ULL);
  mixed ^= mixed >> 33;
  mixed *= 0xFF51AFD7ED558CCDULL;
  mixed ^= mixed >> 33;
  mixed *= 0xC4CEB9FE1A85EC53ULL;
  mixed ^= mixed >> 33;
  return static_cast<std::uint32_t>(mixed >> 32);
}

void CountMinSketch::add(std::uint64_t key) {
  if (depth_ == 0) return;
  // Depth comes from a probability below 1, so it stays small: 64 rows cover every double.
  std::uint32_t* cells[64];
  std::uint32_t minimum = kNoCount;
  for (std::uint32_t row = 0; row < depth_; ++row) {
    cells[row] = &table_[std::size_t{row} * width_ + column(key, row)];
    minimum = std::min(minimum, *cells[row]);
  }
  for (std::uint32_t row = 0; row < depth_; ++row) {
    if (*cells[row] == minimum) *cells[row] = minimum + 1;
  }
}

std::uint32_t CountMinSketch::estimate(std::uint64_t key) const {
  std::uint32_t minimum = kNoCount;
  for (std::uint32_t row = 0; row < depth_; ++row) {
    minimum = std::min(minimum, table_[std::size_t{row} * width_ + column(key, row)]);
  }
  return minimum;
}

void CountMinSketch::reduce() {
  for (auto& counter : table_) counter >>= 1;
}

}  // namespace kestrin

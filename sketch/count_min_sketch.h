#pragma once

#include <cstdint>
#include <vector>

namespace kestrin {

// Count-min sketch of 64-bit keys: one independently seeded hash per row, unsigned 32-bit
// counters (wrapping, no saturation), conservative update and aging by halving.
//
// `width` = ceil(2 / error) and `depth` = ceil(log2(1 / (1 - probability))), after Cormode and
// Muthukrishnan, "An Improved Data Stream Summary: The Count-Min Sketch and its Applications"
// (2005). The constructor trusts its inputs: error must be positive and finite with 2 / error
// below 2^32, and probability must lie in [0, 1). Callers validate them.
//
// A sketch with no rows estimates 4294967295 for every key and ignores `add` and `reduce`.
// Not thread-safe: callers serialise access.
class CountMinSketch {
 public:
  CountMinSketch() = default;
  // `seed`: only its low 32 bits seed the MT19937 that draws the row seeds.
  CountMinSketch(double error, double probability, std::uint64_t seed);

  std::uint32_t hash(std::uint64_t key, std::uint32_t row) const;
  void add(std::uint64_t key);
  std::uint32_t estimate(std::uint64_t key) const;
  // Halves every counter, rounding down.
  void reduce();

  std::uint32_t width() const { return width_; }
  std::uint32_t depth() const { return depth_; }
  const std::vector<std::uint32_t>& seeds() const { return seeds_; }
  std::uint32_t counter(std::uint32_t row, std::uint32_t column) const {
    return table_[std::size_t{row} * width_ + column];
  }

  // Dimensions the constructor derives from its inputs.
  static std::uint32_t width_for(double error);
  static std::uint32_t depth_for(double probability);

 private:
  std::uint32_t column(std::uint64_t key, std::uint32_t row) const { return hash(key, row) % width_; }

  std::uint32_t width_ = 0;
  std::uint32_t depth_ = 0;
  // Row-major, `depth_` rows of `width_` counters each.
  std::vector<std::uint32_t> table_;
  std::vector<std::uint32_t> seeds_;
};

}  // namespace kestrin

#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "common/mix64.h"
#include "common/zeroed_array.h"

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
  // A sketch of `width` counters per row (at least 1) and `depth` rows (at most 64), seeded as
  // the constructor above seeds it.
  static CountMinSketch with_dimensions(std::uint32_t width, std::uint32_t depth,
                                        std::uint64_t seed);

  std::uint32_t hash(std::uint64_t key, std::uint32_t row) const {
    return row_hash(mix_key(key), seed_mixes_[row]);
  }
  // Conservative update: only the counters at the key's current minimum grow. Always inlined:
  // out of line, its call costs a tenth of a get.
  [[gnu::always_inline]] inline void add(std::uint64_t key);
  std::uint32_t estimate(std::uint64_t key) const;
  // estimates[i] = estimate(keys[i]) for i < count, with every counter read started (and
  // prefetched) before any is compared, so that the reads of different keys overlap.
  void estimate_batch(const std::uint64_t* keys, std::size_t count, std::uint32_t* estimates) const;
  // Halves every counter, rounding down.
  void reduce();
  // Doubles the width, each row's counters copied into both halves: a key's column at twice the
  // width is its column or that plus the old width, so every estimate stays what it was and
  // stays an upper bound of the key's count. Precondition: twice the width is below 2^32.
  void double_width();

  // Counts a key by its high 32 bits alone from now on: the tag of an owner that tags the indices
  // it reuses, which stays with one of its keys whatever index that key takes.
  void count_tags() { key_shift_ = 32; }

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
  struct Dimensions {
    std::uint32_t width;
    std::uint32_t depth;
  };
  CountMinSketch(Dimensions dimensions, std::uint64_t seed);
  static ZeroedArray<std::uint32_t> allocate_table(std::uint64_t counters);

  // Calls operation(rows) with the row count as a compile-time constant for the common depths,
  // so that the row loops unroll and no counter store makes the count be read again; 0 stands
  // for any other depth, read from depth_.
  template <class Operation>
  decltype(auto) with_rows(Operation&& operation) const;

  static void prefetch_line(const std::uint32_t* counter) {
#if defined(__x86_64__)
    // As an asm statement: GCC may delete a loop whose only effect is __builtin_prefetch.
    asm volatile("prefetcht0 %0" : : "m"(*counter));
#else
    __builtin_prefetch(counter);
#endif
  }
  // The key is mixed once per call; each row then needs only a seeded multiply-shift of that mix.
  std::uint64_t mix_key(std::uint64_t key) const { return mix64(key >> key_shift_); }
  // `seed_mix`: the row seed times 0x9E3779B97F4A7C15, computed once per row.
  static std::uint32_t row_hash(std::uint64_t mixed_key, std::uint64_t seed_mix) {
    const std::uint64_t seeded = (mixed_key ^ seed_mix) * 0xD6E8FEB86659FD93ULL;
    return static_cast<std::uint32_t>(seeded >> 32);
  }
  // hash mod width without a division (Lemire, Kaser and Kurz, "Faster Remainder by Direct
  // Computation", 2019): exact for every 32-bit hash and width.
  std::size_t column(std::uint64_t mixed_key, std::uint32_t row) const {
    const std::uint64_t low_bits = modulo_multiplier_ * row_hash(mixed_key, seed_mixes_[row]);
    __extension__ using Wide = unsigned __int128;
    return static_cast<std::size_t>((static_cast<Wide>(low_bits) * width_) >> 64);
  }
  std::uint32_t* cell(std::uint64_t mixed_key, std::uint32_t row) {
    return &table_[std::size_t{row} * width_ + column(mixed_key, row)];
  }
  const std::uint32_t* cell(std::uint64_t mixed_key, std::uint32_t row) const {
    return &table_[std::size_t{row} * width_ + column(mixed_key, row)];
  }

  std::uint32_t width_ = 0;
  std::uint32_t depth_ = 0;
  int key_shift_ = 0;
  std::uint64_t modulo_multiplier_ = 0;
  // Row-major, `depth_` rows of `width_` counters each. Zeroed lazily: a sketch sized for a
  // large capacity costs memory only as keys are counted.
  ZeroedArray<std::uint32_t> table_;
  std::vector<std::uint32_t> seeds_;
  std::vector<std::uint64_t> seed_mixes_;
};

template <class Operation>
[[gnu::always_inline]] inline decltype(auto) CountMinSketch::with_rows(
    Operation&& operation) const {
  switch (depth_) {
    case 1:
      return operation(std::integral_constant<std::uint32_t, 1>{});
    case 2:
      return operation(std::integral_constant<std::uint32_t, 2>{});
    case 3:
      return operation(std::integral_constant<std::uint32_t, 3>{});
    case 4:
      return operation(std::integral_constant<std::uint32_t, 4>{});
    case 5:
      return operation(std::integral_constant<std::uint32_t, 5>{});
    case 6:
      return operation(std::integral_constant<std::uint32_t, 6>{});
    case 7:
      return operation(std::integral_constant<std::uint32_t, 7>{});
    case 8:
      return operation(std::integral_constant<std::uint32_t, 8>{});
    default:
      return operation(std::integral_constant<std::uint32_t, 0>{});
  }
}

inline std::uint32_t CountMinSketch::estimate(std::uint64_t key) const {
  return with_rows([&](auto fixed_rows) {
    const std::uint32_t rows = fixed_rows() == 0 ? depth_ : fixed_rows();
    const std::uint64_t mixed = mix_key(key);
    std::uint32_t minimum = std::numeric_limits<std::uint32_t>::max();
    for (std::uint32_t row = 0; row < rows; ++row) minimum = std::min(minimum, *cell(mixed, row));
    return minimum;
  });
}

inline void CountMinSketch::estimate_batch(const std::uint64_t* keys, std::size_t count,
                                           std::uint32_t* estimates) const {
  if (depth_ == 0) {
    std::fill(estimates, estimates + count, std::numeric_limits<std::uint32_t>::max());
    return;
  }
  with_rows([&](auto fixed_rows) {
    constexpr std::size_t kCells = 256;
    const std::uint32_t rows = fixed_rows() == 0 ? depth_ : fixed_rows();
    // At most 64 rows, so each pass takes at least four keys.
    const std::size_t keys_per_pass = kCells / rows;
    std::size_t cells[kCells];
    for (std::size_t first = 0; first < count; first += keys_per_pass) {
      const std::size_t last = std::min(count, first + keys_per_pass);
      std::size_t* next_cell = cells;
      for (std::size_t i = first; i < last; ++i) {
        const std::uint64_t mixed = mix_key(keys[i]);
        for (std::uint32_t row = 0; row < rows; ++row) {
          const std::size_t at = std::size_t{row} * width_ + column(mixed, row);
          prefetch_line(&table_[at]);
          *next_cell++ = at;
        }
      }
      next_cell = cells;
      for (std::size_t i = first; i < last; ++i) {
        std::uint32_t minimum = std::numeric_limits<std::uint32_t>::max();
        for (std::uint32_t row = 0; row < rows; ++row)
          minimum = std::min(minimum, table_[*next_cell++]);
        estimates[i] = minimum;
      }
    }
  });
}

inline void CountMinSketch::add(std::uint64_t key) {
  // No rows takes the counted loops, which then do nothing.
  with_rows([&](auto fixed_rows) __attribute__((always_inline)) {
    const std::uint32_t rows = fixed_rows() == 0 ? depth_ : fixed_rows();
    const std::uint64_t mixed = mix_key(key);
    std::uint32_t* const table = table_.data();
    // A probability below 1 gives at most 53 rows.
    std::size_t cells[fixed_rows() == 0 ? 64 : fixed_rows()];
    std::uint32_t minimum = std::numeric_limits<std::uint32_t>::max();
    for (std::uint32_t row = 0; row < rows; ++row) {
      cells[row] = std::size_t{row} * width_ + column(mixed, row);
      minimum = std::min(minimum, table[cells[row]]);
    }
    // Without a branch on the data: which rows sit at the minimum is unpredictable.
    for (std::uint32_t row = 0; row < rows; ++row) {
      table[cells[row]] += static_cast<std::uint32_t>(table[cells[row]] == minimum);
    }
  });
}

}  // namespace kestrin

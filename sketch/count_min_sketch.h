#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "common/mix64.h"
#include "common/zeroed_array.h"
#include "sketch/sparse_counters.h"

namespace kestrin {

// Count-min sketch of 64-bit keys: one independently seeded hash per row, unsigned 32-bit
// counters (wrapping, no saturation), conservative update and aging by halving.
//
// Narrower counters (4, 8 or 16 bits, packed into 32-bit words) stop at their largest value
// instead of wrapping: for the same memory a sketch of 4-bit counters is eight times wider, and
// an aged count rarely needs more than 15.
//
// `width` = ceil(2 / error) and `depth` = ceil(log2(1 / (1 - probability))), after Cormode and
// Muthukrishnan, "An Improved Data Stream Summary: The Count-Min Sketch and its Applications"
// (2005). The constructor trusts its inputs: error must be positive and finite with 2 / error
// below 2^32, and probability must lie in [0, 1). Callers validate them.
//
// A sparse sketch keeps only its nonzero counters (see SparseCounters) until their table would
// take a quarter of the full table's memory, or kMaxSparseBytes, and then becomes the full table:
// the same counters, so the same estimates, with memory that grows with the keys counted.
//
// A sketch with no rows estimates 4294967295 for every key and ignores `add` and `reduce`.
// Not thread-safe: callers serialise access.
class CountMinSketch {
 public:
  CountMinSketch() = default;
  // `seed`: only its low 32 bits seed the MT19937 that draws the row seeds.
  CountMinSketch(double error, double probability, std::uint64_t seed);
  // The same dimensions and seeds with counters of `counter_bits` bits (4, 8, 16 or 32).
  CountMinSketch(double error, double probability, std::uint64_t seed, std::uint32_t counter_bits);
  // A sketch of `width` counters per row (at least 1) and `depth` rows (at most 64), seeded as
  // the constructor above seeds it.
  // With `sparse`, kept sparse while it can be (see above): a table too small for that, or of
  // 2^32 - 1 bits or more, is full from the start.
  static CountMinSketch with_dimensions(std::uint32_t width, std::uint32_t depth,
                                        std::uint64_t seed, std::uint32_t counter_bits = 32,
                                        bool sparse = false);
  static constexpr std::size_t kMaxSparseBytes = std::size_t{32} << 10;
  static bool supports_counter_bits(std::uint64_t counter_bits) {
    return counter_bits == 4 || counter_bits == 8 || counter_bits == 16 || counter_bits == 32;
  }
  // Bytes of counters in a sketch of these dimensions.
  static std::uint64_t table_bytes(std::uint32_t width, std::uint32_t depth,
                                   std::uint32_t counter_bits) {
    return words_per_row(width, counter_bits) * depth * sizeof(std::uint32_t);
  }

  std::uint32_t hash(std::uint64_t key, std::uint32_t row) const {
    return row_hash(lookup().mix_key(key), seed_mixes_[row]);
  }
  // Conservative update: only the counters at the key's current minimum grow. Returns the key's
  // estimate after the add. Always inlined: out of line, its call costs a tenth of a get.
  [[gnu::always_inline]] inline std::uint32_t add(std::uint64_t key);
  std::uint32_t estimate(std::uint64_t key) const;
  // Raises each of the key's counters to at least `count` (at most the counters' largest value),
  // so that its estimate is at least that.
  void raise_to(std::uint64_t key, std::uint32_t count);
  // estimates[i] = estimate(keys[i]) for i < count: see estimate_each.
  void estimate_batch(const std::uint64_t* keys, std::size_t count,
                      std::uint32_t* estimates) const {
    estimate_each(
        count, [keys](std::size_t i) { return keys[i]; },
        [estimates](std::size_t i, std::uint32_t estimate) { estimates[i] = estimate; });
  }
  // take(i, estimate(key_at(i))) for i < count, in order, with every counter read started (and
  // prefetched) before any is compared, so that the reads of different keys overlap.
  template <class KeyAt, class Take>
  void estimate_each(std::size_t count, const KeyAt& key_at, const Take& take) const;
  // Halves every counter, rounding down.
  void reduce();
  // Doubles the width, each row's counters copied into both halves: a key's column at twice the
  // width is its column or that plus the old width, so every estimate stays what it was and
  // stays an upper bound of the key's count. Precondition: twice the width is below 2^32.
  void double_width();

  // Counts a key by its high 32 bits alone from now on: the tag of an owner that tags the indices
  // it reuses, which stays with one of its keys whatever index that key takes.
  void count_tags() { key_shift_ = 32; }

  bool sparse() const { return sparse_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t depth() const { return depth_; }
  std::uint32_t counter_bits() const { return std::uint32_t{32} >> lane_shift_; }
  const std::vector<std::uint32_t>& seeds() const { return seeds_; }
  std::uint32_t counter(std::uint32_t row, std::uint32_t column) const {
    if (sparse_) return sparse_counters_.value(lookup().counter_bit(row, column));
    return value_at(Cell{row * words_per_row_ + (column >> lane_shift_), shift_of(column)});
  }

  // Dimensions the constructor derives from its inputs.
  static std::uint32_t width_for(double error);
  static std::uint32_t depth_for(double probability);

 private:
  struct Dimensions {
    std::uint32_t width;
    std::uint32_t depth;
    std::uint32_t counter_bits;
  };
  // Where a counter lives: its word of the table and its lowest bit in that word.
  struct Cell {
    std::size_t word;
    std::uint32_t shift;
  };
  explicit CountMinSketch(Dimensions dimensions, std::uint64_t seed, bool sparse = false);
  static ZeroedArray<std::uint32_t> allocate_table(std::uint64_t words);
  // The sparse sketch's paths, out of line: a sketch is sparse only while few keys are counted.
  std::uint32_t sparse_add(std::uint64_t key);
  std::uint32_t sparse_estimate(std::uint64_t key) const;
  void sparse_raise_to(std::uint64_t key, std::uint32_t count);
  // Moves the sparse counters into a full table; throws AllocationFailure, the sketch unchanged.
  void become_full();
  static std::size_t words_per_row(std::uint32_t width, std::uint32_t counter_bits) {
    const std::uint32_t lanes = 32 / counter_bits;
    return (std::size_t{width} + lanes - 1) / lanes;
  }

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
  // `seed_mix`: the row seed times 0x9E3779B97F4A7C15, computed once per row.
  static std::uint32_t row_hash(std::uint64_t mixed_key, std::uint64_t seed_mix) {
    const std::uint64_t seeded = (mixed_key ^ seed_mix) * 0xD6E8FEB86659FD93ULL;
    return static_cast<std::uint32_t>(seeded >> 32);
  }
  // What a lookup needs of the members, copied into locals: a store of a counter or of an
  // estimate may alias a member of the same type, which would make the compiler read it again
  // for every row. Always inlined: a call would cost more than its work.
  struct Lookup {
    const std::uint64_t* seed_mixes;
    // Bits in a row of words.
    std::uint64_t row_bits;
    std::uint64_t modulo_multiplier;
    std::uint32_t width;
    // width - 1 for a power-of-two width, whose remainder is a mask; otherwise all ones.
    std::uint32_t column_mask;
    // log2 of the counter bits: 2 for 4-bit counters, 5 for 32-bit ones.
    std::uint32_t bits_shift;
    std::uint32_t counter_mask;
    int key_shift;

    // The key is mixed once per lookup; each row then needs only a seeded multiply-shift of
    // that mix.
    [[gnu::always_inline]] std::uint64_t mix_key(std::uint64_t key) const {
      return mix64(key >> key_shift);
    }
    // hash mod width without a division (Lemire, Kaser and Kurz, "Faster Remainder by Direct
    // Computation", 2019): exact for every 32-bit hash and width.
    [[gnu::always_inline]] std::uint32_t column(std::uint64_t mixed_key, std::uint32_t row) const {
      const std::uint32_t hash = row_hash(mixed_key, seed_mixes[row]);
      if (column_mask != ~std::uint32_t{0}) return hash & column_mask;
      const std::uint64_t low_bits = modulo_multiplier * hash;
      __extension__ using Wide = unsigned __int128;
      return static_cast<std::uint32_t>((static_cast<Wide>(low_bits) * width) >> 64);
    }
    // The counter's first bit in the table: its word and its bit in that word from one number,
    // which a batch keeps between the prefetch and the read.
    [[gnu::always_inline]] std::uint64_t bit(std::uint64_t mixed_key, std::uint32_t row) const {
      return counter_bit(row, column(mixed_key, row));
    }
    [[gnu::always_inline]] std::uint64_t counter_bit(std::uint32_t row,
                                                     std::uint32_t column) const {
      return row * row_bits + (std::uint64_t{column} << bits_shift);
    }
    [[gnu::always_inline]] Cell cell(std::uint64_t mixed_key, std::uint32_t row) const {
      const std::uint64_t at = bit(mixed_key, row);
      return {at >> 5, static_cast<std::uint32_t>(at & 31)};
    }
    [[gnu::always_inline]] std::uint32_t value_at(const std::uint32_t* table, Cell cell) const {
      return (table[cell.word] >> cell.shift) & counter_mask;
    }
    [[gnu::always_inline]] std::uint32_t value_at(const std::uint32_t* table,
                                                  std::uint64_t at) const {
      return value_at(table, Cell{at >> 5, static_cast<std::uint32_t>(at & 31)});
    }
  };
  [[gnu::always_inline]] Lookup lookup() const {
    return {seed_mixes_.data(), std::uint64_t{words_per_row_} * 32,
            modulo_multiplier_, width_,
            column_mask_,
            5 - lane_shift_,    counter_mask_,
            key_shift_};
  }
  // With 32-bit counters every shift is 0 and each word one counter.
  std::uint32_t shift_of(std::uint32_t column) const {
    return (column << (5 - lane_shift_)) & 31;
  }
  std::uint32_t value_at(Cell cell) const { return lookup().value_at(table_.data(), cell); }

  std::uint32_t width_ = 0;
  std::uint32_t depth_ = 0;
  int key_shift_ = 0;
  // log2 of the counters in a word: 0 for 32-bit counters, 3 for 4-bit ones.
  std::uint32_t lane_shift_ = 0;
  std::uint32_t counter_mask_ = ~std::uint32_t{0};
  // Each counter of a word halved: the bits that would cross into the next counter cleared.
  std::uint32_t halving_mask_ = ~std::uint32_t{0} >> 1;
  // A counter at this value stays there; 32-bit counters have none (2^32 is no counter's value).
  std::uint64_t saturated_ = std::uint64_t{1} << 32;
  std::size_t words_per_row_ = 0;
  std::uint64_t modulo_multiplier_ = 0;
  std::uint32_t column_mask_ = ~std::uint32_t{0};
  // Row-major, `depth_` rows of `words_per_row_` words, each holding 32 / counter_bits counters.
  // Zeroed lazily: a sketch sized for a large capacity costs memory only as keys are counted.
  ZeroedArray<std::uint32_t> table_;
  std::vector<std::uint32_t> seeds_;
  std::vector<std::uint64_t> seed_mixes_;
  // While sparse, the counters are there and table_ is empty.
  bool sparse_ = false;
  SparseCounters sparse_counters_;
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
  if (sparse_) [[unlikely]] return sparse_estimate(key);
  return with_rows([&](auto fixed_rows) {
    const std::uint32_t rows = fixed_rows() == 0 ? depth_ : fixed_rows();
    const Lookup lookup = this->lookup();
    const std::uint32_t* const table = table_.data();
    const std::uint64_t mixed = lookup.mix_key(key);
    std::uint32_t minimum = std::numeric_limits<std::uint32_t>::max();
    for (std::uint32_t row = 0; row < rows; ++row) {
      minimum = std::min(minimum, lookup.value_at(table, lookup.cell(mixed, row)));
    }
    return minimum;
  });
}

template <class KeyAt, class Take>
[[gnu::always_inline]] inline void CountMinSketch::estimate_each(std::size_t count,
                                                                 const KeyAt& key_at,
                                                                 const Take& take) const {
  if (depth_ == 0) {
    for (std::size_t i = 0; i < count; ++i) take(i, std::numeric_limits<std::uint32_t>::max());
    return;
  }
  if (sparse_) [[unlikely]] {
    for (std::size_t i = 0; i < count; ++i) take(i, sparse_estimate(key_at(i)));
    return;
  }
  with_rows([&](auto fixed_rows) __attribute__((always_inline)) {
    constexpr std::size_t kCounters = 256;
    const std::uint32_t rows = fixed_rows() == 0 ? depth_ : fixed_rows();
    const Lookup lookup = this->lookup();
    const std::uint32_t* const table = table_.data();
    // At most 64 rows, so each pass takes at least four keys.
    const std::size_t keys_per_pass = kCounters / rows;
    std::uint64_t bits[kCounters];
    for (std::size_t first = 0; first < count; first += keys_per_pass) {
      const std::size_t last = std::min(count, first + keys_per_pass);
      std::uint64_t* next_bit = bits;
      for (std::size_t i = first; i < last; ++i) {
        const std::uint64_t mixed = lookup.mix_key(key_at(i));
        for (std::uint32_t row = 0; row < rows; ++row) {
          *next_bit = lookup.bit(mixed, row);
          prefetch_line(table + (*next_bit >> 5));
          ++next_bit;
        }
      }
      next_bit = bits;
      for (std::size_t i = first; i < last; ++i) {
        std::uint32_t minimum = std::numeric_limits<std::uint32_t>::max();
        for (std::uint32_t row = 0; row < rows; ++row) {
          minimum = std::min(minimum, lookup.value_at(table, *next_bit++));
        }
        take(i, minimum);
      }
    }
  });
}

inline void CountMinSketch::raise_to(std::uint64_t key, std::uint32_t count) {
  if (sparse_) [[unlikely]] return sparse_raise_to(key, count);
  with_rows([&](auto fixed_rows) __attribute__((always_inline)) {
    const std::uint32_t rows = fixed_rows() == 0 ? depth_ : fixed_rows();
    const Lookup lookup = this->lookup();
    const auto target = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, saturated_));
    const std::uint64_t mixed = lookup.mix_key(key);
    std::uint32_t* const table = table_.data();
    for (std::uint32_t row = 0; row < rows; ++row) {
      const Cell cell = lookup.cell(mixed, row);
      const std::uint32_t value = lookup.value_at(table, cell);
      if (value < target) table[cell.word] += (target - value) << cell.shift;
    }
  });
}

inline std::uint32_t CountMinSketch::add(std::uint64_t key) {
  if (sparse_) [[unlikely]] return sparse_add(key);
  // No rows takes the counted loops, which then do nothing.
  return with_rows([&](auto fixed_rows) __attribute__((always_inline)) {
    const std::uint32_t rows = fixed_rows() == 0 ? depth_ : fixed_rows();
    const Lookup lookup = this->lookup();
    const std::uint64_t saturated = saturated_;
    const std::uint64_t mixed = lookup.mix_key(key);
    std::uint32_t* const table = table_.data();
    // A probability below 1 gives at most 53 rows.
    Cell cells[fixed_rows() == 0 ? 64 : fixed_rows()];
    std::uint32_t values[fixed_rows() == 0 ? 64 : fixed_rows()];
    std::uint32_t minimum = std::numeric_limits<std::uint32_t>::max();
    for (std::uint32_t row = 0; row < rows; ++row) {
      cells[row] = lookup.cell(mixed, row);
      values[row] = lookup.value_at(table, cells[row]);
      minimum = std::min(minimum, values[row]);
    }
    const auto grows = static_cast<std::uint32_t>(minimum != saturated);
    // Without a branch on the data: which rows sit at the minimum is unpredictable.
    for (std::uint32_t row = 0; row < rows; ++row) {
      table[cells[row].word] += (grows & static_cast<std::uint32_t>(values[row] == minimum))
                                << cells[row].shift;
    }
    // No rows: nothing was counted, and every estimate is the largest.
    return rows == 0 ? minimum : minimum + grows;
  });
}

}  // namespace kestrin

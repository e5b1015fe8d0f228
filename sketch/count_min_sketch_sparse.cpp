/*
 * Updates and reads a count-min sketch while its counters sit in the sparse table, and converts it
 * to the full table when that one may not grow. Both writers reserve room first; if refused, they
 * convert and pass the same key to the general method.
 */
#include <algorithm>
#include <limits>

#include "sketch/count_min_sketch.h"

namespace kestrin {

std::uint32_t CountMinSketch::sparse_add(std::uint64_t key) {
  // Reserves for the worst case, no row having a counter yet, because set() never grows the table.
  if (!sparse_counters_.make_room(depth_)) {
    become_full();
    return add(key);
  }
  const Lookup lookup = this->lookup();
  const std::uint64_t mixed = lookup.mix_key(key);
  // Sparse sketches have 1 to 64 rows.
  std::uint64_t bits[64];
  std::uint32_t values[64];
  std::uint32_t minimum = std::numeric_limits<std::uint32_t>::max();
  for (std::uint32_t row = 0; row < depth_; ++row) {
    bits[row] = lookup.bit(mixed, row);
    values[row] = sparse_counters_.value(bits[row]);
    minimum = std::min(minimum, values[row]);
  }
  if (minimum == saturated_) return minimum;
  for (std::uint32_t row = 0; row < depth_; ++row) {
    // Only rows at the minimum rise: 3, 5, 3 become 4, 5, 4.
    if (values[row] == minimum) sparse_counters_.set(bits[row], minimum + 1);
  }
  return minimum + 1;
}

void CountMinSketch::sparse_raise_to(std::uint64_t key, std::uint32_t count) {
  if (!sparse_counters_.make_room(depth_)) {
    become_full();
    raise_to(key, count);
    return;
  }
  const Lookup lookup = this->lookup();
  const std::uint64_t mixed = lookup.mix_key(key);
  const auto target = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, saturated_));
  for (std::uint32_t row = 0; row < depth_; ++row) {
    const std::uint64_t bit = lookup.bit(mixed, row);
    // Counters never drop here, and a zero target takes no slot.
    if (sparse_counters_.value(bit) < target) sparse_counters_.set(bit, target);
  }
}

std::uint32_t CountMinSketch::sparse_estimate(std::uint64_t key) const {
  const Lookup lookup = this->lookup();
  const std::uint64_t mixed = lookup.mix_key(key);
  std::uint32_t minimum = std::numeric_limits<std::uint32_t>::max();
  for (std::uint32_t row = 0; row < depth_; ++row) {
    minimum = std::min(minimum, sparse_counters_.value(lookup.bit(mixed, row)));
  }
  return minimum;
}

void CountMinSketch::become_full() {
  // Allocated first, so a throw leaves the sparse counters intact.
  ZeroedArray<std::uint32_t> table = allocate_table(std::uint64_t{words_per_row_} * depth_);
  sparse_counters_.for_each([&table](std::uint64_t bit, std::uint32_t value) {
    // Bit 70 with value 3 puts 3 << 6 into word 2.
    table[bit >> 5] |= value << (bit & 31);
  });
  table_ = std::move(table);
  sparse_counters_ = SparseCounters();
  sparse_ = false;
}

}  // namespace kestrin

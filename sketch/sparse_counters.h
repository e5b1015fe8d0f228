#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrin {

// The nonzero counters of a sketch that few keys have reached, each by its first bit in the
// full table: an open-addressing table of (bit << 32 | value), linearly probed, at most three
// quarters full and never larger than a byte limit. A counter that halving brought to zero keeps its
// slot, read as zero, until the next growth drops it. Not thread-safe.
class SparseCounters {
 public:
  SparseCounters() = default;
  // Bits below 2^32 - 1 only.
  explicit SparseCounters(std::size_t byte_limit) : byte_limit_(byte_limit) {}

  // Whether a table of the smallest size fits in `byte_limit`.
  static bool fits(std::size_t byte_limit) { return kFirstSlots * sizeof(std::uint64_t) <= byte_limit; }

  std::uint32_t value(std::uint64_t bit) const {
    if (slots_.empty()) return 0;
    const std::uint64_t entry = slots_[find(bit)];
    return entry == kEmpty ? 0 : static_cast<std::uint32_t>(entry);
  }
  // Makes room for `more` new counters, growing (which may throw std::bad_alloc, leaving the
  // table as it was); false when that would pass the byte limit, the table unchanged.
  bool make_room(std::uint32_t more);
  // Precondition: make_room has room for a counter not yet present.
  void set(std::uint64_t bit, std::uint32_t value) {
    std::uint64_t& entry = slots_[find(bit)];
    if (entry == kEmpty) ++used_;
    entry = (bit << 32) | value;
  }
  // Halves every counter, rounding down, allocating nothing.
  void halve() {
    for (std::uint64_t& entry : slots_) {
      if (entry != kEmpty) entry = (entry & kBitMask) | ((entry & kValueMask) >> 1);
    }
  }
  // visit(bit, value) for every counter above zero.
  template <class Visit>
  void for_each(Visit&& visit) const {
    for (const std::uint64_t entry : slots_) {
      if (entry != kEmpty && (entry & kValueMask) != 0) {
        visit(entry >> 32, static_cast<std::uint32_t>(entry));
      }
    }
  }
  std::size_t slot_count() const { return slots_.size(); }

 private:
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  static constexpr std::uint64_t kValueMask = 0xFFFFFFFFu;
  static constexpr std::uint64_t kBitMask = ~kValueMask;
  static constexpr std::size_t kFirstSlots = 16;

  // The counter's slot, or the empty slot that ends its probe.
  std::size_t find(std::uint64_t bit) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = static_cast<std::size_t>((bit * 0x9E3779B97F4A7C15ULL) >> shift_);
    while (slots_[slot] != kEmpty && (slots_[slot] >> 32) != bit) slot = (slot + 1) & mask;
    return slot;
  }

  std::vector<std::uint64_t> slots_;
  // Slots taken, counters at zero included.
  std::size_t used_ = 0;
  // 64 - log2 of the slot count: the home slot is the top bits of a multiplicative hash.
  int shift_ = 64;
  std::size_t byte_limit_ = 0;
};

}  // namespace kestrin

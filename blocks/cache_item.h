#pragma once

#include <cstdint>

namespace kestrin {

// One cache entry, 32 bytes. Blocks store entries by value and copy them whole.
struct CacheItem {
  std::uint64_t key;
  double cost;
  std::uint64_t size;
  // Milliseconds since the Unix epoch, stamped on insert and on every get.
  std::uint64_t last_access;
};

static_assert(sizeof(CacheItem) == 32);

// With entry counts (CacheSettings::entry_counts) the low bits of `last_access` hold the entry's
// own aged access count, then whether a get has hit it (CacheSettings::hits_in_entries), and the
// stamp sits above them, so that recency still orders entries.
inline constexpr std::uint64_t kEntryCountBits = 4;
inline constexpr std::uint64_t kEntryCountMask = (std::uint64_t{1} << kEntryCountBits) - 1;
inline constexpr std::uint64_t kEntryHitBit = std::uint64_t{1} << kEntryCountBits;
inline constexpr std::uint64_t kEntryStampShift = kEntryCountBits + 1;

inline std::uint64_t entry_count(const CacheItem& item) {
  return item.last_access & kEntryCountMask;
}

// Marks a position that does not exist (an item a block refused).
inline constexpr std::uint64_t kNoPosition = ~std::uint64_t{0};

}  // namespace kestrin

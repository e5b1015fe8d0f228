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

// Marks a position that does not exist (an item a block refused).
inline constexpr std::uint64_t kNoPosition = ~std::uint64_t{0};

}  // namespace kestrin

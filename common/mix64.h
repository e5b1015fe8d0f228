#pragma once

#include <cstdint>

namespace kestrin {

// The murmur3 64-bit finaliser: a bijection in which every input bit reaches every output bit.
// The sketch and the key index use it to spread keys that are often small or sequential.
inline std::uint64_t mix64(std::uint64_t value) {
  value ^= value >> 33;
  value *= 0xFF51AFD7ED558CCDULL;
  value ^= value >> 33;
  value *= 0xC4CEB9FE1A85EC53ULL;
  value ^= value >> 33;
  return value;
}

}  // namespace kestrin

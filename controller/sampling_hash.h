#pragma once

#include <cstdint>

namespace kestrin {

// XXH3's 64-bit hash (xxHash 0.8) of a key's 8 bytes, least significant first, under `seed`:
// the value XXH3_64bits_withSeed gives for them. An input of exactly 8 bytes takes XXH3's
// 4-to-8-byte path alone, written out here so that the engine builds with a compiler and
// nothing else; it is inlined into every get and set.
constexpr std::uint64_t sampling_hash(std::uint64_t key, std::uint64_t seed) {
  // Bytes 8 to 23 of XXH3's default secret, read as two little-endian words.
  constexpr std::uint64_t kSecretWord1 = 0x1cad21f72c81017cULL;
  constexpr std::uint64_t kSecretWord2 = 0xdb979083e96dd4deULL;
  constexpr std::uint64_t kMultiplier = 0x9fb21c651e98df25ULL;
  constexpr std::uint64_t kLength = 8;
  const auto rotl = [](std::uint64_t value, int bits) {
    return value << bits | value >> (64 - bits);
  };
  const std::uint64_t low_seed = seed & 0xffffffffULL;
  const std::uint64_t swapped_low_seed = (low_seed & 0xff) << 24 | (low_seed & 0xff00) << 8 |
                                         (low_seed >> 8 & 0xff00) | low_seed >> 24;
  const std::uint64_t mixed_seed = seed ^ swapped_low_seed << 32;
  // The first four bytes become the high half, the last four the low half.
  const std::uint64_t input = rotl(key, 32);
  std::uint64_t hash = input ^ ((kSecretWord1 ^ kSecretWord2) - mixed_seed);
  hash ^= rotl(hash, 49) ^ rotl(hash, 24);
  hash *= kMultiplier;
  hash ^= (hash >> 35) + kLength;
  hash *= kMultiplier;
  return hash ^ hash >> 28;
}

}  // namespace kestrin

#pragma once

#include <cstdint>
#include <span>

namespace kestrin::replay {

// What a policy missed over a log: the count, and the sum of the missed requests' costs.
struct Misses {
  std::uint64_t count = 0;
  double cost = 0.0;
};

// Both replay `keys`, dense key numbers below `distinct`, through a cache of `size` items
// (size >= 1).

// Exact LRU: a miss stores its key, evicting the least recently requested one when full.
// `costs` holds one cost per request, or nothing for a cost of 1 each.
Misses lru_misses(std::span<const std::uint64_t> keys, std::uint64_t distinct, std::uint64_t size,
                  std::span<const double> costs);

// The offline optimum for unit costs: on a miss in a full cache, of the held keys and the
// requested one, the key requested again farthest ahead (or never) is the one left out. No
// cache of `size` items misses fewer requests of this log.
std::uint64_t optimal_misses(std::span<const std::uint64_t> keys, std::uint64_t distinct,
                             std::uint64_t size);

}  // namespace kestrin::replay

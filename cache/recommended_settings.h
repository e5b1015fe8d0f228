#pragma once

#include <cstdint>

#include "cache/cache_settings.h"

namespace kestrin {

// The settings the kestrin package starts a cache of `capacity` items from: one quantum (of at
// most 16) in FIFO, one in ALRU and the rest in the cost-aware LFU block, one key in
// capacity / 256 sampled (1 to 16, a power of two), a sketch of about sixteen 4-bit counters per
// item in three rows halved every 20 x capacity operations, the operation clock, the shadow's
// sketch scaled to the sample, keys below capacity + 1 found by direct indexing, decisions
// against the shadow that move the layout only on a saving of two standard deviations (up to
// four quanta at once on stronger evidence, three deviations to undo the last move), and an
// admission margin of one count in the cost-aware LFU block.
// The benchmarks use the same settings, so that their rows are the package's.
CacheSettings recommended_settings(std::uint64_t capacity);

}  // namespace kestrin

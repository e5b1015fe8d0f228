#pragma once

#include <cstdint>

#include "cache/cache_settings.h"

namespace kestrin {

// The settings the kestrin package starts a cache of `capacity` items from: the default layout
// (1/16 of the quanta in FIFO, half in the cost-aware LFU block, the rest in ALRU, at most 16
// quanta), one key in capacity / 256 sampled (1 to 16, a power of two), a sketch of about two
// counters per item in three rows, the operation clock, the shadow's sketch scaled to the sample,
// keys below capacity + 1 found by direct indexing, decisions against the shadow that move the
// layout only on a saving of two standard deviations, and an admission margin of one count in
// the cost-aware LFU block.
// The benchmarks replay the same settings, so that their rows are the package's.
CacheSettings recommended_settings(std::uint64_t capacity);

}  // namespace kestrin

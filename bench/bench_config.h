#pragma once

#include <cstdint>

#include "cache/cache_settings.h"

namespace kestrin::bench {

// The settings every benchmark builds its caches from: capacity in 16 quanta, sample rate 64,
// a decision every 2 x capacity operations, aging every 10 x capacity, seed 42, runs of 16
// sampled entries and a sketch of confidence 0.9 whose rows are sized by sketch_error_for.

// A decision window no run reaches: adaptation held still.
inline constexpr std::uint64_t kHeldStillMultiplier = std::uint64_t{1} << 40;
// A sample rate at which practically no key reaches the shadow.
inline constexpr std::uint64_t kNothingSampledRate = std::uint64_t{1} << 62;

// A one-block pipeline of `type` holding the whole capacity.
CacheSettings single_block_config(BlockType type, std::uint64_t capacity);
// FIFO 1/4, ALRU 1/2, cost-aware LFU 1/4 of the quanta.
CacheSettings three_block_config(std::uint64_t capacity, std::uint64_t sample_rate,
                                 std::uint64_t decision_window_multiplier);

// Sketch rows one-eighth of the capacity wide, and never narrower than 256 counters.
double sketch_error_for(std::uint64_t capacity);

}  // namespace kestrin::bench

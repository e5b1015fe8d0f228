/*
 * Every benchmark configuration starts from one common base, and the builders override only the
 * block list and, for three blocks, the sample rate and decision window.
 */
#include "bench/bench_config.h"

#include <algorithm>

namespace kestrin::bench {

namespace {

CacheSettings standard(std::uint64_t capacity) {
  CacheSettings settings;
  settings.capacity = capacity;
  // Capped by the capacity, so 10 items give 10 quanta, not 16.
  settings.num_of_quanta = std::min<std::uint64_t>(16, capacity);
  settings.sample_rate = 64;
  settings.decision_window_multiplier = 2;
  settings.aging_window_multiplier = 10;
  settings.seed = 42;
  settings.sample_size = 16;
  settings.sketch_error = sketch_error_for(capacity);
  settings.sketch_probability = 0.9;
  return settings;
}

}  // namespace

CacheSettings single_block_config(BlockType type, std::uint64_t capacity) {
  CacheSettings settings = standard(capacity);
  settings.blocks = {{type, settings.num_of_quanta}};
  return settings;
}

CacheSettings three_block_config(std::uint64_t capacity, std::uint64_t sample_rate,
                                 std::uint64_t decision_window_multiplier) {
  CacheSettings settings = standard(capacity);
  settings.sample_rate = sample_rate;
  settings.decision_window_multiplier = decision_window_multiplier;
  // The counts add up to the 16 quanta that standard() sets from capacity 16 upwards.
  settings.blocks = {{BlockType::kFifo, 4}, {BlockType::kAlru, 8}, {BlockType::kCostAwareLfu, 4}};
  return settings;
}

double sketch_error_for(std::uint64_t capacity) {
  // Up to capacity 2048 the minimum applies and the error is 2/256 = 0.0078125; capacity 4096
  // gives width 512 and half that error.
  const std::uint64_t width = std::max<std::uint64_t>(256, capacity / 8);
  return 2.0 / static_cast<double>(width);
}

}  // namespace kestrin::bench

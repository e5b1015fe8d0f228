#include "cache/recommended_settings.h"

#include <algorithm>
#include <bit>

namespace kestrin {

CacheSettings recommended_settings(std::uint64_t capacity) {
  CacheSettings settings;
  settings.capacity = capacity;
  settings.num_of_quanta = std::min<std::uint64_t>(16, capacity);
  const std::uint64_t fifo = std::max<std::uint64_t>(1, settings.num_of_quanta / 16);
  const std::uint64_t lfu = settings.num_of_quanta / 2;
  settings.blocks = {{BlockType::kFifo, fifo},
                     {BlockType::kAlru, settings.num_of_quanta - fifo - lfu},
                     {BlockType::kCostAwareLfu, lfu}};
  settings.sample_rate = std::clamp<std::uint64_t>(std::bit_floor(capacity / 256), 1, 16);
  settings.aging_window_multiplier = 10;
  settings.decision_window_multiplier = 2;
  settings.seed = 0x6b657374;
  settings.sample_size = 8;
  // Two counters per item in each of three rows: on the shared traces width buys more than rows
  // do, and this misses less than one counter per item in seven rows, in less memory.
  settings.sketch_error = 1.0 / static_cast<double>(std::max<std::uint64_t>(capacity, 64));
  settings.sketch_probability = 0.87;
  settings.clock = ClockKind::kOperationCount;
  settings.scale_sampled_sketch = true;
  settings.sampled_quantum_floor = true;
  // The package's keys are entry indices: at most one more than the capacity is in use at once.
  settings.dense_key_bound = capacity + 1;
  // Candidates against the shadow with a paired test: the layout moves at well under 1 % of
  // decisions on a stationary stream instead of most of them, and misses less.
  settings.adaptation = {DecisionReference::kShadow, 2.0, 0};
  // Ties and near ties refused: loops longer than the cache keep hits, and stationary streams
  // miss less too.
  settings.lfu_admission_margin = 1;
  // A generous bound costs memory as the cache fills, not up front: above 2^20 items the
  // sketches grow with what is held (at or below, they are full-sized from the start).
  settings.grow_sketch = capacity > (std::uint64_t{1} << 20);
  return settings;
}

}  // namespace kestrin

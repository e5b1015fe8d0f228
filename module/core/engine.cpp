#include "module/core/engine.h"

#include <algorithm>
#include <bit>
#include <string>

#include "controller/kestrin.h"

namespace kestrin::core {

CacheSettings default_settings(std::uint64_t capacity) {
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
  // About as many counters per row as items.
  settings.sketch_error = 2.0 / static_cast<double>(std::max<std::uint64_t>(capacity, 64));
  settings.sketch_probability = 0.9;
  settings.clock = ClockKind::kOperationCount;
  settings.scale_sampled_sketch = true;
  settings.sampled_quantum_floor = true;
  // Engine keys are entry indices: at most one more than the capacity is in use at once.
  settings.dense_key_bound = capacity + 1;
  return settings;
}

Engine::Engine(const CacheSettings& settings) : engine_(std::make_unique<Kestrin>(settings)) {}

Engine::~Engine() = default;

void Engine::touch(std::uint64_t key) { engine_->get_item(key); }

bool Engine::insert(std::uint64_t key, double cost_per_weight) {
  engine_->insert_item(key, cost_per_weight, 1);
  return engine_->contains(key);
}

bool Engine::erase(std::uint64_t key) { return engine_->erase(key); }

std::optional<CacheItem> Engine::evict_by_policy() { return engine_->evict_by_policy(); }

std::optional<CacheItem> Engine::take_evicted() { return engine_->take_evicted(); }

void Engine::clear() { engine_->clear(); }

std::uint64_t Engine::capacity() const { return engine_->capacity(); }

std::string Engine::layout() const {
  std::string report = engine_->get_current_config();
  if (!report.empty() && report.back() == '\n') report.pop_back();
  return report;
}

std::uint64_t Engine::decision_count() const { return engine_->decision_count(); }

std::uint64_t Engine::move_count() const { return engine_->move_count(); }

}  // namespace kestrin::core

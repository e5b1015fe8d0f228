#include "module/core/engine.h"

#include <algorithm>
#include <limits>
#include <string>

#include "cache/pipeline_cache.h"
#include "cache/pipeline_config.h"
#include "controller/kestrin.h"

namespace kestrin::core {

namespace {

constexpr std::uint64_t kMaxBlocks = 8;
constexpr std::uint64_t kNoSize = std::numeric_limits<std::uint64_t>::max();

bool is_block_type(const std::string& type) {
  return type == "fifo" || type == "alru" || type == "cost_aware_lfu";
}

std::uint64_t total_quanta(const EngineSettings& settings) {
  std::uint64_t total = 0;
  for (const auto& block : settings.blocks) total += block.second;
  return total;
}

// A sketch about as wide as the cache: 2 / error counters per row.
double sketch_error(std::uint64_t capacity) {
  return 2.0 / static_cast<double>(std::max<std::uint64_t>(capacity, 64));
}

std::string config_text(const EngineSettings& settings) {
  std::string blocks;
  for (const auto& [type, quanta] : settings.blocks) {
    if (!blocks.empty()) blocks += ", ";
    blocks += R"({"type": ")" + type + R"(", "initial_quanta": )" + std::to_string(quanta) + "}";
  }
  return R"({"cache": {"capacity": )" + std::to_string(settings.capacity) +
         R"(, "num_of_quanta": )" + std::to_string(total_quanta(settings)) +
         R"(, "num_of_blocks": )" + std::to_string(settings.blocks.size()) +
         R"(, "sample_rate": )" + std::to_string(settings.sample_rate) +
         R"(, "aging_window_multiplier": 10, "decision_window_multiplier": 2, "seed": )" +
         std::to_string(settings.seed) + R"(, "sample_size": 8}, "count_min_sketch": {"error": )" +
         std::to_string(sketch_error(settings.capacity)) + R"(, "probability": 0.9}, "blocks": [)" +
         blocks + "]}";
}

std::unique_ptr<Kestrin> build(const EngineSettings& settings) {
  return std::make_unique<Kestrin>(ConfigText{"<settings>", config_text(settings)});
}

}  // namespace

std::string Engine::check(const EngineSettings& settings) {
  if (!is_power_of_two(settings.capacity)) return "capacity must be a power of two";
  if (settings.blocks.size() < 2 || settings.blocks.size() > kMaxBlocks) {
    return "layout must have from 2 to " + std::to_string(kMaxBlocks) + " blocks";
  }
  for (const auto& block : settings.blocks) {
    if (!is_block_type(block.first)) {
      return "layout: unknown block type '" + block.first +
             "' (expected 'fifo', 'alru' or 'cost_aware_lfu')";
    }
    if (block.second > settings.capacity) return "layout: a block has more quanta than items";
  }
  const std::uint64_t quanta = total_quanta(settings);
  if (!is_power_of_two(quanta) || quanta > settings.capacity) {
    return "layout: the quanta must add up to a power of two no larger than the capacity (" +
           std::to_string(settings.capacity) + ")";
  }
  const std::uint64_t quantum_size = settings.capacity / quanta;
  if (!is_power_of_two(settings.sample_rate) || settings.sample_rate > quantum_size) {
    return "sample_rate must be a power of two no larger than the quantum size (" +
           std::to_string(quantum_size) + " items)";
  }
  return {};
}

Engine::Engine(const EngineSettings& settings) : settings_(settings), engine_(build(settings)) {}

Engine::~Engine() = default;

void Engine::touch(std::uint64_t key) { engine_->get_item(key); }

bool Engine::insert(std::uint64_t key, double cost_per_weight) {
  engine_->insert_item(key, cost_per_weight, 1);
  return engine_->contains(key);
}

bool Engine::erase(std::uint64_t key) {
  if (!engine_->contains(key)) return false;
  rebuild_without(key);
  return true;
}

std::optional<CacheItem> Engine::evict_by_policy() {
  const PipelineCache& live = engine_->live_cache();
  for (std::uint64_t block = live.num_of_blocks(); block-- > 0;) {
    const auto& ring = live.block(block).entries();
    if (ring.count() == 0) continue;
    const CacheItem victim = ring.at(0);
    rebuild_without(victim.key);
    return victim;
  }
  return std::nullopt;
}

std::optional<CacheItem> Engine::take_evicted() {
  const auto [key, cost_size] = engine_->popitem();
  if (cost_size.second == kNoSize) return std::nullopt;
  return CacheItem{key, cost_size.first, cost_size.second, 0};
}

void Engine::clear() { engine_->clear(); }

bool Engine::contains(std::uint64_t key) const { return engine_->contains(key); }

std::uint64_t Engine::size() const { return engine_->size(); }

std::uint64_t Engine::capacity() const { return engine_->capacity(); }

std::string Engine::layout() const {
  std::string report = engine_->get_current_config();
  if (!report.empty() && report.back() == '\n') report.pop_back();
  return report;
}

std::vector<CacheItem> Engine::entries_in_pipeline_order() const {
  const PipelineCache& live = engine_->live_cache();
  std::vector<CacheItem> entries;
  entries.reserve(live.size());
  for (std::uint64_t block = live.num_of_blocks(); block-- > 0;) {
    const auto& ring = live.block(block).entries();
    for (std::uint64_t position = 0; position < ring.count(); ++position) {
      entries.push_back(ring.at(position));
    }
  }
  return entries;
}

void Engine::rebuild_without(std::uint64_t key) {
  const std::vector<CacheItem> entries = entries_in_pipeline_order();
  EngineSettings settings = settings_;
  const auto& quanta = engine_->live_cache().block_quanta();
  for (std::size_t i = 0; i < settings.blocks.size(); ++i) settings.blocks[i].second = quanta[i];
  std::unique_ptr<Kestrin> rebuilt = build(settings);
  for (const CacheItem& entry : entries) {
    if (entry.key != key) rebuilt->insert_item(entry.key, entry.cost, entry.size);
  }
  engine_ = std::move(rebuilt);
}

}  // namespace kestrin::core

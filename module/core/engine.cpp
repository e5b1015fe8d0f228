#include "module/core/engine.h"

#include <string>

#include "controller/kestrin.h"

namespace kestrin::core {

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

/*
 * Forwards cache operations to the Kestrin object it owns, translating between an entry's index
 * and hash and the single 64-bit key used there. Insert, touch, contains and erase must get the
 * same index and hash for an entry, as both go into that key.
 */
#include "module/core/engine.h"

#include <string>

#include "controller/kestrin.h"

namespace kestrin::core {

Engine::Engine(const CacheSettings& settings) : engine_(std::make_unique<Kestrin>(settings)) {}

Engine::~Engine() = default;

namespace {

// Folds the hash to 32 bits above the index: index 7 with hash 0x0000000500000003 has tag 3 ^ 5 =
// 6 and gives 0x0000000600000007. An index must fit in 32 bits, or it would spill into the tag.
std::uint64_t engine_key(std::uint64_t index, std::uint64_t hash) {
  const auto tag = static_cast<std::uint32_t>(hash ^ (hash >> 32));
  return (std::uint64_t{tag} << 32) | index;
}

// Undoes engine_key by keeping the low half; no item stays no index.
std::optional<std::uint64_t> index_of(const std::optional<CacheItem>& item) {
  if (!item) return std::nullopt;
  return item->key & 0xFFFFFFFFu;
}

}  // namespace

void Engine::touch(std::uint64_t index, std::uint64_t hash) {
  engine_->get_item(engine_key(index, hash));
}

bool Engine::insert(std::uint64_t index, std::uint64_t hash, double cost_per_weight) {
  return engine_->insert_item(engine_key(index, hash), cost_per_weight, 1);
}

bool Engine::insert(std::uint64_t index, std::uint64_t hash, double cost_per_weight,
                    std::optional<std::uint64_t>& evicted) {
  std::optional<CacheItem> item;
  const bool held = engine_->insert_item(engine_key(index, hash), cost_per_weight, 1, item);
  // Overwritten on each call, so an earlier index does not linger when nothing is evicted.
  evicted = index_of(item);
  return held;
}

bool Engine::erase(std::uint64_t index, std::uint64_t hash) {
  return engine_->erase(engine_key(index, hash));
}

bool Engine::contains(std::uint64_t index, std::uint64_t hash) const {
  return engine_->contains(engine_key(index, hash));
}

std::optional<std::uint64_t> Engine::evict_by_policy() {
  return index_of(engine_->evict_by_policy());
}

std::optional<std::uint64_t> Engine::evict_item() { return index_of(engine_->evict_item()); }

void Engine::clear() { engine_->clear(); }

std::uint64_t Engine::capacity() const { return engine_->capacity(); }

std::string Engine::layout() const {
  std::string report = engine_->get_current_config();
  // Drops one trailing newline; back() needs the emptiness test first.
  if (!report.empty() && report.back() == '\n') report.pop_back();
  return report;
}

std::uint64_t Engine::decision_count() const { return engine_->decision_count(); }

std::uint64_t Engine::move_count() const { return engine_->move_count(); }

}  // namespace kestrin::core

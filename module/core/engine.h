#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "blocks/cache_item.h"

namespace kestrin {
class Kestrin;
}

namespace kestrin::core {

// What a Cache asks of the engine, in engine terms: blocks by their configuration type name
// ("fifo", "alru", "cost_aware_lfu") with their quanta.
struct EngineSettings {
  std::uint64_t capacity = 0;
  std::vector<std::pair<std::string, std::uint64_t>> blocks;
  std::uint64_t sample_rate = 1;
  std::uint64_t seed = 0;
};

// The one place that touches kestrin::Kestrin: every other file of the module sees entries
// only through this adapter. Keys are the Cache's entry indices; sizes reach the engine as 1
// and costs as cost per unit of weight, so that the cost-aware block values room, not items.
//
// The engine of today builds from configuration text only, takes powers of two, and neither
// removes one key nor evicts on demand. Until it does, `erase` rebuilds the engine without
// the key (O(n), keeping the layout, losing the sketch and the shadow's history), and
// `evict_by_policy` takes the oldest entry of the last block that holds any, which is FIFO's
// own choice and stands in for the sampled choice of the other blocks.
class Engine {
 public:
  // The first rule the settings break, as a message that names the setting; empty when the
  // engine accepts them. Only accepted settings may reach the constructor, since today's
  // engine ends the process on a bad configuration.
  static std::string check(const EngineSettings& settings);

  explicit Engine(const EngineSettings& settings);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // Counts an access of a held key.
  void touch(std::uint64_t key);
  // Inserts a new key or updates a held one; false when the pipeline refused a new key.
  bool insert(std::uint64_t key, double cost_per_weight);
  // Removes a held key; false, with nothing changed, for an absent one.
  bool erase(std::uint64_t key);
  // Removes and returns the entry the policy would push out next; nullopt when empty.
  std::optional<CacheItem> evict_by_policy();
  // Pops the engine's evicted items; nullopt when none waits.
  std::optional<CacheItem> take_evicted();
  void clear();
  bool contains(std::uint64_t key) const;
  std::uint64_t size() const;
  std::uint64_t capacity() const;
  // Each block's type name and quanta, as "FIFO: 1, ALRU: 7, CostAwareLFU: 8".
  std::string layout() const;

 private:
  // The held entries, the oldest of the last block first and the newest of block 0 last.
  std::vector<CacheItem> entries_in_pipeline_order() const;
  void rebuild_without(std::uint64_t key);

  EngineSettings settings_;
  std::unique_ptr<Kestrin> engine_;
};

}  // namespace kestrin::core

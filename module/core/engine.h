#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "blocks/cache_item.h"
#include "cache/cache_settings.h"

namespace kestrin {
class Kestrin;
}

namespace kestrin::core {

// The one place that touches kestrin::Kestrin: every other file of the module sees entries
// only through this adapter. Keys are the Cache's entry indices; sizes reach the engine as 1
// and costs as cost per unit of weight, so that the cost-aware block (estimate x size x cost)
// values the room an entry takes, not the entry.
class Engine {
 public:
  // Throws std::invalid_argument with the engine's message for settings it refuses, and
  // std::bad_alloc when its storage cannot be allocated.
  explicit Engine(const CacheSettings& settings);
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
  std::uint64_t capacity() const;
  // Each block's type name and quanta, as "FIFO: 1, ALRU: 7, CostAwareLFU: 8".
  std::string layout() const;
  std::uint64_t decision_count() const;
  std::uint64_t move_count() const;

 private:
  std::unique_ptr<Kestrin> engine_;
};

}  // namespace kestrin::core

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cache/cache_settings.h"

namespace kestrin {
class Kestrin;
}

namespace kestrin::core {

// The one place that touches kestrin::Kestrin: every other file of the module sees entries
// only through this adapter. Entries are named by their index in the Cache's table and the
// hash of their key; sizes reach the engine as 1 and costs as cost per unit of weight, so that
// the cost-aware block (estimate x size x cost) values the room an entry takes, not the entry.
//
// The engine's key of an entry is its index in the low 32 bits with a tag of its key's hash
// above (dense_keys_tagged): an index is reused as soon as its entry is freed, and the engine's
// sketch and simulations know a key by its tag, so that a new key takes over neither the counts
// nor the sampling of the key that held its index before, and a returning key keeps its own.
//
// Any call but contains, evict_item, capacity and the counts may throw: std::bad_alloc (the
// engine's AllocationFailure among them) or another exception of the engine's.
class Engine {
 public:
  // Throws std::invalid_argument with the engine's message for settings it refuses, and
  // std::bad_alloc when its storage cannot be allocated.
  explicit Engine(const CacheSettings& settings);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // Entry indices must stay below this.
  static constexpr std::uint64_t kIndexLimit = std::uint64_t{1} << 31;

  // Counts an access of a held entry.
  void touch(std::uint64_t index, std::uint64_t hash);
  // Inserts a new entry or updates a held one; false when the pipeline refused a new entry.
  bool insert(std::uint64_t index, std::uint64_t hash, double cost_per_weight);
  // insert, with the index of the entry it evicts, if it evicts one, in *evicted rather than on
  // the engine's evicted items; should it throw, that entry waits there for evict_item.
  bool insert(std::uint64_t index, std::uint64_t hash, double cost_per_weight,
              std::optional<std::uint64_t>& evicted);
  // Removes a held entry; false, with nothing changed, for an absent one.
  bool erase(std::uint64_t index, std::uint64_t hash);
  bool contains(std::uint64_t index, std::uint64_t hash) const;
  // Removes the entry the policy would push out next and returns its index; nullopt when empty.
  std::optional<std::uint64_t> evict_by_policy();
  // Pops an evicted entry's index off the engine's evicted items; nullopt when none waits.
  std::optional<std::uint64_t> evict_item();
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

#include "module/core/entry_table.h"

#include <optional>

namespace kestrin::core {

namespace {

auto hash_of(const CacheState& state) {
  return [&state](std::int64_t index) {
    return static_cast<std::uint64_t>(state.entries[static_cast<std::size_t>(index)].hash);
  };
}

void set_measure(std::vector<double>& column, std::size_t entry_count, std::int64_t index,
                 double value) {
  if (column.empty()) {
    if (value == 1.0) return;
    column.assign(entry_count, 1.0);
  }
  column[static_cast<std::size_t>(index)] = value;
}

void set_measures(CacheState& state, std::int64_t index, double cost, double size) {
  set_measure(state.costs, state.entries.size(), index, cost);
  set_measure(state.sizes, state.entries.size(), index, size);
}

// A free entry's index, reused or new.
std::int64_t allocate_entry(CacheState& state) {
  if (!state.free_indices.empty()) {
    const std::int64_t index = state.free_indices.back();
    state.free_indices.pop_back();
    return index;
  }
  state.entries.emplace_back();
  if (!state.costs.empty()) state.costs.push_back(1.0);
  if (!state.sizes.empty()) state.sizes.push_back(1.0);
  return static_cast<std::int64_t>(state.entries.size() - 1);
}

// Evicts by policy; false when nothing is held.
bool evict_one(CacheObject* self, Released& released) {
  CacheState& state = *self->state;
  const std::optional<std::uint64_t> victim = state.engine->evict_by_policy();
  if (!victim) return false;
  remove_entry(self, static_cast<std::int64_t>(*victim), released, true);
  drain_evicted(self, released);
  return true;
}

double cost_per_weight(double cost, double size) { return size > 0.0 ? cost / size : cost; }

}  // namespace

void remove_entry(CacheObject* self, std::int64_t index, Released& released, bool evicted) {
  CacheState& state = *self->state;
  Entry& entry = state.entries[static_cast<std::size_t>(index)];
  state.table.erase(static_cast<std::uint64_t>(entry.hash), static_cast<std::int32_t>(index));
  // Without on_evict an evicted pair is only dropped: no list of pairs is built for it.
  released.evict(entry.key, entry.value, evicted && self->on_evict != nullptr);
  state.currsize = --state.length == 0 ? 0.0 : state.currsize - size_of(state, index);
  entry = Entry{};
  state.free_indices.push_back(index);
  ++state.version;
  if (evicted) ++state.stats.evictions;
}

void drain_evicted(CacheObject* self, Released& released) {
  CacheState& state = *self->state;
  while (const std::optional<std::uint64_t> index = state.engine->take_evicted()) {
    remove_entry(self, static_cast<std::int64_t>(*index), released, true);
  }
}

bool add_entry(CacheObject* self, PyObject* key, Py_hash_t hash, PyObject* value, double cost,
               double size, Released& released) {
  CacheState& state = *self->state;
  const bool weighted = self->sizer != nullptr;
  // The engine bounds the count of entries itself; weight is bounded here.
  if (state.engine && weighted) {
    while (state.length > 0 && state.currsize + size > state.maxsize) {
      if (!evict_one(self, released)) break;
    }
  }
  const std::int64_t index = allocate_entry(state);
  Py_INCREF(key);
  Py_INCREF(value);
  state.entries[static_cast<std::size_t>(index)] = Entry{key, value, hash};
  set_measures(state, index, cost, size);
  state.table.insert(static_cast<std::uint64_t>(hash), static_cast<std::int32_t>(index),
                     hash_of(state));
  ++state.length;
  state.currsize += size;
  ++state.version;
  state.stats.miss_cost += cost;
  if (!state.engine) return true;
  const bool held =
      state.engine->insert(static_cast<std::uint64_t>(index), static_cast<std::uint64_t>(hash),
                           cost_per_weight(cost, size));
  drain_evicted(self, released);
  if (!held) {
    remove_entry(self, index, released, false);
    ++state.stats.refusals;
  }
  return held;
}

void replace_entry(CacheObject* self, std::int64_t index, PyObject* value, double cost, double size,
                   Released& released) {
  CacheState& state = *self->state;
  Entry& entry = state.entries[static_cast<std::size_t>(index)];
  released.drop(entry.value);
  Py_INCREF(value);
  entry.value = value;
  state.currsize += size - size_of(state, index);
  set_measures(state, index, cost, size);
  if (!state.engine) return;
  const double valued = cost_per_weight(cost, size);
  const auto hash = static_cast<std::uint64_t>(entry.hash);
  state.engine->insert(static_cast<std::uint64_t>(index), hash, valued);
  drain_evicted(self, released);
  while (state.currsize > state.maxsize && state.length > 1) {
    const std::optional<std::uint64_t> victim = state.engine->evict_by_policy();
    if (!victim) break;
    if (static_cast<std::int64_t>(*victim) == index) {
      // The policy chose the key being set: it stays, as the newest entry, and others go.
      state.engine->insert(static_cast<std::uint64_t>(index), hash, valued);
    } else {
      remove_entry(self, static_cast<std::int64_t>(*victim), released, true);
    }
    drain_evicted(self, released);
  }
}

void clear_entries(CacheObject* self, Released& released) {
  CacheState& state = *self->state;
  for (Entry& entry : state.entries) {
    if (entry.key != nullptr) {
      released.drop(entry.key);
      released.drop(entry.value);
    }
  }
  state.entries.clear();
  state.costs.clear();
  state.sizes.clear();
  state.free_indices.clear();
  state.table.reset(8);
  state.length = 0;
  state.currsize = 0.0;
  ++state.version;
  if (state.engine) state.engine->clear();
}

}  // namespace kestrin::core

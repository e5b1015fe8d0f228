#include "module/core/entry_table.h"

#include <algorithm>
#include <optional>

#include "module/core/expiry.h"

namespace kestrin::core {

namespace {

auto hash_of(const CacheState& state) {
  return [&state](std::int64_t index) {
    return static_cast<std::uint64_t>(state.entries[static_cast<std::size_t>(index)].hash);
  };
}

// fit_column's work, out of line: most caches never see a measure other than 1.
[[gnu::noinline]] void grow_column(std::vector<double>& column, std::size_t count) {
  if (!column.empty()) {
    column.resize(count, 1.0);
  } else {
    column.assign(count, 1.0);
  }
}

// Gives a column `count` rows, starting it (all 1s) for a measure other than 1. May throw
// std::bad_alloc, leaving the column as long as it was or longer, which no one reads: a column
// of 1s says what no column says.
void fit_column(std::vector<double>& column, std::size_t count, double value) {
  if (!column.empty() || value != 1.0) grow_column(column, count);
}

void fit_columns(CacheState& state, std::size_t count, double cost, double size) {
  fit_column(state.costs, count, cost);
  fit_column(state.sizes, count, size);
}

// After fit_columns: allocates nothing.
void set_measure(std::vector<double>& column, std::int64_t index, double value) {
  if (!column.empty()) column[static_cast<std::size_t>(index)] = value;
}

void set_measures(CacheState& state, std::int64_t index, double cost, double size) {
  set_measure(state.costs, index, cost);
  set_measure(state.sizes, index, size);
}

// A free entry's index, reused or new, with the columns its measures need. Whatever can fail
// comes first (the columns, and the room to free the entry again): std::bad_alloc leaves the
// entries as they were.
std::int64_t allocate_entry(CacheState& state, double cost, double size) {
  const bool reused = !state.free_indices.empty();
  if (!reused && state.free_indices.capacity() <= state.entries.size()) {
    state.free_indices.reserve(2 * state.entries.size() + 8);
  }
  fit_columns(state, state.entries.size() + (reused ? 0 : 1), cost, size);
  if (reused) {
    const std::int64_t index = state.free_indices.back();
    state.free_indices.pop_back();
    return index;
  }
  if (state.engine && state.entries.size() == state.entries.capacity()) {
    // A bounded table grows up to its bound and no further.
    state.entries.reserve(std::min<std::size_t>(std::max<std::size_t>(2 * state.entries.size(), 4),
                                                state.engine->capacity() + 1));
  }
  state.entries.emplace_back();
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

// Hands a table entry to the engine; an entry the pipeline refuses leaves the table.
bool hand_to_engine(CacheObject* self, std::int64_t index, double valued, Released& released) {
  CacheState& state = *self->state;
  const auto hash = static_cast<std::uint64_t>(state.entries[static_cast<std::size_t>(index)].hash);
  std::optional<std::uint64_t> evicted;
  const bool held = state.engine->insert(static_cast<std::uint64_t>(index), hash, valued, evicted);
  if (evicted) remove_entry(self, static_cast<std::int64_t>(*evicted), released, true);
  if (!held) {
    remove_entry(self, index, released, false);
    ++state.stats.refusals;
  }
  return held;
}

}  // namespace

int find_comparing(CacheObject* self, PyObject* key, Py_hash_t hash, std::int64_t* found_index) {
  CacheState& state = *self->state;
  while (true) {
    const std::uint64_t version = state.version;
    std::int64_t found = -1;
    bool restart = false;
    bool failed = false;
    state.table.probe(static_cast<std::uint64_t>(hash), [&](std::int64_t index) {
      const Entry& entry = state.entries[static_cast<std::size_t>(index)];
      if (entry.key == key) {
        found = index;
        return true;
      }
      if (entry.hash != hash) return false;
      PyObject* held = entry.key;
      const int known = equal_in_c(held, key);
      if (known >= 0) {
        if (known == 1) found = index;
        return known == 1;
      }
      Py_INCREF(held);
      const int equal = PyObject_RichCompareBool(held, key, Py_EQ);
      Py_DECREF(held);
      if (equal < 0) {
        failed = true;
        return true;
      }
      if (state.version != version) {
        restart = true;
        return true;
      }
      if (equal > 0) {
        found = index;
        return true;
      }
      return false;
    });
    if (failed) return -1;
    if (restart) continue;
    *found_index = found;
    return found >= 0 ? 1 : 0;
  }
}

void remove_entry(CacheObject* self, std::int64_t index, Released& released, bool evicted) {
  CacheState& state = *self->state;
  Entry& entry = state.entries[static_cast<std::size_t>(index)];
  state.table.erase(static_cast<std::uint64_t>(entry.hash), static_cast<std::int32_t>(index),
                    hash_of(state));
  // Without on_evict an evicted pair is only dropped: no list of pairs is built for it.
  released.evict(entry.key, entry.value, evicted && self->on_evict != nullptr);
  state.currsize = --state.length == 0 ? 0.0 : state.currsize - size_of(state, index);
  entry = Entry{};
  if (state.expiry) state.expiry->deadlines.erase(static_cast<std::uint32_t>(index));
  state.free_indices.push_back(index);
  ++state.version;
  if (evicted) ++state.stats.evictions;
}

void drain_evicted(CacheObject* self, Released& released) {
  CacheState& state = *self->state;
  while (const std::optional<std::uint64_t> index = state.engine->evict_item()) {
    remove_entry(self, static_cast<std::int64_t>(*index), released, true);
  }
}

std::int64_t add_entry(CacheObject* self, PyObject* key, Py_hash_t hash, PyObject* value,
                       double cost, double size, const FreeSlot& free_slot, Released& released) {
  CacheState& state = *self->state;
  const bool weighted = self->sizer != nullptr;
  // The engine bounds the count of entries itself; weight is bounded here.
  if (state.engine && weighted) {
    while (state.length > 0 && state.currsize + size > state.maxsize) {
      if (!evict_one(self, released)) break;
    }
  }
  // Every allocation of the table's own comes first, so that none can fail half-way.
  const bool moved = state.table.make_room(hash_of(state));
  const std::int64_t index = allocate_entry(state, cost, size);
  Py_INCREF(key);
  Py_INCREF(value);
  state.entries[static_cast<std::size_t>(index)] = Entry{key, value, hash};
  set_measures(state, index, cost, size);
  if (!moved && free_slot.slot != FreeSlot::kUnknown && free_slot.version == state.version) {
    state.table.insert_at(free_slot.slot, static_cast<std::int32_t>(index));
  } else {
    state.table.insert_into_room(static_cast<std::uint64_t>(hash),
                                 static_cast<std::int32_t>(index));
  }
  ++state.length;
  state.currsize += size;
  ++state.version;
  state.stats.miss_cost += cost;
  if (!state.engine) return index;
  return hand_to_engine(self, index, cost_per_weight(cost, size), released) ? index : -1;
}

void replace_entry(CacheObject* self, std::int64_t index, PyObject* value, double cost, double size,
                   Released& released) {
  CacheState& state = *self->state;
  fit_columns(state, state.entries.size(), cost, size);
  Entry& entry = state.entries[static_cast<std::size_t>(index)];
  released.drop(entry.value);
  Py_INCREF(value);
  entry.value = value;
  state.currsize += size - size_of(state, index);
  set_measures(state, index, cost, size);
  if (!state.engine) return;
  const double valued = cost_per_weight(cost, size);
  state.engine->insert(static_cast<std::uint64_t>(index), static_cast<std::uint64_t>(entry.hash),
                       valued);
  drain_evicted(self, released);
  // Each turn takes one entry out of the engine, so the loop ends. When the policy chooses the
  // key being set, that key stays out until the others it needs gone have gone, then comes back
  // as the newest entry: put back at once, it could be chosen again and again.
  bool set_aside = false;
  while (state.currsize > state.maxsize) {
    const std::optional<std::uint64_t> victim = state.engine->evict_by_policy();
    if (!victim) break;
    if (static_cast<std::int64_t>(*victim) == index) {
      set_aside = true;
    } else {
      remove_entry(self, static_cast<std::int64_t>(*victim), released, true);
    }
    drain_evicted(self, released);
  }
  if (set_aside) hand_to_engine(self, index, valued, released);
}

void resync_with_engine(CacheObject* self, Released& released) noexcept {
  CacheState& state = *self->state;
  if (!state.engine) return;
  drain_evicted(self, released);
  for (std::size_t i = 0; i < state.entries.size(); ++i) {
    const Entry& entry = state.entries[i];
    if (entry.key != nullptr &&
        !state.engine->contains(i, static_cast<std::uint64_t>(entry.hash))) {
      remove_entry(self, static_cast<std::int64_t>(i), released, false);
    }
  }
}

void clear_entries(CacheObject* self, Released& released) {
  // The engine first: should it throw, the table still holds all it held.
  if (self->state->engine) self->state->engine->clear();
  release_entries(self, released);
}

void release_entries(CacheObject* self, Released& released) noexcept {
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
  if (state.expiry) {
    state.expiry->deadlines.clear();
    state.expiry->lifetime_ends.clear();
  }
  state.table.reset(8);
  state.length = 0;
  state.currsize = 0.0;
  ++state.version;
}

}  // namespace kestrin::core

#pragma once

// The table of entries behind a Cache: finding a key, and adding, replacing and removing entries
// in step with the engine. No function here runs Python code except find (a key's __eq__), so the
// table and the engine never disagree while Python code runs.
//
// A change may throw from the engine (std::bad_alloc and anything else) or from the table's own
// growth. The table allocates before it changes anything and removes entries without
// allocating, so a throw leaves it consistent in itself; what the engine had done by then is
// found out by resync_with_engine, which the caller runs before any Python code.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "module/core/cache_object.h"
#include "module/core/key_hash.h"
#include "module/core/released.h"

namespace kestrin::core {

// Whether two exact str objects are equal, compared in place: dict's own fast path, which no
// Python code can reach.
inline bool equal_exact_strings(PyObject* held, PyObject* key) {
  const Py_ssize_t length = PyUnicode_GET_LENGTH(held);
  const int kind = PyUnicode_KIND(held);
  return length == PyUnicode_GET_LENGTH(key) && kind == PyUnicode_KIND(key) &&
         std::memcmp(PyUnicode_DATA(held), PyUnicode_DATA(key),
                     static_cast<std::size_t>(length) * static_cast<std::size_t>(kind)) == 0;
}

// Whether two exact tuples are equal by their items alone, as call keys mostly are: each pair
// the same object, equal exact ints or equal exact strs. 1 equal, 0 unequal (an exact int or
// str differs), -1 unknown: the items need their own comparison.
inline int equal_exact_tuples(PyObject* held, PyObject* key) {
  const Py_ssize_t length = PyTuple_GET_SIZE(held);
  if (length != PyTuple_GET_SIZE(key)) return 0;
  for (Py_ssize_t i = 0; i < length; ++i) {
    PyObject* ours = PyTuple_GET_ITEM(held, i);
    PyObject* theirs = PyTuple_GET_ITEM(key, i);
    if (ours == theirs) continue;
    if (PyLong_CheckExact(ours) && PyLong_CheckExact(theirs)) {
      if (!equal_exact_ints(ours, theirs)) return 0;
      continue;
    }
    if (!PyUnicode_CheckExact(ours) || !PyUnicode_CheckExact(theirs)) return -1;
    if (!equal_exact_strings(ours, theirs)) return 0;
  }
  return 1;
}

// Whether a held key equals `key` by C alone, as int's, str's and tuple's own comparisons would
// tell: 1 equal, 0 unequal, -1 unknown (only __eq__ can tell).
inline int equal_in_c(PyObject* held, PyObject* key) {
  if (PyLong_CheckExact(held) && PyLong_CheckExact(key)) return equal_exact_ints(held, key);
  if (PyUnicode_CheckExact(held) && PyUnicode_CheckExact(key)) {
    return equal_exact_strings(held, key);
  }
  if (PyTuple_CheckExact(held) && PyTuple_CheckExact(key)) return equal_exact_tuples(held, key);
  return -1;
}

// Where an absent key's entry goes in the key table: the empty slot its probe ended at, valid
// while the cache's version is the one it was found at and the table has not grown.
struct FreeSlot {
  static constexpr std::uint64_t kUnknown = ~std::uint64_t{0};
  std::uint64_t slot = kUnknown;
  std::uint64_t version = 0;
};

// find as far as it goes without Python code: 1 with the index in *found_index, 0 when absent,
// -1 when a held key of the same hash needs its __eq__, which find then calls.
inline int find_in_c(const CacheState& state, PyObject* key, Py_hash_t hash,
                     std::int64_t* found_index) {
  int outcome = 0;
  state.table.probe(static_cast<std::uint64_t>(hash), [&](std::int64_t index) {
    const Entry& entry = state.entries[static_cast<std::size_t>(index)];
    if (entry.key == key) {
      outcome = 1;
    } else {
      if (entry.hash != hash) return false;
      outcome = equal_in_c(entry.key, key);
      if (outcome == 0) return false;
    }
    *found_index = index;
    return true;
  });
  return outcome;
}

// find_in_c for a set, which also learns the slot an absent key takes. Its own copy of the
// probe: one shared with the lookups changes how the compiler inlines the get, at a cost there.
inline int find_in_c(const CacheState& state, PyObject* key, Py_hash_t hash,
                     std::int64_t* found_index, FreeSlot& free_slot) {
  int outcome = 0;
  const std::uint64_t stop =
      state.table.probe(static_cast<std::uint64_t>(hash), [&](std::int64_t index) {
        const Entry& entry = state.entries[static_cast<std::size_t>(index)];
        if (entry.key == key) {
          outcome = 1;
        } else {
          if (entry.hash != hash) return false;
          outcome = equal_in_c(entry.key, key);
          if (outcome == 0) return false;
        }
        *found_index = index;
        return true;
      });
  if (outcome == 0) free_slot = FreeSlot{stop, state.version};
  return outcome;
}

// find once a held key's __eq__ is needed, out of line.
int find_comparing(CacheObject* self, PyObject* key, Py_hash_t hash, std::int64_t* found_index);

// Finds the entry holding `key` (borrowed): 1 with its index in *found_index, 0 when absent
// (*found_index -1), -1 with an exception set. A key's __eq__ may change the cache; the lookup
// then starts again, as dict's does.
inline int find(CacheObject* self, PyObject* key, Py_hash_t hash, std::int64_t* found_index) {
  const int known = find_in_c(*self->state, key, hash, found_index);
  if (known < 0) return find_comparing(self, key, hash, found_index);
  if (known == 0) *found_index = -1;
  return known;
}

// find for a set: an absent key found in C alone comes with the slot it takes.
inline int find(CacheObject* self, PyObject* key, Py_hash_t hash, std::int64_t* found_index,
                FreeSlot& free_slot) {
  const int known = find_in_c(*self->state, key, hash, found_index, free_slot);
  if (known < 0) return find_comparing(self, key, hash, found_index);
  if (known == 0) *found_index = -1;
  return known;
}

inline double measure_of(const std::vector<double>& column, std::int64_t index) {
  return column.empty() ? 1.0 : column[static_cast<std::size_t>(index)];
}

inline double cost_of(const CacheState& state, std::int64_t index) {
  return measure_of(state.costs, index);
}

inline double size_of(const CacheState& state, std::int64_t index) {
  return measure_of(state.sizes, index);
}

// Stores a key known to be absent (in `free_slot` when its find said where): its index, or -1
// when the pipeline refused it and nothing is stored. Key and value are borrowed: the entry
// takes references of its own. The entries the change lets go of, here and below, pass their
// references to `released`.
std::int64_t add_entry(CacheObject* self, PyObject* key, Py_hash_t hash, PyObject* value,
                       double cost, double size, const FreeSlot& free_slot, Released& released);
// Replaces the value (borrowed) of a held key, then evicts others by policy while the weights
// exceed maxsize.
void replace_entry(CacheObject* self, std::int64_t index, PyObject* value, double cost, double size,
                   Released& released);
// Forgets the entry at `index` (the engine has already let it go); `evicted` counts it as an
// eviction and hands it to on_evict.
void remove_entry(CacheObject* self, std::int64_t index, Released& released, bool evicted);
// Removes the entries the engine has evicted.
void drain_evicted(CacheObject* self, Released& released);
// After a change that threw half-way: the entries the engine evicted leave the table as
// evictions, and any other entry the engine does not hold (the key being set, say, or one the
// engine lost on its way out) is dropped, so that the table holds what the engine holds again.
void resync_with_engine(CacheObject* self, Released& released) noexcept;
// Empties the engine, then the table.
void clear_entries(CacheObject* self, Released& released);
// Empties the table alone, for an engine that goes with it.
void release_entries(CacheObject* self, Released& released) noexcept;

}  // namespace kestrin::core

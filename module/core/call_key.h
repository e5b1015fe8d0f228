#pragma once

// A call's cache key read in place from its arguments: the hash and the equality the tuple
// kestrin.cachetools.keys.hashkey makes of them has, so that a hit builds no tuple. The key
// is the tuple of the positional arguments, then, with keywords, the mark and the
// (name, value) pairs sorted by name.

#include <array>
#include <cstdint>

#include "module/core/entry_table.h"

namespace kestrin::core {

// Keyword positions sorted by name: calls pass few keywords, and names are distinct str, so an
// insertion sort on the stack serves nearly every call.
class KeywordOrder {
 public:
  // Check ready() after: sorting more names than fit on the stack allocates.
  explicit KeywordOrder(PyObject* kwnames)
      : size_(kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames)), data_(inline_.data()) {
    if (size_ != 0) sort(kwnames);
  }
  ~KeywordOrder() {
    if (data_ != inline_.data()) PyMem_Free(data_);
  }
  KeywordOrder(const KeywordOrder&) = delete;
  KeywordOrder& operator=(const KeywordOrder&) = delete;

  // False with MemoryError set when the names could not be sorted.
  bool ready() const { return data_ != nullptr; }
  Py_ssize_t size() const { return size_; }
  // Position in kwnames of the keyword sorted i-th.
  Py_ssize_t operator[](Py_ssize_t i) const { return data_[i]; }

 private:
  static constexpr Py_ssize_t kInline = 8;
  void sort(PyObject* kwnames);
  Py_ssize_t size_;
  std::array<Py_ssize_t, kInline> inline_;
  Py_ssize_t* data_;
};

struct CallArguments {
  PyObject* mark;
  PyObject* const* args;  // the positional arguments, then the keywords' values
  Py_ssize_t nargs;
  PyObject* kwnames;  // nullptr without keywords
  const KeywordOrder& order;

  // hash(key): CPython's tuple hash (the same in 3.11 to 3.13) over the items' hashes, with
  // each pair hashed as the 2-tuple it is. -1 with an exception set.
  Py_hash_t hash() const;
  // A new reference to the key itself, or nullptr with an exception set.
  PyObject* build() const;
  // Whether `held`, an entry's key, equals the key, comparing it item by item as a tuple's ==
  // would: 1 equal, 0 unequal, -1 with an exception set, -2 when a key of another shape needs
  // its own comparison with the built tuple. `changed()` tells after each item's __eq__ (Python
  // code that may change the cache) whether to stop with -3, `held` being no longer known.
  template <typename Changed>
  int match(PyObject* held, Changed&& changed) const;

 private:
  template <typename Changed>
  static int equal_item(PyObject* held, PyObject* ours, PyObject* theirs, Changed&& changed);
};

template <typename Changed>
int CallArguments::equal_item(PyObject* held, PyObject* ours, PyObject* theirs,
                              Changed&& changed) {
  if (ours == theirs) return 1;
  if (PyUnicode_CheckExact(ours) && PyUnicode_CheckExact(theirs)) {
    return equal_exact_strings(ours, theirs) ? 1 : 0;
  }
  if (PyLong_CheckExact(ours) && PyLong_CheckExact(theirs)) {
    return equal_exact_ints(ours, theirs) ? 1 : 0;
  }
  // The entry may leave the cache while __eq__ runs: its key, and so `ours`, stay alive.
  Py_INCREF(held);
  const int equal = PyObject_RichCompareBool(ours, theirs, Py_EQ);
  Py_DECREF(held);
  if (equal < 0) return -1;
  return changed() ? -3 : equal;
}

template <typename Changed>
int CallArguments::match(PyObject* held, Changed&& changed) const {
  if (!PyTuple_CheckExact(held)) return -2;
  const Py_ssize_t keywords = order.size();
  if (PyTuple_GET_SIZE(held) != (keywords == 0 ? nargs : nargs + 1 + keywords)) return 0;
  for (Py_ssize_t i = 0; i < nargs; ++i) {
    const int equal = equal_item(held, PyTuple_GET_ITEM(held, i), args[i], changed);
    if (equal != 1) return equal;
  }
  if (keywords == 0) return 1;
  int equal = equal_item(held, PyTuple_GET_ITEM(held, nargs), mark, changed);
  if (equal != 1) return equal;
  for (Py_ssize_t i = 0; i < keywords; ++i) {
    PyObject* pair = PyTuple_GET_ITEM(held, nargs + 1 + i);
    if (!PyTuple_CheckExact(pair) || PyTuple_GET_SIZE(pair) != 2) return -2;
    const Py_ssize_t at = order[i];
    equal = equal_item(held, PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(kwnames, at), changed);
    if (equal != 1) return equal;
    equal = equal_item(held, PyTuple_GET_ITEM(pair, 1), args[nargs + at], changed);
    if (equal != 1) return equal;
  }
  return 1;
}

// find for the key the call's arguments make, built only when a held key needs it: 1 with the
// entry's index in *found_index, 0 when absent, -1 with an exception set.
inline int find_call(CacheObject* self, const CallArguments& call, Py_hash_t hash,
                     std::int64_t* found_index) {
  CacheState& state = *self->state;
  while (true) {
    const std::uint64_t version = state.version;
    std::int64_t found = -1;
    int outcome = 0;
    state.table.probe(static_cast<std::uint64_t>(hash), [&](std::int64_t index) {
      const Entry& entry = state.entries[static_cast<std::size_t>(index)];
      if (entry.hash != hash) return false;
      outcome = call.match(entry.key, [&] { return state.version != version; });
      found = index;
      return outcome != 0;
    });
    if (outcome == 1) {
      *found_index = found;
      return 1;
    }
    if (outcome == 0) return 0;
    if (outcome == -1) return -1;
    if (outcome == -2) {
      PyObject* key = call.build();
      if (key == nullptr) return -1;
      const int status = find(self, key, hash, found_index);
      Py_DECREF(key);
      return status;
    }
  }
}

}  // namespace kestrin::core

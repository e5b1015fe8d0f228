#pragma once

// The layout of a kestrin.Cache object and what every file of the type shares. Internal to the
// module: only the type's own files include it.

#include "module/core/python_compat.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "module/core/engine.h"
#include "module/core/key_table.h"
#include "module/core/module_state.h"

namespace kestrin::core {

struct Expiry;

// A weighted cache never holds more entries than this, whatever its maxsize.
constexpr std::uint64_t kWeightedItemLimit = std::uint64_t{1} << 20;
// Nor does any cache hold more items than this: the engine reserves address space for its
// capacity, so a larger bound (sys.maxsize, say) holds this many.
constexpr std::uint64_t kItemLimit = std::uint64_t{1} << 28;

// A bounded cache's entry table is reserved whole from this many entries on, where the
// allocation is fresh pages that become resident as entries fill them and no growth copies a
// full table; a smaller one doubles up to its bound as it fills.
constexpr std::uint64_t kReservedEntries = std::uint64_t{1} << 16;

// Key and value are strong references; the key is nullptr for a free entry.
struct Entry {
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_hash_t hash = 0;
};

struct Stats {
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t evictions = 0;
  std::uint64_t refusals = 0;
  std::uint64_t expirations = 0;
  double miss_cost = 0.0;
  double cost_saved = 0.0;
};

// Everything a Cache holds beside its Python settings. Allocated once per object and reset in
// place, so a pointer to it stays valid while Python code runs inside a call.
struct CacheState {
  std::vector<Entry> entries;
  // Each entry's cost and size, beside the entries rather than in them: a column is kept only
  // once a value other than 1 reaches it, so a cache of unit items spends nothing on either.
  std::vector<double> costs;
  std::vector<double> sizes;
  std::vector<std::int64_t> free_indices;
  KeyTable table;
  std::unique_ptr<Engine> engine;  // none for maxsize 0 or math.inf: nothing is ever evicted
  std::uint64_t length = 0;
  double maxsize = 0.0;
  double currsize = 0.0;
  // Moves on every change of which keys are held, so a lookup or an iterator whose Python
  // code changed the cache notices.
  std::uint64_t version = 0;
  // Moves on every (re)initialisation, so a set whose Python code re-initialised the cache
  // notices that its measures belong to other settings.
  std::uint64_t configuration = 0;
  Stats stats;
  std::unique_ptr<Expiry> expiry;  // none until an item may expire (expiry.h)
};

// Every PyObject* member is a strong reference, or nullptr.
struct CacheObject {
  PyObject_HEAD CacheState* state;
  PyObject* weakrefs;
  PyObject* maxsize;
  PyObject* getsizeof;  // as given, or nullptr
  PyObject* sizer;      // what measures a value: getsizeof, a subclass's method, or nullptr
  PyObject* getcost;
  PyObject* on_evict;
  PyObject* layout;
  PyObject* sample_rate;
  PyObject* seed;
  // The expiry settings as given (expiry.h); nullptr when absent.
  PyObject* ttl;
  PyObject* tti;
  PyObject* timer;
  PyObject* ttu;
};

struct IteratorObject {
  PyObject_HEAD CacheObject* cache;
  int kind;  // 0 keys, 1 values, 2 items
  std::size_t next;
  std::uint64_t version;
  // An expiring cache is iterated over a snapshot of its (index, key) pairs, with the time held
  // while the iterator is suspended (under the configuration it was held in); nullptr otherwise.
  std::vector<std::pair<std::size_t, PyObject*>>* snapshot;
  bool holding_time;
  std::uint64_t held_under;
  // Set while a next() runs: the timer it calls must not advance the same iterator.
  bool running;
};

extern PyTypeObject cache_type;

// A static type, as a literal would give it: one reference, no base yet.
inline PyTypeObject new_static_type() {
  PyTypeObject type{};
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&type), 1);
  return type;
}

// After a call into Python: false with RuntimeError when that code re-initialised the cache,
// whose state read before the call then belongs to other settings.
inline bool still_configured(const CacheObject* self, std::uint64_t configuration,
                             const char* during) {
  if (self->state->configuration == configuration) return true;
  PyErr_Format(PyExc_RuntimeError, "Cache was re-initialised while %s", during);
  return false;
}

inline bool ready(CacheObject* self) {
  if (self->state != nullptr && self->maxsize != nullptr) return true;
  PyErr_SetString(PyExc_RuntimeError, "Cache.__init__ was not called");
  return false;
}

// An int when the number is whole, as cachetools reports sizes; a float otherwise.
inline PyObject* number_object(double value) {
  if (value == std::floor(value) && std::fabs(value) < 9007199254740992.0) {
    return PyLong_FromDouble(value);
  }
  return PyFloat_FromDouble(value);
}

}  // namespace kestrin::core

#include "module/core/cache_type.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cache/recommended_settings.h"
#include "module/core/engine.h"
#include "module/core/key_table.h"

namespace kestrin::core {

namespace {

// A weighted cache never holds more entries than this, whatever its maxsize.
constexpr std::uint64_t kWeightedItemLimit = std::uint64_t{1} << 20;
// Beyond this many items a bound is refused: the engine's storage is allocated up front.
constexpr std::uint64_t kItemLimit = std::uint64_t{1} << 28;

struct Entry {
  PyObject* key = nullptr;  // nullptr for a free entry
  PyObject* value = nullptr;
  Py_hash_t hash = 0;
};

struct Stats {
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t evictions = 0;
  std::uint64_t refusals = 0;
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
  Stats stats;
};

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
};

struct IteratorObject {
  PyObject_HEAD CacheObject* cache;
  int kind;  // 0 keys, 1 values, 2 items
  std::size_t next;
  std::uint64_t version;
};

extern PyTypeObject cache_type;
extern PyTypeObject iterator_type;

PyObject* unit_size_function = nullptr;
PyObject* zero = nullptr;
PyObject* getsizeof_descriptor = nullptr;
PyObject* mapping_abc = nullptr;
PyObject* view_types[3] = {nullptr, nullptr, nullptr};

// References one call let go of, released only once the cache is consistent again, with the
// evicted pairs handed to on_evict after that.
class Released {
 public:
  Released() = default;
  Released(const Released&) = delete;
  Released& operator=(const Released&) = delete;
  ~Released() {
    for (std::size_t i = 0; i < inline_count_; ++i) Py_DECREF(inline_[i]);
    for (PyObject* object : more_) Py_DECREF(object);
    for (auto& [key, value] : evicted_) {
      Py_DECREF(key);
      Py_DECREF(value);
    }
  }

  void drop(PyObject* object) {
    if (inline_count_ < kInline) {
      inline_[inline_count_++] = object;
    } else {
      more_.push_back(object);
    }
  }

  void evict(PyObject* key, PyObject* value, bool notify) {
    if (notify) {
      evicted_.emplace_back(key, value);
    } else {
      drop(key);
      drop(value);
    }
  }

  // Releases the dropped references, then calls on_evict(key, value) for each evicted pair in
  // order. On an exception the remaining pairs are still released, not notified; -1 is
  // returned with that exception set.
  int finish(PyObject* on_evict) {
    std::vector<std::pair<PyObject*, PyObject*>> evicted = std::move(evicted_);
    evicted_.clear();
    int status = 0;
    for (auto& [key, value] : evicted) {
      if (status == 0 && on_evict != nullptr) {
        PyObject* result = PyObject_CallFunctionObjArgs(on_evict, key, value, nullptr);
        if (result == nullptr) {
          status = -1;
        } else {
          Py_DECREF(result);
        }
      }
      Py_DECREF(key);
      Py_DECREF(value);
    }
    return status;
  }

 private:
  static constexpr std::size_t kInline = 4;
  PyObject* inline_[kInline] = {};
  std::size_t inline_count_ = 0;
  std::vector<PyObject*> more_;
  std::vector<std::pair<PyObject*, PyObject*>> evicted_;
};

// ---- the table of entries ----------------------------------------------------------------

// Whether two exact str objects are equal, compared in place: dict's own fast path, which no
// Python code can reach.
bool equal_exact_strings(PyObject* held, PyObject* key) {
  const Py_ssize_t length = PyUnicode_GET_LENGTH(held);
  const int kind = PyUnicode_KIND(held);
  return length == PyUnicode_GET_LENGTH(key) && kind == PyUnicode_KIND(key) &&
         std::memcmp(PyUnicode_DATA(held), PyUnicode_DATA(key),
                     static_cast<std::size_t>(length) * static_cast<std::size_t>(kind)) == 0;
}

// Index of the entry holding `key`: -1 when absent, -2 with an exception set. A key's __eq__
// may change the cache; the lookup then starts again, as dict's does.
std::int64_t find(CacheObject* self, PyObject* key, Py_hash_t hash) {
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
      if (PyUnicode_CheckExact(held) && PyUnicode_CheckExact(key)) {
        if (!equal_exact_strings(held, key)) return false;
        found = index;
        return true;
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
    if (failed) return -2;
    if (!restart) return found;
  }
}

auto hash_of(const CacheState& state) {
  return [&state](std::int64_t index) {
    return static_cast<std::uint64_t>(state.entries[static_cast<std::size_t>(index)].hash);
  };
}

double measure_of(const std::vector<double>& column, std::int64_t index) {
  return column.empty() ? 1.0 : column[static_cast<std::size_t>(index)];
}

void set_measure(std::vector<double>& column, std::size_t entry_count, std::int64_t index,
                 double value) {
  if (column.empty()) {
    if (value == 1.0) return;
    column.assign(entry_count, 1.0);
  }
  column[static_cast<std::size_t>(index)] = value;
}

double cost_of(const CacheState& state, std::int64_t index) {
  return measure_of(state.costs, index);
}

double size_of(const CacheState& state, std::int64_t index) {
  return measure_of(state.sizes, index);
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

// Stores a key known to be absent. False when the pipeline refused it: nothing is stored.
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

// Replaces the value of a held key, then evicts others by policy while the weights exceed
// maxsize.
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

// ---- measuring values ----------------------------------------------------------------------

// A finite, non-negative number from a user callable; `what` names the callable.
bool read_measure(PyObject* result, const char* what, double& out) {
  if (result == nullptr) return false;
  const double number = PyFloat_AsDouble(result);
  Py_DECREF(result);
  if (number == -1.0 && PyErr_Occurred()) return false;
  if (!(number >= 0.0) || std::isinf(number)) {
    PyErr_Format(PyExc_ValueError, "%s must return a finite number >= 0", what);
    return false;
  }
  out = number;
  return true;
}

bool measure_size(CacheObject* self, PyObject* value, double& size) {
  if (self->sizer == nullptr) {
    size = 1.0;
    return true;
  }
  return read_measure(PyObject_CallOneArg(self->sizer, value), "getsizeof", size);
}

bool read_cost(PyObject* cost_object, double& cost) {
  const double number = PyFloat_AsDouble(cost_object);
  if (number == -1.0 && PyErr_Occurred()) return false;
  if (!(number >= 0.0)) {
    PyErr_SetString(PyExc_ValueError, "cost must be a number >= 0");
    return false;
  }
  cost = number;
  return true;
}

bool measure_cost(CacheObject* self, PyObject* key, PyObject* value, PyObject* given,
                  double& cost) {
  if (given != nullptr && given != Py_None) return read_cost(given, cost);
  if (self->getcost == nullptr) {
    cost = 1.0;
    return true;
  }
  PyObject* result = PyObject_CallFunctionObjArgs(self->getcost, key, value, nullptr);
  if (result == nullptr) return false;
  const bool ok = read_cost(result, cost);
  Py_DECREF(result);
  return ok;
}

PyObject* number_object(double value) {
  if (value == std::floor(value) && std::fabs(value) < 9007199254740992.0) {
    return PyLong_FromDouble(value);
  }
  return PyFloat_FromDouble(value);
}

// ---- operations ----------------------------------------------------------------------------

bool ready(CacheObject* self) {
  if (self->state != nullptr && self->maxsize != nullptr) return true;
  PyErr_SetString(PyExc_RuntimeError, "Cache.__init__ was not called");
  return false;
}

// Sets key to value; `cost` may be nullptr. 0 on success, -1 with an exception set.
int set_item(CacheObject* self, PyObject* key, PyObject* value, PyObject* cost_object) {
  if (!ready(self)) return -1;
  const Py_hash_t hash = PyObject_Hash(key);
  if (hash == -1) return -1;
  double size = 0.0;
  double cost = 0.0;
  if (!measure_size(self, value, size)) return -1;
  if (size > self->state->maxsize) {
    PyErr_SetString(PyExc_ValueError, "value too large");
    return -1;
  }
  if (!measure_cost(self, key, value, cost_object, cost)) return -1;
  // The last Python code before the change: from here to finish() the cache only runs C++.
  const std::int64_t index = find(self, key, hash);
  if (index == -2) return -1;
  Released released;
  if (index >= 0) {
    replace_entry(self, index, value, cost, size, released);
  } else {
    add_entry(self, key, hash, value, cost, size, released);
  }
  return released.finish(self->on_evict);
}

PyObject* call_missing(CacheObject* self, PyObject* key) {
  if (Py_TYPE(self) != &cache_type) {
    static PyObject* name = PyUnicode_InternFromString("__missing__");
    PyObject* missing = _PyType_Lookup(Py_TYPE(self), name);
    if (missing != nullptr) {
      Py_INCREF(missing);
      PyObject* result = PyObject_CallFunctionObjArgs(missing, self, key, nullptr);
      Py_DECREF(missing);
      return result;
    }
  }
  PyErr_SetObject(PyExc_KeyError, key);
  return nullptr;
}

// The held value, counted as a hit, or nullptr with no exception for a miss (counted).
PyObject* lookup_counted(CacheObject* self, PyObject* key, bool& failed) {
  failed = false;
  if (!ready(self)) {
    failed = true;
    return nullptr;
  }
  const Py_hash_t hash = PyObject_Hash(key);
  if (hash == -1) {
    failed = true;
    return nullptr;
  }
  const std::int64_t index = find(self, key, hash);
  if (index == -2) {
    failed = true;
    return nullptr;
  }
  CacheState& state = *self->state;
  if (index < 0) {
    ++state.stats.misses;
    return nullptr;
  }
  const Entry& entry = state.entries[static_cast<std::size_t>(index)];
  ++state.stats.hits;
  state.stats.cost_saved += cost_of(state, index);
  if (state.engine) {
    state.engine->touch(static_cast<std::uint64_t>(index), static_cast<std::uint64_t>(entry.hash));
  }
  return Py_NewRef(entry.value);
}

PyObject* cache_subscript(PyObject* op, PyObject* key) {
  CacheObject* self = reinterpret_cast<CacheObject*>(op);
  bool failed = false;
  PyObject* value = lookup_counted(self, key, failed);
  if (value != nullptr || failed) return value;
  return call_missing(self, key);
}

// Removes a held key: its value, or nullptr (no exception) when absent, or nullptr with an
// exception set.
PyObject* take_item(CacheObject* self, PyObject* key) {
  if (!ready(self)) return nullptr;
  const Py_hash_t hash = PyObject_Hash(key);
  if (hash == -1) return nullptr;
  const std::int64_t index = find(self, key, hash);
  if (index < 0) return nullptr;
  CacheState& state = *self->state;
  PyObject* value = Py_NewRef(state.entries[static_cast<std::size_t>(index)].value);
  {
    Released released;
    if (state.engine) {
      const Entry& entry = state.entries[static_cast<std::size_t>(index)];
      state.engine->erase(static_cast<std::uint64_t>(index),
                          static_cast<std::uint64_t>(entry.hash));
    }
    remove_entry(self, index, released, false);
  }
  return value;
}

int cache_ass_subscript(PyObject* op, PyObject* key, PyObject* value) {
  CacheObject* self = reinterpret_cast<CacheObject*>(op);
  if (value != nullptr) return set_item(self, key, value, nullptr);
  PyObject* old = take_item(self, key);
  if (old == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
    return -1;
  }
  Py_DECREF(old);
  return 0;
}

Py_ssize_t cache_length(PyObject* op) {
  CacheObject* self = reinterpret_cast<CacheObject*>(op);
  if (!ready(self)) return -1;
  return static_cast<Py_ssize_t>(self->state->length);
}

int cache_contains(PyObject* op, PyObject* key) {
  CacheObject* self = reinterpret_cast<CacheObject*>(op);
  if (!ready(self)) return -1;
  const Py_hash_t hash = PyObject_Hash(key);
  if (hash == -1) return -1;
  const std::int64_t index = find(self, key, hash);
  if (index == -2) return -1;
  return index >= 0 ? 1 : 0;
}

bool check_positional(const char* name, Py_ssize_t nargs, Py_ssize_t low, Py_ssize_t high) {
  if (nargs >= low && nargs <= high) return true;
  PyErr_Format(PyExc_TypeError, "%s expected from %zd to %zd arguments, got %zd", name, low, high,
               nargs);
  return false;
}

PyObject* cache_get(PyObject* op, PyObject* const* args, Py_ssize_t nargs) {
  if (!check_positional("get", nargs, 1, 2)) return nullptr;
  bool failed = false;
  PyObject* value = lookup_counted(reinterpret_cast<CacheObject*>(op), args[0], failed);
  if (value != nullptr || failed) return value;
  return Py_NewRef(nargs > 1 ? args[1] : Py_None);
}

PyObject* cache_set(PyObject* op, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"key", "value", "cost", nullptr};
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  PyObject* cost = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:set", const_cast<char**>(names), &key,
                                   &value, &cost)) {
    return nullptr;
  }
  if (set_item(reinterpret_cast<CacheObject*>(op), key, value, cost) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* cache_pop(PyObject* op, PyObject* const* args, Py_ssize_t nargs) {
  if (!check_positional("pop", nargs, 1, 2)) return nullptr;
  PyObject* value = take_item(reinterpret_cast<CacheObject*>(op), args[0]);
  if (value != nullptr || PyErr_Occurred()) return value;
  if (nargs > 1) return Py_NewRef(args[1]);
  PyErr_SetObject(PyExc_KeyError, args[0]);
  return nullptr;
}

PyObject* cache_setdefault(PyObject* op, PyObject* const* args, Py_ssize_t nargs) {
  if (!check_positional("setdefault", nargs, 1, 2)) return nullptr;
  CacheObject* self = reinterpret_cast<CacheObject*>(op);
  bool failed = false;
  PyObject* value = lookup_counted(self, args[0], failed);
  if (value != nullptr || failed) return value;
  PyObject* fallback = nargs > 1 ? args[1] : Py_None;
  if (set_item(self, args[0], fallback, nullptr) < 0) return nullptr;
  return Py_NewRef(fallback);
}

PyObject* cache_popitem(PyObject* op, PyObject*) {
  CacheObject* self = reinterpret_cast<CacheObject*>(op);
  if (!ready(self)) return nullptr;
  CacheState& state = *self->state;
  std::int64_t index = -1;
  if (state.engine) {
    if (const std::optional<std::uint64_t> victim = state.engine->evict_by_policy()) {
      index = static_cast<std::int64_t>(*victim);
    }
  } else {
    for (std::size_t i = 0; i < state.entries.size() && index < 0; ++i) {
      if (state.entries[i].key != nullptr) index = static_cast<std::int64_t>(i);
    }
  }
  if (index < 0) {
    PyErr_SetString(PyExc_KeyError, "popitem(): cache is empty");
    PyObject* error = PyErr_GetRaisedException();
    PyException_SetContext(error, nullptr);
    reinterpret_cast<PyBaseExceptionObject*>(error)->suppress_context = 1;
    PyErr_SetRaisedException(error);
    return nullptr;
  }
  const Entry& entry = state.entries[static_cast<std::size_t>(index)];
  PyObject* pair = PyTuple_Pack(2, entry.key, entry.value);
  if (pair == nullptr) return nullptr;
  Released released;
  remove_entry(self, index, released, false);
  if (state.engine) drain_evicted(self, released);
  if (released.finish(self->on_evict) < 0) {
    Py_DECREF(pair);
    return nullptr;
  }
  return pair;
}

PyObject* cache_clear(PyObject* op, PyObject*) {
  CacheObject* self = reinterpret_cast<CacheObject*>(op);
  if (!ready(self)) return nullptr;
  {
    Released released;
    clear_entries(self, released);
  }
  Py_RETURN_NONE;
}

int update_from_pairs(CacheObject* self, PyObject* iterable) {
  PyObject* iterator = PyObject_GetIter(iterable);
  if (iterator == nullptr) return -1;
  while (PyObject* item = PyIter_Next(iterator)) {
    PyObject* pair = PySequence_Fast(item, "Cache.update: an item is not a (key, value) pair");
    Py_DECREF(item);
    if (pair == nullptr || PySequence_Fast_GET_SIZE(pair) != 2) {
      if (pair != nullptr) {
        PyErr_SetString(PyExc_ValueError, "Cache.update: an item is not a (key, value) pair");
      }
      Py_XDECREF(pair);
      Py_DECREF(iterator);
      return -1;
    }
    const int status = set_item(self, PySequence_Fast_GET_ITEM(pair, 0),
                                PySequence_Fast_GET_ITEM(pair, 1), nullptr);
    Py_DECREF(pair);
    if (status < 0) {
      Py_DECREF(iterator);
      return -1;
    }
  }
  Py_DECREF(iterator);
  return PyErr_Occurred() ? -1 : 0;
}

int update_from(CacheObject* self, PyObject* source) {
  if (PyDict_Check(source)) {
    // A snapshot: setting may run Python code that changes the dict.
    PyObject* items = PyDict_Items(source);
    if (items == nullptr) return -1;
    const int status = update_from_pairs(self, items);
    Py_DECREF(items);
    return status;
  }
  PyObject* keys_method = nullptr;
  if (PyObject_GetOptionalAttrString(source, "keys", &keys_method) < 0) return -1;
  if (keys_method == nullptr) return update_from_pairs(self, source);
  PyObject* keys = PyObject_CallNoArgs(keys_method);
  Py_DECREF(keys_method);
  if (keys == nullptr) return -1;
  PyObject* iterator = PyObject_GetIter(keys);
  Py_DECREF(keys);
  if (iterator == nullptr) return -1;
  while (PyObject* key = PyIter_Next(iterator)) {
    PyObject* value = PyObject_GetItem(source, key);
    const int status = value == nullptr ? -1 : set_item(self, key, value, nullptr);
    Py_XDECREF(value);
    Py_DECREF(key);
    if (status < 0) {
      Py_DECREF(iterator);
      return -1;
    }
  }
  Py_DECREF(iterator);
  return PyErr_Occurred() ? -1 : 0;
}

PyObject* cache_update(PyObject* op, PyObject* args, PyObject* kwargs) {
  CacheObject* self = reinterpret_cast<CacheObject*>(op);
  PyObject* source = nullptr;
  if (!PyArg_UnpackTuple(args, "update", 0, 1, &source)) return nullptr;
  if (source != nullptr && update_from(self, source) < 0) return nullptr;
  if (kwargs != nullptr && update_from(self, kwargs) < 0) return nullptr;
  Py_RETURN_NONE;
}

// A plain dict of the held items; no access is counted.
PyObject* as_dict(CacheObject* self) {
  PyObject* dict = PyDict_New();
  if (dict == nullptr) return nullptr;
  const std::uint64_t version = self->state->version;
  for (std::size_t i = 0; i < self->state->entries.size(); ++i) {
    const Entry entry = self->state->entries[i];
    if (entry.key == nullptr) continue;
    Py_INCREF(entry.key);
    Py_INCREF(entry.value);
    const int status = PyDict_SetItem(dict, entry.key, entry.value);
    Py_DECREF(entry.key);
    Py_DECREF(entry.value);
    if (status < 0) {
      Py_DECREF(dict);
      return nullptr;
    }
    if (self->state->version != version) {
      Py_DECREF(dict);
      PyErr_SetString(PyExc_RuntimeError, "Cache changed size during iteration");
      return nullptr;
    }
  }
  return dict;
}

PyObject* cache_richcompare(PyObject* op, PyObject* other, int comparison) {
  if (comparison != Py_EQ && comparison != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  const int is_mapping = PyObject_IsInstance(other, mapping_abc);
  if (is_mapping < 0) return nullptr;
  if (is_mapping == 0) Py_RETURN_NOTIMPLEMENTED;
  CacheObject* self = reinterpret_cast<CacheObject*>(op);
  if (!ready(self)) return nullptr;
  PyObject* mine = as_dict(self);
  if (mine == nullptr) return nullptr;
  PyObject* theirs = nullptr;
  if (PyObject_TypeCheck(other, &cache_type)) {
    CacheObject* cache = reinterpret_cast<CacheObject*>(other);
    theirs = ready(cache) ? as_dict(cache) : nullptr;
  } else {
    PyObject* items = PyObject_CallMethod(other, "items", nullptr);
    if (items != nullptr) {
      theirs = PyDict_New();
      if (theirs != nullptr && PyDict_MergeFromSeq2(theirs, items, 1) < 0) Py_CLEAR(theirs);
      Py_DECREF(items);
    }
  }
  if (theirs == nullptr) {
    Py_DECREF(mine);
    return nullptr;
  }
  PyObject* result = PyObject_RichCompare(mine, theirs, comparison);
  Py_DECREF(mine);
  Py_DECREF(theirs);
  return result;
}

PyObject* cache_repr(PyObject* op) {
  CacheObject* self = reinterpret_cast<CacheObject*>(op);
  PyObject* name = PyType_GetName(Py_TYPE(op));
  if (name == nullptr) return nullptr;
  PyObject* result = nullptr;
  const int entered = ready(self) ? Py_ReprEnter(op) : -1;
  if (entered > 0) {
    result = PyUnicode_FromFormat("%U(...)", name);
  } else if (entered == 0) {
    PyObject* items = as_dict(self);
    PyObject* currsize = number_object(self->state->currsize);
    if (items != nullptr && currsize != nullptr) {
      result = PyUnicode_FromFormat("%U(%R, maxsize=%R, currsize=%R)", name, items, self->maxsize,
                                    currsize);
    }
    Py_XDECREF(items);
    Py_XDECREF(currsize);
    Py_ReprLeave(op);
  }
  Py_DECREF(name);
  return result;
}

// ---- iteration and views -------------------------------------------------------------------

PyObject* make_iterator(CacheObject* self, int kind) {
  if (!ready(self)) return nullptr;
  IteratorObject* iterator = PyObject_GC_New(IteratorObject, &iterator_type);
  if (iterator == nullptr) return nullptr;
  iterator->cache = reinterpret_cast<CacheObject*>(Py_NewRef(reinterpret_cast<PyObject*>(self)));
  iterator->kind = kind;
  iterator->next = 0;
  iterator->version = self->state->version;
  PyObject_GC_Track(iterator);
  return reinterpret_cast<PyObject*>(iterator);
}

PyObject* cache_iter(PyObject* op) { return make_iterator(reinterpret_cast<CacheObject*>(op), 0); }

PyObject* cache_iter_values(PyObject* op, PyObject*) {
  return make_iterator(reinterpret_cast<CacheObject*>(op), 1);
}

PyObject* cache_iter_items(PyObject* op, PyObject*) {
  return make_iterator(reinterpret_cast<CacheObject*>(op), 2);
}

PyObject* make_view(PyObject* op, int kind) {
  if (view_types[kind] == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "kestrin._core is used without the kestrin package");
    return nullptr;
  }
  return PyObject_CallOneArg(view_types[kind], op);
}

PyObject* cache_keys(PyObject* op, PyObject*) { return make_view(op, 0); }
PyObject* cache_values(PyObject* op, PyObject*) { return make_view(op, 1); }
PyObject* cache_items(PyObject* op, PyObject*) { return make_view(op, 2); }

PyObject* iterator_next(PyObject* op) {
  IteratorObject* iterator = reinterpret_cast<IteratorObject*>(op);
  if (iterator->cache == nullptr) return nullptr;
  CacheState& state = *iterator->cache->state;
  if (state.version != iterator->version) {
    PyErr_SetString(PyExc_RuntimeError, "Cache changed size during iteration");
    return nullptr;
  }
  while (iterator->next < state.entries.size()) {
    const Entry& entry = state.entries[iterator->next++];
    if (entry.key == nullptr) continue;
    if (iterator->kind == 0) return Py_NewRef(entry.key);
    if (iterator->kind == 1) return Py_NewRef(entry.value);
    return PyTuple_Pack(2, entry.key, entry.value);
  }
  Py_CLEAR(iterator->cache);
  return nullptr;
}

int iterator_traverse(PyObject* op, visitproc visit, void* arg) {
  Py_VISIT(reinterpret_cast<IteratorObject*>(op)->cache);
  return 0;
}

void iterator_dealloc(PyObject* op) {
  PyObject_GC_UnTrack(op);
  Py_XDECREF(reinterpret_cast<IteratorObject*>(op)->cache);
  PyObject_GC_Del(op);
}

// ---- settings ------------------------------------------------------------------------------

// maxsize as a bound in items or weight: an int >= 0, or math.inf. Sets `normalised` to the
// object the maxsize attribute reports.
bool read_maxsize(PyObject* given, double& bound, bool& unbounded, PyObject*& normalised) {
  unbounded = false;
  if (PyFloat_Check(given)) {
    const double value = PyFloat_AS_DOUBLE(given);
    if (std::isnan(value) || value < 0.0) {
      PyErr_SetString(PyExc_ValueError, "maxsize must be an int >= 0 or math.inf");
      return false;
    }
    if (std::isinf(value)) {
      unbounded = true;
      bound = value;
      normalised = Py_NewRef(given);
      return true;
    }
    if (value != std::floor(value)) {
      PyErr_SetString(PyExc_ValueError, "maxsize must be a whole number of items or math.inf");
      return false;
    }
    normalised = PyLong_FromDouble(value);
  } else if (PyIndex_Check(given)) {
    normalised = PyNumber_Index(given);
  } else {
    PyErr_Format(PyExc_TypeError, "maxsize must be an int or math.inf, not %.100s",
                 Py_TYPE(given)->tp_name);
    return false;
  }
  if (normalised == nullptr) return false;
  const int negative = PyObject_RichCompareBool(normalised, zero, Py_LT);
  if (negative != 0) {
    if (negative > 0) PyErr_SetString(PyExc_ValueError, "maxsize must be an int >= 0 or math.inf");
    Py_CLEAR(normalised);
    return false;
  }
  bound = PyLong_AsDouble(normalised);
  if (bound == -1.0 && PyErr_Occurred()) {
    Py_CLEAR(normalised);
    return false;
  }
  return true;
}

bool check_callable(PyObject*& slot, const char* name) {
  if (slot == Py_None) slot = nullptr;
  if (slot != nullptr && !PyCallable_Check(slot)) {
    PyErr_Format(PyExc_TypeError, "%s must be callable or None, not %.100s", name,
                 Py_TYPE(slot)->tp_name);
    return false;
  }
  return true;
}

// An unsigned 64-bit setting: TypeError for a non-int, ValueError outside [low, 2**64).
bool read_unsigned(PyObject* given, const char* name, std::uint64_t low, std::uint64_t& out) {
  if (!PyLong_Check(given) || PyBool_Check(given)) {
    PyErr_Format(PyExc_TypeError, "%s must be an int, not %.100s", name, Py_TYPE(given)->tp_name);
    return false;
  }
  const unsigned long long value = PyLong_AsUnsignedLongLong(given);
  if ((value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) || value < low) {
    PyErr_Clear();
    PyErr_Format(PyExc_ValueError, "%s must be an int from %llu to 2**64 - 1", name,
                 static_cast<unsigned long long>(low));
    return false;
  }
  out = value;
  return true;
}

constexpr std::uint64_t kMaxLayoutBlocks = 8;

bool block_type_named(const char* name, BlockType& type) {
  const std::string text = name;
  if (text == "fifo") {
    type = BlockType::kFifo;
  } else if (text == "alru") {
    type = BlockType::kAlru;
  } else if (text == "cost_aware_lfu") {
    type = BlockType::kCostAwareLfu;
  } else {
    return false;
  }
  return true;
}

bool layout_type_error() {
  PyErr_SetString(PyExc_TypeError, "layout must be a sequence of (block type, quanta) pairs");
  return false;
}

// layout: a sequence of (block type, quanta) pairs, first block first, whose quanta add up to
// the number of quanta (1 to capacity).
bool read_layout(PyObject* given, std::uint64_t capacity, CacheSettings& settings) {
  if (PyUnicode_Check(given) || PyBytes_Check(given)) return layout_type_error();
  PyObject* sequence = PySequence_Fast(given, "layout");
  if (sequence == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    PyErr_Clear();
    return layout_type_error();
  }
  std::vector<BlockSettings> blocks;
  std::uint64_t total = 0;
  bool ok = true;
  for (Py_ssize_t i = 0; ok && i < PySequence_Fast_GET_SIZE(sequence); ++i) {
    PyObject* pair = PySequence_Fast_GET_ITEM(sequence, i);
    if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2 ||
        !PyUnicode_Check(PyTuple_GET_ITEM(pair, 0))) {
      ok = layout_type_error();
      break;
    }
    const char* name = PyUnicode_AsUTF8(PyTuple_GET_ITEM(pair, 0));
    BlockSettings block;
    if (name == nullptr) {
      ok = false;
    } else if (!block_type_named(name, block.type)) {
      PyErr_Format(PyExc_ValueError,
                   "layout: unknown block type %R (expected 'fifo', 'alru' or 'cost_aware_lfu')",
                   PyTuple_GET_ITEM(pair, 0));
      ok = false;
    } else {
      ok = read_unsigned(PyTuple_GET_ITEM(pair, 1), "layout quanta", 0, block.initial_quanta);
      total += block.initial_quanta;
      blocks.push_back(block);
    }
  }
  Py_DECREF(sequence);
  if (!ok) return false;
  if (blocks.size() < 2 || blocks.size() > kMaxLayoutBlocks) {
    PyErr_Format(PyExc_ValueError, "layout must have from 2 to %llu blocks",
                 static_cast<unsigned long long>(kMaxLayoutBlocks));
    return false;
  }
  if (total == 0 || total > capacity) {
    PyErr_Format(PyExc_ValueError,
                 "layout: the quanta must add up to 1 .. %llu (the capacity in items)",
                 static_cast<unsigned long long>(capacity));
    return false;
  }
  settings.blocks = std::move(blocks);
  settings.num_of_quanta = total;
  return true;
}

void clear_settings(CacheObject* self) {
  Py_CLEAR(self->maxsize);
  Py_CLEAR(self->getsizeof);
  Py_CLEAR(self->sizer);
  Py_CLEAR(self->getcost);
  Py_CLEAR(self->on_evict);
  Py_CLEAR(self->layout);
  Py_CLEAR(self->sample_rate);
  Py_CLEAR(self->seed);
}

// Validates every setting before anything changes, then (re)configures the cache in place.
int configure(CacheObject* self, PyObject* maxsize, PyObject* getsizeof, PyObject* getcost,
              PyObject* on_evict, PyObject* layout, PyObject* sample_rate, PyObject* seed) {
  double bound = 0.0;
  bool unbounded = false;
  PyObject* normalised = nullptr;
  if (!read_maxsize(maxsize, bound, unbounded, normalised)) return -1;
  std::unique_ptr<PyObject, void (*)(PyObject*)> hold(normalised,
                                                      [](PyObject* o) { Py_XDECREF(o); });
  if (!check_callable(getsizeof, "getsizeof") || !check_callable(getcost, "getcost") ||
      !check_callable(on_evict, "on_evict")) {
    return -1;
  }
  if (layout == Py_None) layout = nullptr;
  if (sample_rate == Py_None) sample_rate = nullptr;
  if (seed == Py_None) seed = nullptr;

  PyObject* sizer = getsizeof;
  if (sizer == nullptr && Py_TYPE(self) != &cache_type) {
    static PyObject* name = PyUnicode_InternFromString("getsizeof");
    PyObject* found = _PyType_Lookup(Py_TYPE(self), name);
    if (found != nullptr && found != getsizeof_descriptor) {
      // A subclass's own getsizeof; bound now, so a value is measured with one call.
      sizer = PyObject_GetAttr(reinterpret_cast<PyObject*>(self), name);
      if (sizer == nullptr) return -1;
      Py_DECREF(sizer);  // held again below, with the other settings
    }
  }
  const bool weighted = sizer != nullptr;

  std::uint64_t seed_value = 0;
  if (seed != nullptr && !read_unsigned(seed, "seed", 0, seed_value)) return -1;
  std::uint64_t rate = 0;
  if (sample_rate != nullptr) {
    if (!read_unsigned(sample_rate, "sample_rate", 1, rate)) return -1;
    if (!is_power_of_two(rate)) {
      PyErr_SetString(PyExc_ValueError, "sample_rate must be a power of two >= 1");
      return -1;
    }
  }
  std::unique_ptr<Engine> engine;
  if (!unbounded && bound >= 1.0) {
    const double items =
        weighted ? std::min(bound, static_cast<double>(kWeightedItemLimit)) : bound;
    if (items > static_cast<double>(kItemLimit)) {
      PyErr_SetString(PyExc_ValueError,
                      "maxsize: at most 2**28 items; use math.inf for a cache without a bound");
      return -1;
    }
    CacheSettings settings = recommended_settings(static_cast<std::uint64_t>(items));
    // The engine keys are tagged entry indices (see Engine).
    settings.dense_keys_tagged = true;
    if (seed != nullptr) settings.seed = seed_value;
    if (sample_rate != nullptr) settings.sample_rate = rate;
    if (layout != nullptr && !read_layout(layout, settings.capacity, settings)) return -1;
    try {
      engine = std::make_unique<Engine>(settings);
    } catch (const std::bad_alloc& error) {
      // The engine's failures say what could not be allocated.
      PyErr_SetString(PyExc_MemoryError, error.what());
      return -1;
    } catch (const std::exception& error) {
      PyErr_Format(PyExc_ValueError, "settings refused by the engine: %s", error.what());
      return -1;
    }
  } else if (layout != nullptr) {
    CacheSettings unused;
    if (!read_layout(layout, ~std::uint64_t{0}, unused)) return -1;
  }

  {
    Released released;
    clear_entries(self, released);
    CacheState& state = *self->state;
    state.engine = std::move(engine);
    // Reserved, not touched: the pages become resident as entries fill them, and no growth
    // copies a full table while the old one is still held.
    if (state.engine) state.entries.reserve(state.engine->capacity() + 1);
    state.maxsize = bound;
    state.stats = Stats{};
  }
  clear_settings(self);
  self->maxsize = hold.release();
  self->getsizeof = Py_XNewRef(getsizeof);
  self->sizer = Py_XNewRef(sizer);
  self->getcost = Py_XNewRef(getcost);
  self->on_evict = Py_XNewRef(on_evict);
  self->layout = Py_XNewRef(layout);
  self->sample_rate = Py_XNewRef(sample_rate);
  self->seed = Py_XNewRef(seed);
  return 0;
}

int cache_init(PyObject* op, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"maxsize", "getsizeof",   "getcost", "on_evict",
                                "layout",  "sample_rate", "seed",    nullptr};
  PyObject* maxsize = nullptr;
  PyObject* getsizeof = Py_None;
  PyObject* getcost = Py_None;
  PyObject* on_evict = Py_None;
  PyObject* layout = Py_None;
  PyObject* sample_rate = Py_None;
  PyObject* seed = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O$OOOOO:Cache", const_cast<char**>(names),
                                   &maxsize, &getsizeof, &getcost, &on_evict, &layout, &sample_rate,
                                   &seed)) {
    return -1;
  }
  return configure(reinterpret_cast<CacheObject*>(op), maxsize, getsizeof, getcost, on_evict,
                   layout, sample_rate, seed);
}

PyObject* cache_new(PyTypeObject* type, PyObject*, PyObject*) {
  CacheObject* self = reinterpret_cast<CacheObject*>(type->tp_alloc(type, 0));
  if (self == nullptr) return nullptr;
  try {
    self->state = new CacheState();
  } catch (const std::bad_alloc&) {
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  return reinterpret_cast<PyObject*>(self);
}

int cache_traverse(PyObject* op, visitproc visit, void* arg) {
  CacheObject* self = reinterpret_cast<CacheObject*>(op);
  Py_VISIT(self->getsizeof);
  Py_VISIT(self->sizer);
  Py_VISIT(self->getcost);
  Py_VISIT(self->on_evict);
  Py_VISIT(self->layout);
  if (self->state != nullptr) {
    for (const Entry& entry : self->state->entries) {
      Py_VISIT(entry.key);
      Py_VISIT(entry.value);
    }
  }
  return 0;
}

int cache_gc_clear(PyObject* op) {
  CacheObject* self = reinterpret_cast<CacheObject*>(op);
  if (self->state != nullptr) {
    Released released;
    clear_entries(self, released);
  }
  Py_CLEAR(self->getsizeof);
  Py_CLEAR(self->sizer);
  Py_CLEAR(self->getcost);
  Py_CLEAR(self->on_evict);
  Py_CLEAR(self->layout);
  return 0;
}

// A static type: a subclass's own dealloc and traverse take care of the reference to its type.
void cache_dealloc(PyObject* op) {
  CacheObject* self = reinterpret_cast<CacheObject*>(op);
  PyTypeObject* type = Py_TYPE(op);
  PyObject_GC_UnTrack(op);
  PyObject_ClearWeakRefs(op);
  cache_gc_clear(op);
  clear_settings(self);
  delete self->state;
  self->state = nullptr;
  type->tp_free(op);
}

// ---- attributes, statistics, pickling ------------------------------------------------------

PyObject* get_maxsize(PyObject* op, void*) {
  CacheObject* self = reinterpret_cast<CacheObject*>(op);
  if (!ready(self)) return nullptr;
  return Py_NewRef(self->maxsize);
}

PyObject* get_currsize(PyObject* op, void*) {
  CacheObject* self = reinterpret_cast<CacheObject*>(op);
  if (!ready(self)) return nullptr;
  return number_object(self->state->currsize);
}

PyObject* get_getsizeof(PyObject* op, void*) {
  CacheObject* self = reinterpret_cast<CacheObject*>(op);
  return Py_NewRef(self->getsizeof != nullptr ? self->getsizeof : unit_size_function);
}

PyObject* get_layout(PyObject* op, void*) {
  CacheObject* self = reinterpret_cast<CacheObject*>(op);
  if (!ready(self)) return nullptr;
  if (!self->state->engine) Py_RETURN_NONE;
  const std::string layout = self->state->engine->layout();
  return PyUnicode_FromStringAndSize(layout.data(), static_cast<Py_ssize_t>(layout.size()));
}

PyObject* cache_stats(PyObject* op, PyObject*) {
  CacheObject* self = reinterpret_cast<CacheObject*>(op);
  if (!ready(self)) return nullptr;
  const CacheState& state = *self->state;
  const Stats& stats = state.stats;
  const std::uint64_t lookups = stats.hits + stats.misses;
  PyObject* layout = get_layout(op, nullptr);
  if (layout == nullptr) return nullptr;
  const auto count = [](std::uint64_t value) { return static_cast<unsigned long long>(value); };
  return Py_BuildValue(
      "{s:K,s:K,s:d,s:d,s:d,s:K,s:K,s:N,s:K,s:K}", "hits", count(stats.hits), "misses",
      count(stats.misses), "hit_ratio",
      lookups == 0 ? 0.0 : static_cast<double>(stats.hits) / static_cast<double>(lookups),
      "miss_cost", stats.miss_cost, "cost_saved", stats.cost_saved, "evictions",
      count(stats.evictions), "refusals", count(stats.refusals), "layout", layout, "decisions",
      count(state.engine ? state.engine->decision_count() : 0), "moves",
      count(state.engine ? state.engine->move_count() : 0));
}

PyObject* or_none(PyObject* object) { return object != nullptr ? object : Py_None; }

PyObject* cache_reduce(PyObject* op, PyObject*) {
  CacheObject* self = reinterpret_cast<CacheObject*>(op);
  if (!ready(self)) return nullptr;
  PyObject* module = PyImport_ImportModule("kestrin._core");
  if (module == nullptr) return nullptr;
  PyObject* restore = PyObject_GetAttrString(module, "_restore");
  Py_DECREF(module);
  if (restore == nullptr) return nullptr;
  PyObject* items = PyList_New(0);
  for (std::size_t i = 0; items != nullptr && i < self->state->entries.size(); ++i) {
    const Entry& entry = self->state->entries[i];
    if (entry.key == nullptr) continue;
    PyObject* pair = PyTuple_Pack(2, entry.key, entry.value);
    if (pair == nullptr || PyList_Append(items, pair) < 0) Py_CLEAR(items);
    Py_XDECREF(pair);
  }
  PyObject* instance_dict = nullptr;
  if (items != nullptr && PyObject_GetOptionalAttrString(op, "__dict__", &instance_dict) < 0) {
    Py_CLEAR(items);
  }
  if (items == nullptr) {
    Py_DECREF(restore);
    return nullptr;
  }
  return Py_BuildValue("N(O(OOOOOOO))(NN)", restore, Py_TYPE(op), self->maxsize,
                       or_none(self->getsizeof), or_none(self->getcost), or_none(self->on_evict),
                       or_none(self->layout), or_none(self->sample_rate), or_none(self->seed),
                       items, instance_dict != nullptr ? instance_dict : Py_NewRef(Py_None));
}

PyObject* cache_setstate(PyObject* op, PyObject* state) {
  CacheObject* self = reinterpret_cast<CacheObject*>(op);
  PyObject* items = nullptr;
  PyObject* instance_dict = nullptr;
  if (!PyArg_ParseTuple(state, "OO:__setstate__", &items, &instance_dict)) return nullptr;
  if (instance_dict != Py_None) {
    PyObject* own = PyObject_GetAttrString(op, "__dict__");
    if (own == nullptr) return nullptr;
    const int status = PyDict_Update(own, instance_dict);
    Py_DECREF(own);
    if (status < 0) return nullptr;
  }
  if (update_from_pairs(self, items) < 0) return nullptr;
  Py_RETURN_NONE;
}

// _restore(cls, settings): a cache of class cls built from its settings, without calling a
// subclass's __init__ (its attributes come back with the state).
PyObject* module_restore(PyObject*, PyObject* args) {
  PyTypeObject* type = nullptr;
  PyObject* settings = nullptr;
  if (!PyArg_ParseTuple(args, "O!O!:_restore", &PyType_Type, &type, &PyTuple_Type, &settings)) {
    return nullptr;
  }
  if (!PyType_IsSubtype(type, &cache_type) || PyTuple_GET_SIZE(settings) != 7) {
    PyErr_SetString(PyExc_TypeError, "_restore: not the settings of a kestrin.Cache");
    return nullptr;
  }
  PyObject* empty = PyTuple_New(0);
  if (empty == nullptr) return nullptr;
  PyObject* self = type->tp_new(type, empty, nullptr);
  Py_DECREF(empty);
  if (self == nullptr) return nullptr;
  const auto at = [settings](Py_ssize_t i) { return PyTuple_GET_ITEM(settings, i); };
  if (configure(reinterpret_cast<CacheObject*>(self), at(0), at(1), at(2), at(3), at(4), at(5),
                at(6)) < 0) {
    Py_DECREF(self);
    return nullptr;
  }
  return self;
}

PyObject* module_unit_size(PyObject*, PyObject*) { return PyLong_FromLong(1); }

PyObject* module_set_views(PyObject*, PyObject* args) {
  PyObject* keys = nullptr;
  PyObject* values = nullptr;
  PyObject* items = nullptr;
  if (!PyArg_UnpackTuple(args, "_set_views", 3, 3, &keys, &values, &items)) return nullptr;
  Py_XSETREF(view_types[0], Py_NewRef(keys));
  Py_XSETREF(view_types[1], Py_NewRef(values));
  Py_XSETREF(view_types[2], Py_NewRef(items));
  Py_RETURN_NONE;
}

PyMethodDef cache_methods[] = {
    {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cache_get)), METH_FASTCALL,
     "get(key, default=None): the value of key, counted as an access, or default."},
    {"set", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cache_set)),
     METH_VARARGS | METH_KEYWORDS,
     "set(key, value, cost=None): cache[key] = value, with what a miss of key costs."},
    {"pop", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cache_pop)), METH_FASTCALL,
     "pop(key[, default]): removes key and returns its value."},
    {"setdefault", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cache_setdefault)),
     METH_FASTCALL, "setdefault(key, default=None)"},
    {"popitem", cache_popitem, METH_NOARGS,
     "Evicts and returns the (key, value) the policy would evict next; KeyError when empty."},
    {"clear", cache_clear, METH_NOARGS, "Removes every item; the layout and statistics stay."},
    {"update", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cache_update)),
     METH_VARARGS | METH_KEYWORDS, "update([other], **kwargs)"},
    {"keys", cache_keys, METH_NOARGS, nullptr},
    {"values", cache_values, METH_NOARGS, nullptr},
    {"items", cache_items, METH_NOARGS, nullptr},
    {"_iter_values", cache_iter_values, METH_NOARGS, nullptr},
    {"_iter_items", cache_iter_items, METH_NOARGS, nullptr},
    {"stats", cache_stats, METH_NOARGS,
     "hits, misses, hit_ratio, miss_cost, cost_saved, evictions, refusals, layout, decisions and "
     "moves."},
    {"__reduce__", cache_reduce, METH_NOARGS, nullptr},
    {"__setstate__", cache_setstate, METH_O, nullptr},
    {"__class_getitem__", Py_GenericAlias, METH_O | METH_CLASS, "Cache[K, V] for annotations."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef cache_getset[] = {
    {"maxsize", get_maxsize, nullptr, "The bound: items, or weight with getsizeof.", nullptr},
    {"currsize", get_currsize, nullptr, "The sum of the held values' sizes.", nullptr},
    {"getsizeof", get_getsizeof, nullptr, "The size of a value (1 unless given).", nullptr},
    {"layout", get_layout, nullptr, "Each block's type and quanta; None without a bound.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMappingMethods cache_mapping = {cache_length, cache_subscript, cache_ass_subscript};

PySequenceMethods cache_sequence = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, cache_contains, nullptr, nullptr,
};

PyMethodDef module_methods[] = {
    {"_restore", module_restore, METH_VARARGS, nullptr},
    {"_unit_size", module_unit_size, METH_O,
     "The size of any value in a cache without getsizeof: 1."},
    {"_set_views", module_set_views, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// A static type, as a literal would give it: one reference, no base yet.
PyTypeObject new_static_type() {
  PyTypeObject type{};
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&type), 1);
  return type;
}

PyTypeObject cache_type = [] {
  PyTypeObject type = new_static_type();
  type.tp_name = "kestrin.Cache";
  type.tp_basicsize = sizeof(CacheObject);
  type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC |
                  Py_TPFLAGS_MAPPING;
  // A member of its own rather than Py_TPFLAGS_MANAGED_WEAKREF, which 3.11 lacks.
  type.tp_weaklistoffset = offsetof(CacheObject, weakrefs);
  type.tp_doc = PyDoc_STR(
      "Cache(maxsize, getsizeof=None, *, getcost=None, on_evict=None, layout=None, "
      "sample_rate=None, seed=None)\n\nA bounded mapping from any hashable keys to any values, "
      "evicting by the Kestrin engine's adaptive, cost-aware policy.");
  type.tp_new = cache_new;
  type.tp_init = cache_init;
  type.tp_dealloc = cache_dealloc;
  type.tp_traverse = cache_traverse;
  type.tp_clear = cache_gc_clear;
  type.tp_repr = cache_repr;
  type.tp_hash = PyObject_HashNotImplemented;
  type.tp_richcompare = cache_richcompare;
  type.tp_iter = cache_iter;
  type.tp_as_mapping = &cache_mapping;
  type.tp_as_sequence = &cache_sequence;
  type.tp_methods = cache_methods;
  type.tp_getset = cache_getset;
  return type;
}();

PyTypeObject iterator_type = [] {
  PyTypeObject type = new_static_type();
  type.tp_name = "kestrin._core.CacheIterator";
  type.tp_basicsize = sizeof(IteratorObject);
  type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  type.tp_dealloc = iterator_dealloc;
  type.tp_traverse = iterator_traverse;
  type.tp_iter = PyObject_SelfIter;
  type.tp_iternext = iterator_next;
  return type;
}();

}  // namespace

bool is_cache(PyObject* object) { return PyObject_TypeCheck(object, &cache_type); }

PyObject* cache_lookup(PyObject* cache, PyObject* key, bool& failed) {
  return lookup_counted(reinterpret_cast<CacheObject*>(cache), key, failed);
}

int add_cache_type(PyObject* module) {
  if (PyType_Ready(&cache_type) < 0 || PyType_Ready(&iterator_type) < 0) return -1;
  if (PyModule_AddFunctions(module, module_methods) < 0) return -1;
  unit_size_function = PyObject_GetAttrString(module, "_unit_size");
  getsizeof_descriptor = PyDict_GetItemString(cache_type.tp_dict, "getsizeof");
  PyObject* abc = PyImport_ImportModule("collections.abc");
  if (abc == nullptr || unit_size_function == nullptr || getsizeof_descriptor == nullptr) {
    Py_XDECREF(abc);
    return -1;
  }
  Py_INCREF(getsizeof_descriptor);
  zero = PyLong_FromLong(0);
  mapping_abc = PyObject_GetAttrString(abc, "Mapping");
  Py_DECREF(abc);
  if (mapping_abc == nullptr) return -1;
  return PyModule_AddObjectRef(module, "Cache", reinterpret_cast<PyObject*>(&cache_type));
}

}  // namespace kestrin::core

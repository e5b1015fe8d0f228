#include "module/core/replay.h"

#include <cstdint>
#include <cstring>
#include <span>

#include "module/core/cache_methods.h"
#include "module/core/cache_type.h"
#include "replay/reference_policies.h"

namespace kestrin::core {

namespace {

// A contiguous buffer of 8-byte items of one format ("q" for key numbers, "d" for costs),
// released with the object.
class Column {
 public:
  Column() = default;
  Column(const Column&) = delete;
  Column& operator=(const Column&) = delete;
  ~Column() {
    if (held_) PyBuffer_Release(&view_);
  }

  // False with TypeError set when `source` is not such a buffer.
  bool read(PyObject* source, const char* format, const char* name) {
    if (PyObject_GetBuffer(source, &view_, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) < 0) return false;
    held_ = true;
    if (view_.itemsize != 8 || view_.format == nullptr || std::strcmp(view_.format, format) != 0) {
      PyErr_Format(PyExc_TypeError, "%s must be a buffer of format '%s'", name, format);
      return false;
    }
    return true;
  }

  template <typename Item>
  std::span<const Item> items() const {
    return {static_cast<const Item*>(view_.buf), static_cast<std::size_t>(view_.len / 8)};
  }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// The key numbers of `source`, checked to be below `distinct`; false with an exception set.
bool read_keys(PyObject* source, std::uint64_t distinct, Column& column,
               std::span<const std::uint64_t>& keys) {
  if (!column.read(source, "q", "keys")) return false;
  keys = column.items<std::uint64_t>();
  for (const std::uint64_t key : keys) {
    if (key >= distinct) {
      PyErr_SetString(PyExc_ValueError, "keys must be numbers from 0 below distinct");
      return false;
    }
  }
  return true;
}

// One cost per key number, or none for `costs` None.
bool read_costs(PyObject* source, std::size_t count, Column& column,
                std::span<const double>& costs) {
  if (source == Py_None) return true;
  if (!column.read(source, "d", "costs")) return false;
  costs = column.items<double>();
  if (costs.size() == count) return true;
  PyErr_SetString(PyExc_ValueError, "costs must hold one cost per key");
  return false;
}

bool read_size(PyObject* source, std::uint64_t& size) {
  size = PyLong_AsUnsignedLongLong(source);
  if (size == static_cast<std::uint64_t>(-1) && PyErr_Occurred()) return false;
  if (size >= 1) return true;
  PyErr_SetString(PyExc_ValueError, "size must be >= 1");
  return false;
}

PyObject* misses_object(std::uint64_t count, double cost) {
  return Py_BuildValue("(Kd)", static_cast<unsigned long long>(count), cost);
}

// _replay_kestrin(cache, keys, numbers, costs): for each key number, cache.get(keys[number])
// and on a miss cache.set(keys[number], True, cost=cost), all in C. Returns (misses,
// missed cost).
PyObject* replay_kestrin(PyObject*, PyObject* args) {
  PyObject* cache = nullptr;
  PyObject* keys = nullptr;
  PyObject* numbers = nullptr;
  PyObject* cost_source = nullptr;
  if (!PyArg_ParseTuple(args, "OO!OO:_replay_kestrin", &cache, &PyTuple_Type, &keys, &numbers,
                        &cost_source)) {
    return nullptr;
  }
  if (!is_cache(cache)) {
    PyErr_SetString(PyExc_TypeError, "cache must be a kestrin.Cache");
    return nullptr;
  }
  Column key_column;
  Column cost_column;
  std::span<const std::uint64_t> requests;
  std::span<const double> costs;
  if (!read_keys(numbers, static_cast<std::uint64_t>(PyTuple_GET_SIZE(keys)), key_column,
                 requests) ||
      !read_costs(cost_source, requests.size(), cost_column, costs)) {
    return nullptr;
  }
  CacheObject* self = reinterpret_cast<CacheObject*>(cache);
  std::uint64_t misses = 0;
  double missed_cost = 0.0;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // Read again at its use: a key's __eq__ or a callable of the cache may have written to the
    // buffer since it was checked.
    const std::uint64_t number = requests[i];
    if (number >= static_cast<std::uint64_t>(PyTuple_GET_SIZE(keys))) {
      PyErr_SetString(PyExc_ValueError, "keys must be numbers from 0 below distinct");
      return nullptr;
    }
    PyObject* key = PyTuple_GET_ITEM(keys, static_cast<Py_ssize_t>(number));
    PyObject* value = nullptr;
    const int found = lookup_counted(self, key, &value);
    if (found < 0) return nullptr;
    if (found == 1) {
      Py_DECREF(value);
      continue;
    }
    ++misses;
    PyObject* cost = nullptr;
    if (!costs.empty()) {
      cost = PyFloat_FromDouble(costs[i]);
      if (cost == nullptr) return nullptr;
    }
    missed_cost += costs.empty() ? 1.0 : costs[i];
    const int stored = set_item(self, key, Py_True, cost);
    Py_XDECREF(cost);
    if (stored < 0) return nullptr;
  }
  return misses_object(misses, missed_cost);
}

// _replay_lru(numbers, distinct, size, costs): (misses, missed cost) of exact LRU.
PyObject* replay_lru(PyObject*, PyObject* args) {
  PyObject* numbers = nullptr;
  unsigned long long distinct = 0;
  PyObject* size_object = nullptr;
  PyObject* cost_source = nullptr;
  if (!PyArg_ParseTuple(args, "OKOO:_replay_lru", &numbers, &distinct, &size_object,
                        &cost_source)) {
    return nullptr;
  }
  Column key_column;
  Column cost_column;
  std::span<const std::uint64_t> keys;
  std::span<const double> costs;
  std::uint64_t size = 0;
  if (!read_keys(numbers, distinct, key_column, keys) ||
      !read_costs(cost_source, keys.size(), cost_column, costs) || !read_size(size_object, size)) {
    return nullptr;
  }
  const replay::Misses misses = replay::lru_misses(keys, distinct, size, costs);
  return misses_object(misses.count, misses.cost);
}

// _replay_optimal(numbers, distinct, size): the misses of the offline optimum.
PyObject* replay_optimal(PyObject*, PyObject* args) {
  PyObject* numbers = nullptr;
  unsigned long long distinct = 0;
  PyObject* size_object = nullptr;
  if (!PyArg_ParseTuple(args, "OKO:_replay_optimal", &numbers, &distinct, &size_object)) {
    return nullptr;
  }
  Column key_column;
  std::span<const std::uint64_t> keys;
  std::uint64_t size = 0;
  if (!read_keys(numbers, distinct, key_column, keys) || !read_size(size_object, size)) {
    return nullptr;
  }
  return PyLong_FromUnsignedLongLong(replay::optimal_misses(keys, distinct, size));
}

PyMethodDef replay_methods[] = {
    {"_replay_kestrin", replay_kestrin, METH_VARARGS,
     "_replay_kestrin(cache, keys, numbers, costs) -> (misses, missed_cost)"},
    {"_replay_lru", replay_lru, METH_VARARGS,
     "_replay_lru(numbers, distinct, size, costs) -> (misses, missed_cost)"},
    {"_replay_optimal", replay_optimal, METH_VARARGS,
     "_replay_optimal(numbers, distinct, size) -> misses"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_replay_functions(PyObject* module) { return PyModule_AddFunctions(module, replay_methods); }

}  // namespace kestrin::core

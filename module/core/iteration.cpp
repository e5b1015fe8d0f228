// Iterators over the entry table, and the views (their types come from the kestrin package).

#include "module/core/cache_methods.h"

#include <new>

namespace kestrin::core {

namespace {

// Items may expire while an expiring cache is iterated, so it is iterated over a snapshot:
// items set meanwhile are not visited, items gone meanwhile are skipped, and no change of the
// cache stops the iteration.
bool take_snapshot(IteratorObject* iterator) {
  const CacheState& state = *iterator->cache->state;
  try {
    iterator->snapshot = new std::vector<std::pair<std::size_t, PyObject*>>();
    iterator->snapshot->reserve(static_cast<std::size_t>(state.length));
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  for (std::size_t i = 0; i < state.entries.size(); ++i) {
    if (state.entries[i].key != nullptr) {
      iterator->snapshot->emplace_back(i, Py_NewRef(state.entries[i].key));
    }
  }
  return true;
}

void stop_holding(IteratorObject* iterator) {
  if (!iterator->holding_time) return;
  iterator->holding_time = false;
  end_time_hold(iterator->cache, iterator->held_under);
}

void drop_snapshot(IteratorObject* iterator) {
  stop_holding(iterator);
  if (iterator->snapshot == nullptr) return;
  std::vector<std::pair<std::size_t, PyObject*>>* snapshot = iterator->snapshot;
  iterator->snapshot = nullptr;
  for (auto& [index, key] : *snapshot) Py_DECREF(key);
  delete snapshot;
}

PyObject* produce(const IteratorObject* iterator, const Entry& entry) {
  if (iterator->kind == 0) return Py_NewRef(entry.key);
  if (iterator->kind == 1) return Py_NewRef(entry.value);
  return PyTuple_Pack(2, entry.key, entry.value);
}

// The next item of the snapshot still held and not expired. The time stays held while the
// iterator is suspended, so that what it handed out is read at the time it was found alive.
PyObject* snapshot_next(IteratorObject* iterator) {
  CacheObject* cache = iterator->cache;
  stop_holding(iterator);
  while (iterator->next < iterator->snapshot->size()) {
    const auto [index, key] = (*iterator->snapshot)[iterator->next++];
    const auto still_held = [&] {
      return index < cache->state->entries.size() && cache->state->entries[index].key == key;
    };
    if (!still_held()) continue;
    if (cache->state->expiry == nullptr) return produce(iterator, cache->state->entries[index]);
    if (!hold_time(cache, iterator->held_under)) return nullptr;
    iterator->holding_time = true;
    if (still_held() && cache->state->expiry != nullptr &&
        !has_expired(*cache->state->expiry, static_cast<std::int64_t>(index),
                     cache->state->expiry->held)) {
      return produce(iterator, cache->state->entries[index]);
    }
    stop_holding(iterator);
  }
  drop_snapshot(iterator);
  Py_CLEAR(iterator->cache);
  return nullptr;
}

PyObject* make_iterator(CacheObject* self, int kind) {
  if (!ready(self)) return nullptr;
  IteratorObject* iterator = PyObject_GC_New(IteratorObject, &iterator_type);
  if (iterator == nullptr) return nullptr;
  iterator->cache = reinterpret_cast<CacheObject*>(Py_NewRef(reinterpret_cast<PyObject*>(self)));
  iterator->kind = kind;
  iterator->next = 0;
  iterator->version = self->state->version;
  iterator->snapshot = nullptr;
  iterator->holding_time = false;
  iterator->held_under = 0;
  iterator->running = false;
  if (self->state->expiry && !take_snapshot(iterator)) {
    Py_DECREF(iterator);
    return nullptr;
  }
  PyObject_GC_Track(iterator);
  return reinterpret_cast<PyObject*>(iterator);
}

PyObject* make_view(PyObject* op, int kind) {
  if (module_state.view_types[kind] == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "kestrin._core is used without the kestrin package");
    return nullptr;
  }
  return PyObject_CallOneArg(module_state.view_types[kind], op);
}

PyObject* iterator_next(PyObject* op) {
  IteratorObject* iterator = reinterpret_cast<IteratorObject*>(op);
  if (iterator->cache == nullptr) return nullptr;
  if (iterator->snapshot != nullptr) {
    // The timer runs inside: were it to advance this iterator too, the snapshot and the cache
    // could go while this call still reads them.
    if (iterator->running) {
      PyErr_SetString(PyExc_RuntimeError, "Cache iterator already executing");
      return nullptr;
    }
    iterator->running = true;
    PyObject* item = snapshot_next(iterator);
    iterator->running = false;
    return item;
  }
  CacheState& state = *iterator->cache->state;
  if (state.version != iterator->version) {
    PyErr_SetString(PyExc_RuntimeError, "Cache changed size during iteration");
    return nullptr;
  }
  while (iterator->next < state.entries.size()) {
    const Entry& entry = state.entries[iterator->next++];
    if (entry.key == nullptr) continue;
    return produce(iterator, entry);
  }
  Py_CLEAR(iterator->cache);
  return nullptr;
}

int iterator_traverse(PyObject* op, visitproc visit, void* arg) {
  IteratorObject* iterator = reinterpret_cast<IteratorObject*>(op);
  Py_VISIT(iterator->cache);
  if (iterator->snapshot != nullptr) {
    for (const auto& [index, key] : *iterator->snapshot) Py_VISIT(key);
  }
  return 0;
}

void iterator_dealloc(PyObject* op) {
  PyObject_GC_UnTrack(op);
  IteratorObject* iterator = reinterpret_cast<IteratorObject*>(op);
  if (iterator->cache != nullptr) drop_snapshot(iterator);
  Py_XDECREF(iterator->cache);
  PyObject_GC_Del(op);
}

}  // namespace

PyObject* cache_iter(PyObject* op) { return make_iterator(reinterpret_cast<CacheObject*>(op), 0); }

PyObject* cache_iter_values(PyObject* op, PyObject*) {
  return make_iterator(reinterpret_cast<CacheObject*>(op), 1);
}

PyObject* cache_iter_items(PyObject* op, PyObject*) {
  return make_iterator(reinterpret_cast<CacheObject*>(op), 2);
}

PyObject* cache_keys(PyObject* op, PyObject*) { return make_view(op, 0); }

PyObject* cache_values(PyObject* op, PyObject*) { return make_view(op, 1); }

PyObject* cache_items(PyObject* op, PyObject*) { return make_view(op, 2); }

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

}  // namespace kestrin::core

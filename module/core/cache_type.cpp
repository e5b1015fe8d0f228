// kestrin.Cache: its lifecycle, attributes and statistics, and the type object.
//
// Re-entrancy. Python code runs inside a call of the type at these points only:
// - a key's __hash__ and __eq__, whenever a key is looked up. __eq__ may change the cache; the
//   lookup then starts again, as dict's does.
// - getsizeof and getcost, and a cost's __float__, in a set before anything changes. Changes
//   they make stand, and the set applies to the cache as they left it.
// - the timer, ttu, and the arithmetic and __float__ of times and lifetimes (expiry.h), before a
//   set, a read or expire() changes anything.
// - on_evict, once the set or popitem that evicted is over and the cache is whole, for each
//   evicted pair in order: also after an earlier call re-initialised the cache, which lets go of
//   on_evict but not of the pairs it is owed. Its exception propagates; the pairs left are
//   released, not notified.
// - iterating a caller's sequence (update, __setstate__, layout), a subclass's __missing__ and
//   attribute lookups (pickling), the reprs of repr, and finalisers and weakref callbacks of what
//   a call lets go of (keys, values, old settings), released only once the cache is whole.
// The rule at each point: what the call uses after it is either owned (a strong reference taken
// before it: the callables, the key and value being set, the settings being shown, a snapshot of
// the caller's sequence) or read again from the CacheState after it, never through a pointer
// taken before. CacheState is allocated once per object and stays; what it holds (entries,
// engine, Expiry) may be replaced by any of that code, cache.__init__(...) included. Work
// measured under settings that such code replaced (a size, a time, a deadline) is refused with
// RuntimeError, storing nothing: `configuration` tells. Between those points only C++ runs, the
// engine's and the entry table's, and no Python code, so the table and the engine agree whenever
// Python code can see the cache. Whatever that code does, no call crashes or loops: len,
// iteration, currsize (at most maxsize) and the statistics stay true to the held items, an
// iterator over keys that changed raises RuntimeError, and a set's eviction never chooses the
// key being set twice. A C++ exception becomes MemoryError or RuntimeError (engine_guard.h);
// the table then holds exactly what the engine holds: every other item is held as before or
// was evicted, and the key being set may or may not be held. The interpreter lock serialises
// threads, which can interleave only at the points above.

#include "module/core/cache_type.h"

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

#include "module/core/cache_methods.h"
#include "module/core/engine_guard.h"
#include "module/core/entry_table.h"
#include "module/core/expiry.h"

namespace kestrin::core {

namespace {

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
  Py_VISIT(self->maxsize);
  Py_VISIT(self->getsizeof);
  Py_VISIT(self->sizer);
  Py_VISIT(self->getcost);
  Py_VISIT(self->on_evict);
  Py_VISIT(self->layout);
  Py_VISIT(self->sample_rate);
  Py_VISIT(self->seed);
  Py_VISIT(self->ttl);
  Py_VISIT(self->tti);
  Py_VISIT(self->timer);
  Py_VISIT(self->ttu);
  if (self->state != nullptr) {
    for (const Entry& entry : self->state->entries) {
      Py_VISIT(entry.key);
      Py_VISIT(entry.value);
    }
    if (self->state->expiry) {
      Py_VISIT(self->state->expiry->held_object);
      Py_VISIT(self->state->expiry->origin);
    }
  }
  return 0;
}

// The engine goes with the entries: it is not emptied first, which could throw.
int cache_gc_clear(PyObject* op) {
  CacheObject* self = reinterpret_cast<CacheObject*>(op);
  if (self->state != nullptr) {
    Released released;
    self->state->engine.reset();
    release_entries(self, released);
    if (self->state->expiry) release_expiry(*self->state->expiry, released);
  }
  clear_settings(self);
  return 0;
}

// A static type: a subclass's own dealloc and traverse take care of the reference to its type.
// The trashcan, as CPython's containers use it, keeps a long chain of caches from recursing
// once per link.
void cache_dealloc(PyObject* op) {
  CacheObject* self = reinterpret_cast<CacheObject*>(op);
  PyTypeObject* type = Py_TYPE(op);
  PyObject_GC_UnTrack(op);
  Py_TRASHCAN_BEGIN(op, cache_dealloc)
  PyObject_ClearWeakRefs(op);
  cache_gc_clear(op);
  delete self->state;
  self->state = nullptr;
  type->tp_free(op);
  Py_TRASHCAN_END
}

PyObject* get_maxsize(PyObject* op, void*) {
  CacheObject* self = reinterpret_cast<CacheObject*>(op);
  if (!ready(self)) return nullptr;
  return Py_NewRef(self->maxsize);
}

PyObject* get_currsize(PyObject* op, void*) {
  CacheObject* self = reinterpret_cast<CacheObject*>(op);
  if (!ready(self) || !remove_due_now(self)) return nullptr;
  return number_object(self->state->currsize);
}

PyObject* get_getsizeof(PyObject* op, void*) {
  CacheObject* self = reinterpret_cast<CacheObject*>(op);
  return Py_NewRef(self->getsizeof != nullptr ? self->getsizeof : module_state.unit_size_function);
}

PyObject* get_layout(PyObject* op, void*) {
  CacheObject* self = reinterpret_cast<CacheObject*>(op);
  if (!ready(self)) return nullptr;
  if (!self->state->engine) Py_RETURN_NONE;
  std::string layout;
  if (!guarded([&] { layout = self->state->engine->layout(); })) return nullptr;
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
      "{s:K,s:K,s:d,s:d,s:d,s:K,s:K,s:K,s:N,s:K,s:K}", "hits", count(stats.hits), "misses",
      count(stats.misses), "hit_ratio",
      lookups == 0 ? 0.0 : static_cast<double>(stats.hits) / static_cast<double>(lookups),
      "miss_cost", stats.miss_cost, "cost_saved", stats.cost_saved, "evictions",
      count(stats.evictions), "expirations", count(stats.expirations), "refusals", count(stats.refusals), "layout", layout, "decisions",
      count(state.engine ? state.engine->decision_count() : 0), "moves",
      count(state.engine ? state.engine->move_count() : 0));
}

PyObject* module_unit_size(PyObject*, PyObject*) { return PyLong_FromLong(1); }

PyObject* module_set_views(PyObject*, PyObject* args) {
  PyObject* keys = nullptr;
  PyObject* values = nullptr;
  PyObject* items = nullptr;
  if (!PyArg_UnpackTuple(args, "_set_views", 3, 3, &keys, &values, &items)) return nullptr;
  Py_XSETREF(module_state.view_types[0], Py_NewRef(keys));
  Py_XSETREF(module_state.view_types[1], Py_NewRef(values));
  Py_XSETREF(module_state.view_types[2], Py_NewRef(items));
  Py_RETURN_NONE;
}

PyObject* module_set_timer_type(PyObject*, PyObject* type) {
  Py_XSETREF(module_state.timer_type, Py_NewRef(type));
  Py_RETURN_NONE;
}

PyMethodDef cache_methods[] = {
    {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cache_get)), METH_FASTCALL,
     "get(key, default=None): the value of key, counted as an access, or default."},
    {"set", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cache_set)),
     METH_FASTCALL | METH_KEYWORDS,
     "set(key, value, cost=None, *, ttl=None): cache[key] = value, with what a miss of key "
     "costs and, with ttl, the item's own time to live."},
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
     "hits, misses, hit_ratio, miss_cost, cost_saved, evictions, expirations, refusals, layout, "
     "decisions and moves."},
    {"expire", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cache_expire)),
     METH_VARARGS | METH_KEYWORDS,
     "expire(time=None): removes the items expired at time (default: now) and returns their "
     "(key, value) pairs."},
    {"_time", cache_time, METH_NOARGS, nullptr},
    {"_hold_time", cache_hold_time, METH_NOARGS, nullptr},
    {"_end_time_hold", cache_end_time_hold, METH_NOARGS, nullptr},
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
    {"ttl", get_ttl, nullptr, "The items' time to live, or None.", nullptr},
    {"tti", get_tti, nullptr, "The items' time to idle, or None.", nullptr},
    {"ttu", get_ttu, nullptr, "ttu(key, value, now): an item's deadline, or None.", nullptr},
    {"timer", get_timer, nullptr, "The timer items expire by; None for a cache without expiry.",
     nullptr},
    {"_timer_function", get_timer_function, nullptr, nullptr, nullptr},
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
    {"_set_timer_type", module_set_timer_type, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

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
      "sample_rate=None, seed=None, ttl=None, tti=None, timer=None, ttu=None)\n\nA bounded "
      "mapping from any hashable keys to any values, evicting by the Kestrin engine's adaptive, "
      "cost-aware policy; items may expire after a time to live (ttl, or ttu(key, value, now) "
      "giving each item's deadline) or a time to idle (tti), read from timer (time.monotonic).");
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

bool is_cache(PyObject* object) { return PyObject_TypeCheck(object, &cache_type); }

int cache_lookup_call(PyObject* cache, const CallArguments& call, PyObject** value) {
  return lookup_call(reinterpret_cast<CacheObject*>(cache), call, value);
}

int add_cache_type(PyObject* module) {
  if (PyType_Ready(&cache_type) < 0 || PyType_Ready(&iterator_type) < 0) return -1;
  if (PyModule_AddFunctions(module, module_methods) < 0) return -1;
  module_state.unit_size_function = PyObject_GetAttrString(module, "_unit_size");
  module_state.getsizeof_descriptor = PyDict_GetItemString(cache_type.tp_dict, "getsizeof");
  PyObject* time_module = PyImport_ImportModule("time");
  if (time_module == nullptr) return -1;
  module_state.monotonic_function = PyObject_GetAttrString(time_module, "monotonic");
  Py_DECREF(time_module);
  if (module_state.monotonic_function == nullptr) return -1;
  PyObject* abc = PyImport_ImportModule("collections.abc");
  if (abc == nullptr || module_state.unit_size_function == nullptr ||
      module_state.getsizeof_descriptor == nullptr) {
    Py_XDECREF(abc);
    return -1;
  }
  Py_INCREF(module_state.getsizeof_descriptor);
  module_state.zero = PyLong_FromLong(0);
  module_state.mapping_abc = PyObject_GetAttrString(abc, "Mapping");
  Py_DECREF(abc);
  if (module_state.zero == nullptr || module_state.mapping_abc == nullptr) return -1;
  return PyModule_AddObjectRef(module, "Cache", reinterpret_cast<PyObject*>(&cache_type));
}

}  // namespace kestrin::core

// The mapping's item operations: the hot paths (lookup, set, removal) in one place.

#include "module/core/cache_methods.h"

#include <cmath>
#include <new>
#include <optional>

#include "module/core/call_key.h"
#include "module/core/engine_guard.h"
#include "module/core/entry_table.h"

namespace kestrin::core {

namespace {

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

// A setting's callable, held for the call: the call may re-initialise the cache, which lets go
// of it.
PyObject* call_setting(PyObject* callable, PyObject* first, PyObject* second) {
  Py_INCREF(callable);
  PyObject* result = second == nullptr ? PyObject_CallOneArg(callable, first)
                                       : PyObject_CallFunctionObjArgs(callable, first, second,
                                                                      nullptr);
  Py_DECREF(callable);
  return result;
}

bool measure_size(CacheObject* self, PyObject* value, double& size) {
  if (self->sizer == nullptr) {
    size = 1.0;
    return true;
  }
  return read_measure(call_setting(self->sizer, value, nullptr), "getsizeof", size);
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
  PyObject* result = call_setting(self->getcost, key, value);
  if (result == nullptr) return false;
  const bool ok = read_cost(result, cost);
  Py_DECREF(result);
  return ok;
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

// Removes a held key: 1 with a new reference to its value in *taken, 0 when absent, -1 with an
// exception set. A key found expired is removed and reported absent.
int take_item(CacheObject* self, PyObject* key, PyObject** taken) {
  if (!ready(self)) return -1;
  const Py_hash_t hash = key_hash(key);
  if (hash == -1) return -1;
  Moment now;
  const bool timed = self->state->expiry != nullptr;
  if (timed && !read_now(self, now)) return -1;
  std::int64_t index = -1;
  const int found = find(self, key, hash, &index);
  if (found <= 0) return found;
  if (timed && !still_configured(self, now.configuration, "a key was compared")) return -1;
  CacheState& state = *self->state;
  Released released;
  PyObject* value = nullptr;
  const bool erased = guarded([&] {
    if (state.expiry && has_expired(*state.expiry, index, now.value)) {
      remove_expired(self, index, released);
      return;
    }
    value = Py_NewRef(state.entries[static_cast<std::size_t>(index)].value);
    if (state.engine) {
      const Entry& entry = state.entries[static_cast<std::size_t>(index)];
      state.engine->erase(static_cast<std::uint64_t>(index),
                          static_cast<std::uint64_t>(entry.hash));
    }
  });
  if (!erased) {
    resync_with_engine(self, released);
    Py_XDECREF(value);
    return -1;
  }
  if (value == nullptr) return 0;
  remove_entry(self, index, released, false);
  *taken = value;
  return 1;
}

bool check_positional(const char* name, Py_ssize_t nargs, Py_ssize_t low, Py_ssize_t high) {
  if (nargs >= low && nargs <= high) return true;
  PyErr_Format(PyExc_TypeError, "%s expected from %zd to %zd arguments, got %zd", name, low, high,
               nargs);
  return false;
}

}  // namespace

int set_item(CacheObject* self, PyObject* key, PyObject* value, PyObject* cost_object) {
  return set_expiring_item(self, key, value, cost_object, nullptr, nullptr);
}

namespace {

int set_held_item(CacheObject* self, PyObject* key, PyObject* value, PyObject* cost_object,
                  PyObject* ttl, const double* restored) {
  if (!ready(self)) return -1;
  const std::uint64_t configuration = self->state->configuration;
  // Measures taken under settings that a callable has since replaced are refused.
  const auto same_settings = [self, configuration] {
    return still_configured(self, configuration, "an item was being set");
  };
  const Py_hash_t hash = key_hash(key);
  if (hash == -1) return -1;
  double size = 0.0;
  double cost = 0.0;
  if (!measure_size(self, value, size) || !same_settings()) return -1;
  if (size > self->state->maxsize) {
    PyErr_SetString(PyExc_ValueError, "value too large");
    return -1;
  }
  if (!measure_cost(self, key, value, cost_object, cost) || !same_settings()) return -1;
  if (ttl == Py_None) ttl = nullptr;
  if ((ttl != nullptr || restored != nullptr) && !self->state->expiry) {
    Expiry* created = nullptr;
    if (!guarded([&] { created = (self->state->expiry = make_expiry(ExpirySettings{})).get(); })) {
      return -1;
    }
    if (self->state->engine &&
        !guarded([&] { created->deadlines.reserve(self->state->engine->capacity() + 1); })) {
      return -1;
    }
  }
  Moment now;
  double deadline = DeadlineHeap::kNever;
  double lifetime_end = DeadlineHeap::kNever;
  if (restored != nullptr) {
    deadline = restored[0];
    lifetime_end = restored[1];
  } else if (self->state->expiry) {
    if (!read_now(self, now) ||
        !deadline_of_set(self, now, key, value, ttl, deadline, lifetime_end)) {
      return -1;
    }
  }
  // The last Python code before the change: from here to finish() the cache only runs C++.
  std::int64_t index = -1;
  FreeSlot free_slot;
  if (find(self, key, hash, &index, free_slot) < 0 || !same_settings()) return -1;
  CacheState& state = *self->state;
  Released released;
  const bool changed = guarded([&] {
    // Expired items leave first, so that they make room before the policy evicts a live one.
    if (state.expiry && restored == nullptr) {
      remove_due(self, now.value, released, nullptr);
      if (index >= 0 && state.entries[static_cast<std::size_t>(index)].key == nullptr) index = -1;
    }
    if (state.expiry && restored == nullptr && !(now.value < deadline)) {
      // Born expired: the item is not stored, and an older value of its key goes.
      if (index >= 0) remove_expired(self, index, released);
      return;
    }
    if (index >= 0) {
      replace_entry(self, index, value, cost, size, released);
    } else {
      index = add_entry(self, key, hash, value, cost, size, free_slot, released);
    }
    if (state.expiry && index >= 0 &&
        state.entries[static_cast<std::size_t>(index)].key != nullptr) {
      set_deadline(*state.expiry, index, deadline, lifetime_end);
    }
  });
  if (changed) return released.finish(self->on_evict);
  // The engine's error stays set: the evicted pairs are released without on_evict.
  resync_with_engine(self, released);
  return -1;
}

}  // namespace

int set_expiring_item(CacheObject* self, PyObject* key, PyObject* value, PyObject* cost_object,
                      PyObject* ttl, const double* restored) {
  // Held for the whole set: the caller may have borrowed them from a container that the Python
  // code the set runs (hash, getsizeof, ttu, ...) empties.
  Py_INCREF(key);
  Py_INCREF(value);
  const int status = set_held_item(self, key, value, cost_object, ttl, restored);
  Py_DECREF(key);
  Py_DECREF(value);
  return status;
}

namespace {

// The hit of a held entry: counted, and its value in *value (1); -1 when the engine failed.
int count_hit(CacheState& state, std::int64_t index, PyObject** value) {
  const Entry& entry = state.entries[static_cast<std::size_t>(index)];
  ++state.stats.hits;
  state.stats.cost_saved += cost_of(state, index);
  // An access changes which entries the engine holds in no way: a failure leaves nothing to
  // resynchronise.
  if (state.engine && !guarded([&] {
        state.engine->touch(static_cast<std::uint64_t>(index),
                            static_cast<std::uint64_t>(entry.hash));
      })) {
    return -1;
  }
  *value = Py_NewRef(entry.value);
  return 1;
}

// A lookup once the key's hash is known, as lookup_counted answers: `locate(&index)` is find's,
// run after the time is read, so that no Python code runs between it and the access.
template <typename Locate>
int count_lookup(CacheObject* self, Locate&& locate, PyObject** value) {
  Moment now;
  double idle_end = DeadlineHeap::kNever;
  const bool timed = self->state->expiry != nullptr;
  if (timed && (!read_now(self, now) || !idle_deadline(self, now, idle_end))) return -1;
  std::int64_t index = -1;
  const int found = locate(&index);
  if (found < 0 || (timed && !still_configured(self, now.configuration, "a key was compared"))) {
    return -1;
  }
  CacheState& state = *self->state;
  if (found == 0 || (state.expiry && has_expired(*state.expiry, index, now.value))) {
    ++state.stats.misses;
    return 0;
  }
  if (state.expiry && state.expiry->idle) refresh_deadline(*state.expiry, index, idle_end);
  return count_hit(state, index, value);
}

// lookup_counted once the probe in C alone could not answer.
[[gnu::noinline]] int lookup_comparing(CacheObject* self, PyObject* key, Py_hash_t hash,
                                       PyObject** value) {
  return count_lookup(self, [&](std::int64_t* index) { return find(self, key, hash, index); },
                      value);
}

// lookup_counted of an expiring cache. With the time read in C and no read moving a deadline, no
// Python code runs before the probe: a probe that runs none either answers here.
[[gnu::always_inline]] inline int lookup_expiring(CacheObject* self, PyObject* key,
                                                  Py_hash_t hash, PyObject** value) {
  CacheState& state = *self->state;
  const Expiry& expiry = *state.expiry;
  if (expiry.clock_in_c && expiry.hold_depth == 0 && !expiry.idle) {
    std::int64_t index = -1;
    const int known = find_in_c(state, key, hash, &index);
    if (known > 0 && !has_expired(expiry, index, monotonic_seconds())) {
      return count_hit(state, index, value);
    }
    if (known >= 0) {
      ++state.stats.misses;
      return 0;
    }
  }
  return lookup_comparing(self, key, hash, value);
}

// lookup_counted, inlined into the slots that call it most.
[[gnu::always_inline]] inline int lookup(CacheObject* self, PyObject* key, PyObject** value) {
  if (!ready(self)) return -1;
  const Py_hash_t hash = key_hash(key);
  if (hash == -1) return -1;
  CacheState& state = *self->state;
  if (state.expiry != nullptr) return lookup_expiring(self, key, hash, value);
  // Without expiry and without Python code, nothing is read before the probe.
  std::int64_t index = -1;
  const int known = find_in_c(state, key, hash, &index);
  if (known > 0) return count_hit(state, index, value);
  if (known == 0) {
    ++state.stats.misses;
    return 0;
  }
  return lookup_comparing(self, key, hash, value);
}

}  // namespace

int lookup_counted(CacheObject* self, PyObject* key, PyObject** value) {
  return lookup(self, key, value);
}

int lookup_call(CacheObject* self, const CallArguments& call, PyObject** value) {
  if (!ready(self)) return -1;
  const Py_hash_t hash = call.hash();
  if (hash == -1) return -1;
  return count_lookup(
      self, [&](std::int64_t* index) { return find_call(self, call, hash, index); }, value);
}

PyObject* cache_subscript(PyObject* op, PyObject* key) {
  CacheObject* self = reinterpret_cast<CacheObject*>(op);
  PyObject* value = nullptr;
  const int found = lookup(self, key, &value);
  if (found != 0) return value;
  return call_missing(self, key);
}

int cache_ass_subscript(PyObject* op, PyObject* key, PyObject* value) {
  CacheObject* self = reinterpret_cast<CacheObject*>(op);
  if (value != nullptr) return set_item(self, key, value, nullptr);
  PyObject* old = nullptr;
  const int taken = take_item(self, key, &old);
  if (taken <= 0) {
    if (taken == 0) PyErr_SetObject(PyExc_KeyError, key);
    return -1;
  }
  Py_DECREF(old);
  return 0;
}

Py_ssize_t cache_length(PyObject* op) {
  CacheObject* self = reinterpret_cast<CacheObject*>(op);
  if (!ready(self) || !remove_due_now(self)) return -1;
  return static_cast<Py_ssize_t>(self->state->length);
}

int cache_contains(PyObject* op, PyObject* key) {
  CacheObject* self = reinterpret_cast<CacheObject*>(op);
  if (!ready(self)) return -1;
  const Py_hash_t hash = key_hash(key);
  if (hash == -1) return -1;
  Moment now;
  const bool timed = self->state->expiry != nullptr;
  if (timed && !read_now(self, now)) return -1;
  std::int64_t index = -1;
  const int found = find(self, key, hash, &index);
  if (found <= 0) return found;
  if (timed && !still_configured(self, now.configuration, "a key was compared")) return -1;
  return self->state->expiry && has_expired(*self->state->expiry, index, now.value) ? 0 : 1;
}

PyObject* cache_get(PyObject* op, PyObject* const* args, Py_ssize_t nargs) {
  if (!check_positional("get", nargs, 1, 2)) return nullptr;
  PyObject* value = nullptr;
  if (lookup(reinterpret_cast<CacheObject*>(op), args[0], &value) != 0) return value;
  return Py_NewRef(nargs > 1 ? args[1] : Py_None);
}

namespace {

// set's arguments read by the parser of keywords itself, from a tuple and a dict built of them:
// the calls the vector form does not take, with the parser's own messages.
bool parse_set_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                         PyObject** parsed) {
  static const char* names[] = {"key", "value", "cost", "ttl", nullptr};
  PyObject* positional = PyTuple_New(nargs);
  if (positional == nullptr) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(positional, i, Py_NewRef(args[i]));
  PyObject* keywords = nullptr;
  bool ok = true;
  if (kwnames != nullptr) {
    keywords = PyDict_New();
    ok = keywords != nullptr;
    for (Py_ssize_t i = 0; ok && i < PyTuple_GET_SIZE(kwnames); ++i) {
      ok = PyDict_SetItem(keywords, PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) == 0;
    }
  }
  ok = ok && PyArg_ParseTupleAndKeywords(positional, keywords, "OO|O$O:set",
                                         const_cast<char**>(names), &parsed[0], &parsed[1],
                                         &parsed[2], &parsed[3]);
  // The parsed objects are borrowed from args, which the caller holds.
  Py_DECREF(positional);
  Py_XDECREF(keywords);
  return ok;
}

// set's arguments in place when they are key, value and an optional cost by position, and ttl,
// or cost after two positional ones, by keyword: each given once. False for any other call.
bool read_set_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                        PyObject** parsed) {
  if (nargs < 2 || nargs > 3) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) parsed[i] = args[i];
  const Py_ssize_t count = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* name = PyTuple_GET_ITEM(kwnames, i);
    int slot = -1;
    if (PyUnicode_CompareWithASCIIString(name, "ttl") == 0) {
      slot = 3;
    } else if (PyUnicode_CompareWithASCIIString(name, "cost") == 0) {
      slot = 2;
    }
    if (slot < 0 || parsed[slot] != nullptr) return false;
    parsed[slot] = args[nargs + i];
  }
  return true;
}

}  // namespace

PyObject* cache_set(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* parsed[4] = {nullptr, nullptr, nullptr, nullptr};
  if (!read_set_arguments(args, nargs, kwnames, parsed)) {
    for (PyObject*& argument : parsed) argument = nullptr;
    if (!parse_set_arguments(args, nargs, kwnames, parsed)) return nullptr;
  }
  if (set_expiring_item(reinterpret_cast<CacheObject*>(op), parsed[0], parsed[1], parsed[2],
                        parsed[3], nullptr) < 0) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* cache_pop(PyObject* op, PyObject* const* args, Py_ssize_t nargs) {
  if (!check_positional("pop", nargs, 1, 2)) return nullptr;
  PyObject* value = nullptr;
  if (take_item(reinterpret_cast<CacheObject*>(op), args[0], &value) != 0) return value;
  if (nargs > 1) return Py_NewRef(args[1]);
  PyErr_SetObject(PyExc_KeyError, args[0]);
  return nullptr;
}

PyObject* cache_setdefault(PyObject* op, PyObject* const* args, Py_ssize_t nargs) {
  if (!check_positional("setdefault", nargs, 1, 2)) return nullptr;
  CacheObject* self = reinterpret_cast<CacheObject*>(op);
  if (!ready(self)) return nullptr;
  // One time for the lookup and the set.
  const bool holding = self->state->expiry != nullptr;
  std::uint64_t held_under = 0;
  if (holding && !hold_time(self, held_under)) return nullptr;
  PyObject* value = nullptr;
  if (lookup_counted(self, args[0], &value) == 0) {
    PyObject* fallback = nargs > 1 ? args[1] : Py_None;
    value = set_item(self, args[0], fallback, nullptr) < 0 ? nullptr : Py_NewRef(fallback);
  }
  if (holding) end_time_hold(self, held_under);
  return value;
}

PyObject* cache_popitem(PyObject* op, PyObject*) {
  CacheObject* self = reinterpret_cast<CacheObject*>(op);
  if (!ready(self) || !remove_due_now(self)) return nullptr;
  // The result is allocated before anything is evicted: nothing can fail after the eviction.
  PyObject* pair = PyTuple_New(2);
  if (pair == nullptr) return nullptr;
  CacheState& state = *self->state;
  Released released;
  std::int64_t index = -1;
  if (state.engine) {
    std::optional<std::uint64_t> victim;
    if (!guarded([&] { victim = state.engine->evict_by_policy(); })) {
      Py_DECREF(pair);
      resync_with_engine(self, released);
      return nullptr;
    }
    if (victim) index = static_cast<std::int64_t>(*victim);
  } else {
    for (std::size_t i = 0; i < state.entries.size() && index < 0; ++i) {
      if (state.entries[i].key != nullptr) index = static_cast<std::int64_t>(i);
    }
  }
  if (index < 0) {
    Py_DECREF(pair);
    PyErr_SetString(PyExc_KeyError, "popitem(): cache is empty");
    PyObject* error = PyErr_GetRaisedException();
    PyException_SetContext(error, nullptr);
    reinterpret_cast<PyBaseExceptionObject*>(error)->suppress_context = 1;
    PyErr_SetRaisedException(error);
    return nullptr;
  }
  const Entry& entry = state.entries[static_cast<std::size_t>(index)];
  PyTuple_SET_ITEM(pair, 0, Py_NewRef(entry.key));
  PyTuple_SET_ITEM(pair, 1, Py_NewRef(entry.value));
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
    if (!guarded([&] { clear_entries(self, released); })) {
      resync_with_engine(self, released);
      return nullptr;
    }
  }
  Py_RETURN_NONE;
}

}  // namespace kestrin::core

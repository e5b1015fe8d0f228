// The expiry methods and attributes of kestrin.Cache: expire(), the timer and the settings.

#include "module/core/expiry.h"

#include "module/core/engine_guard.h"
#include "module/core/entry_table.h"

namespace kestrin::core {

namespace {

// Readiness comes first because the test after it reads the cache's state. A cache without expiry
// gets a TypeError here, so callers can use the Expiry unchecked.
bool has_timer(CacheObject* self) {
  if (!ready(self)) return false;
  if (self->state->expiry != nullptr) return true;
  PyErr_SetString(PyExc_TypeError, "the cache has no timer");
  return false;
}

// An absent setting is stored as nullptr and shown to Python as None; either way the caller owns a
// new reference.
PyObject* setting_or_none(PyObject* setting) { return Py_NewRef(setting ? setting : Py_None); }

}  // namespace

PyObject* cache_expire(PyObject* op, PyObject* args, PyObject* kwargs) {
  CacheObject* self = reinterpret_cast<CacheObject*>(op);
  static const char* names[] = {"time", nullptr};
  PyObject* time = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:expire", const_cast<char**>(names), &time)) {
    return nullptr;
  }
  if (!ready(self)) return nullptr;
  PyObject* pairs = PyList_New(0);
  // One return for two cases: nullptr when the list could not be made, an empty list when nothing
  // can expire.
  if (pairs == nullptr || self->state->expiry == nullptr) return pairs;
  Moment now;
  now.configuration = self->state->configuration;
  // A time passed in is converted with from_timer false, so it never settles the timer's kind or
  // origin. Both branches can fail, and do so before any entry is removed.
  const bool ok = time != Py_None ? to_units(self, now.configuration, time, "expire(time)", false,
                                             now.value)
                                  : read_now(self, now);
  if (!ok) {
    Py_DECREF(pairs);
    return nullptr;
  }
  Released released;
  // Stays -1 if the guarded call ends before remove_due returns, so that the list is dropped below
  // just as when appending fails.
  int status = -1;
  if (!guarded([&] { status = remove_due(self, now.value, released, pairs); })) {
    resync_with_engine(self, released);
  }
  if (status < 0) Py_CLEAR(pairs);
  return pairs;
}

PyObject* cache_time(PyObject* op, PyObject*) {
  CacheObject* self = reinterpret_cast<CacheObject*>(op);
  if (!has_timer(self)) return nullptr;
  const Expiry& expiry = *self->state->expiry;
  if (expiry.hold_depth > 0) return Py_NewRef(expiry.held_object);
  if (expiry.clock_in_c) return PyFloat_FromDouble(monotonic_seconds());
  // The call may re-initialise the cache and replace its timer, so a reference of our own keeps
  // the callable alive until it returns.
  PyObject* timer = Py_NewRef(self->timer);
  PyObject* now = PyObject_CallNoArgs(timer);
  Py_DECREF(timer);
  return now;
}

PyObject* cache_hold_time(PyObject* op, PyObject*) {
  CacheObject* self = reinterpret_cast<CacheObject*>(op);
  std::uint64_t held_under = 0;
  if (!has_timer(self) || !hold_time(self, held_under)) return nullptr;
  // The Expiry is looked up only now, since hold_time may run a Python timer that replaces it.
  return Py_NewRef(self->state->expiry->held_object);
}

// Lets go of a hold of `with cache.timer` taken under the settings the cache has now.
PyObject* cache_end_time_hold(PyObject* op, PyObject*) {
  CacheObject* self = reinterpret_cast<CacheObject*>(op);
  end_time_hold(self, self->state->configuration);
  Py_RETURN_NONE;
}

PyObject* get_timer(PyObject* op, void*) {
  CacheObject* self = reinterpret_cast<CacheObject*>(op);
  if (!ready(self)) return nullptr;
  if (self->state->expiry == nullptr) Py_RETURN_NONE;
  if (module_state.timer_type == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "kestrin._core is used without the kestrin package");
    return nullptr;
  }
  return PyObject_CallOneArg(module_state.timer_type, op);
}

PyObject* get_timer_function(PyObject* op, void*) {
  CacheObject* self = reinterpret_cast<CacheObject*>(op);
  return Py_NewRef(self->timer != nullptr ? self->timer : module_state.monotonic_function);
}

// Gives back the setting object, not Expiry's number, which would be infinite for a timedelta.
PyObject* get_ttl(PyObject* op, void*) {
  return setting_or_none(reinterpret_cast<CacheObject*>(op)->ttl);
}

PyObject* get_tti(PyObject* op, void*) {
  return setting_or_none(reinterpret_cast<CacheObject*>(op)->tti);
}

PyObject* get_ttu(PyObject* op, void*) {
  return setting_or_none(reinterpret_cast<CacheObject*>(op)->ttu);
}

}  // namespace kestrin::core

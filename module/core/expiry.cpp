// Expiry: reading the settings and the time, each entry's deadline, and the removal of expired
// entries (expiry.h says how times are kept).

#include "module/core/expiry.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "module/core/engine_guard.h"
#include "module/core/entry_table.h"

namespace kestrin::core {

PyObject* monotonic_function = nullptr;
PyObject* timer_type = nullptr;

namespace {

constexpr double kNever = DeadlineHeap::kNever;

bool is_number(PyObject* object) {
  return (PyLong_Check(object) && !PyBool_Check(object)) || PyFloat_Check(object);
}

// A lifetime setting: None, a number >= 0, or a timedelta >= 0.
bool read_lifetime(PyObject*& given, const char* name) {
  if (given == Py_None) given = nullptr;
  if (given == nullptr) return true;
  double seconds = 0.0;
  if (is_number(given)) {
    seconds = PyFloat_AsDouble(given);
  } else {
    PyObject* total = PyObject_HasAttrString(given, "total_seconds")
                          ? PyObject_CallMethod(given, "total_seconds", nullptr)
                          : nullptr;
    if (total == nullptr) {
      if (!PyErr_Occurred()) {
        PyErr_Format(PyExc_TypeError, "%s must be a number or a timedelta, not %.100s", name,
                     Py_TYPE(given)->tp_name);
      }
      return false;
    }
    seconds = PyFloat_AsDouble(total);
    Py_DECREF(total);
  }
  if (seconds == -1.0 && PyErr_Occurred()) return false;
  if (!(seconds >= 0.0)) {
    PyErr_Format(PyExc_ValueError, "%s must be a number >= 0 or a timedelta >= 0, not %R", name,
                 given);
    return false;
  }
  return true;
}

bool check_callable_setting(PyObject*& given, const char* name) {
  if (given == Py_None) given = nullptr;
  if (given == nullptr || PyCallable_Check(given)) return true;
  PyErr_Format(PyExc_TypeError, "%s must be callable or None, not %.100s", name,
               Py_TYPE(given)->tp_name);
  return false;
}

double units_of(PyObject* lifetime) {
  return lifetime != nullptr && is_number(lifetime) ? PyFloat_AsDouble(lifetime) : kNever;
}

bool not_a_time(PyObject* time, const char* what) {
  PyErr_Format(PyExc_TypeError, "%s must give a number or a datetime, not %.100s", what,
               Py_TYPE(time)->tp_name);
  return false;
}

Expiry& expiry_of(CacheObject* self) { return *self->state->expiry; }

// now + lifetime (a checked setting whose value as a number is `units`), in the timer's units.
bool add_lifetime(CacheObject* self, const Moment& now, PyObject* lifetime, double units,
                  const char* name, double& out) {
  if (now.object == nullptr || is_number(now.object)) {
    if (!is_number(lifetime)) {
      PyErr_Format(PyExc_TypeError, "%s: a timedelta needs a timer that gives datetimes", name);
      return false;
    }
    out = now.value + units;
    return true;
  }
  PyObject* sum = PyNumber_Add(now.object, lifetime);
  if (sum == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "%s of type %.100s does not add to the timer's %.100s", name,
                   Py_TYPE(lifetime)->tp_name, Py_TYPE(now.object)->tp_name);
    }
    return false;
  }
  const bool ok = to_units(expiry_of(self), sum, name, out);
  Py_DECREF(sum);
  return ok;
}

}  // namespace

double monotonic_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const std::int64_t nanoseconds = std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
  return static_cast<double>(nanoseconds) / 1e9;
}

bool to_units(Expiry& expiry, PyObject* time, const char* what, double& out) {
  if (is_number(time)) {
    out = PyFloat_AsDouble(time);
    if (out == -1.0 && PyErr_Occurred()) return false;
    if (std::isnan(out)) {
      PyErr_Format(PyExc_ValueError, "%s gave NaN, which is not a time", what);
      return false;
    }
    return true;
  }
  PyObject* base = expiry.origin != nullptr ? expiry.origin : time;
  PyObject* since = PyNumber_Subtract(time, base);
  if (since == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    PyErr_Clear();
    return not_a_time(time, what);
  }
  PyObject* seconds = is_number(since) ? Py_NewRef(since)
                      : PyObject_HasAttrString(since, "total_seconds")
                          ? PyObject_CallMethod(since, "total_seconds", nullptr)
                          : nullptr;
  Py_DECREF(since);
  if (seconds == nullptr) return PyErr_Occurred() ? false : not_a_time(time, what);
  out = PyFloat_AsDouble(seconds);
  Py_DECREF(seconds);
  if (out == -1.0 && PyErr_Occurred()) return false;
  if (expiry.origin == nullptr) expiry.origin = Py_NewRef(time);
  return true;
}

bool read_expiry_settings(ExpirySettings& settings) {
  if (!read_lifetime(settings.ttl, "ttl") || !read_lifetime(settings.tti, "tti") ||
      !check_callable_setting(settings.timer, "timer") ||
      !check_callable_setting(settings.ttu, "ttu")) {
    return false;
  }
  if (settings.ttl != nullptr && settings.ttu != nullptr) {
    PyErr_SetString(PyExc_ValueError, "ttl and ttu: give one of them, not both");
    return false;
  }
  return true;
}

bool expiry_requested(const ExpirySettings& settings) {
  return settings.ttl != nullptr || settings.tti != nullptr || settings.timer != nullptr ||
         settings.ttu != nullptr;
}

std::unique_ptr<Expiry> make_expiry(const ExpirySettings& settings) {
  auto expiry = std::make_unique<Expiry>();
  expiry->ttl = units_of(settings.ttl);
  expiry->tti = units_of(settings.tti);
  expiry->idle = settings.tti != nullptr;
  expiry->clock_in_c = settings.timer == nullptr || settings.timer == monotonic_function;
  return expiry;
}

void release_expiry(Expiry& expiry, Released& released) {
  for (PyObject** held : {&expiry.held_object, &expiry.origin}) {
    if (*held != nullptr) released.drop(*held);
    *held = nullptr;
  }
  expiry.hold_depth = 0;
}

bool read_now(CacheObject* self, Moment& now) {
  Expiry& expiry = expiry_of(self);
  if (expiry.hold_depth > 0) {
    now.value = expiry.held;
    now.object = Py_XNewRef(expiry.held_object);
    return true;
  }
  if (expiry.clock_in_c) {
    now.value = monotonic_seconds();
    return true;
  }
  PyObject* timer = Py_NewRef(self->timer);
  now.object = PyObject_CallNoArgs(timer);
  Py_DECREF(timer);
  if (now.object == nullptr) return false;
  if (self->state->expiry == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "the cache's timer changed its expiry settings");
    return false;
  }
  return to_units(expiry_of(self), now.object, "timer", now.value);
}

bool now_object(Moment& now) {
  if (now.object == nullptr) now.object = PyFloat_FromDouble(now.value);
  return now.object != nullptr;
}

bool deadline_of_set(CacheObject* self, Moment& now, PyObject* key, PyObject* value,
                     PyObject* item_ttl, double& deadline, double& lifetime_end) {
  lifetime_end = kNever;
  bool ok = true;
  if (item_ttl != nullptr) {
    ok = read_lifetime(item_ttl, "ttl") &&
         add_lifetime(self, now, item_ttl, units_of(item_ttl), "ttl", lifetime_end);
  } else if (self->ttu != nullptr) {
    if (!now_object(now)) return false;
    PyObject* ttu = Py_NewRef(self->ttu);
    PyObject* end = PyObject_CallFunctionObjArgs(ttu, key, value, now.object, nullptr);
    Py_DECREF(ttu);
    if (end == nullptr) return false;
    ok = self->state->expiry != nullptr && to_units(expiry_of(self), end, "ttu", lifetime_end);
    Py_DECREF(end);
  } else if (self->ttl != nullptr) {
    ok = add_lifetime(self, now, self->ttl, expiry_of(self).ttl, "ttl", lifetime_end);
  }
  deadline = lifetime_end;
  if (ok && self->tti != nullptr && self->state->expiry != nullptr) {
    double idle_end = kNever;
    ok = add_lifetime(self, now, self->tti, expiry_of(self).tti, "tti", idle_end);
    deadline = std::min(deadline, idle_end);
  }
  if (ok && self->state->expiry == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "the cache's expiry settings changed during a set");
    ok = false;
  }
  return ok;
}

void set_deadline(Expiry& expiry, std::int64_t index, double deadline, double lifetime_end) {
  const auto at = static_cast<std::uint32_t>(index);
  if (deadline == kNever) {
    expiry.deadlines.erase(at);
  } else {
    expiry.deadlines.set(at, deadline);
  }
  // Entries past the column's end live without an end: the column starts at the first finite one.
  if (!expiry.idle || (lifetime_end == kNever && expiry.lifetime_ends.empty())) return;
  if (at >= expiry.lifetime_ends.size()) expiry.lifetime_ends.resize(at + std::size_t{1}, kNever);
  expiry.lifetime_ends[at] = lifetime_end;
}

bool idle_deadline(CacheObject* self, const Moment& now, double& idle_end) {
  if (self->tti == nullptr) return true;
  PyObject* tti = Py_NewRef(self->tti);
  const bool ok = add_lifetime(self, now, tti, expiry_of(self).tti, "tti", idle_end);
  Py_DECREF(tti);
  if (ok && self->state->expiry == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "the cache's expiry settings changed during a read");
    return false;
  }
  return ok;
}

void refresh_deadline(Expiry& expiry, std::int64_t index, double idle_end) {
  const auto at = static_cast<std::size_t>(index);
  const double end = at < expiry.lifetime_ends.size() ? expiry.lifetime_ends[at] : kNever;
  expiry.deadlines.set(static_cast<std::uint32_t>(index), std::min(end, idle_end));
}

void remove_expired(CacheObject* self, std::int64_t index, Released& released) {
  CacheState& state = *self->state;
  if (state.engine) {
    const Entry& entry = state.entries[static_cast<std::size_t>(index)];
    state.engine->erase(static_cast<std::uint64_t>(index), static_cast<std::uint64_t>(entry.hash));
  }
  remove_entry(self, index, released, false);
  ++state.stats.expirations;
}

int remove_due(CacheObject* self, double now, Released& released, PyObject* pairs) {
  CacheState& state = *self->state;
  DeadlineHeap& deadlines = state.expiry->deadlines;
  while (!deadlines.empty() && !(now < deadlines.earliest_deadline())) {
    const auto index = static_cast<std::int64_t>(deadlines.earliest());
    if (pairs != nullptr) {
      const Entry& entry = state.entries[static_cast<std::size_t>(index)];
      PyObject* pair = PyTuple_Pack(2, entry.key, entry.value);
      const int status = pair == nullptr ? -1 : PyList_Append(pairs, pair);
      Py_XDECREF(pair);
      if (status < 0) return -1;
    }
    remove_expired(self, index, released);
  }
  return 0;
}

bool remove_due_now(CacheObject* self) {
  if (self->state->expiry == nullptr) return true;
  Moment now;
  if (!read_now(self, now)) return false;
  Released released;
  if (guarded([&] { remove_due(self, now.value, released, nullptr); })) return true;
  resync_with_engine(self, released);
  return false;
}

bool hold_time(CacheObject* self) {
  Expiry& expiry = expiry_of(self);
  if (expiry.hold_depth == 0) {
    Moment now;
    if (!read_now(self, now) || !now_object(now)) return false;
    Expiry& held = expiry_of(self);
    held.held = now.value;
    Py_XSETREF(held.held_object, now.object);
    now.object = nullptr;
  }
  ++expiry_of(self).hold_depth;
  return true;
}

void release_time(CacheObject* self) {
  if (self->state == nullptr || self->state->expiry == nullptr) return;
  Expiry& expiry = expiry_of(self);
  if (expiry.hold_depth > 0 && --expiry.hold_depth == 0) Py_CLEAR(expiry.held_object);
}

}  // namespace kestrin::core

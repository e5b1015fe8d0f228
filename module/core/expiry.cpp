// Expiry: reading the settings and the time, each entry's deadline, and the removal of expired
// entries (expiry.h says how times are kept).

#include "module/core/expiry.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "module/core/engine_guard.h"
#include "module/core/entry_table.h"

namespace kestrin::core {

namespace {

// An end that is never reached: std::min takes a finite end over it, so "no ttl" or "no tti" needs
// no case of its own.
constexpr double kNever = DeadlineHeap::kNever;

// bool is a subclass of int, so True would otherwise pass as 1 second. Subclasses of int and float
// do pass, and their __float__ may be Python code.
bool is_number(PyObject* object) {
  return (PyLong_Check(object) && !PyBool_Check(object)) || PyFloat_Check(object);
}

// A lifetime setting: None, a number >= 0, or a timedelta >= 0. `units` is the number as seconds,
// read here once (a number's __float__ is Python code), or infinite for a timedelta.
bool read_lifetime(PyObject*& given, const char* name, double& units) {
  units = kNever;
  // `given` refers to the caller's own pointer, so None becomes nullptr there and later code tests
  // for nullptr alone.
  if (given == Py_None) given = nullptr;
  if (given == nullptr) return true;
  double seconds = 0.0;
  const bool number = is_number(given);
  if (number) {
    seconds = PyFloat_AsDouble(given);
  } else {
    // Anything with a total_seconds method passes as a timedelta.
    PyObject* total = PyObject_HasAttrString(given, "total_seconds")
                          ? PyObject_CallMethod(given, "total_seconds", nullptr)
                          : nullptr;
    if (total == nullptr) {
      // No exception set means that there was no total_seconds at all; one raised by the call
      // itself is left as it is.
      if (!PyErr_Occurred()) {
        PyErr_Format(PyExc_TypeError, "%s must be a number or a timedelta, not %.100s", name,
                     Py_TYPE(given)->tp_name);
      }
      return false;
    }
    seconds = PyFloat_AsDouble(total);
    Py_DECREF(total);
  }
  // -1.0 is both PyFloat_AsDouble's error value and a number someone may give; a real -1.0 goes on
  // to the range check below.
  if (seconds == -1.0 && PyErr_Occurred()) return false;
  // Negated so that NaN, which compares false with everything, is refused too. 0 and infinity
  // pass.
  if (!(seconds >= 0.0)) {
    PyErr_Format(PyExc_ValueError, "%s must be a number >= 0 or a timedelta >= 0, not %R", name,
                 given);
    return false;
  }
  // A timedelta's seconds serve the range check only: add_lifetime adds the object itself to the
  // timer's time.
  if (number) units = seconds;
  return true;
}

bool check_callable_setting(PyObject*& given, const char* name) {
  if (given == Py_None) given = nullptr;
  if (given == nullptr || PyCallable_Check(given)) return true;
  PyErr_Format(PyExc_TypeError, "%s must be callable or None, not %.100s", name,
               Py_TYPE(given)->tp_name);
  return false;
}

bool not_a_time(PyObject* time, const char* what) {
  PyErr_Format(PyExc_TypeError, "%s must give a number or a datetime, not %.100s", what,
               Py_TYPE(time)->tp_name);
  return false;
}

// Called only once the kind is settled. to_units sets kOther and the origin together, so the
// origin's type can be named here.
bool wrong_kind(const Expiry& expiry, PyObject* time, const char* what) {
  if (expiry.kind == TimeKind::kNumber) {
    PyErr_Format(PyExc_TypeError, "%s gave a %.100s, but the timer gives numbers", what,
                 Py_TYPE(time)->tp_name);
  } else {
    PyErr_Format(PyExc_TypeError, "%s gave a %.100s, but the timer gives times of type %.100s",
                 what, Py_TYPE(time)->tp_name, Py_TYPE(expiry.origin)->tp_name);
  }
  return false;
}

// The reference holds until Python code runs, which may re-initialise the cache: fetch it again
// after such a call.
Expiry& expiry_of(CacheObject* self) { return *self->state->expiry; }

// The cache's Expiry after a call into Python, or nullptr with RuntimeError when that code
// re-initialised the cache since `configuration`.
Expiry* expiry_after(CacheObject* self, std::uint64_t configuration, const char* what) {
  if (self->state->configuration == configuration) return self->state->expiry.get();
  PyErr_Format(PyExc_RuntimeError, "Cache was re-initialised while %s ran", what);
  return nullptr;
}

// A number time as a double (its __float__ may be Python code).
bool number_units(PyObject* time, const char* what, double& out) {
  out = PyFloat_AsDouble(time);
  if (out == -1.0 && PyErr_Occurred()) return false;
  // NaN must not get in: remove_each_due tests `!(now < deadline)`, which NaN makes true for
  // whatever deadline it meets, so one such reading would expire them all.
  if (!std::isnan(out)) return true;
  PyErr_Format(PyExc_ValueError, "%s gave NaN, which is not a time", what);
  return false;
}

// (time - base) in seconds, by the times' own arithmetic.
bool seconds_between(PyObject* time, PyObject* base, const char* what, double& out) {
  PyObject* since = PyNumber_Subtract(time, base);
  if (since == nullptr) {
    // Only a TypeError means that the types do not subtract and is reworded; any other exception
    // from the subtraction reaches the caller unchanged.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    PyErr_Clear();
    return not_a_time(time, what);
  }
  // The difference may itself be a number, or a timedelta to be asked for its seconds.
  PyObject* seconds = is_number(since) ? Py_NewRef(since)
                      : PyObject_HasAttrString(since, "total_seconds")
                          ? PyObject_CallMethod(since, "total_seconds", nullptr)
                          : nullptr;
  Py_DECREF(since);
  if (seconds == nullptr) return PyErr_Occurred() ? false : not_a_time(time, what);
  const bool ok = number_units(seconds, what, out);
  Py_DECREF(seconds);
  return ok;
}

// now + lifetime (a checked setting whose value as a number is `units`), in the timer's units.
// The lifetime is held across its arithmetic: that code may re-initialise the cache, which lets
// go of the setting.
bool add_lifetime(CacheObject* self, const Moment& now, PyObject* lifetime, double units,
                  const char* name, double& out) {
  // No object means a clock reading held as a double alone. Numbers add as doubles: now 100.0 with
  // a ttl of 30 ends at 130.0.
  if (now.object == nullptr || is_number(now.object)) {
    if (!is_number(lifetime)) {
      PyErr_Format(PyExc_TypeError, "%s: a timedelta needs a timer that gives datetimes", name);
      return false;
    }
    out = now.value + units;
    return true;
  }
  Py_INCREF(lifetime);
  PyObject* sum = PyNumber_Add(now.object, lifetime);
  bool ok = false;
  if (sum == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "%s of type %.100s does not add to the timer's %.100s", name,
                   Py_TYPE(lifetime)->tp_name, Py_TYPE(now.object)->tp_name);
    }
  } else {
    // The sum is measured from the same origin as the timer's readings, so the two compare: with
    // origin 12:00:00, now 12:00:10 and a ttl of 30 s, now is 10.0 and the end 40.0. It is no
    // timer reading, so it settles neither kind nor origin.
    ok = to_units(self, now.configuration, sum, name, false, out);
    Py_DECREF(sum);
  }
  Py_DECREF(lifetime);
  return ok;
}

}  // namespace

// Puts a time on the one scale that deadlines and readings share: a number as it stands, any other
// time as seconds since the origin, which is the first such time the timer gave. `out` is written
// only on success.
bool to_units(CacheObject* self, std::uint64_t configuration, PyObject* time, const char* what,
              bool from_timer, double& out) {
  const TimeKind kind = is_number(time) ? TimeKind::kNumber : TimeKind::kOther;
  // Twice at most: a reading nested in this one's Python code may settle the kind and the origin,
  // once per configuration, and this one is then read again under them.
  while (true) {
    const Expiry* before = expiry_after(self, configuration, what);
    if (before == nullptr) return false;
    if (before->kind != TimeKind::kUnknown && before->kind != kind) {
      return wrong_kind(*before, time, what);
    }
    const TimeKind settled = before->kind;
    // A reference of its own, as the subtraction may run Python code that re-initialises the cache
    // and lets the origin go.
    PyObject* origin = Py_XNewRef(before->origin);
    double value = 0.0;
    // Without an origin the time is subtracted from itself: the first reading becomes 0.0, and a
    // type that cannot be subtracted is found out before it is kept as the origin.
    const bool ok = kind == TimeKind::kNumber
                        ? number_units(time, what, value)
                        : seconds_between(time, origin != nullptr ? origin : time, what, value);
    Py_XDECREF(origin);
    if (!ok) return false;
    Expiry* expiry = expiry_after(self, configuration, what);
    if (expiry == nullptr) return false;
    // A nested reading settled the kind meanwhile, so `value` may be measured from the wrong
    // origin. The next turn uses the settled one, or reports a kind that does not match.
    if (expiry->kind != settled) continue;
    // Only the timer decides the kind: a ttu's result or a sum must fit what the timer gives.
    if (from_timer && settled == TimeKind::kUnknown) {
      expiry->kind = kind;
      if (kind == TimeKind::kOther) expiry->origin = Py_NewRef(time);
    }
    out = value;
    return true;
  }
}

bool read_expiry_settings(ExpirySettings& settings) {
  if (!read_lifetime(settings.ttl, "ttl", settings.ttl_units) ||
      !read_lifetime(settings.tti, "tti", settings.tti_units) ||
      !check_callable_setting(settings.timer, "timer") ||
      !check_callable_setting(settings.ttu, "ttu")) {
    return false;
  }
  if (settings.ttl != nullptr && settings.ttu != nullptr) {
    PyErr_SetString(PyExc_ValueError, "ttl and ttu: give one of them, not both");
    return false;
  }
  // The clock read in C gives seconds, to which a timedelta never adds: refused now rather than
  // at every set.
  if (settings.timer == nullptr || settings.timer == module_state.monotonic_function) {
    for (const auto& [given, name] : {std::pair{settings.ttl, "ttl"}, {settings.tti, "tti"}}) {
      if (given != nullptr && !is_number(given)) {
        PyErr_Format(PyExc_TypeError,
                     "%s must be a number of seconds, as the timer is time.monotonic, not %.100s",
                     name, Py_TYPE(given)->tp_name);
        return false;
      }
    }
  }
  return true;
}

bool expiry_requested(const ExpirySettings& settings) {
  return settings.ttl != nullptr || settings.tti != nullptr || settings.timer != nullptr ||
         settings.ttu != nullptr;
}

std::unique_ptr<Expiry> make_expiry(const ExpirySettings& settings) {
  auto expiry = std::make_unique<Expiry>();
  expiry->ttl = settings.ttl_units;
  expiry->tti = settings.tti_units;
  expiry->idle = settings.tti != nullptr;
  expiry->clock_in_c =
      settings.timer == nullptr || settings.timer == module_state.monotonic_function;
  // The C clock gives numbers, so the kind is settled from the start, and a ttu that returns a
  // datetime is refused at its first result.
  if (expiry->clock_in_c) expiry->kind = TimeKind::kNumber;
  return expiry;
}

// The references go to `released` rather than being dropped here, where a finalizer could run
// Python code in the middle of the change.
void release_expiry(Expiry& expiry, Released& released) {
  for (PyObject** held : {&expiry.held_object, &expiry.origin}) {
    if (*held != nullptr) released.drop(*held);
    *held = nullptr;
  }
  expiry.hold_depth = 0;
}

bool read_held_or_timer(CacheObject* self, Moment& now) {
  // Noted before the timer is called, so that a re-initialisation by the timer's own code shows in
  // to_units.
  now.configuration = self->state->configuration;
  const Expiry& expiry = expiry_of(self);
  // While a time is held, each reading gives that same time and the timer is not called.
  if (expiry.hold_depth > 0) {
    now.value = expiry.held;
    now.object = Py_XNewRef(expiry.held_object);
    return true;
  }
  // The timer's code may re-initialise the cache and drop self->timer, so the call keeps a
  // reference of its own.
  PyObject* timer = Py_NewRef(self->timer);
  now.object = PyObject_CallNoArgs(timer);
  Py_DECREF(timer);
  if (now.object == nullptr) return false;
  return to_units(self, now.configuration, now.object, "timer", true, now.value);
}

bool now_object(Moment& now) {
  if (now.object == nullptr) now.object = PyFloat_FromDouble(now.value);
  return now.object != nullptr;
}

// An item's own ttl goes before ttu, and ttu before ttl; tti then applies on top of whichever was
// used. With now 100, ttl 60 and tti 10, lifetime_end is 160 and the deadline 110. The two are
// given separately because a later access moves the idle end but not the lifetime's.
bool deadline_by_settings(CacheObject* self, Moment& now, PyObject* key, PyObject* value,
                          PyObject* item_ttl, double& deadline, double& lifetime_end) {
  lifetime_end = kNever;
  // Each step that runs Python code ends by checking the configuration, so that the settings
  // read by the next step are those `now` was read under.
  bool ok = true;
  if (item_ttl != nullptr) {
    double units = kNever;
    ok = read_lifetime(item_ttl, "ttl", units) &&
         expiry_after(self, now.configuration, "ttl") != nullptr &&
         add_lifetime(self, now, item_ttl, units, "ttl", lifetime_end);
  } else if (self->ttu != nullptr) {
    if (!now_object(now)) return false;
    PyObject* ttu = Py_NewRef(self->ttu);
    PyObject* end = PyObject_CallFunctionObjArgs(ttu, key, value, now.object, nullptr);
    Py_DECREF(ttu);
    if (end == nullptr) return false;
    // A ttu returns the time at which the entry ends, not a duration, so nothing is added to it.
    ok = to_units(self, now.configuration, end, "ttu", false, lifetime_end);
    Py_DECREF(end);
  } else if (self->ttl != nullptr) {
    ok = add_lifetime(self, now, self->ttl, expiry_of(self).ttl, "ttl", lifetime_end);
  }
  deadline = lifetime_end;
  if (ok && self->tti != nullptr) {
    double idle_end = kNever;
    ok = add_lifetime(self, now, self->tti, expiry_of(self).tti, "tti", idle_end);
    deadline = std::min(deadline, idle_end);
  }
  return ok;
}

void keep_lifetime_end(Expiry& expiry, std::uint32_t index, double lifetime_end) {
  // Entries past the column's end live without an end: the column starts at the first finite one.
  if (lifetime_end == kNever && expiry.lifetime_ends.empty()) return;
  if (index >= expiry.lifetime_ends.size()) {
    // The addition is done in std::size_t so that the largest 32-bit index does not wrap to 0. A
    // first finite end at index 5 makes six rows, the first five kNever.
    expiry.lifetime_ends.resize(index + std::size_t{1}, kNever);
  }
  // kNever is written too: remove_entry leaves this column alone, so a reused index would
  // otherwise inherit the end of the entry before it.
  expiry.lifetime_ends[index] = lifetime_end;
}

// Needs a tti. Kept apart from refresh_deadline because the addition may run Python code, which
// can change the table; refresh_deadline runs none.
bool idle_deadline_by_tti(CacheObject* self, const Moment& now, double& idle_end) {
  return add_lifetime(self, now, self->tti, expiry_of(self).tti, "tti", idle_end);
}

void refresh_deadline(Expiry& expiry, std::int64_t index, double idle_end) {
  const auto at = static_cast<std::size_t>(index);
  const double end = at < expiry.lifetime_ends.size() ? expiry.lifetime_ends[at] : kNever;
  // Use never carries an entry past its lifetime: with an end of 160, an access at 155 under a tti
  // of 10 gives 160, not 165.
  expiry.deadlines.set(static_cast<std::uint32_t>(index), std::min(end, idle_end));
}

void remove_expired(CacheObject* self, std::int64_t index, Released& released) {
  CacheState& state = *self->state;
  if (state.engine) {
    const Entry& entry = state.entries[static_cast<std::size_t>(index)];
    // The engine goes first: remove_entry wipes the hash needed here, and should erase throw, the
    // table still holds the entry.
    state.engine->erase(static_cast<std::uint64_t>(index), static_cast<std::uint64_t>(entry.hash));
  }
  // Not an eviction: on_evict does not get the pair. This also takes the deadline off the heap,
  // which is what moves remove_each_due's loop on.
  remove_entry(self, index, released, false);
  ++state.stats.expirations;
}

int remove_each_due(CacheObject* self, double now, Released& released, PyObject* pairs) {
  CacheState& state = *self->state;
  DeadlineHeap& deadlines = state.expiry->deadlines;
  // An entry is due at its deadline, not just after it: one with deadline 110 goes when now is
  // 110.
  while (!deadlines.empty() && !(now < deadlines.earliest_deadline())) {
    const auto index = static_cast<std::int64_t>(deadlines.earliest());
    if (pairs != nullptr) {
      const Entry& entry = state.entries[static_cast<std::size_t>(index)];
      // Packed before the removal, which empties the entry. If packing or appending fails, this
      // entry stays, while those before it are already removed and in `pairs`.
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
  // The engine may have changed before it threw, so the table is matched to it again before any
  // Python code can look.
  resync_with_engine(self, released);
  return false;
}

bool hold_time(CacheObject* self, std::uint64_t& held_under) {
  held_under = self->state->configuration;
  if (expiry_of(self).hold_depth == 0) {
    Moment now;
    // The object is made even for a clock reading, so that calls during the hold can share one
    // object as well as one value.
    if (!read_now(self, now) || !now_object(now)) return false;
    // The timer's Python code kept the configuration (read_now failed otherwise), but it may
    // have held a time of its own: that one stands.
    Expiry& expiry = expiry_of(self);
    if (expiry.hold_depth == 0) {
      expiry.held = now.value;
      // The reference moves to the Expiry; `now` gives it up so that it is not released twice.
      Py_XSETREF(expiry.held_object, now.object);
      now.object = nullptr;
    }
  }
  // Counted only once a time is held, so a failed hold_time needs no end_time_hold. Nested holds
  // share the outermost time.
  ++expiry_of(self).hold_depth;
  return true;
}

void end_time_hold(CacheObject* self, std::uint64_t held_under) {
  // A hold from before a re-initialisation must not count down a hold on the new Expiry.
  if (self->state == nullptr || self->state->expiry == nullptr ||
      self->state->configuration != held_under) {
    return;
  }
  Expiry& expiry = expiry_of(self);
  // Only the last hold to end lets the time go: from depth 2 it stays, from depth 1 it is cleared.
  // Py_CLEAR empties the pointer before dropping the reference, so code run by the drop finds no
  // stale object.
  if (expiry.hold_depth > 0 && --expiry.hold_depth == 0) Py_CLEAR(expiry.held_object);
}

}  // namespace kestrin::core

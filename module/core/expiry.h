#pragma once

// Expiry: each entry's deadline, the clock that reads the time, and the removal of entries whose
// time has come. A cache without a time to live has no Expiry and pays nothing for it.
//
// Times are kept as doubles in the timer's units. A timer that returns numbers is read as they
// are; one that returns other ordered times (datetime) is read as the seconds since the first
// time it returned, its deadlines computed by its own arithmetic (time + timedelta), so that an
// overflow or a lifetime of the wrong type fails as it would in Python. A time of the other kind
// than the timer's (a number from ttu for a datetime timer, say) is a TypeError.
//
// That arithmetic, a number's __float__ and the timer run Python code, which may re-initialise the
// cache and so replace its Expiry: every function here that calls into Python reads the Expiry
// again after the call, and fails with RuntimeError when the configuration a time was read under
// is gone, for its times then count in another timer's units.

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "module/core/cache_object.h"
#include "module/core/deadline_heap.h"
#include "module/core/released.h"

namespace kestrin::core {

// The expiry settings as given, borrowed from the caller's arguments; any may be nullptr.
struct ExpirySettings {
  PyObject* ttl = nullptr;
  PyObject* tti = nullptr;
  PyObject* timer = nullptr;
  PyObject* ttu = nullptr;
  // The lifetimes as numbers of seconds, read once when checked; infinite for a timedelta.
  double ttl_units = DeadlineHeap::kNever;
  double tti_units = DeadlineHeap::kNever;
};

// Numbers, or other ordered times (datetime); unknown until a custom timer is first read.
enum class TimeKind : std::uint8_t { kUnknown, kNumber, kOther };

struct Expiry {
  DeadlineHeap deadlines;
  // Each entry's end of life by its time to live, kept once idle expiry gives an entry an
  // earlier deadline, so that a read never pushes the deadline past that end.
  std::vector<double> lifetime_ends;
  // The lifetimes as numbers of the timer's units; infinite when absent or not a number.
  double ttl = DeadlineHeap::kNever;
  double tti = DeadlineHeap::kNever;
  bool idle = false;  // a tti is set
  // The default timer, time.monotonic, read here without calling it.
  bool clock_in_c = true;
  // The time held by `with cache.timer`, and how deeply it is held.
  std::uint32_t hold_depth = 0;
  double held = 0.0;
  PyObject* held_object = nullptr;  // strong, or nullptr
  // The kind of the timer's times, and the first time it returned when they are not numbers:
  // times of that kind count from it (origin is set exactly when the kind is kOther).
  TimeKind kind = TimeKind::kUnknown;
  PyObject* origin = nullptr;  // strong, or nullptr
};

// A point in time: its value in the timer's units, the configuration whose timer it was read
// from and, once asked for, the timer's own object.
struct Moment {
  Moment() = default;
  Moment(const Moment&) = delete;
  Moment& operator=(const Moment&) = delete;
  ~Moment() { Py_XDECREF(object); }
  double value = 0.0;
  std::uint64_t configuration = 0;
  PyObject* object = nullptr;  // strong, or nullptr
};

// time.monotonic's value, read as it reads it. Inlined: every get and set of the default clock
// reads it.
[[gnu::always_inline]] inline double monotonic_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const std::int64_t nanoseconds = std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
  return static_cast<double>(nanoseconds) / 1e9;
}
// A time in the timer's units: a number as it is, another time as the seconds since the origin;
// `what` names where the time came from in an error. A time whose kind is not the timer's is a
// TypeError (any kind goes while the timer's is unknown); `from_timer` says the timer gave it, so
// that it settles the kind and the origin. Runs Python code; false with an exception set, with
// RuntimeError when that code re-initialised the cache since `configuration`.
bool to_units(CacheObject* self, std::uint64_t configuration, PyObject* time, const char* what,
              bool from_timer, double& out);

// Checks the expiry settings, turning None into nullptr and reading the lifetimes' units;
// false with an exception set. Runs Python code (a lifetime's __float__ or total_seconds).
bool read_expiry_settings(ExpirySettings& settings);
bool expiry_requested(const ExpirySettings& settings);
// Expiry state for checked settings (timer nullptr: time.monotonic).
std::unique_ptr<Expiry> make_expiry(const ExpirySettings& settings);
// Hands the Python objects the expiry state holds to `released`.
void release_expiry(Expiry& expiry, Released& released);

// The time now from a hold or a timer of Python's; false with an exception set.
bool read_held_or_timer(CacheObject* self, Moment& now);
// The time now, held or read from the timer; false with an exception set. Inlined: a set and a
// read of the default clock pay no call for it.
[[gnu::always_inline]] inline bool read_now(CacheObject* self, Moment& now) {
  const Expiry& expiry = *self->state->expiry;
  if (!expiry.clock_in_c || expiry.hold_depth > 0) return read_held_or_timer(self, now);
  now.configuration = self->state->configuration;
  now.value = monotonic_seconds();
  return true;
}
// The timer's object for `now` (a float for the default timer).
bool now_object(Moment& now);

inline bool has_expired(const Expiry& expiry, std::int64_t index, double now) {
  return !(now < expiry.deadlines.deadline(static_cast<std::uint32_t>(index)));
}

// The deadline and end of life of an item set now: its own ttl, or else ttu(key, value, now), or
// else the cache's ttl, shortened by tti. Runs Python code (ttu, a timer's arithmetic).
bool deadline_by_settings(CacheObject* self, Moment& now, PyObject* key, PyObject* value,
                          PyObject* item_ttl, double& deadline, double& lifetime_end);
// deadline_by_settings, summed here when a time read in C (it has no object) meets the cache's
// own lifetimes in seconds: finite units are numbers, and a ttl never comes with ttu.
inline bool deadline_of_set(CacheObject* self, Moment& now, PyObject* key, PyObject* value,
                            PyObject* item_ttl, double& deadline, double& lifetime_end) {
  constexpr double kNever = DeadlineHeap::kNever;
  const Expiry& expiry = *self->state->expiry;
  const bool ttl_summed = self->ttl == nullptr ? self->ttu == nullptr : expiry.ttl < kNever;
  if (item_ttl != nullptr || now.object != nullptr || !ttl_summed ||
      (expiry.idle && !(expiry.tti < kNever))) {
    return deadline_by_settings(self, now, key, value, item_ttl, deadline, lifetime_end);
  }
  lifetime_end = self->ttl == nullptr ? kNever : now.value + expiry.ttl;
  deadline = expiry.idle ? std::min(lifetime_end, now.value + expiry.tti) : lifetime_end;
  return true;
}
// Keeps an entry's end of life under idle expiry.
void keep_lifetime_end(Expiry& expiry, std::uint32_t index, double lifetime_end);
// Gives a stored entry its deadline and end of life.
inline void set_deadline(Expiry& expiry, std::int64_t index, double deadline,
                         double lifetime_end) {
  const auto at = static_cast<std::uint32_t>(index);
  if (deadline == DeadlineHeap::kNever) {
    expiry.deadlines.erase(at);
  } else {
    expiry.deadlines.set(at, deadline);
  }
  if (expiry.idle) keep_lifetime_end(expiry, at, lifetime_end);
}
// idle_deadline by the timer's own arithmetic.
bool idle_deadline_by_tti(CacheObject* self, const Moment& now, double& idle_end);
// now + tti, the deadline a read gives under idle expiry (infinite without tti). Runs a timer's
// arithmetic.
inline bool idle_deadline(CacheObject* self, const Moment& now, double& idle_end) {
  if (self->tti == nullptr) return true;
  const double tti = self->state->expiry->tti;
  // As deadline_of_set sums: a time read in C and a tti in seconds.
  if (now.object != nullptr || !(tti < DeadlineHeap::kNever)) {
    return idle_deadline_by_tti(self, now, idle_end);
  }
  idle_end = now.value + tti;
  return true;
}
// A read of a held entry under idle expiry: its deadline moves on to `idle_end`, never past its
// end of life.
void refresh_deadline(Expiry& expiry, std::int64_t index, double idle_end);
// Removes an entry that left by expiry: not an eviction, no on_evict.
void remove_expired(CacheObject* self, std::int64_t index, Released& released);
// remove_due's loop, once an entry is due.
int remove_each_due(CacheObject* self, double now, Released& released, PyObject* pairs);
// Removes every entry whose deadline is at or before `now`; their pairs are appended to `pairs`
// when it is given. -1 when appending failed.
inline int remove_due(CacheObject* self, double now, Released& released, PyObject* pairs) {
  const DeadlineHeap& deadlines = self->state->expiry->deadlines;
  if (deadlines.empty() || now < deadlines.earliest_deadline()) return 0;
  return remove_each_due(self, now, released, pairs);
}
// remove_due at the time now; false with an exception set.
bool remove_due_now(CacheObject* self);

// Holding the time for `with cache.timer`, and the time as the timer reports it. A hold belongs to
// the configuration it was taken under (`held_under`): ending it after the cache was
// re-initialised lets go of nothing, for that hold went with the old settings.
bool hold_time(CacheObject* self, std::uint64_t& held_under);
void end_time_hold(CacheObject* self, std::uint64_t held_under);

// Methods and attributes of the type (expiry_methods.cpp).
PyObject* cache_expire(PyObject* op, PyObject* args, PyObject* kwargs);
PyObject* cache_time(PyObject* op, PyObject*);
PyObject* cache_hold_time(PyObject* op, PyObject*);
PyObject* cache_end_time_hold(PyObject* op, PyObject*);
PyObject* get_timer(PyObject* op, void*);
PyObject* get_timer_function(PyObject* op, void*);
PyObject* get_ttl(PyObject* op, void*);
PyObject* get_tti(PyObject* op, void*);
PyObject* get_ttu(PyObject* op, void*);

}  // namespace kestrin::core

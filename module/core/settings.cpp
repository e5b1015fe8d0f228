// Reading and checking the settings, and (re)configuring a cache from them.

#include "module/core/cache_methods.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cache/recommended_settings.h"
#include "module/core/engine_guard.h"
#include "module/core/entry_table.h"
#include "module/core/expiry.h"

namespace kestrin::core {

namespace {

// maxsize as a bound in items or weight: an int from 0 to sys.maxsize, or math.inf. Sets
// `normalised` to the object the maxsize attribute reports.
bool read_maxsize(PyObject* given, double& bound, bool& unbounded, PyObject*& normalised) {
  unbounded = false;
  if (PyFloat_Check(given)) {
    const double value = PyFloat_AS_DOUBLE(given);
    // NaN needs its own test because it compares false with everything, so `value < 0.0` would let
    // it through. Negative infinity is refused here as a negative number, which leaves only
    // positive infinity for the next branch.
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
    // A whole float is accepted and reported as an int: 100.0 becomes 100, while 2.5 is refused.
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
  // The sign is tested on the Python int, before it is narrowed, so that a negative number of any
  // length gets the message about negatives. An overflow further down can then only mean a number
  // that is too large. A result of -1 means the comparison itself failed, and its exception is
  // kept.
  const int negative = PyObject_RichCompareBool(normalised, module_state.zero, Py_LT);
  if (negative != 0) {
    if (negative > 0) PyErr_SetString(PyExc_ValueError, "maxsize must be an int >= 0 or math.inf");
    Py_CLEAR(normalised);
    return false;
  }
  int overflow = 0;
  const long long items = PyLong_AsLongLongAndOverflow(normalised, &overflow);
  if (overflow != 0 || (items == -1 && PyErr_Occurred())) {
    if (overflow != 0) {
      PyErr_SetString(PyExc_ValueError, "maxsize must be an int from 0 to sys.maxsize or math.inf");
    }
    // The caller takes ownership of `normalised` only on success, so each failure after its
    // creation must release it here.
    Py_CLEAR(normalised);
    return false;
  }
  // A double holds whole numbers exactly up to 2**53, so 2**53 + 1 gives a bound of 2**53. The
  // maxsize attribute still reports the exact int.
  bound = static_cast<double>(items);
  return true;
}

// `slot` is the caller's own variable: None becomes null there, and from then on configure takes
// null to mean that no callable was given.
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
  // bool is a subclass of int, so True would pass as 1 without the second test.
  if (!PyLong_Check(given) || PyBool_Check(given)) {
    PyErr_Format(PyExc_TypeError, "%s must be an int, not %.100s", name, Py_TYPE(given)->tp_name);
    return false;
  }
  const unsigned long long value = PyLong_AsUnsignedLongLong(given);
  // The error value of the conversion equals 2**64 - 1, which is also a valid setting; only a
  // pending exception tells the two apart. That exception, raised for a negative or too large int,
  // is replaced by a ValueError naming the setting and its range.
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
  const std::optional<BlockType> named = block_type_of_word(name);
  if (named) type = *named;
  return named.has_value();
}

// Returns false so that a caller can set the error and fail in one statement.
bool layout_type_error() {
  PyErr_SetString(PyExc_TypeError, "layout must be a sequence of (block type, quanta) pairs");
  return false;
}

// layout: a sequence of (block type, quanta) pairs, first block first, whose quanta add up to
// the number of quanta (1 to capacity).
bool read_layout(PyObject* given, std::uint64_t capacity, CacheSettings& settings) {
  // Strings are sequences too and would be taken apart into characters or byte values, so they are
  // refused first.
  if (PyUnicode_Check(given) || PyBytes_Check(given)) return layout_type_error();
  PyObject* sequence = PySequence_Fast(given, "layout");
  if (sequence == nullptr) {
    // PySequence_Fast takes any iterable, a generator included. Only its TypeError is reworded;
    // another exception, such as one raised while iterating, reaches the caller unchanged.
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
      PyErr_Format(PyExc_ValueError, "layout: unknown block type %R (expected %s)",
                   PyTuple_GET_ITEM(pair, 0), block_type_words_listed().c_str());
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
  // `settings` is written only after all the checks, so a refused layout leaves it as it was. Two
  // blocks of 1 and 99 quanta give num_of_quanta = 100.
  settings.blocks = std::move(blocks);
  settings.num_of_quanta = total;
  return true;
}

}  // namespace

// Py_CLEAR sets each field to null before releasing its object, so Python code run by the release
// never finds a dying object there, and a second call does nothing. A field added to the cache's
// settings belongs both here and in the `old` array of configure.
void clear_settings(CacheObject* self) {
  Py_CLEAR(self->maxsize);
  Py_CLEAR(self->getsizeof);
  Py_CLEAR(self->sizer);
  Py_CLEAR(self->getcost);
  Py_CLEAR(self->on_evict);
  Py_CLEAR(self->layout);
  Py_CLEAR(self->sample_rate);
  Py_CLEAR(self->seed);
  Py_CLEAR(self->ttl);
  Py_CLEAR(self->tti);
  Py_CLEAR(self->timer);
  Py_CLEAR(self->ttu);
}

namespace {

// Lets a unique_ptr own a reference, so that each early return in configure gives it back.
struct ReleaseReference {
  void operator()(PyObject* object) const { Py_XDECREF(object); }
};
using Owned = std::unique_ptr<PyObject, ReleaseReference>;

}  // namespace

// Works in two stages: everything that can be refused or run out of memory is first read and built
// in local variables, then swapped into the cache. Refused settings thus return -1 with an
// exception set and leave a working cache with its entries and old settings.
int configure(CacheObject* self, PyObject* maxsize, PyObject* getsizeof, PyObject* getcost,
              PyObject* on_evict, PyObject* layout, PyObject* sample_rate, PyObject* seed,
              ExpirySettings expiry_settings) {
  double bound = 0.0;
  bool unbounded = false;
  PyObject* normalised = nullptr;
  if (!read_maxsize(maxsize, bound, unbounded, normalised)) return -1;
  Owned hold(normalised);
  if (!check_callable(getsizeof, "getsizeof") || !check_callable(getcost, "getcost") ||
      !check_callable(on_evict, "on_evict")) {
    return -1;
  }
  if (!read_expiry_settings(expiry_settings)) return -1;
  if (layout == Py_None) layout = nullptr;
  if (sample_rate == Py_None) sample_rate = nullptr;
  if (seed == Py_None) seed = nullptr;

  // `sizer` is what measures values: the getsizeof argument if there is one, otherwise a
  // subclass's own method. It is kept apart from self->getsizeof, which holds only the argument.
  Owned sizer(Py_XNewRef(getsizeof));
  if (!sizer && Py_TYPE(self) != &cache_type) {
    static PyObject* name = PyUnicode_InternFromString("getsizeof");
    // The lookup searches the type and its bases without binding, and returns a borrowed
    // reference. A subclass that does not override getsizeof finds the base descriptor, and
    // `sizer` stays null.
    PyObject* found = _PyType_Lookup(Py_TYPE(self), name);
    if (found != nullptr && found != module_state.getsizeof_descriptor) {
      // A subclass's own getsizeof; bound now, so a value is measured with one call.
      sizer.reset(PyObject_GetAttr(reinterpret_cast<PyObject*>(self), name));
      if (!sizer) return -1;
    }
  }
  const bool weighted = sizer != nullptr;

  std::uint64_t seed_value = 0;
  if (seed != nullptr && !read_unsigned(seed, "seed", 0, seed_value)) return -1;
  std::uint64_t rate = 0;
  if (sample_rate != nullptr) {
    if (!read_unsigned(sample_rate, "sample_rate", 1, rate)) return -1;
    // 64 passes, 48 is refused.
    if (!is_power_of_two(rate)) {
      PyErr_SetString(PyExc_ValueError, "sample_rate must be a power of two >= 1");
      return -1;
    }
  }
  std::unique_ptr<Engine> engine;
  std::vector<Entry> entries;
  // There is no engine for an unbounded cache or for maxsize 0; state.engine is then null.
  if (!unbounded && bound >= 1.0) {
    const double items = std::min(
        bound, static_cast<double>(weighted ? kWeightedItemLimit : kItemLimit));
    CacheSettings settings = recommended_settings(static_cast<std::uint64_t>(items));
    // The engine keys are tagged entry indices (see Engine).
    settings.dense_keys_tagged = true;
    // Presence is judged by the pointer, not the value, since 0 is a valid seed.
    if (seed != nullptr) settings.seed = seed_value;
    if (sample_rate != nullptr) settings.sample_rate = rate;
    if (layout != nullptr && !read_layout(layout, settings.capacity, settings)) return -1;
    try {
      engine = std::make_unique<Engine>(settings);
    } catch (const std::invalid_argument& error) {
      PyErr_Format(PyExc_ValueError, "settings refused by the engine: %s", error.what());
      return -1;
    }
    if (engine->capacity() + 1 >= kReservedEntries) entries.reserve(engine->capacity() + 1);
  } else if (layout != nullptr) {
    // Without an engine the layout is still checked, against the largest possible capacity, and
    // the result is thrown away. A malformed layout therefore raises for maxsize 0 or math.inf as
    // well.
    CacheSettings unused;
    if (!read_layout(layout, ~std::uint64_t{0}, unused)) return -1;
  }

  std::unique_ptr<Expiry> expiry;
  if (expiry_requested(expiry_settings)) {
    expiry = make_expiry(expiry_settings);
    // Reserved now because an allocation may throw, which must not happen once the old entries are
    // being released.
    if (engine) expiry->deadlines.reserve(engine->capacity() + 1);
  }

  // Nothing fails from here on. What the old settings held is released last, once the cache
  // is whole under the new ones: releasing it may run Python code that uses the cache.
  Released released;
  release_entries(self, released);
  CacheState& state = *self->state;
  state.engine.swap(engine);
  state.entries.swap(entries);
  // Must come before the swap, while state.expiry is still the old object.
  if (state.expiry) release_expiry(*state.expiry, released);
  state.expiry.swap(expiry);
  state.maxsize = bound;
  state.stats = Stats{};
  ++state.configuration;
  // Takes over the references the fields hold, without counting new ones, so it must be filled
  // before the fields are overwritten. A field missing here would leak its old object.
  PyObject* const old[] = {self->maxsize,     self->getsizeof, self->sizer, self->getcost,
                           self->on_evict,    self->layout,    self->sample_rate,
                           self->seed,        self->ttl,       self->tti,   self->timer,
                           self->ttu};
  // `hold` and `sizer` already own a reference and hand it over; the other arguments are borrowed
  // and need a new one. A bound method in `sizer` refers back to the cache, a cycle that lasts
  // until the field is cleared.
  self->maxsize = hold.release();
  self->getsizeof = Py_XNewRef(getsizeof);
  self->sizer = sizer.release();
  self->getcost = Py_XNewRef(getcost);
  self->on_evict = Py_XNewRef(on_evict);
  self->layout = Py_XNewRef(layout);
  self->sample_rate = Py_XNewRef(sample_rate);
  self->seed = Py_XNewRef(seed);
  self->ttl = Py_XNewRef(expiry_settings.ttl);
  self->tti = Py_XNewRef(expiry_settings.tti);
  self->timer = Py_XNewRef(expiry_settings.timer);
  self->ttu = Py_XNewRef(expiry_settings.ttu);
  for (PyObject* setting : old) {
    // Released uses Py_DECREF, which does not accept null, hence the test for unset fields.
    if (setting != nullptr) released.drop(setting);
  }
  // `released` is declared after the other owning locals and so is destroyed first, on this
  // return, when every field already holds its new value.
  return 0;
}

// Python code may call __init__ again on a live cache, which then drops its entries and statistics
// and takes the new settings.
int cache_init(PyObject* op, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"maxsize", "getsizeof", "getcost", "on_evict", "layout",
                                "sample_rate", "seed", "ttl", "tti", "timer", "ttu", nullptr};
  PyObject* maxsize = nullptr;
  PyObject* getsizeof = Py_None;
  PyObject* getcost = Py_None;
  PyObject* on_evict = Py_None;
  PyObject* layout = Py_None;
  PyObject* sample_rate = Py_None;
  PyObject* seed = Py_None;
  ExpirySettings expiry;
  // maxsize is required, getsizeof may be positional, and the nine after `$` are keyword-only. The
  // order of `names`, the format and the addresses must agree.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O$OOOOOOOOO:Cache", const_cast<char**>(names),
                                   &maxsize, &getsizeof, &getcost, &on_evict, &layout, &sample_rate,
                                   &seed, &expiry.ttl, &expiry.tti, &expiry.timer, &expiry.ttu)) {
    return -1;
  }
  // Stays -1 if configure throws, since the assignment is then never reached.
  int status = -1;
  guarded([&] {
    status = configure(reinterpret_cast<CacheObject*>(op), maxsize, getsizeof, getcost, on_evict,
                       layout, sample_rate, seed, expiry);
  });
  return status;
}

}  // namespace kestrin::core

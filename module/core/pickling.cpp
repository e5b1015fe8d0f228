// Pickling and copying: a cache is rebuilt from its settings, then its items and attributes.

#include "module/core/cache_methods.h"

#include <vector>

#include "module/core/engine_guard.h"

namespace kestrin::core {

namespace {

PyObject* or_none(PyObject* object) { return object != nullptr ? object : Py_None; }

// An expiring cache's deadlines, item by item, in the order of the items, with the time they
// count from: (origin, [(deadline, end of life), ...]); None without expiry.
PyObject* deadlines_state(CacheObject* self) {
  const CacheState& state = *self->state;
  if (!state.expiry) return Py_NewRef(Py_None);
  const Expiry& expiry = *state.expiry;
  PyObject* deadlines = PyList_New(0);
  for (std::size_t i = 0; deadlines != nullptr && i < state.entries.size(); ++i) {
    if (state.entries[i].key == nullptr) continue;
    const double deadline = expiry.deadlines.deadline(static_cast<std::uint32_t>(i));
    // Under idle expiry an entry past the column's end has no end of life; otherwise its end is
    // its deadline.
    const double end = !expiry.idle                     ? deadline
                       : i < expiry.lifetime_ends.size() ? expiry.lifetime_ends[i]
                                                         : DeadlineHeap::kNever;
    PyObject* pair = Py_BuildValue("(dd)", deadline, end);
    if (pair == nullptr || PyList_Append(deadlines, pair) < 0) Py_CLEAR(deadlines);
    Py_XDECREF(pair);
  }
  if (deadlines == nullptr) return nullptr;
  return Py_BuildValue("(ON)", or_none(expiry.origin), deadlines);
}

// The two items of a pair (a sequence of two), as new references; false with ValueError for
// anything else.
bool unpack_pair(PyObject* pair, const char* what, PyObject*& first, PyObject*& second) {
  PyObject* items = PySequence_Fast(pair, what);
  if (items == nullptr && !PyErr_ExceptionMatches(PyExc_TypeError)) return false;
  if (items == nullptr || PySequence_Fast_GET_SIZE(items) != 2) {
    Py_XDECREF(items);
    PyErr_Clear();
    PyErr_Format(PyExc_ValueError, "__setstate__: %s", what);
    return false;
  }
  first = Py_NewRef(PySequence_Fast_GET_ITEM(items, 0));
  second = Py_NewRef(PySequence_Fast_GET_ITEM(items, 1));
  Py_DECREF(items);
  return true;
}

// Fits the pickled deadlines to the cache's timer: they count from `origin` (None for numbers).
// The cache takes that origin when its timer's kind is yet unknown; when it has an origin of its
// own, `shift` is the seconds from its origin to the pickled one.
bool fit_origin(CacheObject* self, PyObject* origin, bool any_deadline, double& shift) {
  shift = 0.0;
  Expiry* expiry = self->state->expiry.get();
  const TimeKind kind = expiry != nullptr ? expiry->kind : TimeKind::kNumber;
  if (origin == Py_None) {
    if (!any_deadline) return true;
    if (kind == TimeKind::kOther) {
      PyErr_SetString(PyExc_TypeError, "__setstate__: deadlines in numbers for a timer of datetimes");
      return false;
    }
    if (kind == TimeKind::kUnknown) expiry->kind = TimeKind::kNumber;
    return true;
  }
  if (kind == TimeKind::kNumber) {
    PyErr_SetString(PyExc_TypeError, "__setstate__: deadlines from a datetime for a timer of numbers");
    return false;
  }
  if (kind == TimeKind::kUnknown) {
    expiry->kind = TimeKind::kOther;
    expiry->origin = Py_NewRef(origin);
    return true;
  }
  return to_units(self, self->state->configuration, origin, "__setstate__", false, shift);
}

// The items with their deadlines. Both are copied first: the Python code each set runs may change
// the containers they came in.
int restore_expiring(CacheObject* self, PyObject* items, PyObject* expiring) {
  PyObject* origin = nullptr;
  PyObject* listed = nullptr;
  if (!unpack_pair(expiring, "the deadlines are not an (origin, deadlines) pair", origin, listed)) {
    return -1;
  }
  PyObject* pairs = PySequence_Tuple(items);
  PyObject* deadlines = pairs != nullptr ? PySequence_Tuple(listed) : nullptr;
  Py_DECREF(listed);
  std::vector<double> restored;
  int status = deadlines == nullptr ? -1 : 0;
  if (status == 0 && PyTuple_GET_SIZE(pairs) != PyTuple_GET_SIZE(deadlines)) {
    PyErr_SetString(PyExc_ValueError, "__setstate__: one deadline per item");
    status = -1;
  }
  // The deadlines are read before anything is set: reading one may run Python code (__float__).
  bool any_deadline = false;
  for (Py_ssize_t i = 0; status == 0 && i < PyTuple_GET_SIZE(deadlines); ++i) {
    PyObject* deadline = nullptr;
    PyObject* end = nullptr;
    if (!unpack_pair(PyTuple_GET_ITEM(deadlines, i), "a deadline is not a (deadline, end) pair",
                     deadline, end)) {
      status = -1;
      break;
    }
    const double pair[2] = {PyFloat_AsDouble(deadline), PyFloat_AsDouble(end)};
    Py_DECREF(deadline);
    Py_DECREF(end);
    if (PyErr_Occurred() || !guarded([&] { restored.insert(restored.end(), pair, pair + 2); })) {
      status = -1;
      break;
    }
    any_deadline = any_deadline || pair[0] != DeadlineHeap::kNever;
  }
  const std::uint64_t configuration = self->state->configuration;
  double shift = 0.0;
  if (status == 0 && (!fit_origin(self, origin, any_deadline, shift) ||
                      !still_configured(self, configuration, "its state was restored"))) {
    status = -1;
  }
  for (Py_ssize_t i = 0; status == 0 && i < PyTuple_GET_SIZE(pairs); ++i) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    double* deadline = restored.data() + 2 * i;
    deadline[0] += shift;
    deadline[1] += shift;
    if (!unpack_pair(PyTuple_GET_ITEM(pairs, i), "an item is not a (key, value) pair", key,
                     value)) {
      status = -1;
      break;
    }
    status = still_configured(self, configuration, "its state was restored")
                 ? set_expiring_item(self, key, value, nullptr, nullptr, deadline)
                 : -1;
    Py_DECREF(key);
    Py_DECREF(value);
  }
  Py_DECREF(origin);
  Py_XDECREF(pairs);
  Py_XDECREF(deadlines);
  return status;
}

}  // namespace

PyObject* cache_reduce(PyObject* op, PyObject*) {
  CacheObject* self = reinterpret_cast<CacheObject*>(op);
  if (!ready(self)) return nullptr;
  PyObject* module = PyImport_ImportModule("kestrin._core");
  if (module == nullptr) return nullptr;
  PyObject* restore = PyObject_GetAttrString(module, "_restore");
  Py_DECREF(module);
  if (restore == nullptr) return nullptr;
  // The attribute lookup may run Python code that changes the cache: the items, their deadlines
  // and the settings are read after it, with no Python code between them.
  PyObject* instance_dict = nullptr;
  if (PyObject_GetOptionalAttrString(op, "__dict__", &instance_dict) < 0) {
    Py_DECREF(restore);
    return nullptr;
  }
  PyObject* items = PyList_New(0);
  for (std::size_t i = 0; items != nullptr && i < self->state->entries.size(); ++i) {
    const Entry& entry = self->state->entries[i];
    if (entry.key == nullptr) continue;
    PyObject* pair = PyTuple_Pack(2, entry.key, entry.value);
    if (pair == nullptr || PyList_Append(items, pair) < 0) Py_CLEAR(items);
    Py_XDECREF(pair);
  }
  if (items == nullptr) {
    Py_DECREF(restore);
    Py_XDECREF(instance_dict);
    return nullptr;
  }
  PyObject* deadlines = deadlines_state(self);
  if (deadlines == nullptr) {
    Py_DECREF(restore);
    Py_DECREF(items);
    Py_XDECREF(instance_dict);
    return nullptr;
  }
  return Py_BuildValue("N(O(OOOOOOOOOOO))(NNN)", restore, Py_TYPE(op), self->maxsize,
                       or_none(self->getsizeof), or_none(self->getcost), or_none(self->on_evict),
                       or_none(self->layout), or_none(self->sample_rate), or_none(self->seed),
                       or_none(self->ttl), or_none(self->tti), or_none(self->timer),
                       or_none(self->ttu), items,
                       instance_dict != nullptr ? instance_dict : Py_NewRef(Py_None), deadlines);
}

PyObject* cache_setstate(PyObject* op, PyObject* state) {
  CacheObject* self = reinterpret_cast<CacheObject*>(op);
  PyObject* items = nullptr;
  PyObject* instance_dict = nullptr;
  PyObject* expiring = Py_None;
  if (!PyTuple_Check(state)) {
    PyErr_SetString(PyExc_TypeError, "__setstate__: the state must be a tuple");
    return nullptr;
  }
  if (!PyArg_ParseTuple(state, "OO|O:__setstate__", &items, &instance_dict, &expiring)) {
    return nullptr;
  }
  if (instance_dict != Py_None) {
    PyObject* own = PyObject_GetAttrString(op, "__dict__");
    if (own == nullptr) return nullptr;
    const int status = PyDict_Update(own, instance_dict);
    Py_DECREF(own);
    if (status < 0) return nullptr;
  }
  const int status =
      expiring == Py_None ? update_from_pairs(self, items) : restore_expiring(self, items, expiring);
  if (status < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* module_restore(PyObject*, PyObject* args) {
  PyTypeObject* type = nullptr;
  PyObject* settings = nullptr;
  if (!PyArg_ParseTuple(args, "O!O!:_restore", &PyType_Type, &type, &PyTuple_Type, &settings)) {
    return nullptr;
  }
  if (!PyType_IsSubtype(type, &cache_type) || PyTuple_GET_SIZE(settings) != 11) {
    PyErr_SetString(PyExc_TypeError, "_restore: not the settings of a kestrin.Cache");
    return nullptr;
  }
  PyObject* empty = PyTuple_New(0);
  if (empty == nullptr) return nullptr;
  PyObject* self = type->tp_new(type, empty, nullptr);
  Py_DECREF(empty);
  if (self == nullptr) return nullptr;
  const auto at = [settings](Py_ssize_t i) { return PyTuple_GET_ITEM(settings, i); };
  const ExpirySettings expiry{at(7), at(8), at(9), at(10)};
  int status = -1;
  guarded([&] {
    status = configure(reinterpret_cast<CacheObject*>(self), at(0), at(1), at(2), at(3), at(4),
                       at(5), at(6), expiry);
  });
  if (status < 0) {
    Py_DECREF(self);
    return nullptr;
  }
  return self;
}

}  // namespace kestrin::core

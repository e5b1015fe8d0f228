// Pickling and copying: a cache is rebuilt from its settings, then its items and attributes.

#include "module/core/cache_methods.h"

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

int restore_expiring(CacheObject* self, PyObject* items, PyObject* expiring) {
  PyObject* origin = nullptr;
  PyObject* deadlines = nullptr;
  if (!PyArg_ParseTuple(expiring, "OO!:__setstate__", &origin, &PyList_Type, &deadlines)) return -1;
  PyObject* pairs = PySequence_Fast(items, "__setstate__: the items must be a sequence");
  if (pairs == nullptr) return -1;
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(pairs);
  int status = 0;
  if (count != PyList_GET_SIZE(deadlines)) {
    PyErr_SetString(PyExc_ValueError, "__setstate__: one deadline per item");
    status = -1;
  }
  for (Py_ssize_t i = 0; status == 0 && i < count; ++i) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    double restored[2] = {0.0, 0.0};
    if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(pairs, i), "OO", &key, &value) ||
        !PyArg_ParseTuple(PyList_GET_ITEM(deadlines, i), "dd", &restored[0], &restored[1])) {
      status = -1;
    } else {
      status = set_expiring_item(self, key, value, nullptr, nullptr, restored);
    }
  }
  Py_DECREF(pairs);
  if (status == 0 && origin != Py_None && self->state->expiry) {
    Py_XSETREF(self->state->expiry->origin, Py_NewRef(origin));
  }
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
  PyObject* items = PyList_New(0);
  for (std::size_t i = 0; items != nullptr && i < self->state->entries.size(); ++i) {
    const Entry& entry = self->state->entries[i];
    if (entry.key == nullptr) continue;
    PyObject* pair = PyTuple_Pack(2, entry.key, entry.value);
    if (pair == nullptr || PyList_Append(items, pair) < 0) Py_CLEAR(items);
    Py_XDECREF(pair);
  }
  PyObject* instance_dict = nullptr;
  if (items != nullptr && PyObject_GetOptionalAttrString(op, "__dict__", &instance_dict) < 0) {
    Py_CLEAR(items);
  }
  if (items == nullptr) {
    Py_DECREF(restore);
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

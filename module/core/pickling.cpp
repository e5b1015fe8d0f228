// Pickling and copying: a cache is rebuilt from its settings, then its items and attributes.

#include "module/core/cache_methods.h"

#include "module/core/engine_guard.h"

namespace kestrin::core {

namespace {

PyObject* or_none(PyObject* object) { return object != nullptr ? object : Py_None; }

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
  return Py_BuildValue("N(O(OOOOOOO))(NN)", restore, Py_TYPE(op), self->maxsize,
                       or_none(self->getsizeof), or_none(self->getcost), or_none(self->on_evict),
                       or_none(self->layout), or_none(self->sample_rate), or_none(self->seed),
                       items, instance_dict != nullptr ? instance_dict : Py_NewRef(Py_None));
}

PyObject* cache_setstate(PyObject* op, PyObject* state) {
  CacheObject* self = reinterpret_cast<CacheObject*>(op);
  PyObject* items = nullptr;
  PyObject* instance_dict = nullptr;
  if (!PyArg_ParseTuple(state, "OO:__setstate__", &items, &instance_dict)) return nullptr;
  if (instance_dict != Py_None) {
    PyObject* own = PyObject_GetAttrString(op, "__dict__");
    if (own == nullptr) return nullptr;
    const int status = PyDict_Update(own, instance_dict);
    Py_DECREF(own);
    if (status < 0) return nullptr;
  }
  if (update_from_pairs(self, items) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* module_restore(PyObject*, PyObject* args) {
  PyTypeObject* type = nullptr;
  PyObject* settings = nullptr;
  if (!PyArg_ParseTuple(args, "O!O!:_restore", &PyType_Type, &type, &PyTuple_Type, &settings)) {
    return nullptr;
  }
  if (!PyType_IsSubtype(type, &cache_type) || PyTuple_GET_SIZE(settings) != 7) {
    PyErr_SetString(PyExc_TypeError, "_restore: not the settings of a kestrin.Cache");
    return nullptr;
  }
  PyObject* empty = PyTuple_New(0);
  if (empty == nullptr) return nullptr;
  PyObject* self = type->tp_new(type, empty, nullptr);
  Py_DECREF(empty);
  if (self == nullptr) return nullptr;
  const auto at = [settings](Py_ssize_t i) { return PyTuple_GET_ITEM(settings, i); };
  int status = -1;
  guarded([&] {
    status = configure(reinterpret_cast<CacheObject*>(self), at(0), at(1), at(2), at(3), at(4),
                       at(5), at(6));
  });
  if (status < 0) {
    Py_DECREF(self);
    return nullptr;
  }
  return self;
}

}  // namespace kestrin::core

// Iterators over the entry table, and the views (their types come from the kestrin package).

#include "module/core/cache_methods.h"

namespace kestrin::core {

namespace {

PyObject* make_iterator(CacheObject* self, int kind) {
  if (!ready(self)) return nullptr;
  IteratorObject* iterator = PyObject_GC_New(IteratorObject, &iterator_type);
  if (iterator == nullptr) return nullptr;
  iterator->cache = reinterpret_cast<CacheObject*>(Py_NewRef(reinterpret_cast<PyObject*>(self)));
  iterator->kind = kind;
  iterator->next = 0;
  iterator->version = self->state->version;
  PyObject_GC_Track(iterator);
  return reinterpret_cast<PyObject*>(iterator);
}

PyObject* make_view(PyObject* op, int kind) {
  if (view_types[kind] == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "kestrin._core is used without the kestrin package");
    return nullptr;
  }
  return PyObject_CallOneArg(view_types[kind], op);
}

PyObject* iterator_next(PyObject* op) {
  IteratorObject* iterator = reinterpret_cast<IteratorObject*>(op);
  if (iterator->cache == nullptr) return nullptr;
  CacheState& state = *iterator->cache->state;
  if (state.version != iterator->version) {
    PyErr_SetString(PyExc_RuntimeError, "Cache changed size during iteration");
    return nullptr;
  }
  while (iterator->next < state.entries.size()) {
    const Entry& entry = state.entries[iterator->next++];
    if (entry.key == nullptr) continue;
    if (iterator->kind == 0) return Py_NewRef(entry.key);
    if (iterator->kind == 1) return Py_NewRef(entry.value);
    return PyTuple_Pack(2, entry.key, entry.value);
  }
  Py_CLEAR(iterator->cache);
  return nullptr;
}

int iterator_traverse(PyObject* op, visitproc visit, void* arg) {
  Py_VISIT(reinterpret_cast<IteratorObject*>(op)->cache);
  return 0;
}

void iterator_dealloc(PyObject* op) {
  PyObject_GC_UnTrack(op);
  Py_XDECREF(reinterpret_cast<IteratorObject*>(op)->cache);
  PyObject_GC_Del(op);
}

}  // namespace

PyObject* cache_iter(PyObject* op) { return make_iterator(reinterpret_cast<CacheObject*>(op), 0); }

PyObject* cache_iter_values(PyObject* op, PyObject*) {
  return make_iterator(reinterpret_cast<CacheObject*>(op), 1);
}

PyObject* cache_iter_items(PyObject* op, PyObject*) {
  return make_iterator(reinterpret_cast<CacheObject*>(op), 2);
}

PyObject* cache_keys(PyObject* op, PyObject*) { return make_view(op, 0); }

PyObject* cache_values(PyObject* op, PyObject*) { return make_view(op, 1); }

PyObject* cache_items(PyObject* op, PyObject*) { return make_view(op, 2); }

PyTypeObject iterator_type = [] {
  PyTypeObject type = new_static_type();
  type.tp_name = "kestrin._core.CacheIterator";
  type.tp_basicsize = sizeof(IteratorObject);
  type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  type.tp_dealloc = iterator_dealloc;
  type.tp_traverse = iterator_traverse;
  type.tp_iter = PyObject_SelfIter;
  type.tp_iternext = iterator_next;
  return type;
}();

}  // namespace kestrin::core

// Operations over the whole mapping: update, comparison and repr.

#include "module/core/cache_methods.h"

#include "module/core/entry_table.h"

namespace kestrin::core {

namespace {

// Applies whole-mapping operations to a cache: bulk update, equality and repr. Updates turn their
// source into keys and values and pass them one at a time to set_item, so a failure stops the loop
// and leaves the items already set in place. Comparison and repr instead copy the live items into
// a plain dict through as_dict and let Python compare or print that copy. Both need ready() to
// succeed first, because as_dict reads the cache's state directly.
int update_from(CacheObject* self, PyObject* source) {
  if (PyDict_Check(source)) {
    // A snapshot: setting may run Python code that changes the dict.
    PyObject* items = PyDict_Items(source);
    if (items == nullptr) return -1;
    const int status = update_from_pairs(self, items);
    Py_DECREF(items);
    return status;
  }
  PyObject* keys_method = nullptr;
  if (PyObject_GetOptionalAttrString(source, "keys", &keys_method) < 0) return -1;
  if (keys_method == nullptr) return update_from_pairs(self, source);
  PyObject* keys = PyObject_CallNoArgs(keys_method);
  Py_DECREF(keys_method);
  if (keys == nullptr) return -1;
  PyObject* iterator = PyObject_GetIter(keys);
  Py_DECREF(keys);
  if (iterator == nullptr) return -1;
  while (PyObject* key = PyIter_Next(iterator)) {
    PyObject* value = PyObject_GetItem(source, key);
    const int status = value == nullptr ? -1 : set_item(self, key, value, nullptr);
    Py_XDECREF(value);
    Py_DECREF(key);
    if (status < 0) {
      Py_DECREF(iterator);
      return -1;
    }
  }
  Py_DECREF(iterator);
  return PyErr_Occurred() ? -1 : 0;
}

// A plain dict of the held items that have not expired; no access is counted.
PyObject* as_dict(CacheObject* self) {
  // Filled only when the cache has expiry; one reading serves the whole loop, so all items are
  // judged against the same instant.
  Moment now;
  if (self->state->expiry && !read_now(self, now)) return nullptr;
  PyObject* dict = PyDict_New();
  if (dict == nullptr) return nullptr;
  const std::uint64_t version = self->state->version;
  for (std::size_t i = 0; i < self->state->entries.size(); ++i) {
    // Copied by value: PyDict_SetItem below may run a key's __hash__ or __eq__, and that code may
    // change the entries a reference would point into.
    const Entry entry = self->state->entries[i];
    if (entry.key == nullptr) continue;
    const Expiry* expiry = self->state->expiry.get();
    if (expiry != nullptr && has_expired(*expiry, static_cast<std::int64_t>(i), now.value)) {
      continue;
    }
    // The entry's own references may go if that Python code removes it, so the key and value are
    // held across the call.
    Py_INCREF(entry.key);
    Py_INCREF(entry.value);
    const int status = PyDict_SetItem(dict, entry.key, entry.value);
    Py_DECREF(entry.key);
    Py_DECREF(entry.value);
    if (status < 0) {
      Py_DECREF(dict);
      return nullptr;
    }
    // Checked after each insertion, before the next index is read: a changed version means the
    // dict could mix items from before and after the change.
    if (self->state->version != version) {
      Py_DECREF(dict);
      PyErr_SetString(PyExc_RuntimeError, "Cache changed size during iteration");
      return nullptr;
    }
  }
  return dict;
}

}  // namespace

int update_from_pairs(CacheObject* self, PyObject* iterable) {
  PyObject* iterator = PyObject_GetIter(iterable);
  if (iterator == nullptr) return -1;
  while (PyObject* item = PyIter_Next(iterator)) {
    PyObject* pair = PySequence_Fast(item, "Cache.update: an item is not a (key, value) pair");
    Py_DECREF(item);
    // Any iterable of two passes, so the string "ab" sets key "a" to "b"; three elements give
    // ValueError, and a non-iterable keeps the TypeError from PySequence_Fast.
    if (pair == nullptr || PySequence_Fast_GET_SIZE(pair) != 2) {
      if (pair != nullptr) {
        PyErr_SetString(PyExc_ValueError, "Cache.update: an item is not a (key, value) pair");
      }
      Py_XDECREF(pair);
      Py_DECREF(iterator);
      return -1;
    }
    const int status = set_item(self, PySequence_Fast_GET_ITEM(pair, 0),
                                PySequence_Fast_GET_ITEM(pair, 1), nullptr);
    Py_DECREF(pair);
    if (status < 0) {
      Py_DECREF(iterator);
      return -1;
    }
  }
  Py_DECREF(iterator);
  // PyIter_Next returns null both at the end and on failure; only the pending exception tells them
  // apart.
  return PyErr_Occurred() ? -1 : 0;
}

PyObject* cache_update(PyObject* op, PyObject* args, PyObject* kwargs) {
  CacheObject* self = reinterpret_cast<CacheObject*>(op);
  PyObject* source = nullptr;
  if (!PyArg_UnpackTuple(args, "update", 0, 1, &source)) return nullptr;
  if (source != nullptr && update_from(self, source) < 0) return nullptr;
  // Keywords are applied after the positional source, so update({"a": 1}, a=2) leaves "a" at 2.
  if (kwargs != nullptr && update_from(self, kwargs) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* cache_richcompare(PyObject* op, PyObject* other, int comparison) {
  if (comparison != Py_EQ && comparison != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  const int is_mapping = PyObject_IsInstance(other, module_state.mapping_abc);
  if (is_mapping < 0) return nullptr;
  if (is_mapping == 0) Py_RETURN_NOTIMPLEMENTED;
  CacheObject* self = reinterpret_cast<CacheObject*>(op);
  if (!ready(self)) return nullptr;
  PyObject* mine = as_dict(self);
  if (mine == nullptr) return nullptr;
  PyObject* theirs = nullptr;
  if (PyObject_TypeCheck(other, &cache_type)) {
    CacheObject* cache = reinterpret_cast<CacheObject*>(other);
    theirs = ready(cache) ? as_dict(cache) : nullptr;
  } else {
    PyObject* items = PyObject_CallMethod(other, "items", nullptr);
    if (items != nullptr) {
      theirs = PyDict_New();
      // The 1 lets later pairs override earlier ones when items() repeats a key.
      if (theirs != nullptr && PyDict_MergeFromSeq2(theirs, items, 1) < 0) Py_CLEAR(theirs);
      Py_DECREF(items);
    }
  }
  if (theirs == nullptr) {
    Py_DECREF(mine);
    return nullptr;
  }
  PyObject* result = PyObject_RichCompare(mine, theirs, comparison);
  Py_DECREF(mine);
  Py_DECREF(theirs);
  return result;
}

PyObject* cache_repr(PyObject* op) {
  CacheObject* self = reinterpret_cast<CacheObject*>(op);
  PyObject* name = PyType_GetName(Py_TYPE(op));
  if (name == nullptr) return nullptr;
  PyObject* result = nullptr;
  // When ready() fails, -1 skips both branches and the null result carries its exception. A
  // positive value means this cache is already being printed further up, as when it contains
  // itself, and yields the short form that ends the recursion.
  const int entered = ready(self) ? Py_ReprEnter(op) : -1;
  if (entered > 0) {
    result = PyUnicode_FromFormat("%U(...)", name);
  } else if (entered == 0) {
    // One time for removing the expired items and showing the others.
    const bool holding = self->state->expiry != nullptr;
    std::uint64_t held_under = 0;
    PyObject* items = nullptr;
    if (!holding || hold_time(self, held_under)) {
      items = remove_due_now(self) ? as_dict(self) : nullptr;
      // Runs even when items is null, so a failed removal or copy does not leave the time held.
      if (holding) end_time_hold(self, held_under);
    }
    // Held while the items' reprs run, which may re-initialise the cache and so let go of it.
    PyObject* maxsize = Py_NewRef(self->maxsize);
    // Read before the reprs run, so the size shown is not altered by what they do to the cache.
    PyObject* currsize = items != nullptr ? number_object(self->state->currsize) : nullptr;
    if (items != nullptr && currsize != nullptr) {
      result = PyUnicode_FromFormat("%U(%R, maxsize=%R, currsize=%R)", name, items, maxsize,
                                    currsize);
    }
    Py_DECREF(maxsize);
    Py_XDECREF(items);
    Py_XDECREF(currsize);
    Py_ReprLeave(op);
  }
  Py_DECREF(name);
  return result;
}

}  // namespace kestrin::core

#pragma once

// The functions that make up kestrin.Cache's slots and methods, each defined in the file named
// above its group; cache_type.cpp assembles them into the type.
//
// As in CPython: PyObject* arguments are borrowed; a PyObject* returned is a new reference, or
// nullptr with an exception set; an int is 0 on success and -1 with an exception set. A lookup
// answers 1 (found, its result a new reference in the out-parameter), 0 (absent, no exception)
// or -1 (an exception set).

#include "module/core/cache_object.h"
#include "module/core/expiry.h"

namespace kestrin::core {

struct CallArguments;

// ---- Item operations (mapping_ops.cpp).

// Sets key to value; `cost` may be nullptr. 0 on success, -1 with an exception set.
int set_item(CacheObject* self, PyObject* key, PyObject* value, PyObject* cost_object);
// set_item with the item's own time to live (nullptr: the cache's), or with the deadline and end
// of life it had when pickled (nullptr: computed now).
int set_expiring_item(CacheObject* self, PyObject* key, PyObject* value, PyObject* cost_object,
                      PyObject* ttl, const double* restored);
// The held value in *value, counted as a hit (1), or a counted miss (0).
int lookup_counted(CacheObject* self, PyObject* key, PyObject** value);
// lookup_counted of the key a call's arguments make, built only when a held key needs it.
int lookup_call(CacheObject* self, const CallArguments& call, PyObject** value);
PyObject* cache_subscript(PyObject* op, PyObject* key);
int cache_ass_subscript(PyObject* op, PyObject* key, PyObject* value);
Py_ssize_t cache_length(PyObject* op);
int cache_contains(PyObject* op, PyObject* key);
PyObject* cache_get(PyObject* op, PyObject* const* args, Py_ssize_t nargs);
PyObject* cache_set(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* cache_pop(PyObject* op, PyObject* const* args, Py_ssize_t nargs);
PyObject* cache_setdefault(PyObject* op, PyObject* const* args, Py_ssize_t nargs);
PyObject* cache_popitem(PyObject* op, PyObject*);
PyObject* cache_clear(PyObject* op, PyObject*);

// ---- Whole-mapping operations (mapping_bulk.cpp).

int update_from_pairs(CacheObject* self, PyObject* iterable);
PyObject* cache_update(PyObject* op, PyObject* args, PyObject* kwargs);
PyObject* cache_richcompare(PyObject* op, PyObject* other, int comparison);
PyObject* cache_repr(PyObject* op);

// ---- Iteration and views (iteration.cpp).

PyObject* cache_iter(PyObject* op);
PyObject* cache_iter_values(PyObject* op, PyObject*);
PyObject* cache_iter_items(PyObject* op, PyObject*);
PyObject* cache_keys(PyObject* op, PyObject*);
PyObject* cache_values(PyObject* op, PyObject*);
PyObject* cache_items(PyObject* op, PyObject*);

// ---- Settings (settings.cpp).

void clear_settings(CacheObject* self);
// Validates every setting before anything changes, then (re)configures the cache in place.
// Throws std::bad_alloc (the engine's among them) only before anything changes: callers guard it.
int configure(CacheObject* self, PyObject* maxsize, PyObject* getsizeof, PyObject* getcost,
              PyObject* on_evict, PyObject* layout, PyObject* sample_rate, PyObject* seed,
              ExpirySettings expiry);
int cache_init(PyObject* op, PyObject* args, PyObject* kwargs);

// ---- Pickling (pickling.cpp).

PyObject* cache_reduce(PyObject* op, PyObject*);
PyObject* cache_setstate(PyObject* op, PyObject* state);
// _restore(cls, settings): a cache of class cls built from its settings, without calling a
// subclass's __init__ (its attributes come back with the state).
PyObject* module_restore(PyObject*, PyObject* args);

// The iterator type (iteration.cpp).
extern PyTypeObject iterator_type;

}  // namespace kestrin::core

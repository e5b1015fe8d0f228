/*
 * Implements a callable Python object that answers repeated calls from a cache. A call enters
 * through the vectorcall slot, which sorts the keyword names and looks the arguments up in place;
 * a hit returns the value at once, while a miss builds the key tuple and returns whatever the
 * Python miss callable gives. Nothing here stores a result in the cache. The object takes part in
 * cyclic garbage collection, so its references can turn null while it is still reachable, and both
 * ways in test for that first.
 */
#include <cstddef>

#include "module/core/cache_type.h"
#include "module/core/call_key.h"

namespace kestrin::core {

namespace {

// The hit path of kestrin.cached, in C as functools.lru_cache's is: the key's hash and the
// lookup read the arguments in place (call_key.h); a miss alone builds the key and goes to
// miss(key, args, kwargs), written in Python.
struct CachedCallObject {
  // The object owns a reference to cache, miss and mark. Clearing drops cache first, so a call
  // that finds it non-null on entry has the other two as well.
  PyObject_HEAD PyObject* cache;
  PyObject* miss;
  PyObject* mark;  // what separates positional from keyword arguments in a key
  // Raised only when a value is found. Python can also write it, as the _hits member is not
  // read-only.
  unsigned long long hits;
  // The interpreter reads this pointer from each instance at tp_vectorcall_offset, so it must be
  // set before the first call.
  vectorcallfunc vectorcall;
  PyObject* dict;  // the wrapped function's attributes, as functools.update_wrapper sets them
  PyObject* weakrefs;
};

// Repacks vectorcall arguments as a tuple and a dict. With f(1, 2, x=3), args holds 1, 2, 3, nargs
// is 2 and kwnames is ("x",), so miss gets (1, 2) and {"x": 3}. Returns a new reference, or null
// with an exception set.
PyObject* call_miss(CachedCallObject* self, PyObject* key, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
  PyObject* positional = PyTuple_New(nargs);
  PyObject* keywords = PyDict_New();
  PyObject* result = nullptr;
  if (positional != nullptr && keywords != nullptr) {
    // PyTuple_SET_ITEM takes over a reference, and args are only borrowed, hence the new one for
    // each.
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(positional, i, Py_NewRef(args[i]));
    const Py_ssize_t count = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    bool ok = true;
    for (Py_ssize_t i = 0; ok && i < count; ++i) {
      ok = PyDict_SetItem(keywords, PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) == 0;
    }
    if (ok) result = PyObject_CallFunctionObjArgs(self->miss, key, positional, keywords, nullptr);
  }
  // Reached on failure too, when either container may be null, which Py_XDECREF accepts.
  Py_XDECREF(positional);
  Py_XDECREF(keywords);
  return result;
}

PyObject* cached_call_vectorcall(PyObject* op, PyObject* const* args, size_t nargsf,
                                 PyObject* kwnames) {
  CachedCallObject* self = reinterpret_cast<CachedCallObject*>(op);
  // The collector clears a wrapper caught in a cycle; code that still holds it gets an error.
  if (self->cache == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "the cached function was cleared by the garbage collector");
    return nullptr;
  }
  // The top bit of nargsf can be a flag rather than part of the count; the macro strips it.
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  const KeywordOrder order(kwnames);
  if (!order.ready()) return nullptr;
  // Holds borrowed pointers and a reference to order, so it must not outlive this frame.
  const CallArguments call{self->mark, args, nargs, kwnames, order};
  PyObject* value = nullptr;
  const int found = cache_lookup_call(self->cache, call, &value);
  if (found == 1) {
    ++self->hits;
    return value;
  }
  // An error while hashing or comparing goes straight to the caller; miss is not called for it.
  if (found < 0) return nullptr;
  PyObject* key = call.build();
  if (key == nullptr) return nullptr;
  value = call_miss(self, key, args, nargs, kwnames);
  Py_DECREF(key);
  return value;
}

PyObject* cached_call_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* cache = nullptr;
  PyObject* miss = nullptr;
  PyObject* mark = nullptr;
  static const char* names[] = {"cache", "miss", "mark", nullptr};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:_CachedCall", const_cast<char**>(names),
                                   &cache, &miss, &mark)) {
    return nullptr;
  }
  // Checked before allocating, so a refusal has nothing to release. The mark may be any object.
  if (!is_cache(cache) || !PyCallable_Check(miss)) {
    PyErr_SetString(PyExc_TypeError,
                    "_CachedCall(cache, miss, mark): a kestrin.Cache, a callable and the mark");
    return nullptr;
  }
  // tp_alloc returns zeroed memory that the collector already tracks; until the fields are set,
  // traversal meets nulls, which Py_VISIT skips.
  CachedCallObject* self = reinterpret_cast<CachedCallObject*>(type->tp_alloc(type, 0));
  if (self == nullptr) return nullptr;
  self->cache = Py_NewRef(cache);
  self->miss = Py_NewRef(miss);
  self->mark = Py_NewRef(mark);
  self->hits = 0;
  self->vectorcall = cached_call_vectorcall;
  self->dict = nullptr;
  self->weakrefs = nullptr;
  return reinterpret_cast<PyObject*>(self);
}

// Must visit each reference the object owns, or cycles through it are never collected. The weakref
// list is not owned and stays out.
int cached_call_traverse(PyObject* op, visitproc visit, void* arg) {
  CachedCallObject* self = reinterpret_cast<CachedCallObject*>(op);
  Py_VISIT(self->cache);
  Py_VISIT(self->miss);
  Py_VISIT(self->mark);
  Py_VISIT(self->dict);
  return 0;
}

// Py_CLEAR nulls a field before releasing it, so code run by that release sees null and not a
// dying object.
int cached_call_clear(PyObject* op) {
  CachedCallObject* self = reinterpret_cast<CachedCallObject*>(op);
  Py_CLEAR(self->cache);
  Py_CLEAR(self->miss);
  Py_CLEAR(self->mark);
  Py_CLEAR(self->dict);
  return 0;
}

void cached_call_dealloc(PyObject* op) {
  // Untracked first, so that a collection started during the teardown does not traverse a
  // half-cleared object.
  PyObject_GC_UnTrack(op);
  if (reinterpret_cast<CachedCallObject*>(op)->weakrefs != nullptr) PyObject_ClearWeakRefs(op);
  cached_call_clear(op);
  Py_TYPE(op)->tp_free(op);
}

// Bound to an instance when it is a method, as a function would be.
PyObject* cached_call_get(PyObject* op, PyObject* instance, PyObject*) {
  // Reached through the class, there is nothing to bind. Bound, the instance becomes the first
  // positional argument and so part of the key: obj.f(2) is keyed by (obj, 2).
  if (instance == nullptr || instance == Py_None) return Py_NewRef(op);
  return PyMethod_New(op, instance);
}

// The key a call with these arguments is cached under, for invalidating one call's entry.
PyObject* cached_call_key(PyObject* op, PyObject* const* args, Py_ssize_t nargsf,
                          PyObject* kwnames) {
  CachedCallObject* self = reinterpret_cast<CachedCallObject*>(op);
  // Only the mark is needed here, so it is tested rather than the cache.
  if (self->mark == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "the cached function was cleared by the garbage collector");
    return nullptr;
  }
  const KeywordOrder order(kwnames);
  if (!order.ready()) return nullptr;
  // Builds without hashing or a lookup: an unhashable argument raises only once the key is used.
  return CallArguments{self->mark, args, PyVectorcall_NARGS(nargsf), kwnames, order}.build();
}

PyMethodDef cached_call_methods[] = {
    {"_key", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cached_call_key)),
     METH_FASTCALL | METH_KEYWORDS, "The cache key of a call with these arguments."},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef cached_call_members[] = {
    {"_hits", Py_T_ULONGLONG, offsetof(CachedCallObject, hits), 0, "Calls answered by the cache."},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(CachedCallObject, vectorcall), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef cached_call_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Slots left unset are filled in by PyType_Ready.
PyTypeObject cached_call_type = [] {
  PyTypeObject type{};
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&type), 1);
  type.tp_name = "kestrin._core._CachedCall";
  type.tp_basicsize = sizeof(CachedCallObject);
  // METHOD_DESCRIPTOR lets the interpreter call obj.f(x) without creating a bound method, which
  // holds only while tp_descr_get binds as a plain function does.
  type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                  Py_TPFLAGS_METHOD_DESCRIPTOR;
  type.tp_doc =
      PyDoc_STR("_CachedCall(cache, miss, mark): the native hit path of kestrin.cached.");
  type.tp_new = cached_call_new;
  type.tp_dealloc = cached_call_dealloc;
  type.tp_traverse = cached_call_traverse;
  type.tp_clear = cached_call_clear;
  // Routes tp_call through the vectorcall pointer, so both calling conventions run the same code.
  type.tp_call = PyVectorcall_Call;
  type.tp_vectorcall_offset = offsetof(CachedCallObject, vectorcall);
  type.tp_descr_get = cached_call_get;
  type.tp_methods = cached_call_methods;
  type.tp_members = cached_call_members;
  type.tp_getset = cached_call_getset;
  type.tp_dictoffset = offsetof(CachedCallObject, dict);
  type.tp_weaklistoffset = offsetof(CachedCallObject, weakrefs);
  return type;
}();

}  // namespace

int add_cached_call_type(PyObject* module) {
  if (PyType_Ready(&cached_call_type) < 0) return -1;
  return PyModule_AddObjectRef(module, "_CachedCall",
                               reinterpret_cast<PyObject*>(&cached_call_type));
}

}  // namespace kestrin::core

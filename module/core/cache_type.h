#pragma once

#include "module/core/python_compat.h"

namespace kestrin::core {

// Readies kestrin.Cache and its iterator type and adds Cache, _restore and _set_views to
// `module`. Returns -1 with an exception set on failure.
int add_cache_type(PyObject* module);

}  // namespace kestrin::core

namespace kestrin::core {

struct CallArguments;

// For the module's other types: whether `object` is a kestrin.Cache, and its value for the key
// a call's arguments make (call_key.h), counted as an access (nullptr with `failed` false for a
// counted miss, nullptr with `failed` true and an exception set on an error).
bool is_cache(PyObject* object);
PyObject* cache_lookup_call(PyObject* cache, const CallArguments& call, bool& failed);

// Readies the memoizer's native call type and adds _CachedCall to `module`.
int add_cached_call_type(PyObject* module);

}  // namespace kestrin::core

#pragma once

#include "module/core/python_compat.h"

namespace kestrin::core {

// Readies kestrin.Cache and its iterator type and adds Cache, _restore and _set_views to
// `module`. Returns -1 with an exception set on failure.
int add_cache_type(PyObject* module);

}  // namespace kestrin::core

namespace kestrin::core {

struct CallArguments;

// For the module's other types: whether `object` (borrowed) is a kestrin.Cache, and its value
// for the key a call's arguments make (call_key.h), counted as an access: 1 with a new
// reference in *value, 0 for a counted miss, -1 with an exception set.
bool is_cache(PyObject* object);
int cache_lookup_call(PyObject* cache, const CallArguments& call, PyObject** value);

// Readies the memoizer's native call type and adds _CachedCall to `module`.
int add_cached_call_type(PyObject* module);

}  // namespace kestrin::core

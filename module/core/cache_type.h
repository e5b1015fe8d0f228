#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace kestrin::core {

// Readies kestrin.Cache and its iterator type and adds Cache, _restore and _set_views to
// `module`. Returns -1 with an exception set on failure.
int add_cache_type(PyObject* module);

}  // namespace kestrin::core

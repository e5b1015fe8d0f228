#pragma once

// The mapping slots and the instance check read pybind11's instance layout and its caster
// hooks, which that library may change in any release: build only with the one they were
// written against.
#include <pybind11/detail/common.h>

#if PYBIND11_VERSION_MAJOR != 3 || PYBIND11_VERSION_MINOR != 0 || PYBIND11_VERSION_PATCH != 1
#error "_kestrin_impl reads pybind11 3.0.1's instance layout: build it with pybind11 3.0.1 exactly"
#endif

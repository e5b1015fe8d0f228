#pragma once

#include <pybind11/pybind11.h>

namespace kestrin::python {

// Registers the class KestrinImpl, one Kestrin per instance, with its members in their fixed
// order. Every member runs with the interpreter lock held; none releases it.
void register_kestrin_impl(pybind11::module_& module);

}  // namespace kestrin::python

#include <pybind11/pybind11.h>

#include "module/kestrin_impl_binding.h"

// Imported only into the main interpreter: nothing in the engine is made safe for
// sub-interpreters.
PYBIND11_MODULE(_kestrin_impl, module, pybind11::multiple_interpreters::not_supported()) {
  module.doc() = "Internal C++ implementation of The Kestrin";
  kestrin::python::register_kestrin_impl(module);
}

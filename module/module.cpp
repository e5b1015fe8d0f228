#include <pybind11/pybind11.h>

#include "module/kestrin_impl_binding.h"

namespace {

void initialise(pybind11::module_& module) {
  module.doc() = "Internal C++ implementation of The Kestrin";
  kestrin::python::register_kestrin_impl(module);
}

}  // namespace

// Imported only into the main interpreter: nothing in the engine is made safe for
// sub-interpreters. From 3.12 the interpreter refuses the others by the module's slot; before
// it, pybind11's set-up would wait in one for the main interpreter's lock forever, so the
// module refuses them itself, first, with 3.12's error.
#if PY_VERSION_HEX >= 0x030C0000
PYBIND11_MODULE(_kestrin_impl, module, pybind11::multiple_interpreters::not_supported()) {
  initialise(module);
}
#else
PYBIND11_MODULE_PYINIT(_kestrin_impl, {
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_SetString(PyExc_ImportError,
                    "module _kestrin_impl does not support loading in subinterpreters");
    return nullptr;
  }
  pybind11::detail::get_num_interpreters_seen() += 1;
})
PYBIND11_MODULE_EXEC(_kestrin_impl, module) { initialise(module); }
#endif

#include "module/core/cache_type.h"
#include "module/core/module_state.h"
#include "module/core/replay.h"

namespace kestrin::core {
ModuleState module_state;
}  // namespace kestrin::core

// Imported only into the main interpreter, with the interpreter lock held by every call: the
// engine is not made safe for sub-interpreters or free threading.
static PyModuleDef core_module = {
    PyModuleDef_HEAD_INIT,
    "kestrin._core",
    "Native core of the kestrin package: the Cache mapping over the Kestrin engine.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyMODINIT_FUNC PyInit__core() {
  PyObject* module = PyModule_Create(&core_module);
  if (module == nullptr) return nullptr;
  if (kestrin::core::add_cache_type(module) < 0 ||
      kestrin::core::add_cached_call_type(module) < 0 ||
      kestrin::core::add_replay_functions(module) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}

#pragma once

// The objects every cache of the module shares, in one place. Each is a strong reference, taken
// once by the module's init (or set by the package's start-up) and kept for the life of the
// process: the module is single-phase and imported only into the main interpreter.

#include "module/core/python_compat.h"

namespace kestrin::core {

struct ModuleState {
  // _core._unit_size: the getsizeof a cache reports when it was given none.
  PyObject* unit_size_function = nullptr;
  // Cache.getsizeof as the type defines it, to tell a subclass's override from it.
  PyObject* getsizeof_descriptor = nullptr;
  // The int 0, for the sign checks of sizes and costs.
  PyObject* zero = nullptr;
  // collections.abc.Mapping: update() reads a mapping's items, other iterables as pairs.
  PyObject* mapping_abc = nullptr;
  // time.monotonic: the default timer, read in C when it is the cache's.
  PyObject* monotonic_function = nullptr;
  // Set by the kestrin package (_set_views, _set_timer_type); null until it has.
  PyObject* view_types[3] = {nullptr, nullptr, nullptr};
  PyObject* timer_type = nullptr;
};

extern ModuleState module_state;

}  // namespace kestrin::core

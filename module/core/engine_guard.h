#pragma once

// Where C++ exceptions become Python errors: no exception may leave a C slot, so every slot runs
// its calls into the engine, and the entry table's growth, through guarded().

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <new>

#include "common/allocation_failure.h"

namespace kestrin::core {

// Runs `change`; false, with MemoryError set for std::bad_alloc (the engine's message when it
// says what could not be allocated) or RuntimeError for anything else, when it throws.
template <typename Change>
bool guarded(Change&& change) noexcept {
  try {
    change();
    return true;
  } catch (const AllocationFailure& error) {
    PyErr_SetString(PyExc_MemoryError, error.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    PyErr_Format(PyExc_RuntimeError, "the cache engine failed: %s", error.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "the cache engine failed");
  }
  return false;
}

}  // namespace kestrin::core

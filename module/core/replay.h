#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace kestrin::core {

// Adds the replay functions behind `python -m kestrin replay` to `module`: _replay_kestrin,
// _replay_lru and _replay_optimal. Returns -1 with an exception set on failure.
int add_replay_functions(PyObject* module);

}  // namespace kestrin::core

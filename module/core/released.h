#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <utility>
#include <vector>

namespace kestrin::core {

// References one call let go of, released only once the cache is consistent again, with the
// evicted pairs handed to on_evict after that.
class Released {
 public:
  Released() = default;
  Released(const Released&) = delete;
  Released& operator=(const Released&) = delete;
  ~Released() {
    for (std::size_t i = 0; i < inline_count_; ++i) Py_DECREF(inline_[i]);
    for (PyObject* object : more_) Py_DECREF(object);
    for (auto& [key, value] : evicted_) {
      Py_DECREF(key);
      Py_DECREF(value);
    }
  }

  void drop(PyObject* object) {
    if (inline_count_ < kInline) {
      inline_[inline_count_++] = object;
    } else {
      more_.push_back(object);
    }
  }

  void evict(PyObject* key, PyObject* value, bool notify) {
    if (notify) {
      evicted_.emplace_back(key, value);
    } else {
      drop(key);
      drop(value);
    }
  }

  // Releases the dropped references, then calls on_evict(key, value) for each evicted pair in
  // order. On an exception the remaining pairs are still released, not notified; -1 is
  // returned with that exception set.
  int finish(PyObject* on_evict) {
    std::vector<std::pair<PyObject*, PyObject*>> evicted = std::move(evicted_);
    evicted_.clear();
    int status = 0;
    for (auto& [key, value] : evicted) {
      if (status == 0 && on_evict != nullptr) {
        PyObject* result = PyObject_CallFunctionObjArgs(on_evict, key, value, nullptr);
        if (result == nullptr) {
          status = -1;
        } else {
          Py_DECREF(result);
        }
      }
      Py_DECREF(key);
      Py_DECREF(value);
    }
    return status;
  }

 private:
  static constexpr std::size_t kInline = 4;
  PyObject* inline_[kInline] = {};
  std::size_t inline_count_ = 0;
  std::vector<PyObject*> more_;
  std::vector<std::pair<PyObject*, PyObject*>> evicted_;
};

}  // namespace kestrin::core

#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <new>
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
    if (!more_.empty() || !evicted_.empty()) release_more();
  }

  // Takes over the caller's reference to `object`. Never throws, so that a change can always
  // finish: out of memory, a reference is kept for good rather than released in the middle of
  // the change.
  void drop(PyObject* object) noexcept {
    if (inline_count_ < kInline) {
      inline_[inline_count_++] = object;
      return;
    }
    try {
      more_.push_back(object);
    } catch (const std::bad_alloc&) {
    }
  }

  // Takes over the caller's references to key and value.
  void evict(PyObject* key, PyObject* value, bool notify) noexcept {
    if (notify) {
      try {
        evicted_.emplace_back(key, value);
        return;
      } catch (const std::bad_alloc&) {
      }
    }
    drop(key);
    drop(value);
  }

  // Calls on_evict(key, value) for each evicted pair in order, then releases them. On an
  // exception the remaining pairs are still released, not notified; -1 is returned with that
  // exception set. on_evict is held for the whole loop: a call may re-initialise the cache,
  // which lets go of it, and the pairs it evicted still go to it.
  int finish(PyObject* on_evict) {
    if (evicted_.empty()) return 0;
    std::vector<std::pair<PyObject*, PyObject*>> evicted = std::move(evicted_);
    evicted_.clear();
    Py_XINCREF(on_evict);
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
    Py_XDECREF(on_evict);
    return status;
  }

 private:
  // The destructor's work beyond the inline references, out of line: most calls have none.
  [[gnu::noinline]] void release_more() noexcept {
    for (PyObject* object : more_) Py_DECREF(object);
    for (auto& [key, value] : evicted_) {
      Py_DECREF(key);
      Py_DECREF(value);
    }
  }

  static constexpr std::size_t kInline = 4;
  // Only the first inline_count_ are set: a change that releases nothing costs no zeroing.
  PyObject* inline_[kInline];
  std::size_t inline_count_ = 0;
  std::vector<PyObject*> more_;
  std::vector<std::pair<PyObject*, PyObject*>> evicted_;
};

}  // namespace kestrin::core

#pragma once

#include <cstdint>
#include <cstdio>
#include <new>

namespace kestrin {

// std::bad_alloc that says what could not be allocated and how large it was, so that a
// caller's MemoryError names the culprit. Copies never throw.
class AllocationFailure : public std::bad_alloc {
 public:
  AllocationFailure(const char* what_for, std::uint64_t bytes) noexcept {
    std::snprintf(message_, sizeof(message_), "cannot allocate %llu bytes for %s",
                  static_cast<unsigned long long>(bytes), what_for);
  }
  const char* what() const noexcept override { return message_; }

 private:
  char message_[160];
};

}  // namespace kestrin

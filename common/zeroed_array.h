#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>

#include "common/allocation_failure.h"

namespace kestrin {

// A fixed-size array of zeros from calloc, which large allocations take as fresh pages that the
// system zero-fills when first written: a table sized for a large bound costs memory only where
// it is written. It remembers whether it was ever handed out for writing, so that a copy of one
// never written is fresh zeros too, not a copy that touches every page.
template <typename T>
class ZeroedArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  ZeroedArray() = default;
  // `what_for` names the storage in the AllocationFailure thrown when it cannot be allocated.
  ZeroedArray(std::size_t size, const char* what_for)
      : storage_(allocate(size, what_for)), size_(size), what_for_(what_for) {}
  ZeroedArray(const ZeroedArray& other)
      : storage_(allocate(other.size_, other.what_for_)),
        size_(other.size_),
        written_(other.written_),
        what_for_(other.what_for_) {
    if (written_ && size_ > 0) std::memcpy(storage_.get(), other.storage_.get(), bytes());
  }
  ZeroedArray& operator=(const ZeroedArray& other) {
    if (this == &other) return *this;
    // Both untouched and alike: already equal, and copying would touch every page.
    if (!written_ && !other.written_ && size_ == other.size_) return *this;
    ZeroedArray copy(other);
    *this = std::move(copy);
    return *this;
  }
  ZeroedArray(ZeroedArray&& other) noexcept { swap(other); }
  ZeroedArray& operator=(ZeroedArray&& other) noexcept {
    ZeroedArray(std::move(other)).swap(*this);
    return *this;
  }
  ~ZeroedArray() = default;

  std::size_t size() const { return size_; }
  // Whether any element may differ from zero.
  bool written() const { return written_; }

  // Access for writing marks the array written.
  T* data() {
    written_ = true;
    return storage_.get();
  }
  const T* data() const { return storage_.get(); }
  T& operator[](std::size_t index) { return data()[index]; }
  const T& operator[](std::size_t index) const { return storage_.get()[index]; }
  T* begin() { return data(); }
  T* end() { return data() + size_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }

 private:
  struct FreeDeleter {
    void operator()(T* storage) const { std::free(storage); }
  };
  using Storage = std::unique_ptr<T[], FreeDeleter>;

  static Storage allocate(std::size_t size, const char* what_for) {
    if (size == 0) return nullptr;
    if (size > SIZE_MAX / sizeof(T)) throw AllocationFailure(what_for, SIZE_MAX);
    auto* storage = static_cast<T*>(std::calloc(size, sizeof(T)));
    if (storage == nullptr) throw AllocationFailure(what_for, size * sizeof(T));
    return Storage(storage);
  }
  std::size_t bytes() const { return size_ * sizeof(T); }
  void swap(ZeroedArray& other) noexcept {
    std::swap(storage_, other.storage_);
    std::swap(size_, other.size_);
    std::swap(written_, other.written_);
    std::swap(what_for_, other.what_for_);
  }

  Storage storage_;
  std::size_t size_ = 0;
  bool written_ = false;
  const char* what_for_ = "an array";
};

}  // namespace kestrin

#include "blocks/item_ring.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/allocation_failure.h"

namespace kestrin {

namespace {

constexpr const char* kWhatFor = "the entries of one block (32 bytes an entry)";

}  // namespace

ItemRing::Storage ItemRing::allocate(std::uint64_t slot_count) {
  if (slot_count == 0) return nullptr;
  if (slot_count > SIZE_MAX / sizeof(CacheItem)) throw AllocationFailure(kWhatFor, UINT64_MAX);
  auto* items = static_cast<CacheItem*>(std::calloc(slot_count, sizeof(CacheItem)));
  if (items == nullptr) throw AllocationFailure(kWhatFor, slot_count * sizeof(CacheItem));
  return Storage(items);
}

ItemRing::ItemRing(std::uint64_t slot_count) : slots_(slot_count), span_(slot_count) {}

ItemRing::ItemRing(const ItemRing& other)
    : items_(allocate(other.stored_)),
      slots_(other.slots_),
      stored_(other.stored_),
      span_(other.span_),
      count_(other.count_),
      head_(other.head_),
      tail_(other.tail_) {
  const std::uint64_t first_run = std::min(count_, span_ - head_);
  if (first_run > 0) {
    std::memcpy(&items_[head_], &other.items_[head_], first_run * sizeof(CacheItem));
  }
  if (count_ > first_run) {
    std::memcpy(&items_[0], &other.items_[0], (count_ - first_run) * sizeof(CacheItem));
  }
}

ItemRing& ItemRing::operator=(const ItemRing& other) {
  if (this != &other) *this = ItemRing(other);
  return *this;
}

void ItemRing::reserve(std::uint64_t bound) {
  bound = std::min(bound, slots_);
  if (bound <= stored_) return;
  // Doubling, never past the span: a block filling to n entries copies fewer than n of them in
  // all, and stores no more slots than its capacity.
  const std::uint64_t doubled = std::min(span_, std::max(2 * stored_, std::uint64_t{4}));
  const std::uint64_t grown = std::min(slots_, std::max(bound, doubled));
  if (grown > SIZE_MAX / sizeof(CacheItem)) throw AllocationFailure(kWhatFor, UINT64_MAX);
  // realloc: a large block's pages are remapped rather than copied, so that growing does not
  // hold the old storage and the new at once. Slots past the entries are never read unwritten.
  void* items = std::realloc(items_.get(), grown * sizeof(CacheItem));
  if (items == nullptr) throw AllocationFailure(kWhatFor, grown * sizeof(CacheItem));
  static_cast<void>(items_.release());
  items_.reset(static_cast<CacheItem*>(items));
  stored_ = grown;
}

void ItemRing::push_back(const CacheItem& item) {
  if (tail_ >= stored_) [[unlikely]] reserve(tail_ + 1);
  items_[tail_] = item;
  tail_ = wrap(tail_ + 1);
  ++count_;
}

void ItemRing::drop_front(std::uint64_t n) {
  head_ = wrap(head_ + n);
  count_ -= n;
}

void ItemRing::drop_back() {
  tail_ = tail_ == 0 ? span_ - 1 : tail_ - 1;
  --count_;
}

bool ItemRing::rotate_to_slot_zero() {
  if (head_ == 0) return false;
  if (count_ == 0) {
    head_ = tail_ = 0;
    return false;
  }
  if (head_ + count_ <= span_) {
    std::memmove(&items_[0], &items_[head_], count_ * sizeof(CacheItem));
  } else {
    // Wrapped: build the unwrapped order in fresh storage; the old array stays on failure.
    Storage unwrapped = allocate(stored_);
    const std::uint64_t first_run = span_ - head_;
    std::memcpy(&unwrapped[0], &items_[head_], first_run * sizeof(CacheItem));
    std::memcpy(&unwrapped[first_run], &items_[0], tail_ * sizeof(CacheItem));
    items_ = std::move(unwrapped);
  }
  head_ = 0;
  tail_ = wrap(count_);
  return true;
}

void ItemRing::set_span(std::uint64_t span) {
  rotate_to_slot_zero();
  span_ = std::max(std::min(span, slots_), count_);
  tail_ = wrap(count_);
}

}  // namespace kestrin

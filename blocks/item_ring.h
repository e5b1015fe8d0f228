#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "blocks/cache_item.h"

namespace kestrin {

// Circular store of a block's entries. The entry at position p lives in slot (head + p) mod
// span, where the span is the number of slots in use (the block's capacity, at most `slots`).
// Storage is given on demand (reserve), or as slots are first written, doubling up to the span,
// so that a block may cost what it holds; wrapping at the span keeps a growing block from ever
// storing more slots than its capacity.
// Not thread-safe.
class ItemRing {
 public:
  explicit ItemRing(std::uint64_t slot_count);
  // Copies the live entries into the same slots of fresh zero-filled storage.
  ItemRing(const ItemRing& other);
  ItemRing& operator=(const ItemRing& other);
  ItemRing(ItemRing&&) noexcept = default;
  ItemRing& operator=(ItemRing&&) noexcept = default;
  ~ItemRing() = default;

  std::uint64_t slots() const { return slots_; }
  // Slots with storage: the first `stored()` slots.
  std::uint64_t stored() const { return stored_; }
  std::uint64_t span() const { return span_; }
  std::uint64_t count() const { return count_; }
  std::uint64_t head() const { return head_; }
  std::uint64_t tail() const { return tail_; }

  std::uint64_t slot_of(std::uint64_t position) const { return wrap(head_ + position); }
  CacheItem& at(std::uint64_t position) { return items_[slot_of(position)]; }
  const CacheItem& at(std::uint64_t position) const { return items_[slot_of(position)]; }
  CacheItem& in_slot(std::uint64_t slot) { return items_[slot]; }
  const CacheItem& in_slot(std::uint64_t slot) const { return items_[slot]; }

  // Gives storage to the slots below `bound` (at most `slots`) now. Throws AllocationFailure,
  // with the ring unchanged.
  void reserve(std::uint64_t bound);
  // reserve for the slot the next push_back writes, so that it cannot fail.
  void reserve_push() {
    if (tail_ >= stored_ && count_ < span_) reserve(tail_ + 1);
  }
  // Appends after the newest entry; the caller guarantees count < span. Grows the storage when
  // the slot has none (see reserve_push).
  void push_back(const CacheItem& item);
  // With every slot of the span in use: the oldest entry's slot takes `item` as the newest,
  // as drop_front(1) then push_back would, and the slot is returned with its old entry in
  // `oldest`.
  std::uint64_t replace_oldest(const CacheItem& item, CacheItem& oldest) {
    const std::uint64_t slot = head_;
    oldest = items_[slot];
    items_[slot] = item;
    head_ = tail_ = wrap(slot + 1);
    return slot;
  }
  // Drops the n oldest entries (positions 0 .. n-1); the caller guarantees n <= count.
  void drop_front(std::uint64_t n);
  // Drops the newest entry; the caller guarantees count > 0.
  void drop_back();
  void clear() { count_ = head_ = tail_ = 0; }

  // Brings head to slot 0 without changing any position. Returns whether entries moved.
  bool rotate_to_slot_zero();
  // Rotates to slot 0, then wraps at `span` slots from now on (at most `slots`, at least
  // `count`).
  void set_span(std::uint64_t span);

 private:
  struct FreeDeleter {
    void operator()(CacheItem* items) const { std::free(items); }
  };
  using Storage = std::unique_ptr<CacheItem[], FreeDeleter>;

  static Storage allocate(std::uint64_t slot_count);
  std::uint64_t wrap(std::uint64_t slot) const { return slot >= span_ ? slot - span_ : slot; }

  Storage items_;
  std::uint64_t slots_ = 0;
  std::uint64_t stored_ = 0;
  std::uint64_t span_ = 0;
  std::uint64_t count_ = 0;
  std::uint64_t head_ = 0;
  std::uint64_t tail_ = 0;
};

}  // namespace kestrin

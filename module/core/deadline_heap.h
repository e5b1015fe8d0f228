#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace kestrin::core {

// The deadlines of a table's entries, named by entry index, ordered so that the earliest is at
// hand, any entry's deadline can be moved or dropped, and the usual case costs O(1).
//
// A deadline no earlier than the latest one listed joins the tail of a list kept in deadline
// order: with one time to live and a clock that does not go back, every deadline does, so that
// setting, evicting and expiring an entry each touch a slot or three. Any other deadline goes to
// a 4-ary min-heap of indices (four children a node halve the depth a binary heap would have).
// The earliest deadline is the earlier of the list's head and the heap's top, the list's on a tie.
//
// Slot layout, 16 bytes per entry index: its deadline, then two links whose meaning depends on
// where the index is:
//   absent   previous == kAbsent, deadline == kNever;
//   in heap  previous == kInHeap, next == its place in the heap;
//   listed   previous and next are its neighbours in the list, kNone at either end.
// An index without a deadline reads as +infinity. An index must be below kNone. Plain C++: no
// Python here. Not exception-safe beyond this: a set or an erase that throws (std::bad_alloc)
// leaves the structure as it was.
class DeadlineHeap {
 public:
  static constexpr double kNever = std::numeric_limits<double>::infinity();

  bool empty() const { return head_ == kNone && heap_.empty(); }
  std::size_t size() const { return listed_ + heap_.size(); }

  std::uint32_t earliest() const {
    if (heap_.empty()) return head_;
    if (head_ == kNone || slots_[heap_.front()].deadline < slots_[head_].deadline) {
      return heap_.front();
    }
    return head_;
  }
  double earliest_deadline() const { return slots_[earliest()].deadline; }

  double deadline(std::uint32_t index) const {
    return index < slots_.size() ? slots_[index].deadline : kNever;
  }

  // Room for indices below `count` without growing: reserved, not touched.
  void reserve(std::size_t count) { slots_.reserve(count); }

  // Gives `index` this deadline, whether it had one or not.
  void set(std::uint32_t index, double deadline) {
    // The usual case, here: a listed or absent index whose deadline is no earlier than the
    // list's tail, another index, joins the tail.
    if (index < slots_.size() && tail_ != kNone && tail_ != index &&
        slots_[index].previous != kInHeap && !(deadline < slots_[tail_].deadline)) {
      detach(index);
      append(index);
      slots_[index].deadline = deadline;
      return;
    }
    place(index, deadline);
  }

  // Drops the deadline of `index`, if it has one.
  void erase(std::uint32_t index) {
    if (index >= slots_.size() || slots_[index].previous == kAbsent) return;
    detach(index);
    slots_[index] = Slot{};
  }

  void clear() {
    slots_.clear();
    heap_.clear();
    head_ = tail_ = kNone;
    listed_ = 0;
  }

 private:
  static constexpr std::uint32_t kAbsent = std::numeric_limits<std::uint32_t>::max();
  static constexpr std::uint32_t kInHeap = kAbsent - 1;
  static constexpr std::uint32_t kNone = kAbsent - 2;
  static constexpr std::uint32_t kArity = 4;

  struct Slot {
    double deadline = kNever;
    std::uint32_t previous = kAbsent;
    std::uint32_t next = kNone;
  };

  // set, in every case.
  [[gnu::noinline]] void place(std::uint32_t index, double deadline) {
    if (index >= slots_.size()) slots_.resize(index + std::size_t{1});
    // The latest listed deadline besides this index's own decides where the index goes.
    const std::uint32_t last = tail_ == index ? slots_[index].previous : tail_;
    Slot& slot = slots_[index];
    if (last == kNone || !(deadline < slots_[last].deadline)) {
      if (tail_ != index) {
        detach(index);
        append(index);
      }
      slot.deadline = deadline;
      return;
    }
    if (slot.previous == kInHeap) {
      const double before = slot.deadline;
      slot.deadline = deadline;
      if (deadline < before) {
        rise(slot.next);
      } else {
        sink(slot.next);
      }
      return;
    }
    reserve_heap_place();
    detach(index);
    slot.deadline = deadline;
    push(index);
  }

  // Takes `index` out of the list or the heap, leaving its slot's links stale.
  [[gnu::always_inline]] void detach(std::uint32_t index) {
    const Slot& slot = slots_[index];
    if (slot.previous == kAbsent) return;
    if (slot.previous == kInHeap) {
      remove_from_heap(slot.next);
      return;
    }
    (slot.previous == kNone ? head_ : slots_[slot.previous].next) = slot.next;
    (slot.next == kNone ? tail_ : slots_[slot.next].previous) = slot.previous;
    --listed_;
  }

  void append(std::uint32_t index) {
    Slot& slot = slots_[index];
    slot.previous = tail_;
    slot.next = kNone;
    (tail_ == kNone ? head_ : slots_[tail_].next) = index;
    tail_ = index;
    ++listed_;
  }

  // The heap's growth happens before anything changes, so that its failure changes nothing.
  void reserve_heap_place() {
    if (heap_.size() == heap_.capacity()) heap_.reserve(heap_.empty() ? 8 : 2 * heap_.size());
  }

  void push(std::uint32_t index) {
    Slot& slot = slots_[index];
    slot.previous = kInHeap;
    slot.next = static_cast<std::uint32_t>(heap_.size());
    heap_.push_back(index);
    rise(slot.next);
  }

  [[gnu::noinline]] void remove_from_heap(std::uint32_t place) {
    const std::uint32_t last = heap_.back();
    heap_.pop_back();
    if (place == heap_.size()) return;
    heap_[place] = last;
    slots_[last].next = place;
    rise(place);
    sink(slots_[last].next);
  }

  bool before(std::uint32_t a, std::uint32_t b) const {
    return slots_[heap_[a]].deadline < slots_[heap_[b]].deadline;
  }

  void swap_places(std::uint32_t a, std::uint32_t b) {
    const std::uint32_t index_a = heap_[a];
    heap_[a] = heap_[b];
    heap_[b] = index_a;
    slots_[heap_[a]].next = a;
    slots_[heap_[b]].next = b;
  }

  void rise(std::uint32_t place) {
    while (place > 0) {
      const std::uint32_t parent = (place - 1) / kArity;
      if (!before(place, parent)) return;
      swap_places(place, parent);
      place = parent;
    }
  }

  void sink(std::uint32_t place) {
    const auto count = static_cast<std::uint32_t>(heap_.size());
    while (true) {
      const std::uint32_t first = kArity * place + 1;
      if (first >= count) return;
      std::uint32_t child = first;
      const std::uint32_t end = first + kArity < count ? first + kArity : count;
      for (std::uint32_t other = first + 1; other < end; ++other) {
        if (before(other, child)) child = other;
      }
      if (!before(child, place)) return;
      swap_places(place, child);
      place = child;
    }
  }

  std::vector<Slot> slots_;
  std::vector<std::uint32_t> heap_;
  std::uint32_t head_ = kNone;
  std::uint32_t tail_ = kNone;
  std::size_t listed_ = 0;
};

}  // namespace kestrin::core

#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace kestrin::core {

// The deadlines of a table's entries, named by entry index, ordered so that the earliest is at
// hand: a 4-ary min-heap of indices with each index's place in it, so that any entry's deadline
// can be moved or dropped in O(log n). Four children a node halve the depth a binary heap would
// have: an eviction drops an entry from the middle of the heap, and the entry put in its place
// sinks nearly to the bottom, each level a cache miss or two. 16 bytes per entry index: its deadline, its place and one
// heap slot. An index without a deadline reads as +infinity. Plain C++: no Python here.
class DeadlineHeap {
 public:
  static constexpr double kNever = std::numeric_limits<double>::infinity();

  bool empty() const { return heap_.empty(); }
  std::size_t size() const { return heap_.size(); }
  std::uint32_t earliest() const { return heap_.front(); }
  double earliest_deadline() const { return deadlines_[heap_.front()]; }

  double deadline(std::uint32_t index) const {
    return index < deadlines_.size() ? deadlines_[index] : kNever;
  }

  // Room for indices below `count` without growing: reserved, not touched.
  void reserve(std::size_t count) {
    heap_.reserve(count);
    places_.reserve(count);
    deadlines_.reserve(count);
  }

  // Gives `index` this deadline, whether it had one or not.
  void set(std::uint32_t index, double deadline) {
    if (index >= deadlines_.size()) {
      deadlines_.resize(index + std::size_t{1}, kNever);
      places_.resize(index + std::size_t{1}, kAbsent);
    }
    const double before = deadlines_[index];
    deadlines_[index] = deadline;
    if (places_[index] == kAbsent) {
      places_[index] = static_cast<std::uint32_t>(heap_.size());
      heap_.push_back(index);
      rise(places_[index]);
    } else if (deadline < before) {
      rise(places_[index]);
    } else {
      sink(places_[index]);
    }
  }

  // Drops the deadline of `index`, if it has one.
  void erase(std::uint32_t index) {
    if (index >= places_.size() || places_[index] == kAbsent) return;
    const std::uint32_t place = places_[index];
    places_[index] = kAbsent;
    deadlines_[index] = kNever;
    const std::uint32_t last = heap_.back();
    heap_.pop_back();
    if (place == heap_.size()) return;
    heap_[place] = last;
    places_[last] = place;
    rise(place);
    sink(places_[last]);
  }

  void clear() {
    heap_.clear();
    places_.clear();
    deadlines_.clear();
  }

 private:
  static constexpr std::uint32_t kAbsent = std::numeric_limits<std::uint32_t>::max();

  bool before(std::uint32_t a, std::uint32_t b) const {
    return deadlines_[heap_[a]] < deadlines_[heap_[b]];
  }

  void swap_places(std::uint32_t a, std::uint32_t b) {
    const std::uint32_t index_a = heap_[a];
    heap_[a] = heap_[b];
    heap_[b] = index_a;
    places_[heap_[a]] = a;
    places_[heap_[b]] = b;
  }

  static constexpr std::uint32_t kArity = 4;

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

  std::vector<std::uint32_t> heap_;
  std::vector<std::uint32_t> places_;
  std::vector<double> deadlines_;
};

}  // namespace kestrin::core

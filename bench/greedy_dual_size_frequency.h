#pragma once

#include <cstdint>
#include <set>
#include <tuple>
#include <unordered_map>

namespace kestrin::bench {

// The cost-aware reference of the miss-ratio benchmarks: GreedyDual-Size-Frequency (Cherkasova,
// 1998). Each entry has priority H = L + frequency x cost / size; a miss makes room by evicting
// the lowest priorities, L rising to each evicted entry's, and then stores the newcomer. The
// frequency counts the references while cached (1 when stored, one more per hit) and starts
// again after an eviction. Ties evict the entry whose priority was set longest ago. Holds
// `capacity` units of size. Not thread-safe.
class GreedyDualSizeFrequency {
 public:
  explicit GreedyDualSizeFrequency(std::uint64_t capacity) : capacity_(capacity) {}

  bool contains(std::uint64_t key) const { return entries_.contains(key); }
  // A hit: one more reference, and the priority taken again from the current L.
  void get_item(std::uint64_t key) {
    Entry& entry = entries_.at(key);
    ++entry.frequency;
    reprioritise(key, entry);
  }
  // A miss: evicts until `size` fits, then stores the key with frequency 1. An item larger
  // than the whole capacity is not stored.
  void insert_item(std::uint64_t key, double cost, std::uint64_t size) {
    if (size > capacity_) return;
    while (used_ + size > capacity_) evict_lowest();
    Entry& entry = entries_[key];
    entry = {cost, size, 1, 0.0, 0};
    used_ += size;
    reprioritise(key, entry);
  }
  // Room is made inside insert_item, so the replay loop never has anything to drain.
  bool should_evict() const { return false; }
  void evict_item() {}

  double inflation() const { return inflation_; }
  double priority(std::uint64_t key) const { return entries_.at(key).priority; }
  std::uint64_t size() const { return entries_.size(); }

 private:
  struct Entry {
    double cost;
    std::uint64_t size;
    std::uint64_t frequency;
    double priority;
    std::uint64_t stamp;
  };
  // Priority, then the stamp of when it was set, then the key: the first is the next victim.
  using Rank = std::tuple<double, std::uint64_t, std::uint64_t>;

  void reprioritise(std::uint64_t key, Entry& entry) {
    if (entry.stamp != 0) order_.erase({entry.priority, entry.stamp, key});
    entry.priority = inflation_ + static_cast<double>(entry.frequency) * entry.cost /
                                      static_cast<double>(entry.size);
    entry.stamp = ++clock_;
    order_.insert({entry.priority, entry.stamp, key});
  }

  void evict_lowest() {
    const auto [priority, stamp, key] = *order_.begin();
    order_.erase(order_.begin());
    inflation_ = priority;
    used_ -= entries_.at(key).size;
    entries_.erase(key);
  }

  std::uint64_t capacity_;
  std::uint64_t used_ = 0;
  double inflation_ = 0.0;
  std::uint64_t clock_ = 0;
  std::unordered_map<std::uint64_t, Entry> entries_;
  std::set<Rank> order_;
};

}  // namespace kestrin::bench

#include "replay/reference_policies.h"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace kestrin::replay {

namespace {

// The held keys in a max-heap by the index of their next request, with each key's place in it,
// so that a hit can move its key without a search.
class FarthestFirst {
 public:
  explicit FarthestFirst(std::uint64_t distinct) : place_(distinct, kAbsent) {}

  bool holds(std::uint64_t key) const { return place_[key] != kAbsent; }
  std::size_t size() const { return heap_.size(); }
  std::uint64_t farthest() const { return heap_.front().next; }

  void push(std::uint64_t key, std::uint64_t next) {
    heap_.push_back({next, key});
    place_[key] = heap_.size() - 1;
    rise(heap_.size() - 1);
  }

  // A held key's next request moves later: it can only rise.
  void postpone(std::uint64_t key, std::uint64_t next) {
    const std::size_t at = place_[key];
    heap_[at].next = next;
    rise(at);
  }

  // Drops the key requested farthest ahead and holds `key` instead.
  void replace_farthest(std::uint64_t key, std::uint64_t next) {
    place_[heap_.front().key] = kAbsent;
    heap_.front() = {next, key};
    place_[key] = 0;
    sink(0);
  }

 private:
  static constexpr std::size_t kAbsent = SIZE_MAX;

  struct Held {
    std::uint64_t next;
    std::uint64_t key;
  };

  void swap_places(std::size_t a, std::size_t b) {
    std::swap(heap_[a], heap_[b]);
    place_[heap_[a].key] = a;
    place_[heap_[b].key] = b;
  }

  void rise(std::size_t at) {
    while (at > 0) {
      const std::size_t parent = (at - 1) / 2;
      if (heap_[parent].next >= heap_[at].next) return;
      swap_places(parent, at);
      at = parent;
    }
  }

  void sink(std::size_t at) {
    while (true) {
      std::size_t largest = at;
      for (const std::size_t child : {2 * at + 1, 2 * at + 2}) {
        if (child < heap_.size() && heap_[child].next > heap_[largest].next) largest = child;
      }
      if (largest == at) return;
      swap_places(largest, at);
      at = largest;
    }
  }

  std::vector<Held> heap_;
  std::vector<std::size_t> place_;
};

}  // namespace

Misses lru_misses(std::span<const std::uint64_t> keys, std::uint64_t distinct, std::uint64_t size,
                  std::span<const double> costs) {
  // A circular list of the held keys through `before` and `after`, most recent first, closed
  // by the extra node `distinct`.
  const std::uint64_t head = distinct;
  std::vector<std::uint64_t> before(distinct + 1, head);
  std::vector<std::uint64_t> after(distinct + 1, head);
  std::vector<std::uint8_t> held(distinct, 0);
  const auto unlink = [&](std::uint64_t key) {
    after[before[key]] = after[key];
    before[after[key]] = before[key];
  };
  const auto make_most_recent = [&](std::uint64_t key) {
    before[key] = head;
    after[key] = after[head];
    before[after[head]] = key;
    after[head] = key;
  };
  Misses misses;
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::uint64_t key = keys[i];
    if (held[key] != 0) {
      unlink(key);
      make_most_recent(key);
      continue;
    }
    ++misses.count;
    misses.cost += costs.empty() ? 1.0 : costs[i];
    if (count == size) {
      const std::uint64_t least_recent = before[head];
      unlink(least_recent);
      held[least_recent] = 0;
    } else {
      ++count;
    }
    make_most_recent(key);
    held[key] = 1;
  }
  return misses;
}

std::uint64_t optimal_misses(std::span<const std::uint64_t> keys, std::uint64_t distinct,
                             std::uint64_t size) {
  // next_request[i]: the index of the next request of keys[i], or `never`.
  const std::uint64_t never = keys.size();
  std::vector<std::uint64_t> next_request(keys.size());
  {
    std::vector<std::uint64_t> upcoming(distinct, never);
    for (std::size_t i = keys.size(); i-- > 0;) {
      next_request[i] = upcoming[keys[i]];
      upcoming[keys[i]] = i;
    }
  }
  FarthestFirst cache(distinct);
  std::uint64_t misses = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::uint64_t key = keys[i];
    const std::uint64_t next = next_request[i];
    if (cache.holds(key)) {
      cache.postpone(key, next);
      continue;
    }
    ++misses;
    // A key never requested again is not worth holding, and one requested later than every
    // held key is worth less than any of them.
    if (next == never) continue;
    if (cache.size() < size) {
      cache.push(key, next);
    } else if (cache.farthest() > next) {
      cache.replace_farthest(key, next);
    }
  }
  return misses;
}

}  // namespace kestrin::replay

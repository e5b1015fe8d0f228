#pragma once

#include <cstdint>
#include <vector>

namespace kestrin::core {

// Open-addressing index from a key's hash to its entry index, probed as CPython's dict probes
// (perturbed, so that clustered hashes spread). It stores 32-bit indices only, 4 bytes a slot at
// most two thirds full; the caller holds the hashes and compares keys, so that no call here runs
// Python code. Indices must be below 2^31. Not thread-safe.
class KeyTable {
 public:
  static constexpr std::int32_t kEmpty = -1;
  static constexpr std::int32_t kRemoved = -2;

  KeyTable() { reset(kMinimumSlots); }

  // Walks the probe sequence of `hash` over recorded indices: `visit(index)` returns true to
  // stop. Returns the slot where the walk stopped, or the empty slot that ended it.
  template <typename Visit>
  std::uint64_t probe(std::uint64_t hash, Visit&& visit) const {
    std::uint64_t perturb = hash;
    std::uint64_t slot = hash & mask_;
    while (true) {
      const std::int32_t value = slots_[slot];
      if (value == kEmpty || (value >= 0 && visit(value))) return slot;
      perturb >>= 5;
      slot = (slot * 5 + perturb + 1) & mask_;
    }
  }

  std::int32_t at(std::uint64_t slot) const { return slots_[slot]; }

  // Resizes now if the next insert would: after it, that insert allocates nothing. Throws
  // std::bad_alloc with the table unchanged. `hash_of(index)` gives the hash of any index
  // already recorded.
  template <typename HashOf>
  void make_room(HashOf&& hash_of) {
    if ((filled_ + 1) * 3 >= slots_.size() * 2) rebuild(hash_of);
  }

  // Records `index` under `hash`; the caller knows the key is absent.
  template <typename HashOf>
  void insert(std::uint64_t hash, std::int32_t index, HashOf&& hash_of) {
    make_room(hash_of);
    std::uint64_t perturb = hash;
    std::uint64_t slot = hash & mask_;
    while (slots_[slot] >= 0) {
      perturb >>= 5;
      slot = (slot * 5 + perturb + 1) & mask_;
    }
    if (slots_[slot] == kEmpty) ++filled_;
    slots_[slot] = index;
    ++used_;
  }

  // Forgets `index`, recorded under `hash`.
  void erase(std::uint64_t hash, std::int32_t index) {
    const std::uint64_t slot = probe(hash, [index](std::int32_t value) { return value == index; });
    if (slots_[slot] != index) return;
    slots_[slot] = kRemoved;
    --used_;
  }

  void reset(std::uint64_t slot_count) {
    slots_.assign(slot_count, kEmpty);
    mask_ = slot_count - 1;
    used_ = filled_ = 0;
  }

 private:
  static constexpr std::uint64_t kMinimumSlots = 8;

  template <typename HashOf>
  void rebuild(HashOf&& hash_of) {
    // Removed slots are dropped, and the smallest size is taken that leaves room for an
    // eighth more keys: the table doubles as it fills (tripling, as dict does, would leave a
    // full cache's table two thirds empty), and one that filled with removed slots is rebuilt
    // at its size.
    const std::uint64_t room = used_ + used_ / 8 + 1;
    std::uint64_t size = kMinimumSlots;
    while (room * 3 >= size * 2) size *= 2;
    std::vector<std::int32_t> old(size, kEmpty);
    old.swap(slots_);
    mask_ = size - 1;
    used_ = filled_ = 0;
    for (const std::int32_t value : old) {
      if (value >= 0) insert(hash_of(value), value, hash_of);
    }
  }

  std::vector<std::int32_t> slots_;
  std::uint64_t mask_ = 0;
  std::uint64_t used_ = 0;
  std::uint64_t filled_ = 0;
};

}  // namespace kestrin::core

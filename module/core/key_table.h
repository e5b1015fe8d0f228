#pragma once

#include <cstdint>
#include <vector>

namespace kestrin::core {

// Open-addressing index from a key's hash to its entry index: linear probing from a slot the
// hash's bits pick by multiplication (so that clustered hashes, such as multiples of a power of
// two, still spread), with removal by backward shift, so that no removed slot lengthens a probe
// and a cache that evicts on every set never rebuilds its table. It stores 32-bit indices only, 4
// bytes a slot at most two thirds full; the caller holds the hashes and compares keys, so that no
// call here runs Python code. Indices must be below 2^31. Not thread-safe.
class KeyTable {
 public:
  static constexpr std::int32_t kEmpty = -1;

  KeyTable() { reset(kMinimumSlots); }

  // Walks the probe sequence of `hash` over recorded indices: `visit(index)` returns true to
  // stop. Returns the slot where the walk stopped, or the empty slot that ended it. A visit that
  // returns false must leave the table unchanged.
  template <typename Visit>
  std::uint64_t probe(std::uint64_t hash, Visit&& visit) const {
    std::uint64_t slot = home(hash);
    while (true) {
      const std::int32_t value = slots_[slot];
      if (value == kEmpty || visit(value)) return slot;
      slot = (slot + 1) & mask_;
    }
  }

  // Grows now if the next insert would: after it, that insert allocates nothing. Throws
  // std::bad_alloc with the table unchanged. `hash_of(index)` gives the hash of any index
  // already recorded. True when it grew, which moves every slot.
  template <typename HashOf>
  bool make_room(HashOf&& hash_of) {
    if ((used_ + 1) * 3 < slots_.size() * 2) return false;
    rebuild(hash_of);
    return true;
  }

  // Records `index` under `hash`; the caller knows the key is absent.
  template <typename HashOf>
  void insert(std::uint64_t hash, std::int32_t index, HashOf&& hash_of) {
    make_room(hash_of);
    place(hash, index);
  }
  // insert right after make_room, with nothing recorded in between: it allocates nothing.
  void insert_into_room(std::uint64_t hash, std::int32_t index) { place(hash, index); }
  // insert_into_room at the empty slot that ended a probe for the same hash, with nothing
  // recorded or forgotten since: the slot place would find, without walking to it again.
  void insert_at(std::uint64_t slot, std::int32_t index) {
    slots_[slot] = index;
    ++used_;
  }

  // Forgets `index`, recorded under `hash`. The indices after it in its run move back into the
  // gap when their own probe passes it, so that every probe still reaches what it looks for.
  template <typename HashOf>
  void erase(std::uint64_t hash, std::int32_t index, HashOf&& hash_of) {
    std::uint64_t hole = home(hash);
    while (slots_[hole] != index) {
      if (slots_[hole] == kEmpty) return;
      hole = (hole + 1) & mask_;
    }
    std::uint64_t slot = hole;
    while (true) {
      slot = (slot + 1) & mask_;
      const std::int32_t value = slots_[slot];
      if (value == kEmpty) break;
      // The index at `slot` may fill the hole when its home is not within (hole, slot].
      const std::uint64_t from_home = (slot - home(hash_of(value))) & mask_;
      if (from_home >= ((slot - hole) & mask_)) {
        slots_[hole] = value;
        hole = slot;
      }
    }
    slots_[hole] = kEmpty;
    --used_;
  }

  // `slot_count` is a power of two of at least 2.
  void reset(std::uint64_t slot_count) {
    slots_.assign(slot_count, kEmpty);
    size_to(slot_count);
    used_ = 0;
  }

 private:
  static constexpr std::uint64_t kMinimumSlots = 8;
  static constexpr std::uint64_t kMix = 0x9E3779B97F4A7C15u;

  std::uint64_t home(std::uint64_t hash) const { return (hash * kMix) >> shift_; }

  void size_to(std::uint64_t slot_count) {
    mask_ = slot_count - 1;
    shift_ = 64;
    while ((std::uint64_t{1} << (64 - shift_)) < slot_count) --shift_;
  }

  void place(std::uint64_t hash, std::int32_t index) {
    std::uint64_t slot = home(hash);
    while (slots_[slot] != kEmpty) slot = (slot + 1) & mask_;
    slots_[slot] = index;
    ++used_;
  }

  template <typename HashOf>
  void rebuild(HashOf&& hash_of) {
    // The smallest size that leaves room for an eighth more keys: the table doubles as it fills
    // (tripling, as dict does, would leave a full cache's table two thirds empty).
    const std::uint64_t room = used_ + used_ / 8 + 1;
    std::uint64_t size = kMinimumSlots;
    while (room * 3 >= size * 2) size *= 2;
    std::vector<std::int32_t> old(size, kEmpty);
    old.swap(slots_);
    size_to(size);
    used_ = 0;
    for (const std::int32_t value : old) {
      if (value != kEmpty) place(hash_of(value), value);
    }
  }

  std::vector<std::int32_t> slots_;
  std::uint64_t mask_ = 0;
  int shift_ = 64;
  std::uint64_t used_ = 0;
};

}  // namespace kestrin::core

#pragma once

#include <string>

#include "blocks/pipeline_block.h"

namespace kestrin {

// Common part of every block: the ring, the quantum bookkeeping, quantum moves and the type
// name. Copying copies the live entries slot for slot.
class BasePipelineBlock : public PipelineBlock {
 public:
  // `total_capacity`: ring slots, the most entries this block can ever hold.
  // Capacity starts at `quantum_size` * `initial_quanta` entries.
  BasePipelineBlock(std::uint64_t total_capacity, std::uint64_t quantum_size,
                    std::uint64_t initial_quanta, std::string name);

  // Hands up to one quantum of the entries at the first positions to `receiver`, which grows by
  // one quantum, and gives up one quantum of capacity. Precondition: this block holds at least
  // one quantum and `receiver` has the same quantum size.
  QuantumTransfer move_quantum_to(BasePipelineBlock& receiver);
  // Room that belongs to this block beyond its quanta and never moves (a capacity that the
  // quanta do not divide evenly). Precondition: the ring has the slots for it.
  void add_fixed_capacity(std::uint64_t entries);

  // Final, so that a caller holding the base needs no virtual call for them.
  const ItemRing& entries() const final { return ring_; }
  std::uint64_t size() const final { return ring_.count(); }
  std::uint64_t capacity() const final { return capacity_; }
  bool is_full() const final { return size() == capacity(); }
  CacheItem& item_at(std::uint64_t position) final { return ring_.at(position); }
  CacheItem& item_in_slot(std::uint64_t slot) { return ring_.in_slot(slot); }
  const CacheItem& item_in_slot(std::uint64_t slot) const { return ring_.in_slot(slot); }
  std::string type_name() const final { return name_; }
  void clear() final { ring_.clear(); }
  // Storage now for the entry an insert may add, so that the insert allocates nothing.
  void reserve_insert() { ring_.reserve_push(); }
  // Storage now for every slot the block may ever use.
  void reserve_all() { ring_.reserve(ring_.slots()); }

  std::uint64_t quantum_size() const { return quantum_size_; }

  // Calls visit(key, slot) for every entry, oldest position first.
  template <typename Visit>
  void for_each_entry(Visit&& visit) const {
    for (std::uint64_t position = 0; position < ring_.count(); ++position) {
      const std::uint64_t slot = ring_.slot_of(position);
      visit(ring_.in_slot(slot).key, slot);
    }
  }

 protected:
  // Appends while below capacity; position = count before the append.
  BlockInsertResult append(const CacheItem& item);
  // Removal that fills the hole with the entry at the first position, or with the one at the
  // last position: either way one entry at most changes slot.
  BlockRemoval remove_filling_from_front(std::uint64_t slot);
  BlockRemoval remove_filling_from_back(std::uint64_t slot);

  const ItemRing& ring() const { return ring_; }
  ItemRing& ring() { return ring_; }

 private:
  ItemRing ring_;
  std::uint64_t quantum_size_;
  std::uint64_t capacity_;
  std::string name_;
};

}  // namespace kestrin

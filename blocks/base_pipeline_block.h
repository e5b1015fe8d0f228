#pragma once

#include <string>

#include "blocks/pipeline_block.h"

namespace kestrin {

// Common part of every block: the ring, the quantum bookkeeping and the type name.
// Copying copies the live entries slot for slot.
class BasePipelineBlock : public PipelineBlock {
 public:
  // `total_capacity`: ring slots, the most entries this block can ever hold.
  // Capacity starts at `quantum_size` * `initial_quanta` entries.
  BasePipelineBlock(std::uint64_t total_capacity, std::uint64_t quantum_size,
                    std::uint64_t initial_quanta, std::string name);

  KeyPositions accept_quantum(ItemRing& giver) override;
  ItemRing& entries() override { return ring_; }
  const ItemRing& entries() const override { return ring_; }
  std::uint64_t size() const override { return ring_.count(); }
  std::uint64_t capacity() const override { return capacity_; }
  bool is_full() const override { return size() == capacity(); }
  CacheItem& item_at(std::uint64_t position) override { return ring_.at(position); }
  std::string type_name() const override { return name_; }
  void clear() override { ring_.clear(); }

  std::uint64_t quantum_size() const { return quantum_size_; }

 protected:
  // Appends while below capacity; position = count before the append.
  BlockInsertResult append(const CacheItem& item);
  // The giving side of a quantum move shared by every block type: rotate, let the receiver take
  // the entries at the first positions, report the rest, give up one quantum.
  QuantumTransfer give_front_quantum(std::unique_ptr<PipelineBlock>& receiver);

  const ItemRing& ring() const { return ring_; }
  ItemRing& ring() { return ring_; }

 private:
  ItemRing ring_;
  std::uint64_t quantum_size_;
  std::uint64_t capacity_;
  std::string name_;
};

}  // namespace kestrin

#include "blocks/base_pipeline_block.h"

#include <algorithm>
#include <utility>

namespace kestrin {

BasePipelineBlock::BasePipelineBlock(std::uint64_t total_capacity, std::uint64_t quantum_size,
                                     std::uint64_t initial_quanta, std::string name)
    : ring_(total_capacity),
      quantum_size_(quantum_size),
      capacity_(quantum_size * initial_quanta),
      name_(std::move(name)) {
  ring_.set_span(capacity_);
}

QuantumTransfer BasePipelineBlock::move_quantum_to(BasePipelineBlock& receiver) {
  // Everything that may allocate comes first: a failure leaves both blocks as they were (a
  // rotation keeps the old storage when it fails), and nothing after it allocates.
  ring_.rotate_to_slot_zero();
  receiver.ring_.rotate_to_slot_zero();
  receiver.ring_.reserve(receiver.ring_.count() + std::min(receiver.quantum_size_, ring_.count()));
  QuantumTransfer transfer;
  transfer.moved.reserve(std::min(receiver.quantum_size_, ring_.count()));
  transfer.remaining.reserve(ring_.count());

  receiver.capacity_ += receiver.quantum_size_;
  receiver.ring_.set_span(receiver.capacity_);
  ItemRing& target = receiver.ring_;
  if (ring_.count() > 0) {
    const std::uint64_t first_new = target.count();
    // Never past the receiver's storage, even if a caller breaks the capacity precondition.
    const std::uint64_t n =
        std::min({receiver.quantum_size_, ring_.count(), target.span() - target.count()});
    for (std::uint64_t i = 0; i < n; ++i) {
      target.push_back(ring_.at(i));
      transfer.moved.emplace_back(ring_.at(i).key, first_new + i);
    }
    // The ring starts at slot 0, so dropping its front leaves it unwrapped: no allocation.
    ring_.drop_front(n);
    ring_.rotate_to_slot_zero();
  }
  for (std::uint64_t position = 0; position < ring_.count(); ++position) {
    transfer.remaining.emplace_back(ring_.at(position).key, position);
  }
  capacity_ -= quantum_size_;
  ring_.set_span(capacity_);
  return transfer;
}

void BasePipelineBlock::add_fixed_capacity(std::uint64_t entries) {
  capacity_ += entries;
  ring_.set_span(capacity_);
}

BlockInsertResult BasePipelineBlock::append(const CacheItem& item) {
  const std::uint64_t position = ring_.count();
  const std::uint64_t slot = ring_.tail();
  ring_.push_back(item);
  return {true, position, slot, std::nullopt};
}

BlockRemoval BasePipelineBlock::remove_filling_from_front(std::uint64_t slot) {
  const std::uint64_t first = ring_.slot_of(0);
  if (slot == first) {
    ring_.drop_front(1);
    return {};
  }
  ring_.in_slot(slot) = ring_.in_slot(first);
  ring_.drop_front(1);
  return {true, ring_.in_slot(slot).key, slot};
}

BlockRemoval BasePipelineBlock::remove_filling_from_back(std::uint64_t slot) {
  const std::uint64_t last = ring_.slot_of(ring_.count() - 1);
  if (slot == last) {
    ring_.drop_back();
    return {};
  }
  ring_.in_slot(slot) = ring_.in_slot(last);
  ring_.drop_back();
  return {true, ring_.in_slot(slot).key, slot};
}

}  // namespace kestrin

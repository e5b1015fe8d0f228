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

KeyPositions BasePipelineBlock::accept_quantum(ItemRing& giver) {
  capacity_ += quantum_size_;
  ring_.set_span(capacity_);
  if (giver.count() == 0) return {};
  const std::uint64_t first_new = ring_.count();
  // Never past our own storage, even if a caller breaks the capacity precondition.
  const std::uint64_t n = std::min({quantum_size_, giver.count(), ring_.span() - ring_.count()});
  KeyPositions moved;
  moved.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    ring_.push_back(giver.at(i));
    moved.emplace_back(giver.at(i).key, first_new + i);
  }
  giver.drop_front(n);
  giver.rotate_to_slot_zero();
  return moved;
}

BlockInsertResult BasePipelineBlock::append(const CacheItem& item) {
  const std::uint64_t position = ring_.count();
  ring_.push_back(item);
  return {true, position, std::nullopt};
}

QuantumTransfer BasePipelineBlock::give_front_quantum(std::unique_ptr<PipelineBlock>& receiver) {
  ring_.rotate_to_slot_zero();
  QuantumTransfer transfer;
  transfer.moved = receiver->accept_quantum(ring_);
  transfer.remaining.reserve(ring_.count());
  for (std::uint64_t position = 0; position < ring_.count(); ++position) {
    transfer.remaining.emplace_back(ring_.at(position).key, position);
  }
  capacity_ -= quantum_size_;
  ring_.set_span(capacity_);
  return transfer;
}

}  // namespace kestrin

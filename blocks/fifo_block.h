#pragma once

#include "blocks/base_pipeline_block.h"

namespace kestrin {

// First-in-first-out block: a full block displaces its oldest entry. Never refuses an item
// unless its capacity is 0. A full insert shifts every other entry's position down by one.
class FIFOBlock final : public BasePipelineBlock {
 public:
  FIFOBlock(std::uint64_t total_capacity, std::uint64_t quantum_size, std::uint64_t initial_quanta);

  QuantumTransfer move_quantum_to(std::unique_ptr<PipelineBlock>& receiver) override;
  BlockInsertResult insert(const CacheItem& item) override;
  bool prepare_for_copy() override;
};

}  // namespace kestrin

#pragma once

#include "blocks/base_pipeline_block.h"

namespace kestrin {

// First-in-first-out block: a full block displaces its oldest entry. Never refuses an item
// unless its capacity is 0. A full insert shifts every other entry's position down by one.
// Removing an entry moves the oldest entry into the freed slot: that one entry leaves later
// than strict FIFO order would have it, and no entry leaves sooner.
class FIFOBlock final : public BasePipelineBlock {
 public:
  FIFOBlock(std::uint64_t total_capacity, std::uint64_t quantum_size, std::uint64_t initial_quanta);

  BlockInsertResult insert(const CacheItem& item) override;
  std::uint64_t victim_slot() override { return ring().slot_of(0); }
  BlockRemoval remove(std::uint64_t slot) override { return remove_filling_from_front(slot); }
  bool prepare_for_copy() override;
};

// Inline, as the pipeline's insert path calls it directly: every new key enters a FIFO block.
[[gnu::always_inline]] inline BlockInsertResult FIFOBlock::insert(const CacheItem& item) {
  if (capacity() == 0) return {};
  if (size() < capacity()) return append(item);
  BlockInsertResult result;
  if (size() == ring().span()) {
    result.displaced.emplace();
    result.slot = ring().replace_oldest(item, *result.displaced);
    result.inserted = true;
    result.position = size() - 1;
    return result;
  }
  result.displaced = ring().at(0);
  ring().drop_front(1);
  const BlockInsertResult appended = append(item);
  result.inserted = true;
  result.position = appended.position;
  result.slot = appended.slot;
  return result;
}

}  // namespace kestrin

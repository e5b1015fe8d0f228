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
  // Every return builds its result in place: a named result would be copied out.
  CacheItem oldest;
  if (size() == ring().span()) {
    const std::uint64_t slot = ring().replace_oldest(item, oldest);
    return {true, size() - 1, slot, oldest};
  }
  oldest = ring().at(0);
  ring().drop_front(1);
  const BlockInsertResult appended = append(item);
  return {true, appended.position, appended.slot, oldest};
}

}  // namespace kestrin

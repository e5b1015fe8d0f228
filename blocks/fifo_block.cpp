#include "blocks/fifo_block.h"

#include "blocks/block_types.h"

namespace kestrin {

FIFOBlock::FIFOBlock(std::uint64_t total_capacity, std::uint64_t quantum_size,
                     std::uint64_t initial_quanta)
    : BasePipelineBlock(total_capacity, quantum_size, initial_quanta, FifoRow::kReportName) {}

BlockInsertResult FIFOBlock::insert(const CacheItem& item) {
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

bool FIFOBlock::prepare_for_copy() { return ring().rotate_to_slot_zero(); }

}  // namespace kestrin

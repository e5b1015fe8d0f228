/*
 * Builds the FIFO block under its row's report name and readies it for copying.
 */
#include "blocks/fifo_block.h"

#include "blocks/block_types.h"

namespace kestrin {

FIFOBlock::FIFOBlock(std::uint64_t total_capacity, std::uint64_t quantum_size,
                     std::uint64_t initial_quanta)
    : BasePipelineBlock(total_capacity, quantum_size, initial_quanta, FifoRow::kReportName) {}

// Positions survive the rotation, so eviction order does too.
bool FIFOBlock::prepare_for_copy() { return ring().rotate_to_slot_zero(); }

}  // namespace kestrin

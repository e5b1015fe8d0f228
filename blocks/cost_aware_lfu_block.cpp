/*
 * Hands sizes and sampling to the base and keeps a borrowed sketch pointer; margin and entry
 * counts start off, so scores read the sketch until use_entry_counts.
 */
#include "blocks/cost_aware_lfu_block.h"

#include "blocks/block_types.h"

namespace kestrin {

CostAwareLFUBlock::CostAwareLFUBlock(std::uint64_t total_capacity, std::uint64_t quantum_size,
                                     std::uint64_t initial_quanta, const CountMinSketch* sketch,
                                     std::uint64_t seed, std::uint64_t sample_size)
    : SampledEvictionBlock(total_capacity, quantum_size, initial_quanta,
                           CostAwareLfuRow::kReportName, seed, sample_size),
      sketch_(sketch) {}

}  // namespace kestrin

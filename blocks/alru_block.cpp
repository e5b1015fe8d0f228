/*
 * Passes the sizes, seed and sample size to the sampled-eviction base, under the report name by
 * which duplicate_block recognises the class.
 */
#include "blocks/alru_block.h"

#include "blocks/block_types.h"

namespace kestrin {

ALRUBlock::ALRUBlock(std::uint64_t total_capacity, std::uint64_t quantum_size,
                     std::uint64_t initial_quanta, std::uint64_t seed, std::uint64_t sample_size)
    : SampledEvictionBlock(total_capacity, quantum_size, initial_quanta, AlruRow::kReportName, seed,
                           sample_size) {}

}  // namespace kestrin

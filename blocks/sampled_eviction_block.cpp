/*
 * Draws an unbiased position by masking generator output down to just enough bits and redrawing
 * whatever lands too high.
 */
#include "blocks/sampled_eviction_block.h"

#include <bit>

namespace kestrin {

std::uint64_t uniform_position(std::mt19937& generator, std::uint64_t count) {
  if (count <= 1) return 0;
  // Count 5 gives width 3 and mask 7, so 5, 6 and 7 are redrawn.
  const std::uint64_t width = std::bit_width(count - 1);
  const std::uint64_t mask = width == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1;
  if (width <= 32) {
    for (;;) {
      const std::uint64_t drawn = generator() & mask;
      if (drawn < count) return drawn;
    }
  }
  for (;;) {
    // Drawn in its own statement, because the operands of | have no fixed evaluation order.
    const std::uint64_t high = generator();
    const std::uint64_t drawn = ((high << 32) | generator()) & mask;
    if (drawn < count) return drawn;
  }
}

}  // namespace kestrin

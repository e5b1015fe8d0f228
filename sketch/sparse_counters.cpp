#include "sketch/sparse_counters.h"

#include <bit>
#include <utility>

namespace kestrin {

bool SparseCounters::make_room(std::uint32_t more) {
  if ((used_ + more) * 4 <= slots_.size() * 3) return true;
  // Counters at zero are dropped, so the table may be rebuilt at its size.
  std::size_t nonzero = 0;
  for_each([&nonzero](std::uint64_t, std::uint32_t) { ++nonzero; });
  std::size_t size = kFirstSlots;
  while ((nonzero + more) * 4 > size * 3) size *= 2;
  if (size * sizeof(std::uint64_t) > byte_limit_) return false;
  SparseCounters grown(byte_limit_);
  grown.slots_.assign(size, kEmpty);
  grown.shift_ = 64 - std::countr_zero(size);
  for_each([&grown](std::uint64_t bit, std::uint32_t value) { grown.set(bit, value); });
  *this = std::move(grown);
  return true;
}

}  // namespace kestrin

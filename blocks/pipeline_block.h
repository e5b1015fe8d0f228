#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "blocks/cache_item.h"
#include "blocks/item_ring.h"

namespace kestrin {

// (key, position) pairs that a quantum move reports.
using KeyPositions = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

struct BlockInsertResult {
  bool inserted = false;
  // Where the new entry now is; kNoPosition when the item was refused.
  std::uint64_t position = kNoPosition;
  // The ring slot of that position; kNoPosition when the item was refused.
  std::uint64_t slot = kNoPosition;
  // The entry that taking the item pushed out, as it was.
  std::optional<CacheItem> displaced;
};

struct QuantumTransfer {
  // Entries that changed block, at their positions in the receiving block.
  KeyPositions moved;
  // Every entry still in the giving block, at its position after the move.
  // Both rings start at slot 0 after a move, so each position is also the entry's slot.
  KeyPositions remaining;
};

// What removing one entry did to the others: at most one entry moved, into the freed slot.
struct BlockRemoval {
  bool moved = false;
  std::uint64_t moved_key = 0;
  std::uint64_t moved_to_slot = 0;
};

// One stage of a pipeline cache: a bounded container of entries with its own replacement
// policy. Its capacity is a whole number of quanta, which move between blocks at run time.
// Positions are offsets from the ring's head; an operation that reorders entries without
// reporting their positions says so. Not thread-safe.
class PipelineBlock {
 public:
  virtual ~PipelineBlock() = default;

  virtual BlockInsertResult insert(const CacheItem& item) = 0;
  // The slot of the entry that this block's policy would push out next.
  // Precondition: size() > 0.
  virtual std::uint64_t victim_slot() = 0;
  // Removes the entry in `slot` and frees its room at once, in constant time.
  // Precondition: `slot` holds a live entry.
  virtual BlockRemoval remove(std::uint64_t slot) = 0;
  virtual const ItemRing& entries() const = 0;
  virtual std::uint64_t size() const = 0;
  virtual std::uint64_t capacity() const = 0;
  virtual bool is_full() const = 0;
  // Precondition: position < size().
  virtual CacheItem& item_at(std::uint64_t position) = 0;
  // Brings head to slot 0 (and, in some blocks, reorders entries) so that the block can be
  // copied and can give its least valuable entries in a quantum move. Returns whether any
  // entry changed its slot.
  virtual bool prepare_for_copy() = 0;
  virtual std::string type_name() const = 0;
  virtual void clear() = 0;
};

}  // namespace kestrin

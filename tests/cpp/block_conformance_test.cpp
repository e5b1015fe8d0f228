/*
 * Runs one suite of typed tests over four block configurations, so that each rule is checked for
 * every policy by the same code. A kind struct supplies the block class, the expected type name
 * and a make function that hides the differing constructor arguments. Tests start from a fresh
 * block or from the fixture's churned one, feed it entries derived from their key, and compare
 * snapshots of the keys taken before and after an operation. Snapshots are compared as vectors
 * where order must hold and as multisets where only the content must.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "blocks/alru_block.h"
#include "blocks/cost_aware_lfu_block.h"
#include "blocks/fifo_block.h"
#include "sketch/count_min_sketch.h"

// The contract every block type keeps, whatever its replacement policy: positions of inserts,
// refusal at capacity 0, a full insert that swaps one entry for the newcomer or changes nothing,
// prepare_for_copy keeping the entries, quantum moves reporting where every entry lands, and
// copies that hold the same entries and decide alike.

namespace kestrin {
namespace {

// One sketch for every cost-aware block here; the blocks only read it.
const CountMinSketch& shared_sketch() {
  // Blocks keep a pointer to this sketch, so it is a function-local static that outlives them. It
  // is built on first use and is const from then on.
  static const CountMinSketch sketch = [] {
    CountMinSketch counted(0.01, 0.99, 3);
    for (std::uint64_t key = 0; key < 400; ++key) {
      // Counts differ between keys so that frequency can influence decisions: key 13 is added 6
      // times, key 14 not at all.
      for (std::uint64_t i = 0; i < key % 7; ++i) counted.add(key);
    }
    return counted;
  }();
  return sketch;
}

// FIFO samples nothing, so its make needs neither a seed nor a sample size.
struct FIFOKind {
  using Block = FIFOBlock;
  static constexpr const char* kName = "FIFO";
  static Block make(std::uint64_t slots, std::uint64_t quantum_size, std::uint64_t quanta) {
    return Block(slots, quantum_size, quanta);
  }
};

// The fixed seed 42 and a sample size of 3 make every run repeat the same draws.
struct ALRUKind {
  using Block = ALRUBlock;
  static constexpr const char* kName = "ALRU";
  static Block make(std::uint64_t slots, std::uint64_t quantum_size, std::uint64_t quanta) {
    return Block(slots, quantum_size, quanta, 42, 3);
  }
};

struct CostAwareLFUKind {
  using Block = CostAwareLFUBlock;
  static constexpr const char* kName = "CostAwareLFU";
  static Block make(std::uint64_t slots, std::uint64_t quantum_size, std::uint64_t quanta) {
    return Block(slots, quantum_size, quanta, &shared_sketch(), 42, 3);
  }
};

// The same block refusing ties and near ties.
struct CostAwareLFUWithMarginKind {
  using Block = CostAwareLFUBlock;
  // The margin does not alter the reported type name, so both cost-aware kinds expect the same
  // one.
  static constexpr const char* kName = "CostAwareLFU";
  static Block make(std::uint64_t slots, std::uint64_t quantum_size, std::uint64_t quanta) {
    Block block(slots, quantum_size, quanta, &shared_sketch(), 42, 3);
    block.use_admission_margin(1);
    return block;
  }
};

// Varied entries, so that every policy both refuses and takes some newcomers.
CacheItem item(std::uint64_t key) {
  // The remainders scatter the ranks so that they do not follow insertion order. Key 1 gets cost
  // 2.0, size 2 and last access 1062; key 2 gets cost 4.0, size 3 and the older access 1027.
  return CacheItem{key, static_cast<double>((key * 37) % 11) / 2.0, 1 + key % 5,
                   1000 + (key * 7919) % 97};
}

// Lists keys in position order, which is not necessarily the order of the storage slots.
template <class Block>
std::vector<std::uint64_t> keys_by_position(Block& block) {
  std::vector<std::uint64_t> keys;
  for (std::uint64_t p = 0; p < block.size(); ++p) keys.push_back(block.item_at(p).key);
  return keys;
}

// A multiset keeps duplicates, so a key held twice makes a comparison fail where a plain set would
// hide it.
std::multiset<std::uint64_t> as_set(const std::vector<std::uint64_t>& keys) {
  return {keys.begin(), keys.end()};
}

template <class Kind>
class BlockConformanceTest : public ::testing::Test {
 protected:
  using Block = typename Kind::Block;

  // Capacity 6 in quanta of 2, room for 8, filled and then churned so that a FIFO ring wraps.
  static Block churned() {
    Block block = Kind::make(8, 2, 3);
    // The first 6 keys fill the block; the other 34 meet a full one and are either refused or
    // displace an entry.
    for (std::uint64_t key = 1; key <= 40; ++key) block.insert(item(key));
    return block;
  }
};

using BlockKinds =
    ::testing::Types<FIFOKind, ALRUKind, CostAwareLFUKind, CostAwareLFUWithMarginKind>;
// Each TYPED_TEST below is instantiated once per kind, with TypeParam naming the kind.
TYPED_TEST_SUITE(BlockConformanceTest, BlockKinds);

TYPED_TEST(BlockConformanceTest, NamesItsType) {
  EXPECT_EQ(TypeParam::make(4, 2, 1).type_name(), TypeParam::kName);
}

TYPED_TEST(BlockConformanceTest, BlockBelowCapacityTakesEveryItemAtTheNextPosition) {
  // Capacity is 2 quanta of 2, so the block must report full at 4 entries although it has room for
  // 8.
  auto block = TypeParam::make(8, 2, 2);
  for (std::uint64_t key = 1; key <= 4; ++key) {
    EXPECT_FALSE(block.is_full());
    const BlockInsertResult result = block.insert(item(key));
    EXPECT_TRUE(result.inserted);
    EXPECT_EQ(result.position, key - 1);
    EXPECT_FALSE(result.displaced.has_value());
    EXPECT_EQ(block.item_at(key - 1).key, key);
    EXPECT_EQ(block.size(), key);
  }
  EXPECT_TRUE(block.is_full());
  EXPECT_EQ(block.capacity(), 4U);
}

TYPED_TEST(BlockConformanceTest, ZeroCapacityRefusesEveryItem) {
  // Capacity is the product of quantum size and quanta, so either factor being 0 has to give the
  // same refusal. The loop variable is a copy of each list element.
  for (auto block : {TypeParam::make(8, 0, 3), TypeParam::make(8, 2, 0)}) {
    const BlockInsertResult result = block.insert(item(1));
    EXPECT_FALSE(result.inserted);
    EXPECT_EQ(result.position, kNoPosition);
    EXPECT_FALSE(result.displaced.has_value());
    EXPECT_EQ(block.size(), 0U);
  }
}

TYPED_TEST(BlockConformanceTest, FullInsertSwapsOneEntryForTheNewcomerOrChangesNothing) {
  auto block = TypeParam::make(8, 2, 3);
  for (std::uint64_t key = 1; key <= 6; ++key) block.insert(item(key));
  for (std::uint64_t key = 7; key <= 60; ++key) {
    const std::vector<std::uint64_t> before = keys_by_position(block);
    const BlockInsertResult result = block.insert(item(key));
    const std::vector<std::uint64_t> after = keys_by_position(block);
    ASSERT_EQ(block.size(), 6U);
    if (!result.inserted) {
      EXPECT_EQ(result.position, kNoPosition);
      EXPECT_FALSE(result.displaced.has_value());
      // A refusal must leave the order alone too, so the vectors are compared directly.
      EXPECT_EQ(after, before);
      continue;
    }
    // Stops the test before the displaced entry is dereferenced below.
    ASSERT_TRUE(result.displaced.has_value()) << "key " << key;
    ASSERT_LT(result.position, 6U);
    EXPECT_EQ(block.item_at(result.position).key, key);
    std::multiset<std::uint64_t> expected = as_set(before);
    // Erasing by key from a multiset removes every copy, so the displaced key must first be shown
    // to occur exactly once.
    ASSERT_EQ(expected.count(result.displaced->key), 1U);
    expected.erase(result.displaced->key);
    expected.insert(key);
    // Positions may shift when an entry is replaced, so only the content is compared here.
    EXPECT_EQ(as_set(after), expected);
  }
}

TYPED_TEST(BlockConformanceTest, PrepareForCopyKeepsTheEntriesAndReportsSlotChanges) {
  // The fixture is a dependent base class in a typed test, so its members are reached through
  // this->.
  auto block = this->churned();
  // A reference, so the checks after prepare_for_copy read the rearranged ring and not an old
  // state.
  const ItemRing& ring = block.entries();
  std::vector<std::uint64_t> slots_before;
  for (std::uint64_t p = 0; p < block.size(); ++p) slots_before.push_back(ring.slot_of(p));
  std::vector<std::uint64_t> keys_in_slots;
  // Pairs each occupied slot with its key, because slots are what a false return value makes a
  // promise about.
  for (const std::uint64_t slot : slots_before) keys_in_slots.push_back(ring.in_slot(slot).key);
  const std::vector<std::uint64_t> before = keys_by_position(block);

  const bool moved = block.prepare_for_copy();
  EXPECT_EQ(ring.head(), 0U);
  EXPECT_EQ(as_set(keys_by_position(block)), as_set(before));
  // False means that every entry is still in its old slot. When true is returned, only the content
  // and the head are checked.
  if (!moved) {
    for (std::uint64_t i = 0; i < slots_before.size(); ++i) {
      EXPECT_EQ(ring.in_slot(slots_before[i]).key, keys_in_slots[i]) << "slot " << slots_before[i];
    }
  }
}

TYPED_TEST(BlockConformanceTest, QuantumMoveReportsWhereEveryEntryLands) {
  auto giver = this->churned();
  giver.prepare_for_copy();
  // Taken after prepare_for_copy, which may reorder entries, since the transfer is compared
  // position by position.
  const std::vector<std::uint64_t> before = keys_by_position(giver);
  // The receiver is a FIFO block behind a base pointer, so each kind also hands its quantum to a
  // block that may be of another type. It has capacity 2 and already holds key 500.
  std::unique_ptr<BasePipelineBlock> receiver = std::make_unique<FIFOBlock>(8, 2, 1);
  receiver->insert(item(500));

  const QuantumTransfer transfer = giver.move_quantum_to(*receiver);
  // One quantum of 2 changes hands: the giver goes from 6 to 4 and the receiver from 2 to 4.
  EXPECT_EQ(giver.capacity(), 4U);
  EXPECT_EQ(receiver->capacity(), 4U);
  ASSERT_EQ(transfer.moved.size(), 2U);
  std::vector<std::uint64_t> reported;
  for (std::uint64_t i = 0; i < transfer.moved.size(); ++i) {
    const auto& [key, position] = transfer.moved[i];
    EXPECT_EQ(key, before[i]) << "the receiver takes the first positions";
    // Position 0 is taken by key 500, so the two moved entries land at positions 1 and 2.
    EXPECT_EQ(position, 1 + i);
    EXPECT_EQ(receiver->item_at(position).key, key);
    reported.push_back(key);
  }
  ASSERT_EQ(transfer.remaining.size(), giver.size());
  for (const auto& [key, position] : transfer.remaining) {
    EXPECT_EQ(giver.item_at(position).key, key);
    reported.push_back(key);
  }
  // Moved and remaining entries together must be exactly the old content, none lost and none
  // reported twice. Key 500 belongs to the receiver and is not reported.
  EXPECT_EQ(as_set(reported), as_set(before));
}

TYPED_TEST(BlockConformanceTest, CopyHoldsTheSameEntriesAndDecidesAlike) {
  auto source = this->churned();
  source.prepare_for_copy();
  auto copy = source;
  EXPECT_EQ(copy.type_name(), source.type_name());
  EXPECT_EQ(copy.capacity(), source.capacity());
  ASSERT_EQ(copy.size(), source.size());
  for (std::uint64_t p = 0; p < source.size(); ++p) {
    EXPECT_EQ(copy.item_at(p).key, source.item_at(p).key);
    EXPECT_EQ(copy.item_at(p).cost, source.item_at(p).cost);
    EXPECT_EQ(copy.item_at(p).size, source.item_at(p).size);
    EXPECT_EQ(copy.item_at(p).last_access, source.item_at(p).last_access);
  }
  // Both blocks get the same 30 newcomers in step. For sampling kinds the outcomes can agree only
  // if the copy also continues the source's sequence of draws.
  for (std::uint64_t key = 100; key < 130; ++key) {
    const BlockInsertResult from_source = source.insert(item(key));
    const BlockInsertResult from_copy = copy.insert(item(key));
    EXPECT_EQ(from_copy.inserted, from_source.inserted);
    EXPECT_EQ(from_copy.position, from_source.position);
    EXPECT_EQ(from_copy.displaced.has_value(), from_source.displaced.has_value());
  }
  EXPECT_EQ(keys_by_position(copy), keys_by_position(source));
}

TYPED_TEST(BlockConformanceTest, CopyIsIndependentOfItsSource) {
  auto source = this->churned();
  source.prepare_for_copy();
  const std::vector<std::uint64_t> before = keys_by_position(source);
  auto copy = source;
  // Emptying and refilling the copy would disturb the source's keys if the two shared storage.
  copy.clear();
  for (std::uint64_t key = 200; key < 210; ++key) copy.insert(item(key));
  EXPECT_EQ(keys_by_position(source), before);
}

TYPED_TEST(BlockConformanceTest, ClearEmptiesButKeepsCapacity) {
  auto block = this->churned();
  block.clear();
  EXPECT_EQ(block.size(), 0U);
  EXPECT_EQ(block.capacity(), 6U);
  const BlockInsertResult result = block.insert(item(1));
  EXPECT_TRUE(result.inserted);
  EXPECT_EQ(result.position, 0U);
}

}  // namespace
}  // namespace kestrin

namespace kestrin {
namespace {

// Removal frees the slot at once and moves at most one other entry, which it reports; the
// victim is always a live entry, and removing it makes room for one insert without a displacement.
TYPED_TEST(BlockConformanceTest, RemovalFreesRoomAndMovesAtMostOneEntry) {
  auto block = this->churned();
  ASSERT_TRUE(block.is_full());
  for (std::uint64_t round = 0; round < 4; ++round) {
    std::vector<std::uint64_t> before = keys_by_position(block);
    // Each round ends with a refill, so the size is 6 at the start of every round and positions 0
    // to 3 are removed in turn.
    const std::uint64_t slot = block.entries().slot_of(round % block.size());
    const std::uint64_t removed_key = block.item_in_slot(slot).key;
    const BlockRemoval removal = block.remove(slot);

    std::vector<std::uint64_t> after = keys_by_position(block);
    ASSERT_EQ(after.size(), before.size() - 1);
    // The key was read from an occupied slot, so find succeeds; erasing by iterator takes out just
    // that one occurrence.
    before.erase(std::find(before.begin(), before.end(), removed_key));
    EXPECT_EQ(as_set(after), as_set(before)) << "round " << round;
    // The entry that moves must fill the hole itself, so whoever indexes entries by slot has one
    // location to update.
    if (removal.moved) {
      EXPECT_EQ(removal.moved_to_slot, slot);
      EXPECT_EQ(block.item_in_slot(slot).key, removal.moved_key);
    }
    // Every entry but the reported one keeps its slot.
    for (std::uint64_t p = 0; p < block.size(); ++p) {
      const std::uint64_t key = block.item_at(p).key;
      if (removal.moved && key == removal.moved_key) continue;
      EXPECT_NE(block.entries().slot_of(p), slot) << "key " << key << " took the freed slot";
    }
    // The keys 100 to 103 have not been used before, and the freed place must take each one
    // without a refusal, whatever its rank.
    const BlockInsertResult refill = block.insert(item(100 + round));
    EXPECT_TRUE(refill.inserted);
    EXPECT_FALSE(refill.displaced.has_value()) << "round " << round;
  }
}

TYPED_TEST(BlockConformanceTest, VictimIsALiveEntryAndRemovingItEmptiesTheBlock) {
  auto block = this->churned();
  const std::vector<std::uint64_t> held = keys_by_position(block);
  std::set<std::uint64_t> left(held.begin(), held.end());
  while (block.size() > 0) {
    // The victim is asked for again on every pass because a removal can move another entry into
    // the freed slot.
    const std::uint64_t slot = block.victim_slot();
    const std::uint64_t key = block.item_in_slot(slot).key;
    // Erasing returns 0 for a key that is not held or was already removed, and the assertion then
    // ends the loop.
    ASSERT_EQ(left.erase(key), 1U) << "victim " << key << " is not a live entry";
    block.remove(slot);
  }
  EXPECT_TRUE(left.empty());
}

}  // namespace
}  // namespace kestrin

/*
 * Checks the ring that stores a block's entries, then the FIFO block built on it, then the
 * transfer of a quantum from one block to another. Entries are addressed by position, counted from
 * the oldest, or by slot, the fixed place in storage: when the oldest leaves, positions shift down
 * by one but slots stay. Tests insert items derived from their keys and compare the keys from
 * oldest to newest with a literal list or a deque that models the queue.
 */
#include "blocks/fifo_block.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "blocks/item_ring.h"

namespace kestrin {
namespace {

using Keys = std::vector<std::uint64_t>;

// Every field derives from the key, so a copied entry can be checked whole.
CacheItem item(std::uint64_t key) {
  // Key 4, for example, gives cost 6.0, size 104 and last access 40.
  return CacheItem{key, static_cast<double>(key) * 1.5, key + 100, key * 10};
}

void expect_item(const CacheItem& actual, std::uint64_t key) {
  const CacheItem expected = item(key);
  EXPECT_EQ(actual.key, expected.key);
  EXPECT_EQ(actual.cost, expected.cost);
  EXPECT_EQ(actual.size, expected.size);
  EXPECT_EQ(actual.last_access, expected.last_access);
}

Keys ring_keys(const ItemRing& ring) {
  Keys keys;
  for (std::uint64_t position = 0; position < ring.count(); ++position) {
    keys.push_back(ring.at(position).key);
  }
  return keys;
}

Keys block_keys(PipelineBlock& block) {
  Keys keys;
  for (std::uint64_t position = 0; position < block.size(); ++position) {
    keys.push_back(block.item_at(position).key);
  }
  return keys;
}

// May be given more keys than the block holds: a full FIFO with capacity displaces its oldest and
// still reports the insert as taken. A failed assertion here ends this helper, not the calling
// test.
void fill(PipelineBlock& block, const Keys& keys) {
  for (const std::uint64_t key : keys) ASSERT_TRUE(block.insert(item(key)).inserted);
}

// --- ItemRing -------------------------------------------------------------------------------

struct RotationCase {
  const char* name;
  std::uint64_t slots;
  std::uint64_t first_pushes;
  std::uint64_t drops;
  std::uint64_t second_pushes;
  // What rotate_to_slot_zero should return: whether entries had to be moved.
  bool moves;
};

class ItemRingRotationTest : public ::testing::TestWithParam<RotationCase> {};

// Pushes, drops and pushes again to place the head and the wrap where the case wants them,
// mirroring each step in a deque, then rotates and checks that positions and contents are
// unchanged.
TEST_P(ItemRingRotationTest, BringsHeadToSlotZeroKeepingEveryPosition) {
  const RotationCase& c = GetParam();
  ItemRing ring(c.slots);
  std::deque<std::uint64_t> model;
  // Runs on through both push loops, so no key repeats.
  std::uint64_t next = 1;
  for (std::uint64_t i = 0; i < c.first_pushes; ++i, ++next) {
    ring.push_back(item(next));
    model.push_back(next);
  }
  ring.drop_front(c.drops);
  model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(c.drops));
  for (std::uint64_t i = 0; i < c.second_pushes; ++i, ++next) {
    ring.push_back(item(next));
    model.push_back(next);
  }
  // Confirms the layout before the rotation, so that a later mismatch points to the rotation
  // itself.
  ASSERT_EQ(ring_keys(ring), Keys(model.begin(), model.end()));

  EXPECT_EQ(ring.rotate_to_slot_zero(), c.moves);
  EXPECT_EQ(ring.head(), 0U);
  // The tail is the next slot to write, so a full ring of 4 has its tail back at slot 0.
  EXPECT_EQ(ring.tail(), model.size() % c.slots);
  EXPECT_EQ(ring.count(), model.size());
  for (std::uint64_t position = 0; position < model.size(); ++position) {
    EXPECT_EQ(ring.slot_of(position), position);
    expect_item(ring.in_slot(position), model[position]);
  }
}

// In Wrapped, five pushes and three drops put the head at slot 3, and two more pushes fill slots 0
// and 1, so the entries lie in 3, 4, 0, 1. WrappedTailAtZero has its entries in slots 2 and 3 with
// nothing past the end yet. EmptyPastZero has no entry to move, so it reports false although its
// head still returns to 0.
INSTANTIATE_TEST_SUITE_P(Layouts, ItemRingRotationTest,
                         ::testing::Values(RotationCase{"AlreadyAtZero", 8, 5, 0, 0, false},
                                           RotationCase{"Contiguous", 8, 5, 2, 0, true},
                                           RotationCase{"Wrapped", 5, 5, 3, 2, true},
                                           RotationCase{"FullAndWrapped", 4, 4, 1, 1, true},
                                           RotationCase{"EmptyPastZero", 4, 2, 2, 0, false},
                                           RotationCase{"WrappedTailAtZero", 4, 4, 2, 0, true}),
                         [](const ::testing::TestParamInfo<RotationCase>& row) {
                           return row.param.name;
                         });

TEST(ItemRing, SlotsOfLiveEntriesStayPutWhileTheHeadAdvances) {
  ItemRing ring(4);
  for (std::uint64_t key = 1; key <= 3; ++key) ring.push_back(item(key));
  // Position 2 is key 3. Keys 4 and 5 then go to slots 3 and 0 while keys 1 and 2 leave, so key 3
  // becomes position 0 without changing slot.
  const std::uint64_t slot_of_three = ring.slot_of(2);
  for (std::uint64_t key = 4; key <= 5; ++key) {
    ring.drop_front(1);
    ring.push_back(item(key));
  }
  EXPECT_EQ(ring_keys(ring), (Keys{3, 4, 5}));
  expect_item(ring.in_slot(slot_of_three), 3);
  EXPECT_EQ(ring.slot_of(0), slot_of_three);
}

TEST(ItemRing, CopyHoldsTheSameEntriesAndOwnsItsStorage) {
  ItemRing source(4);
  for (std::uint64_t key = 1; key <= 4; ++key) source.push_back(item(key));
  // Leaves key 4 in the last slot, so keys 5 and 6 wrap to the front and the copy is taken from a
  // wrapped ring.
  source.drop_front(3);
  source.push_back(item(5));
  source.push_back(item(6));
  ASSERT_EQ(ring_keys(source), (Keys{4, 5, 6}));

  ItemRing copy(source);
  // Equal head and tail show that copying keeps the layout and does not unwrap it.
  EXPECT_EQ(copy.head(), source.head());
  EXPECT_EQ(copy.tail(), source.tail());
  EXPECT_EQ(ring_keys(copy), (Keys{4, 5, 6}));
  for (std::uint64_t position = 0; position < 3; ++position)
    expect_item(copy.at(position), 4 + position);

  // With shared storage, this write would show in the source.
  copy.at(0).cost = -1.0;
  copy.push_back(item(7));
  EXPECT_EQ(source.at(0).cost, item(4).cost);
  EXPECT_EQ(source.count(), 3U);

  // Built smaller than the source on purpose: assignment has to bring the source's 4 slots along,
  // as 2 could not hold three entries.
  ItemRing assigned(2);
  assigned = source;
  EXPECT_EQ(assigned.slots(), 4U);
  EXPECT_EQ(ring_keys(assigned), (Keys{4, 5, 6}));
}

// --- FIFOBlock ------------------------------------------------------------------------------

TEST(FIFOBlock, ReportsPositionsAndDisplacesTheOldestWhenFull) {
  FIFOBlock block(8, 3, 1);
  ASSERT_EQ(block.capacity(), 3U);
  // The fourth insert reports 2 again, because the oldest leaves first and the newcomer then takes
  // the last position of three.
  const std::uint64_t expected_positions[] = {0, 1, 2, 2};
  for (std::uint64_t key = 1; key <= 4; ++key) {
    const BlockInsertResult result = block.insert(item(key));
    EXPECT_TRUE(result.inserted);
    EXPECT_EQ(result.position, expected_positions[key - 1]) << "insert of " << key;
    EXPECT_EQ(result.displaced.has_value(), key == 4);
    if (result.displaced) expect_item(*result.displaced, 1);
  }
  expect_item(block.item_at(2), 4);
  expect_item(block.item_at(0), 2);
  EXPECT_EQ(block_keys(block), (Keys{2, 3, 4}));
}

TEST(FIFOBlock, DisplacesExactlyWhenFullAcrossManyWraps) {
  FIFOBlock block(7, 2, 2);
  std::deque<std::uint64_t> model;
  for (std::uint64_t key = 1; key <= 40; ++key) {
    // Read before the insert, since the insert that brings the fourth entry makes the block full
    // without displacing anything.
    const bool was_full = block.is_full();
    EXPECT_EQ(was_full, block.size() == block.capacity());
    const BlockInsertResult result = block.insert(item(key));
    ASSERT_TRUE(result.inserted);
    ASSERT_EQ(result.displaced.has_value(), was_full) << "insert of " << key;
    if (was_full) {
      expect_item(*result.displaced, model.front());
      // The model drops its front before taking the new key, so on a full block the expected
      // position is 3, not 4.
      model.pop_front();
    }
    model.push_back(key);
    EXPECT_EQ(result.position, model.size() - 1);
    EXPECT_EQ(block_keys(block), Keys(model.begin(), model.end()));
  }
  EXPECT_TRUE(block.is_full());
}

TEST(FIFOBlock, FullInsertLeavesTheOtherEntriesInTheirSlots) {
  FIFOBlock block(6, 2, 2);
  fill(block, {1, 2, 3, 4});
  // Key 4 sits at position 3 here. Three more inserts displace keys 1 to 3 and bring it to
  // position 0, still in this slot; an insert that shifted entries along would fail.
  const std::uint64_t slot_of_four = block.entries().slot_of(3);
  fill(block, {5, 6, 7});
  EXPECT_EQ(block_keys(block), (Keys{4, 5, 6, 7}));
  EXPECT_EQ(block.entries().in_slot(slot_of_four).key, 4U);
}

// Storage follows what a block holds, never past its capacity; after a quantum arrives the block
// wraps at its new capacity.
TEST(FIFOBlock, NeverStoresPastItsCapacity) {
  std::unique_ptr<BasePipelineBlock> block = std::make_unique<FIFOBlock>(16, 2, 2);
  std::unique_ptr<BasePipelineBlock> giver = std::make_unique<FIFOBlock>(16, 2, 6);
  // A new block has storage for no entries until something is inserted.
  EXPECT_EQ(block->entries().stored(), 0U);
  fill(*block, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  EXPECT_EQ(block_keys(*block), (Keys{8, 9, 10, 11}));
  EXPECT_EQ(block->entries().stored(), 4U);

  fill(*giver, {20, 21});
  // Keys 20 and 21 are exactly one quantum. They join behind 8 to 11, and the block's capacity
  // grows from 4 to 6.
  giver->move_quantum_to(*block);
  // Seven inserts into six places displace everything held before and key 12 as well, so the block
  // wraps at its new capacity.
  fill(*block, {12, 13, 14, 15, 16, 17, 18});
  EXPECT_EQ(block_keys(*block), (Keys{13, 14, 15, 16, 17, 18}));
  EXPECT_EQ(block->entries().stored(), 6U);
  EXPECT_EQ(giver->entries().stored(), 4U) << "storage stays with the giver, within its slots";
}

// Capacity is quantum size x quanta, so a zero in either one gives a block that is empty and full
// at once. An insert must then refuse without looking for an oldest entry to displace.
TEST(FIFOBlock, WithoutCapacityRefusesEveryItem) {
  FIFOBlock no_quanta(8, 4, 0);
  FIFOBlock empty_quanta(8, 0, 3);
  FIFOBlock no_slots(0, 0, 2);
  for (FIFOBlock* block : {&no_quanta, &empty_quanta, &no_slots}) {
    EXPECT_EQ(block->capacity(), 0U);
    for (std::uint64_t key = 1; key <= 3; ++key) {
      const BlockInsertResult result = block->insert(item(key));
      EXPECT_FALSE(result.inserted);
      EXPECT_EQ(result.position, kNoPosition);
      EXPECT_FALSE(result.displaced.has_value());
    }
    EXPECT_EQ(block->size(), 0U);
    EXPECT_TRUE(block->is_full());
  }
}

TEST(FIFOBlock, ClearEmptiesButKeepsCapacity) {
  FIFOBlock block(5, 2, 2);
  // Six inserts into four places move the head on, so the clear starts from a block that has
  // already displaced entries.
  fill(block, {1, 2, 3, 4, 5, 6});
  block.clear();
  EXPECT_EQ(block.size(), 0U);
  EXPECT_EQ(block.capacity(), 4U);
  EXPECT_FALSE(block.is_full());
  const BlockInsertResult result = block.insert(item(9));
  EXPECT_EQ(result.position, 0U);
  EXPECT_FALSE(result.displaced.has_value());
  expect_item(block.item_at(0), 9);
}

TEST(FIFOBlock, TypeNameIsFIFO) {
  const FIFOBlock block(4, 1, 1);
  EXPECT_EQ(block.type_name(), "FIFO");
}

TEST(FIFOBlock, PrepareForCopyUnwrapsWithoutChangingPositions) {
  FIFOBlock block(5, 1, 4);
  fill(block, {1, 2, 3, 4, 5, 6, 7});
  // Guards the setup: without a wrap, the rotation checked next would have little to do.
  ASSERT_GT(block.entries().head() + block.size(), block.entries().slots()) << "not wrapped";
  EXPECT_TRUE(block.prepare_for_copy());
  EXPECT_EQ(block.entries().head(), 0U);
  EXPECT_EQ(block_keys(block), (Keys{4, 5, 6, 7}));
  for (std::uint64_t position = 0; position < 4; ++position)
    expect_item(block.item_at(position), 4 + position);
  // The head is already at slot zero, so a second call moves nothing and says so.
  EXPECT_FALSE(block.prepare_for_copy());
  // Still a FIFO: the next full insert displaces the oldest.
  const BlockInsertResult result = block.insert(item(8));
  ASSERT_TRUE(result.displaced.has_value());
  expect_item(*result.displaced, 4);
}

TEST(FIFOBlock, CopyOfAPreparedBlockIsIndependent) {
  FIFOBlock source(6, 2, 2);
  fill(source, {1, 2, 3, 4, 5, 6});
  source.prepare_for_copy();
  FIFOBlock copy(source);
  EXPECT_EQ(copy.type_name(), "FIFO");
  EXPECT_EQ(copy.capacity(), 4U);
  EXPECT_EQ(copy.quantum_size(), 2U);
  EXPECT_EQ(block_keys(copy), (Keys{3, 4, 5, 6}));
  // The copy is full, so key 7 displaces key 3 there, while the source must keep it.
  fill(copy, {7});
  EXPECT_EQ(block_keys(copy), (Keys{4, 5, 6, 7}));
  EXPECT_EQ(block_keys(source), (Keys{3, 4, 5, 6}));
}

// --- Quantum transfer between FIFO blocks ---------------------------------------------------

constexpr std::uint64_t A = 1, B = 2, C = 3, D = 4, E = 5, X = 24, Y = 25, Z = 26;

// Each test gets a new pair of blocks. Together they hold 5 quanta of 2, the 10 slots of the
// cache. They are held by pointer so that a test can put in a block of another shape.
class FIFOQuantumTransferTest : public ::testing::Test {
 protected:
  // Two blocks of a cache of 10 slots in quanta of 2: the giver holds 3 quanta, the receiver 2.
  std::unique_ptr<BasePipelineBlock> giver_ = std::make_unique<FIFOBlock>(10, 2, 3);
  std::unique_ptr<BasePipelineBlock> receiver_ = std::make_unique<FIFOBlock>(10, 2, 2);
};

TEST_F(FIFOQuantumTransferTest, ReceiverTakesTheGiversOldestAfterItsOwn) {
  fill(*giver_, {A, B, C, D, E});
  fill(*receiver_, {X, Y, Z});
  // The result lists new positions, not old ones: A and B land behind the receiver's three entries
  // at 3 and 4, and C, D and E move up to 0, 1 and 2 in the giver. One quantum of capacity goes
  // along, so the giver falls from 6 to 4 and the receiver rises from 4 to 6.
  const QuantumTransfer transfer = giver_->move_quantum_to(*receiver_);
  EXPECT_EQ(transfer.moved, (KeyPositions{{A, 3}, {B, 4}}));
  EXPECT_EQ(transfer.remaining, (KeyPositions{{C, 0}, {D, 1}, {E, 2}}));
  EXPECT_EQ(block_keys(*receiver_), (Keys{X, Y, Z, A, B}));
  EXPECT_EQ(block_keys(*giver_), (Keys{C, D, E}));
  expect_item(receiver_->item_at(3), A);
  expect_item(receiver_->item_at(4), B);
  EXPECT_EQ(giver_->capacity(), 4U);
  EXPECT_EQ(receiver_->capacity(), 6U);

  // The moved entries are the receiver's newest: it displaces its own entries first.
  fill(*receiver_, {20});
  // Key 20 took the sixth and last place, so this insert is the first to displace.
  const BlockInsertResult result = receiver_->insert(item(21));
  ASSERT_TRUE(result.displaced.has_value());
  EXPECT_EQ(result.displaced->key, X);
}

TEST_F(FIFOQuantumTransferTest, WrappedRingsKeepTheirOrderThroughTheMove) {
  // Nine inserts into four places of six slots leave 6, 7, 8, 9 wrapped past the fourth slot.
  giver_ = std::make_unique<FIFOBlock>(6, 2, 2);
  receiver_ = std::make_unique<FIFOBlock>(6, 2, 1);
  // The giver keeps 6 to 9 in its four places and the receiver keeps 31 and 32 in its two.
  fill(*giver_, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  fill(*receiver_, {30, 31, 32});
  // Both heads must be off slot zero, or the move would not be tried on wrapped rings.
  ASSERT_NE(giver_->entries().head(), 0U);
  ASSERT_NE(receiver_->entries().head(), 0U);

  const QuantumTransfer transfer = giver_->move_quantum_to(*receiver_);
  EXPECT_EQ(transfer.moved, (KeyPositions{{6, 2}, {7, 3}}));
  EXPECT_EQ(transfer.remaining, (KeyPositions{{8, 0}, {9, 1}}));
  EXPECT_EQ(block_keys(*receiver_), (Keys{31, 32, 6, 7}));
  EXPECT_EQ(block_keys(*giver_), (Keys{8, 9}));
  expect_item(receiver_->item_at(2), 6);
  expect_item(giver_->item_at(1), 9);
}

TEST_F(FIFOQuantumTransferTest, GiverWithLessThanAQuantumHandsOverAllItHolds) {
  fill(*giver_, {A});
  fill(*receiver_, {X});
  // A single entry moves, yet the capacity that changes hands is still a whole quantum of 2.
  const QuantumTransfer transfer = giver_->move_quantum_to(*receiver_);
  EXPECT_EQ(transfer.moved, (KeyPositions{{A, 1}}));
  EXPECT_TRUE(transfer.remaining.empty());
  EXPECT_EQ(giver_->size(), 0U);
  EXPECT_EQ(block_keys(*receiver_), (Keys{X, A}));
  EXPECT_EQ(giver_->capacity(), 4U);
  EXPECT_EQ(receiver_->capacity(), 6U);
}

TEST_F(FIFOQuantumTransferTest, EmptyGiverHandsOverNothingButCapacityMoves) {
  fill(*receiver_, {X, Y});
  const QuantumTransfer transfer = giver_->move_quantum_to(*receiver_);
  EXPECT_TRUE(transfer.moved.empty());
  EXPECT_TRUE(transfer.remaining.empty());
  EXPECT_EQ(block_keys(*receiver_), (Keys{X, Y}));
  EXPECT_EQ(giver_->capacity(), 4U);
  EXPECT_EQ(receiver_->capacity(), 6U);
}

TEST_F(FIFOQuantumTransferTest, LastQuantumLeavesTheGiverRefusing) {
  // With one quantum to give, the giver ends at capacity 0 and refuses inserts from then on. The
  // receiver is empty, so A and B start at position 0.
  giver_ = std::make_unique<FIFOBlock>(10, 2, 1);
  fill(*giver_, {A, B});
  const QuantumTransfer transfer = giver_->move_quantum_to(*receiver_);
  EXPECT_EQ(transfer.moved, (KeyPositions{{A, 0}, {B, 1}}));
  EXPECT_EQ(giver_->capacity(), 0U);
  EXPECT_FALSE(giver_->insert(item(C)).inserted);
}

}  // namespace
}  // namespace kestrin

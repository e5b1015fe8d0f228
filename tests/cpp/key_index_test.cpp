#include "cache/key_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrin {
namespace {

using Model = std::unordered_map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>>;

void expect_matches(const KeyIndex& index, const Model& model) {
  ASSERT_EQ(index.size(), model.size());
  for (const auto& [key, where] : model) {
    ItemLocation location{};
    ASSERT_TRUE(index.find(key, location)) << key;
    EXPECT_EQ(location.key, key);
    EXPECT_EQ(location.block_index, where.first);
    EXPECT_EQ(location.slot, where.second);
  }
  std::uint64_t visited = 0;
  index.for_each([&](const ItemLocation& location) {
    ++visited;
    const auto found = model.find(location.key);
    ASSERT_NE(found, model.end());
    EXPECT_EQ(location.block_index, found->second.first);
    EXPECT_EQ(location.slot, found->second.second);
  });
  EXPECT_EQ(visited, model.size());
}

TEST(KeyIndexTest, EmptyIndexFindsNothing) {
  const KeyIndex index;
  ItemLocation location{};
  EXPECT_FALSE(index.contains(0));
  EXPECT_FALSE(index.find(0, location));
  EXPECT_EQ(index.size(), 0U);
}

TEST(KeyIndexTest, KeysZeroAndAllOnesAreOrdinaryKeys) {
  KeyIndex index;
  index.insert_or_assign(0, 1, 2);
  index.insert_or_assign(~std::uint64_t{0}, 3, 4);
  ItemLocation location{};
  ASSERT_TRUE(index.find(0, location));
  EXPECT_EQ(location.block_index, 1U);
  EXPECT_EQ(location.slot, 2U);
  ASSERT_TRUE(index.find(~std::uint64_t{0}, location));
  EXPECT_EQ(location.block_index, 3U);
  EXPECT_EQ(location.slot, 4U);
}

TEST(KeyIndexTest, LargestBlockIndexAndSlotRoundTrip) {
  KeyIndex index;
  const std::uint64_t largest_slot = (std::uint64_t{1} << 48) - 1;
  index.insert_or_assign(9, 65534, largest_slot);
  ItemLocation location{};
  ASSERT_TRUE(index.find(9, location));
  EXPECT_EQ(location.block_index, 65534U);
  EXPECT_EQ(location.slot, largest_slot);
}

TEST(KeyIndexTest, AssignOverwritesWithoutGrowing) {
  KeyIndex index;
  index.insert_or_assign(5, 0, 10);
  index.insert_or_assign(5, 2, 20);
  EXPECT_EQ(index.size(), 1U);
  ItemLocation location{};
  ASSERT_TRUE(index.find(5, location));
  EXPECT_EQ(location.block_index, 2U);
  EXPECT_EQ(location.slot, 20U);
  EXPECT_FALSE(index.erase(6));
  EXPECT_TRUE(index.erase(5));
  EXPECT_FALSE(index.contains(5));
}

TEST(KeyIndexTest, CopiesAreIndependentAndMovedFromIsEmpty) {
  KeyIndex index;
  for (std::uint64_t key = 0; key < 100; ++key) index.insert_or_assign(key, 0, key);
  KeyIndex copy(index);
  index.erase(7);
  EXPECT_TRUE(copy.contains(7));
  EXPECT_EQ(copy.size(), 100U);
  KeyIndex moved(std::move(copy));
  EXPECT_EQ(moved.size(), 100U);
  EXPECT_EQ(copy.size(), 0U);
  EXPECT_FALSE(copy.contains(7));
  copy.insert_or_assign(7, 1, 1);
  EXPECT_TRUE(copy.contains(7));
}

TEST(KeyIndexTest, ClearKeepsTheIndexUsable) {
  KeyIndex index;
  for (std::uint64_t key = 0; key < 1000; ++key) index.insert_or_assign(key, 0, key);
  index.clear();
  EXPECT_EQ(index.size(), 0U);
  EXPECT_FALSE(index.contains(3));
  index.insert_or_assign(3, 1, 1);
  EXPECT_TRUE(index.contains(3));
}

// A dense cell holds every location it is for, up to the last block and the last slot.
TEST(KeyIndexTest, DenseCellsHoldTheLargestLocation) {
  constexpr std::uint64_t kLastBlock = KeyIndex::kMaxDenseBlocks - 1;
  constexpr std::uint64_t kLastSlot = KeyIndex::kDenseSlotLimit - 1;
  KeyIndex index(8);
  index.insert_or_assign(0, 0, 0);
  index.insert_or_assign(1, kLastBlock, kLastSlot);
  index.insert_or_assign(2, kLastBlock, 0);
  index.insert_or_assign(3, 0, kLastSlot);
  const std::uint64_t expected[][2] = {{0, 0}, {kLastBlock, kLastSlot}, {kLastBlock, 0},
                                       {0, kLastSlot}};
  for (std::uint64_t key = 0; key < 4; ++key) {
    ItemLocation location{};
    ASSERT_TRUE(index.find(key, location)) << key;
    EXPECT_EQ(location.block_index, expected[key][0]) << key;
    EXPECT_EQ(location.slot, expected[key][1]) << key;
  }
  EXPECT_TRUE(KeyIndex::dense_fits(KeyIndex::kMaxDenseBlocks, KeyIndex::kDenseSlotLimit));
  EXPECT_FALSE(KeyIndex::dense_fits(KeyIndex::kMaxDenseBlocks + 1, 64));
  EXPECT_FALSE(KeyIndex::dense_fits(3, KeyIndex::kDenseSlotLimit + 1));
}

// An owner that reuses its indices tags them: a tagged index finds a key by its low bits, gives
// back the whole key, and keeps keys whose low bits reach the bound whole in the hash table.
TEST(KeyIndexTest, TaggedDenseKeysAreFoundByTheirLowBits) {
  constexpr std::uint64_t kFirst = (std::uint64_t{7} << 32) | 5;
  constexpr std::uint64_t kHeir = (std::uint64_t{9} << 32) | 5;
  constexpr std::uint64_t kAboveBound = (std::uint64_t{7} << 32) | 100;
  constexpr std::uint64_t kAboveBoundOtherTag = (std::uint64_t{8} << 32) | 100;
  KeyIndex index(100, /*tagged=*/true);
  index.insert_or_assign(kFirst, 1, 2);
  ItemLocation location{};
  ASSERT_TRUE(index.find(kFirst, location));
  EXPECT_EQ(location.key, kFirst);
  EXPECT_EQ(location.block_index, 1U);
  EXPECT_EQ(location.slot, 2U);
  EXPECT_TRUE(index.erase(kFirst));
  EXPECT_FALSE(index.contains(kFirst));
  EXPECT_FALSE(index.erase(kFirst));

  index.insert_or_assign(kHeir, 3, 4);
  index.insert_or_assign(kAboveBound, 1, 1);
  index.insert_or_assign(kAboveBoundOtherTag, 2, 2);
  EXPECT_EQ(index.size(), 3U);
  KeyIndex copy(index);
  const KeyIndex moved(std::move(copy));
  for (const KeyIndex* held : {static_cast<const KeyIndex*>(&index), &moved}) {
    ASSERT_TRUE(held->find(kHeir, location));
    EXPECT_EQ(location.key, kHeir);
    EXPECT_EQ(location.slot, 4U);
    ASSERT_TRUE(held->find(kAboveBound, location));
    EXPECT_EQ(location.slot, 1U);
    ASSERT_TRUE(held->find(kAboveBoundOtherTag, location));
    EXPECT_EQ(location.slot, 2U);
  }
  EXPECT_FALSE(KeyIndex(100).contains(kHeir));

  // The lookup an insert makes first, leaving a hint, takes the same dense path.
  constexpr std::uint64_t kHinted = (std::uint64_t{11} << 32) | 6;
  std::uint64_t hint = 0;
  EXPECT_FALSE(index.find(kHinted, location, hint));
  index.insert_absent(kHinted, 1, 3, hint);
  ASSERT_TRUE(index.find(kHinted, location));
  EXPECT_EQ(location.slot, 3U);
  EXPECT_TRUE(index.erase(kHinted));
  EXPECT_EQ(index.size(), 3U);
}

// Sequential and clustered keys under heavy churn exercise long probe runs, wrap-around at the
// table's end and backward-shift deletion; an unordered_map is the reference. With a dense bound,
// the keys below it take the direct array and the rest the hash table, side by side; copies,
// moves and a clear along the way must keep both parts.
class KeyIndexModelTest : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(KeyIndexModelTest, RandomizedAgainstModel) {
  std::mt19937_64 random(20261218);
  KeyIndex index(GetParam());
  Model model;
  for (int step = 0; step < 200000; ++step) {
    const std::uint64_t key = (random() % 3 == 0) ? random() : random() % 3000;
    const std::uint64_t operation = random() % 10;
    if (operation < 6) {
      const std::uint64_t block = random() % 5;
      const std::uint64_t slot = random() % 100000;
      index.insert_or_assign(key, block, slot);
      model[key] = {block, slot};
    } else {
      ASSERT_EQ(index.erase(key), model.erase(key) == 1) << "step " << step;
    }
    if (step % 5000 == 0) {
      ASSERT_NO_FATAL_FAILURE(expect_matches(index, model)) << "step " << step;
    }
    if (step % 40000 == 39999) {
      KeyIndex copy(index);
      index = std::move(copy);
    }
    if (step == 100000) {
      index.clear();
      model.clear();
    }
  }
  ASSERT_NO_FATAL_FAILURE(expect_matches(index, model));
  while (!model.empty()) {
    const std::uint64_t key = model.begin()->first;
    ASSERT_TRUE(index.erase(key));
    model.erase(key);
  }
  EXPECT_EQ(index.size(), 0U);
}

// The hinted insert against the plain one on the same churn: both indices must agree on every
// location and visit their buckets in the same order, through growth, wrap-around, erasures
// that shift buckets back, and dense keys, which take no hint.
TEST_P(KeyIndexModelTest, HintedInsertPlacesKeysAsThePlainInsertDoes) {
  std::mt19937_64 random(20261219);
  KeyIndex plain(GetParam());
  KeyIndex hinted(GetParam());
  Model model;
  for (int step = 0; step < 100000; ++step) {
    const std::uint64_t key = (random() % 3 == 0) ? random() : random() % 3000;
    if (random() % 10 < 6) {
      const std::uint64_t block = random() % 5;
      const std::uint64_t slot = random() % 100000;
      plain.insert_or_assign(key, block, slot);
      ItemLocation location{};
      std::uint64_t hint = 0;
      const bool present = hinted.find(key, location, hint);
      ASSERT_EQ(present, model.contains(key)) << "step " << step;
      if (present) {
        EXPECT_EQ(location.block_index, model[key].first);
        EXPECT_EQ(location.slot, model[key].second);
        hinted.insert_or_assign(key, block, slot);
      } else {
        hinted.insert_absent(key, block, slot, hint);
      }
      model[key] = {block, slot};
    } else {
      ASSERT_EQ(plain.erase(key), hinted.erase(key));
      model.erase(key);
    }
  }
  ASSERT_NO_FATAL_FAILURE(expect_matches(hinted, model));
  std::vector<std::uint64_t> plain_order;
  std::vector<std::uint64_t> hinted_order;
  plain.for_each([&](const ItemLocation& location) { plain_order.push_back(location.key); });
  hinted.for_each([&](const ItemLocation& location) { hinted_order.push_back(location.key); });
  EXPECT_EQ(plain_order, hinted_order);
}

INSTANTIATE_TEST_SUITE_P(DenseBounds, KeyIndexModelTest, ::testing::Values(0U, 1000U, 5000U));

}  // namespace
}  // namespace kestrin

#pragma once

// Checks shared by the suites of the two sampling blocks. A suite supplies a factory and a way to
// make an item of a given rank (a higher rank is more worth keeping: a later access, a higher
// score), so that one table of cases runs over both blocks. The start of a sampled run is
// predicted by a draw written here independently of the blocks. Not thread-safe.
//
// Factory: (std::uint32_t seed, std::uint64_t slots, std::uint64_t quantum_size,
//           std::uint64_t initial_quanta, std::uint64_t sample_size) -> block by value.
// MakeItem: (std::uint64_t key, std::uint64_t rank) -> CacheItem.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "blocks/cache_item.h"
#include "blocks/fifo_block.h"
#include "blocks/item_ring.h"
#include "blocks/pipeline_block.h"

namespace kestrin::test {

// The uniform start of a sampled run: the low bits of one output that can write count - 1,
// redrawn until below count; no output at all for a count of 1.
inline std::uint64_t reference_start(std::mt19937& generator, std::uint64_t count) {
  if (count == 1) return 0;
  std::uint64_t mask = 0;
  while (mask < count - 1) mask = (mask << 1) | 1;
  for (;;) {
    const std::uint64_t value = generator() & mask;
    if (value < count) return value;
  }
}

template <class Block>
std::vector<std::uint64_t> keys_by_position(Block& block) {
  std::vector<std::uint64_t> keys;
  for (std::uint64_t p = 0; p < block.size(); ++p) keys.push_back(block.item_at(p).key);
  return keys;
}

// Fills a block that is not full: the entry at position p gets key p + 1 and ranks[p].
template <class Block, class MakeItem>
void fill_by_rank(Block& block, const std::vector<std::uint64_t>& ranks, MakeItem make_item) {
  for (std::uint64_t p = 0; p < ranks.size(); ++p) {
    const BlockInsertResult result = block.insert(make_item(p + 1, ranks[p]));
    ASSERT_TRUE(result.inserted);
    ASSERT_EQ(result.position, p);
    ASSERT_FALSE(result.displaced.has_value());
  }
}

inline constexpr std::uint64_t kNewcomerKey = 1000;

// Names a table row's test after the row's `name`.
template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

struct RunCase {
  const char* name;
  std::uint32_t seed;
  std::uint64_t capacity;
  std::uint64_t sample_size;
  // The run passes the last position and goes on at 0.
  bool wraps;
  // The run's two last entries share its lowest rank.
  bool tie;
};

inline const RunCase kRunCases[] = {
    {"SampleOfOneTakesTheStart", 3, 8, 1, false, false},
    {"SampleSizeZeroTakesTheStart", 5, 8, 0, false, false},
    {"RunInsideTheBlock", 3, 8, 4, false, false},
    {"RunWrapsFromSixToOne", 42, 8, 4, true, false},
    {"RunWrapsFromSevenToOne", 7, 8, 3, true, false},
    {"StartRedrawnUntilBelowCount", 19, 5, 2, false, false},
    {"SampleOfTheWholeBlock", 42, 8, 8, true, false},
    {"SampleBeyondCapacity", 9, 8, 100, true, false},
    {"TwoEntries", 7, 2, 2, true, false},
    {"TieGoesToTheFirst", 3, 8, 4, false, true},
    {"TieAcrossTheWrap", 42, 8, 3, true, true},
    {"TieInAWholeBlockSample", 7, 8, 8, true, true},
    // Runs longer than one batch of scores.
    {"RunCrossesAScoreBatch", 3, 80, 40, false, false},
    {"TieAcrossAScoreBatchAndTheWrap", 4, 80, 40, true, true},
    {"WholeBlockOfThreeScoreBatches", 1, 70, 70, true, false},
};

// Ranks every entry outside the run below every entry in it and lowers the ranks along the run,
// so that the victim is the run's last entry (the one before it on a tie): a run that is too
// short, too long, badly started or badly wrapped picks another entry.
template <class Factory, class MakeItem>
void check_run_victim(const RunCase& c, Factory make_block, MakeItem make_item) {
  std::mt19937 reference(c.seed);
  const std::uint64_t start = reference_start(reference, c.capacity);
  const std::uint64_t run = std::max<std::uint64_t>(std::min(c.capacity, c.sample_size), 1);
  ASSERT_EQ(c.wraps, start + run > c.capacity) << "the row's seed does not give the run it names";

  std::vector<std::uint64_t> ranks(c.capacity, 1);
  for (std::uint64_t j = 0; j < run; ++j) ranks[(start + j) % c.capacity] = 50 + (run - j);
  if (c.tie) {
    ASSERT_GE(run, 2U);
    ranks[(start + run - 1) % c.capacity] = ranks[(start + run - 2) % c.capacity];
  }
  const std::uint64_t victim = (start + run - (c.tie ? 2 : 1)) % c.capacity;

  auto block = make_block(c.seed, c.capacity, c.capacity, 1, c.sample_size);
  fill_by_rank(block, ranks, make_item);
  std::vector<std::uint64_t> expected_keys = keys_by_position(block);
  expected_keys[victim] = kNewcomerKey;

  const BlockInsertResult result = block.insert(make_item(kNewcomerKey, 1000));
  EXPECT_TRUE(result.inserted);
  EXPECT_EQ(result.position, victim);
  ASSERT_TRUE(result.displaced.has_value());
  EXPECT_EQ(result.displaced->key, victim + 1);
  EXPECT_EQ(keys_by_position(block), expected_keys);
}

struct NewcomerCase {
  const char* name;
  std::uint64_t rank;
  bool taken;
};

// Against a block whose lowest rank is 10, at position 5.
inline const NewcomerCase kNewcomerCases[] = {
    {"BelowTheVictimIsRefused", 9, false},
    {"EqualToTheVictimIsTaken", 10, true},
    {"BetweenTheVictimAndTheRestIsTaken", 12, true},
    {"AboveEveryEntryIsTaken", 1000, true},
};

template <class Factory, class MakeItem>
void check_newcomer(const NewcomerCase& c, Factory make_block, MakeItem make_item) {
  constexpr std::uint64_t kLowest = 5;
  auto block = make_block(42, 8, 8, 1, 8);
  std::vector<std::uint64_t> ranks;
  for (std::uint64_t p = 0; p < 8; ++p) ranks.push_back(10 + ((p + 8 - kLowest) % 8) * 5);
  fill_by_rank(block, ranks, make_item);
  const std::vector<CacheItem> before(&block.entries().in_slot(0), &block.entries().in_slot(0) + 8);

  const BlockInsertResult result = block.insert(make_item(kNewcomerKey, c.rank));
  if (!c.taken) {
    EXPECT_FALSE(result.inserted);
    EXPECT_EQ(result.position, kNoPosition);
    EXPECT_FALSE(result.displaced.has_value());
    for (std::uint64_t p = 0; p < 8; ++p) {
      EXPECT_EQ(block.item_at(p).key, before[p].key);
      EXPECT_EQ(block.item_at(p).last_access, before[p].last_access);
      EXPECT_EQ(block.item_at(p).cost, before[p].cost);
    }
    return;
  }
  EXPECT_TRUE(result.inserted);
  EXPECT_EQ(result.position, kLowest);
  ASSERT_TRUE(result.displaced.has_value());
  EXPECT_EQ(result.displaced->key, kLowest + 1);
  EXPECT_EQ(block.item_at(kLowest).key, kNewcomerKey);
  EXPECT_EQ(block.size(), 8U);
}

struct OrderCase {
  const char* name;
  std::uint64_t quantum_size;
  std::uint64_t quanta;
  std::vector<std::uint64_t> ranks;
  // Whether prepare_for_copy orders around count - quantum_size.
  bool reorders;
};

// 0 .. count - 1 in a scrambled order: a multiplier coprime to count permutes them.
inline std::vector<std::uint64_t> scrambled_ranks(std::uint64_t count) {
  std::vector<std::uint64_t> ranks;
  for (std::uint64_t i = 0; i < count; ++i) ranks.push_back((i * 37 + 11) % count);
  return ranks;
}

inline const OrderCase kOrderCases[] = {
    {"TwoPerQuantum", 2, 3, {5, 1, 9, 3, 7}, true},
    {"OnePerQuantumPutsTheHighestLast", 1, 5, {5, 1, 9, 3, 7}, true},
    {"OneQuantumHoldingEverythingPutsTheLowestFirst", 5, 1, {5, 1, 9, 3, 7}, true},
    {"RepeatedRanks", 4, 4, {8, 3, 3, 9, 1, 8, 8, 2, 7, 3, 9, 6, 5, 8, 1, 4}, true},
    {"LargeBlockFourPerQuantum", 4, 16, scrambled_ranks(64), true},
    {"LargeBlockSixteenPerQuantum", 16, 4, scrambled_ranks(64), true},
    {"FewerEntriesThanAQuantumStayPut", 8, 1, {5, 1, 9, 3, 7}, false},
};

template <class Factory, class MakeItem>
void check_order(const OrderCase& c, Factory make_block, MakeItem make_item) {
  auto block = make_block(42, c.quantum_size * c.quanta, c.quantum_size, c.quanta, 4);
  fill_by_rank(block, c.ranks, make_item);
  const std::vector<std::uint64_t> keys_before = keys_by_position(block);
  const bool moved = block.prepare_for_copy();
  std::vector<std::uint64_t> keys_after = keys_by_position(block);
  EXPECT_EQ(block.entries().head(), 0U);

  if (!c.reorders) {
    EXPECT_FALSE(moved);
    EXPECT_EQ(keys_after, keys_before);
    return;
  }
  if (!moved) {
    EXPECT_EQ(keys_after, keys_before) << "entries changed slot unreported";
  }
  // Every key comes from the fill, so its rank is ranks[key - 1].
  std::vector<std::uint64_t> ranks_after;
  for (const std::uint64_t key : keys_after) ranks_after.push_back(c.ranks[key - 1]);
  std::sort(keys_after.begin(), keys_after.end());
  std::vector<std::uint64_t> all_keys(c.ranks.size());
  for (std::uint64_t i = 0; i < all_keys.size(); ++i) all_keys[i] = i + 1;
  EXPECT_EQ(keys_after, all_keys);

  std::vector<std::uint64_t> sorted = c.ranks;
  std::sort(sorted.begin(), sorted.end());
  const std::uint64_t k = c.ranks.size() - c.quantum_size;
  EXPECT_EQ(ranks_after[k], sorted[k]);
  for (std::uint64_t p = 0; p < k; ++p) EXPECT_LE(ranks_after[p], ranks_after[k]) << p;
  for (std::uint64_t p = k + 1; p < ranks_after.size(); ++p) {
    EXPECT_GE(ranks_after[p], ranks_after[k]) << p;
  }
}

// A block of one entry replaces it without a draw: once grown to 8 entries, its first full
// insert starts where the generator's first output says.
template <class Factory, class MakeItem>
void check_single_entry_without_draw(Factory make_block, MakeItem make_item) {
  constexpr std::uint32_t kSeed = 42;
  std::mt19937 reference(kSeed);
  const std::uint64_t first = reference_start(reference, 8);
  ASSERT_NE(first, reference_start(reference, 8)) << "the seed cannot tell a stray draw";

  auto block = make_block(kSeed, 8, 1, 1, 1);
  ASSERT_TRUE(block.insert(make_item(1, 10)).inserted);
  const BlockInsertResult replaced = block.insert(make_item(2, 11));
  EXPECT_TRUE(replaced.inserted);
  EXPECT_EQ(replaced.position, 0U);
  ASSERT_TRUE(replaced.displaced.has_value());
  EXPECT_EQ(replaced.displaced->key, 1U);

  FIFOBlock empty_giver(8, 1, 7);
  for (int quantum = 0; quantum < 7; ++quantum) empty_giver.move_quantum_to(block);
  ASSERT_EQ(block.capacity(), 8U);
  for (std::uint64_t key = 3; key <= 9; ++key)
    ASSERT_TRUE(block.insert(make_item(key, 20)).inserted);
  const BlockInsertResult result = block.insert(make_item(kNewcomerKey, 30));
  EXPECT_TRUE(result.inserted);
  EXPECT_EQ(result.position, first);
}

// A copy taken after some draws goes on drawing what its source draws, both as the reference
// generator says. With a run of one entry the victim is the start itself.
template <class Factory, class MakeItem>
void check_copy_draws_like_source(Factory make_block, MakeItem make_item) {
  constexpr std::uint32_t kSeed = 42;
  std::mt19937 reference(kSeed);
  auto source = make_block(kSeed, 8, 8, 1, 1);
  fill_by_rank(source, {1, 2, 3, 4, 5, 6, 7, 8}, make_item);
  std::uint64_t key = 100;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(source.insert(make_item(key, key)).position, reference_start(reference, 8));
    ++key;
  }

  auto copy = source;
  for (int i = 0; i < 12; ++i, ++key) {
    const std::uint64_t expected = reference_start(reference, 8);
    const BlockInsertResult from_source = source.insert(make_item(key, key));
    const BlockInsertResult from_copy = copy.insert(make_item(key, key));
    EXPECT_EQ(from_source.position, expected) << "insert " << i;
    EXPECT_EQ(from_copy.position, expected) << "insert " << i;
    ASSERT_TRUE(from_source.displaced && from_copy.displaced);
    EXPECT_EQ(from_source.displaced->key, from_copy.displaced->key);
  }
  EXPECT_EQ(keys_by_position(source), keys_by_position(copy));
}

}  // namespace kestrin::test

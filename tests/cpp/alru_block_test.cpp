/*
 * Runs a set of shared block checks against ALRUBlock, then adds tests of its own for the seed,
 * for unsigned access times and for uniform_position. The shared checks build blocks and entries
 * only through the two callables passed to them, make_alru and accessed_at. The parameterized
 * suites feed them one row at a time from case tables. The tests that predict draws keep a second
 * generator with the same seed, which must stay in step with the block's own.
 */
#include "blocks/alru_block.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "sampled_block_checks.h"

namespace kestrin {
namespace {

using test::check_copy_draws_like_source;
using test::check_newcomer;
using test::check_order;
using test::check_run_victim;
using test::check_single_entry_without_draw;

// The shared checks pass the seed first, while the constructor takes it after the three sizes, so
// the arguments are reordered here.
ALRUBlock make_alru(std::uint32_t seed, std::uint64_t slots, std::uint64_t quantum_size,
                    std::uint64_t initial_quanta, std::uint64_t sample_size) {
  return ALRUBlock(slots, quantum_size, initial_quanta, seed, sample_size);
}

// Rank is recency: the entry's last access.
CacheItem accessed_at(std::uint64_t key, std::uint64_t last_access) {
  // Cost and size are the same for every entry, which leaves the last access as the only
  // difference in rank.
  return CacheItem{key, 1.0, 1, last_access};
}

class ALRURunTest : public ::testing::TestWithParam<test::RunCase> {};

TEST_P(ALRURunTest, VictimIsTheFirstLeastRecentOfTheSampledRun) {
  check_run_victim(GetParam(), make_alru, accessed_at);
}

INSTANTIATE_TEST_SUITE_P(Draws, ALRURunTest, ::testing::ValuesIn(test::kRunCases),
                         test::case_name<test::RunCase>);

class ALRUNewcomerTest : public ::testing::TestWithParam<test::NewcomerCase> {};

TEST_P(ALRUNewcomerTest, OlderNewcomerIsRefusedOtherwiseReplacesTheVictim) {
  check_newcomer(GetParam(), make_alru, accessed_at);
}

INSTANTIATE_TEST_SUITE_P(Recency, ALRUNewcomerTest, ::testing::ValuesIn(test::kNewcomerCases),
                         test::case_name<test::NewcomerCase>);

class ALRUOrderTest : public ::testing::TestWithParam<test::OrderCase> {};

TEST_P(ALRUOrderTest, PrepareForCopyPutsTheMostRecentQuantumLast) {
  check_order(GetParam(), make_alru, accessed_at);
}

INSTANTIATE_TEST_SUITE_P(Recency, ALRUOrderTest, ::testing::ValuesIn(test::kOrderCases),
                         test::case_name<test::OrderCase>);

TEST(ALRUBlockTest, SingleEntryIsReplacedWithoutADraw) {
  check_single_entry_without_draw(make_alru, accessed_at);
}

TEST(ALRUBlockTest, CopyDrawsWhatItsSourceWould) {
  check_copy_draws_like_source(make_alru, accessed_at);
}

TEST(ALRUBlockTest, OnlyTheLowThirtyTwoBitsOfTheSeedCount) {
  std::mt19937 reference(42);
  // The seed has high bits set while the reference is seeded with 42 alone. With a sample size of
  // 1 the drawn start is itself the victim, so each position exposes one draw.
  ALRUBlock block(8, 8, 1, (std::uint64_t{0xABCD} << 32) | 42, 1);
  // Filling must consume no draw, or the first full insert would already be out of step with the
  // reference.
  for (std::uint64_t key = 1; key <= 8; ++key) block.insert(accessed_at(key, key));
  for (std::uint64_t key = 100; key < 110; ++key) {
    EXPECT_EQ(block.insert(accessed_at(key, key)).position, test::reference_start(reference, 8));
  }
}

// Recency compares as unsigned: the largest time is the most recent.
TEST(ALRUBlockTest, AccessTimesCompareUnsigned) {
  // A sample of 2 in a block of 2 covers both entries wherever the run starts. Compared as signed,
  // the largest time would be -1 and key 1 would leave instead of key 2.
  ALRUBlock block(2, 2, 1, 42, 2);
  block.insert(accessed_at(1, ~std::uint64_t{0}));
  block.insert(accessed_at(2, 0));
  const BlockInsertResult result = block.insert(accessed_at(3, 1));
  EXPECT_TRUE(result.inserted);
  ASSERT_TRUE(result.displaced.has_value());
  EXPECT_EQ(result.displaced->key, 2U);
}

// Block sizes past 2^32 entries draw from two outputs, the first as the high half; 2^32 itself
// still takes one.
TEST(UniformPositionTest, CountsPastTwoToTheThirtyTwoCombineTwoOutputs) {
  constexpr std::uint64_t kCount = (std::uint64_t{1} << 33) + 1;
  std::mt19937 generator(42);
  std::mt19937 reference(42);
  for (int i = 0; i < 20; ++i) {
    std::uint64_t expected;
    do {
      // The high half is read in its own statement because the operands of | have no fixed
      // evaluation order.
      const std::uint64_t high = reference();
      // The largest valid position is 2^33, which needs 34 bits. Masked values from 2^33 + 1
      // upwards are drawn again, with two fresh outputs.
      expected = ((high << 32) | reference()) & ((std::uint64_t{1} << 34) - 1);
    } while (expected >= kCount);
    EXPECT_EQ(uniform_position(generator, kCount), expected);
  }
  // This also shows that the 20 draws above left both generators at the same point.
  EXPECT_EQ(uniform_position(generator, std::uint64_t{1} << 32), reference());
}

}  // namespace
}  // namespace kestrin

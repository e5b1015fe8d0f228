/*
 * Checks that a CostAwareLFUBlock evicts the lowest score among the entries it samples, a score
 * being sketch estimate x size x cost. Tests of sampling, admission and ordering use
 * zero_row_sketch, whose constant estimate leaves the cost to set the rank, so the shared checks
 * can drive the block through make_lfu and costing. Tests of the score itself use CountedSketch,
 * which gives each key its own estimate. A block reads its sketch through a pointer when it
 * scores, so the sketch has to outlive the block.
 */
#include "blocks/cost_aware_lfu_block.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "sampled_block_checks.h"

namespace kestrin {
namespace {

using test::kNewcomerKey;
using test::reference_start;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// With no rows every estimate is 4294967295, so an entry of size 1 ranks by its cost alone.
const CountMinSketch& zero_row_sketch() {
  // Static because make_lfu hands out blocks that keep this address after the call returns.
  static const CountMinSketch sketch;
  return sketch;
}

// Puts the seed first, the order in which the shared checks call their factory. Capacity is
// quantum_size x initial_quanta.
CostAwareLFUBlock make_lfu(std::uint32_t seed, std::uint64_t slots, std::uint64_t quantum_size,
                           std::uint64_t initial_quanta, std::uint64_t sample_size) {
  return CostAwareLFUBlock(slots, quantum_size, initial_quanta, &zero_row_sketch(), seed,
                           sample_size);
}

// Size 1 and cost equal to rank give a score of 4294967295 x rank, so a higher rank scores higher
// and equal ranks tie.
CacheItem costing(std::uint64_t key, std::uint64_t rank) {
  return CacheItem{key, static_cast<double>(rank), 1, 0};
}

class LFURunTest : public ::testing::TestWithParam<test::RunCase> {};

TEST_P(LFURunTest, VictimIsTheFirstLowestScoringOfTheSampledRun) {
  test::check_run_victim(GetParam(), make_lfu, costing);
}

INSTANTIATE_TEST_SUITE_P(Draws, LFURunTest, ::testing::ValuesIn(test::kRunCases),
                         test::case_name<test::RunCase>);

class LFUNewcomerTest : public ::testing::TestWithParam<test::NewcomerCase> {};

TEST_P(LFUNewcomerTest, LowerScoringNewcomerIsRefusedOtherwiseReplacesTheVictim) {
  test::check_newcomer(GetParam(), make_lfu, costing);
}

INSTANTIATE_TEST_SUITE_P(Scores, LFUNewcomerTest, ::testing::ValuesIn(test::kNewcomerCases),
                         test::case_name<test::NewcomerCase>);

class LFUOrderTest : public ::testing::TestWithParam<test::OrderCase> {};

TEST_P(LFUOrderTest, PrepareForCopyPutsTheHighestScoringQuantumLast) {
  test::check_order(GetParam(), make_lfu, costing);
}

INSTANTIATE_TEST_SUITE_P(Scores, LFUOrderTest, ::testing::ValuesIn(test::kOrderCases),
                         test::case_name<test::OrderCase>);

TEST(CostAwareLFUBlockTest, SingleEntryIsReplacedWithoutADraw) {
  test::check_single_entry_without_draw(make_lfu, costing);
}

TEST(CostAwareLFUBlockTest, CopyDrawsWhatItsSourceWould) {
  test::check_copy_draws_like_source(make_lfu, costing);
}

// A sketch in which key k has been added estimates[k] times, each checked.
class CountedSketch {
 public:
  explicit CountedSketch(const std::vector<std::uint32_t>& estimates) {
    for (std::uint64_t key = 0; key < estimates.size(); ++key) add(key, estimates[key]);
  }
  // The target starts from the present estimate, so calls for one key add up: a key at 2 given 10
  // more is expected to read 12.
  void add(std::uint64_t key, std::uint32_t times) {
    const std::uint32_t target = sketch_.estimate(key) + times;
    for (std::uint32_t i = 0; i < times; ++i) sketch_.add(key);
    EXPECT_EQ(sketch_.estimate(key), target) << "key " << key << " collides in the sketch";
  }
  // The pointer refers into this object, so tests declare the CountedSketch before the block that
  // reads it.
  const CountMinSketch* get() const { return &sketch_; }

 private:
  CountMinSketch sketch_{0.001, 0.99, 7};
};

struct ScoreCase {
  const char* name;
  std::uint32_t estimate;
  std::uint64_t size;
  double cost;
  double expected;
};

class LFUScoreTest : public ::testing::TestWithParam<ScoreCase> {};

TEST_P(LFUScoreTest, ScoreIsEstimateTimesSizeTimesCost) {
  const ScoreCase& c = GetParam();
  // The vector is indexed by key, so the leading 0 leaves key 0 uncounted and gives key 1 the
  // estimate under test.
  const CountedSketch sketch({0, c.estimate});
  const CostAwareLFUBlock block(4, 4, 1, sketch.get(), 1, 4);
  // The item is scored without being inserted. The comparison is exact, which makes the order of
  // the multiplications visible in the last bit: 3 x (3 x 0.1) gives 0.9000000000000001.
  EXPECT_EQ(block.score(CacheItem{1, c.cost, c.size, 0}), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Examples, LFUScoreTest,
                         ::testing::Values(ScoreCase{"ThreeTimesTenTimesAHalf", 3, 10, 0.5, 15.0},
                                           ScoreCase{"ZeroCostScoresZero", 9, 10, 0.0, 0.0},
                                           ScoreCase{"ZeroSizeScoresZero", 9, 0, 2.5, 0.0},
                                           ScoreCase{"UnseenKeyScoresZero", 0, 10, 2.5, 0.0},
                                           // (3 x 3) x 0.1 would round to 0.9.
                                           ScoreCase{"SizeTimesCostIsFormedFirst", 3, 3, 0.1,
                                                     0.9000000000000001}),
                         test::case_name<ScoreCase>);

TEST(CostAwareLFUBlockTest, ZeroRowSketchEstimatesTheLargestCount) {
  const CostAwareLFUBlock block(4, 4, 1, &zero_row_sketch(), 1, 4);
  EXPECT_EQ(block.score(CacheItem{5, 1.0, 1, 0}), 4294967295.0);
  // Size 8 x cost 0.25 is 2, and doubling is exact in a double, so no rounding tolerance is
  // needed.
  EXPECT_EQ(block.score(CacheItem{6, 0.25, 8, 0}), 2.0 * 4294967295.0);
}

// Scores come from the sketch as it is at each insert, never from the time an entry came in.
TEST(CostAwareLFUBlockTest, EveryEvictionReadsTheCurrentSketch) {
  // Keys 1 to 4 start with estimates 2, 1, 4 and 6. With size and cost 1 these are also their
  // scores, and a sample of 4 covers the full block, so the random start cannot change the victim.
  CountedSketch sketch({0, 2, 1, 4, 6});
  CostAwareLFUBlock block(4, 4, 1, sketch.get(), 42, 4);
  for (std::uint64_t key = 1; key <= 4; ++key) block.insert(CacheItem{key, 1.0, 1, 0});

  // The newcomer is counted before it is inserted, so it scores 5 and beats key 2, the lowest at
  // 1.
  sketch.add(10, 5);
  BlockInsertResult result = block.insert(CacheItem{10, 1.0, 1, 0});
  ASSERT_TRUE(result.displaced.has_value());
  EXPECT_EQ(result.displaced->key, 2U);

  // Key 1 rises from 2 to 12, which leaves key 3 the lowest at 4. A score remembered from
  // insertion would still pick key 1.
  sketch.add(1, 10);
  sketch.add(11, 5);
  result = block.insert(CacheItem{11, 1.0, 1, 0});
  ASSERT_TRUE(result.displaced.has_value());
  EXPECT_EQ(result.displaced->key, 3U);
}

// Equal scores from different factors tie, and a tie takes the newcomer.
TEST(CostAwareLFUBlockTest, NewcomerScoringEqualThroughOtherFactorsIsTaken) {
  CountedSketch sketch({0, 5, 5, 5, 5});
  sketch.add(kNewcomerKey, 2);
  CostAwareLFUBlock block(4, 4, 1, sketch.get(), 42, 4);
  // Sizes 2, 4, 6 and 8 give scores 10, 20, 30 and 40, so key 1 is the victim in both inserts
  // below.
  for (std::uint64_t key = 1; key <= 4; ++key) block.insert(CacheItem{key, 1.0, 2 * key, 0});
  // Key 1 scores 5 x (2 x 1) = 10; a newcomer of 2 x (5 x 1) = 10 ties it, 2 x (4 x 1) loses.
  EXPECT_FALSE(block.insert(CacheItem{kNewcomerKey, 1.0, 4, 0}).inserted);
  // The refused insert left the block as it was, so this one meets the same victim. The newcomer
  // takes over the victim's place, hence position 0.
  const BlockInsertResult result = block.insert(CacheItem{kNewcomerKey, 1.0, 5, 0});
  EXPECT_TRUE(result.inserted);
  EXPECT_EQ(result.position, 0U);
}

// Residents of estimate 5 and cost 2 score 10; a newcomer of cost 1 scores its estimate. A margin
// counts in the victim's weight: margin 1 asks for 10 + 2.
struct MarginCase {
  const char* name;
  // No value and 0 are different rules: without a margin a tie is enough, while margin 0 asks for
  // strictly more than the victim's score.
  std::optional<std::uint64_t> margin;
  std::uint32_t newcomer_estimate;
  bool taken;
};

class LFUMarginTest : public ::testing::TestWithParam<MarginCase> {};

TEST_P(LFUMarginTest, NewcomerMustBeatTheVictimByTheMargin) {
  const MarginCase& c = GetParam();
  CountedSketch sketch({0, 5, 5, 5, 5});
  sketch.add(kNewcomerKey, c.newcomer_estimate);
  // The four residents tie at 10, so the outcome does not depend on which of them the sample
  // picks.
  CostAwareLFUBlock block(4, 4, 1, sketch.get(), 42, 4);
  if (c.margin) block.use_admission_margin(*c.margin);
  for (std::uint64_t key = 1; key <= 4; ++key) block.insert(CacheItem{key, 2.0, 1, 0});
  // A copy keeps the rule.
  CostAwareLFUBlock copy(block);
  EXPECT_EQ(block.insert(CacheItem{kNewcomerKey, 1.0, 1, 0}).inserted, c.taken);
  // The copy was made before the insert above, so it still holds the four residents and decides
  // the same question afresh.
  EXPECT_EQ(copy.insert(CacheItem{kNewcomerKey, 1.0, 1, 0}).inserted, c.taken);
}

// The cases sit on both sides of each threshold. Without a margin 10 enters and 9 does not; margin
// 0 refuses 10 and takes 11; margin 1 raises the bar to 12, which is refused, and 13 enters.
INSTANTIATE_TEST_SUITE_P(Rules, LFUMarginTest,
                         ::testing::Values(MarginCase{"NoMarginTakesATie", std::nullopt, 10, true},
                                           MarginCase{"NoMarginRefusesLess", std::nullopt, 9,
                                                      false},
                                           MarginCase{"MarginZeroRefusesATie", 0, 10, false},
                                           MarginCase{"MarginZeroTakesMore", 0, 11, true},
                                           MarginCase{"MarginOneRefusesAWeightMore", 1, 12, false},
                                           MarginCase{"MarginOneTakesMoreThanThat", 1, 13, true}),
                         test::case_name<MarginCase>);

struct NaNCase {
  const char* name;
  // Offset from the run's start of the entry whose cost is NaN, or -1 for none.
  int nan_offset;
  double newcomer_cost;
  // Offset from the start of the expected victim.
  std::uint64_t victim_offset;
};

class LFUNaNTest : public ::testing::TestWithParam<NaNCase> {};

// A whole-block run from a start known from the seed, costs falling along the run so that
// without NaN the victim is the run's last entry.
TEST_P(LFUNaNTest, NaNNeverWinsAComparison) {
  const NaNCase& c = GetParam();
  constexpr std::uint64_t kCount = 8;
  // Seeded like the block below, this generator foretells the start of the block's first draw.
  // That holds only while the inserts that fill the block draw nothing.
  std::mt19937 reference(42);
  const std::uint64_t start = reference_start(reference, kCount);
  // One quantum of 8 with a sample of 8 makes the run cover the block, wrapping past its end.
  CostAwareLFUBlock block = make_lfu(42, kCount, kCount, 1, kCount);
  std::vector<double> costs(kCount);
  // With start 5, for example, position 5 costs 100, position 7 costs 98, position 0 costs 97 and
  // position 4, the run's last, costs 93.
  for (std::uint64_t j = 0; j < kCount; ++j) costs[(start + j) % kCount] = 100.0 - double(j);
  if (c.nan_offset >= 0) costs[(start + std::uint64_t(c.nan_offset)) % kCount] = kNaN;
  for (std::uint64_t p = 0; p < kCount; ++p) block.insert(CacheItem{p + 1, costs[p], 1, 0});

  const BlockInsertResult result = block.insert(CacheItem{kNewcomerKey, c.newcomer_cost, 1, 0});
  EXPECT_TRUE(result.inserted);
  EXPECT_EQ(result.position, (start + c.victim_offset) % kCount);
  // Checked by key, since a NaN cost would not compare equal even to itself.
  EXPECT_EQ(block.item_at((start + c.victim_offset) % kCount).key, kNewcomerKey);
}

// Comparisons with NaN are false. A NaN at offset 0 is the first candidate and nothing is found
// lower, so it stays the victim. At offset 7 it is not lower than the 94 at offset 6, which is
// evicted instead. A newcomer is refused for scoring lower, which is false when either side is
// NaN.
INSTANTIATE_TEST_SUITE_P(Rules, LFUNaNTest,
                         ::testing::Values(NaNCase{"NaNNewcomerIsNeverRefused", -1, kNaN, 7},
                                           NaNCase{"NaNAtTheStartStaysTheVictim", 0, 1.0, 0},
                                           NaNCase{"NaNInsideTheRunIsPassedOver", 7, 200.0, 6},
                                           NaNCase{"NaNNewcomerTakesANaNVictim", 0, kNaN, 0}),
                         test::case_name<NaNCase>);

// NaN scores rank below every number when a block orders itself, and ordering stays sound.
TEST(CostAwareLFUBlockTest, PrepareForCopyWithNaNKeepsTheHighestLast) {
  // Four quanta of 2, so positions 6 and 7 form the last quantum, where the two highest numbers, 7
  // and 9, must end up. A plain less-than over NaN is not the strict weak ordering that standard
  // sorting requires.
  CostAwareLFUBlock block = make_lfu(42, 8, 2, 4, 8);
  const double costs[] = {kNaN, 4.0, 9.0, kNaN, 1.0, 7.0, kNaN, 3.0};
  for (std::uint64_t p = 0; p < 8; ++p) block.insert(CacheItem{p + 1, costs[p], 1, 0});
  block.prepare_for_copy();
  EXPECT_EQ(block.item_at(6).cost, 7.0);
  EXPECT_EQ(block.item_at(7).cost, 9.0);
}

TEST(CostAwareLFUBlockTest, CopyReadsTheSameSketchUntilRebound) {
  const CountedSketch first({0, 1});
  const CountedSketch second({0, 3});
  const CostAwareLFUBlock block(4, 4, 1, first.get(), 1, 4);
  CostAwareLFUBlock copy(block);
  EXPECT_EQ(copy.sketch(), first.get());
  // Rebinding changes the copy's pointer alone: the same item then scores 3 in the copy and still
  // 1 in the source.
  copy.bind_sketch(second.get());
  EXPECT_EQ(copy.score(CacheItem{1, 1.0, 1, 0}), 3.0);
  EXPECT_EQ(block.score(CacheItem{1, 1.0, 1, 0}), 1.0);
}

}  // namespace
}  // namespace kestrin

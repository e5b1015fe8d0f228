/*
 * Exercises the adaptive controller end to end: JSON or settings go in, a stream of sets and gets
 * runs through it, and its live cache, shadow and candidates are compared afterwards. A set or a
 * hit goes to the live cache and, if the key is sampled, also to the shadow and the candidates,
 * each of which is the shadow with one quantum moved. When a window has ended and a set finds the
 * live cache full, the cheapest layout is chosen, and a move rebuilds the candidates from the
 * shadow. Most tests use FIFO blocks, whose behaviour does not depend on the split, so costs and
 * winners can be worked out by hand. The last part checks the sampling hash against fixed digests
 * and the configuration errors, including which of several errors is reported first.
 */
#include "controller/kestrin.h"
#include "controller/sampling_hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/cpp/test_support.h"

namespace kestrin {
namespace {

using nlohmann::json;
using test::BlockSpec;
using test::exact_line;
using test::held_entry;
using test::index_matches_blocks;
using test::kUnmeasuredCost;
using test::pipeline_config;
using test::state_of;
using test::TempConfigFile;

// Serves as the size in popitem's "nothing waiting" answer, and as the extreme value for keys,
// seeds and block counts.
constexpr std::uint64_t kAllOnes = std::numeric_limits<std::uint64_t>::max();

// Names a parameterised case after its row's `name`.
struct CaseName {
  // A template, so one namer serves every row type that has a `name`. GoogleTest needs these names
  // to be unique within a suite and made of letters, digits or underscores.
  template <typename Row>
  std::string operator()(const ::testing::TestParamInfo<Row>& row) const {
    return row.param.name;
  }
};

// Capacity 64 in 8 quanta of 8 items; a decision is due every 64 operations.
json controller_config(const std::vector<BlockSpec>& blocks, std::uint64_t sample_rate) {
  // The quanta in `blocks` must add up to 8, one definition per block, or constructing a
  // controller from the result ends the process. The death tests start from a valid config and
  // break it afterwards.
  json config = pipeline_config(64, 8, blocks);
  // The rate also scales the simulations: at 4 the shadow holds 16 items for the live cache's 64,
  // at 1 it holds as many as the live cache.
  config["cache"]["sample_rate"] = sample_rate;
  config["cache"]["decision_window_multiplier"] = 1;
  return config;
}

// One FIFO block per entry, in order; a 0 makes a block that exists but holds no quanta, which is
// how the tests get dummy candidates.
std::vector<BlockSpec> fifo_blocks(const std::vector<std::uint64_t>& quanta) {
  std::vector<BlockSpec> blocks;
  for (const std::uint64_t q : quanta) blocks.push_back({BlockType::kFifo, q});
  return blocks;
}

// The file object lives until this function returns, so it is still there while the constructor
// reads the path, and the controller must need nothing from it later.
std::unique_ptr<Kestrin> kestrin_from(const json& config) {
  const TempConfigFile file(config);
  return std::make_unique<Kestrin>(file.path());
}

// The first `count` keys from 1 upwards whose sampling test answers `sampled`.
std::vector<std::uint64_t> keys_sampled_as(const Kestrin& cache, bool sampled, std::size_t count) {
  // The search has no upper bound. Asking for unsampled keys at sample rate 1 would not end,
  // because a mask of 0 samples every key.
  std::vector<std::uint64_t> keys;
  for (std::uint64_t key = 1; keys.size() < count; ++key) {
    if (cache.is_sampled(key) == sampled) keys.push_back(key);
  }
  return keys;
}

// Drops the order of the keys, so that caches with the same contents but a different split between
// blocks compare equal.
std::set<std::uint64_t> key_set(const std::vector<std::uint64_t>& keys) {
  return {keys.begin(), keys.end()};
}

// Works on its own copy of the layout: {2, 4, 2} with the move {0, 1} gives {1, 5, 2}. The `from`
// block must hold at least one quantum, since an unsigned 0 would wrap round; the caller below
// checks that first.
std::vector<std::uint64_t> with_move(std::vector<std::uint64_t> quanta, const QuantumMove& move) {
  --quanta[move.from];
  ++quanta[move.to];
  return quanta;
}

// Live cache and shadow share one layout; each candidate is the shadow with its own move, or a
// dummy exactly when that move is impossible. With `just_rebuilt`, the active candidates also
// hold the shadow's items.
void expect_candidates_follow_shadow(const Kestrin& cache, bool just_rebuilt) {
  const PipelineCache& shadow = cache.shadow().inner();
  // A failed ASSERT in this helper returns from the helper only; the calling test goes on. It
  // still guards the indexing below, which relies on equal lengths.
  ASSERT_EQ(cache.live_cache().block_quanta(), shadow.block_quanta());
  ASSERT_EQ(cache.candidates().size(), cache.candidate_moves().size());
  EXPECT_TRUE(index_matches_blocks(cache.live_cache()));
  EXPECT_TRUE(index_matches_blocks(shadow));
  for (std::size_t i = 0; i < cache.candidates().size(); ++i) {
    SCOPED_TRACE("candidate " + std::to_string(i));
    const PipelineCacheProxy& candidate = cache.candidates()[i];
    const QuantumMove move = cache.candidate_moves()[i];
    // A move needs a quantum to take and room to put it: the source must not be empty and the
    // target must not already hold all quanta. For {8, 0} the move 0 to 1 is possible and 1 to 0
    // is not.
    const bool possible = shadow.block_quanta()[move.from] > 0 &&
                          shadow.block_quanta()[move.to] < shadow.num_of_quanta();
    ASSERT_EQ(candidate.is_dummy(), !possible);
    // A dummy stands for no layout, so there is nothing further to compare; with_move would also
    // wrap the empty source block.
    if (!possible) continue;
    EXPECT_EQ(candidate.inner().block_quanta(), with_move(shadow.block_quanta(), move));
    EXPECT_TRUE(index_matches_blocks(candidate.inner()));
    if (just_rebuilt) {
      // Compared as sets because the moved quantum shifts items between blocks, which changes the
      // order in which keys are listed but not which keys are held.
      EXPECT_EQ(key_set(candidate.inner().keys()), key_set(shadow.keys()));
    }
  }
}

// --- Candidates ------------------------------------------------------------------------------

struct MovesCase {
  const char* name;
  std::vector<std::uint64_t> quanta;
  std::vector<QuantumMove> moves;
};

// GoogleTest calls this when it prints a parameter; without it a failing row would show up as a
// dump of raw bytes.
void PrintTo(const MovesCase& row, std::ostream* out) { *out << row.name; }

class KestrinCandidateMovesTest : public ::testing::TestWithParam<MovesCase> {};

// n blocks give n x (n - 1) moves, so 2 for two blocks and 6 for three. The order is part of the
// contract: candidate i makes move i, and among equally cheap candidates the first in this order
// wins.
TEST_P(KestrinCandidateMovesTest, ListEveryOrderedPairByFromThenTo) {
  const auto cache = kestrin_from(controller_config(fifo_blocks(GetParam().quanta), 1));
  EXPECT_EQ(cache->candidate_moves(), GetParam().moves);
  EXPECT_EQ(cache->candidates().size(), GetParam().moves.size());
}

INSTANTIATE_TEST_SUITE_P(BlockCounts, KestrinCandidateMovesTest,
                         ::testing::Values(MovesCase{"TwoBlocks", {4, 4}, {{0, 1}, {1, 0}}},
                                           MovesCase{
                                               "ThreeBlocks",
                                               {2, 4, 2},
                                               {{0, 1}, {0, 2}, {1, 0}, {1, 2}, {2, 0}, {2, 1}}}),
                         CaseName());

TEST(KestrinCandidatesTest, StartAsTheShadowWithTheirOwnMoveAppliedInTheReport) {
  const auto cache = kestrin_from(controller_config(fifo_blocks({2, 4, 2}), 1));
  // Listed in the order of the moves: the first is 0 to 1, which turns 2, 4, 2 into 1, 5, 2, and
  // the last is 2 to 1, which gives 2, 5, 1.
  const std::vector<std::string> expected = {
      "FIFO: 1, FIFO: 5, FIFO: 2\n", "FIFO: 1, FIFO: 4, FIFO: 3\n", "FIFO: 3, FIFO: 3, FIFO: 2\n",
      "FIFO: 2, FIFO: 3, FIFO: 3\n", "FIFO: 3, FIFO: 4, FIFO: 1\n", "FIFO: 2, FIFO: 5, FIFO: 1\n"};
  ASSERT_EQ(cache->candidates().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_FALSE(cache->candidates()[i].is_dummy()) << i;
    EXPECT_EQ(cache->candidates()[i].inner().get_current_config(), expected[i]) << i;
  }
  // Building the candidates must not alter what they were copied from: the live cache and the
  // shadow still show the configured split.
  EXPECT_EQ(cache->get_current_config(), "FIFO: 2, FIFO: 4, FIFO: 2\n");
  EXPECT_EQ(cache->shadow().inner().get_current_config(), "FIFO: 2, FIFO: 4, FIFO: 2\n");
}

struct DummyCase {
  const char* name;
  std::vector<std::uint64_t> quanta;
  // One flag per move, in move order. In {4, 0, 4} the moves out of block 1 are numbers 2 and 3,
  // so exactly those two are dummies; in {8, 0, 0} only the first two moves, out of block 0, are
  // active.
  std::vector<bool> dummies;
};

void PrintTo(const DummyCase& row, std::ostream* out) { *out << row.name; }

class KestrinDummyCandidatesTest : public ::testing::TestWithParam<DummyCase> {};

TEST_P(KestrinDummyCandidatesTest, AreThoseTakingFromABlockWithoutQuanta) {
  const auto cache = kestrin_from(controller_config(fifo_blocks(GetParam().quanta), 1));
  std::vector<bool> dummies;
  for (const PipelineCacheProxy& candidate : cache->candidates()) {
    dummies.push_back(candidate.is_dummy());
  }
  EXPECT_EQ(dummies, GetParam().dummies);
  // Nothing has been inserted yet, so the comparison of contents holds with empty sets on both
  // sides, and the call mainly checks the layouts.
  expect_candidates_follow_shadow(*cache, true);

  // Every key is sampled: the active candidates take each insert, the dummies none.
  for (std::uint64_t key = 1; key <= 5; ++key) cache->insert_item(key, 1.0, 1);
  for (std::size_t i = 0; i < cache->candidates().size(); ++i) {
    const PipelineCacheProxy& candidate = cache->candidates()[i];
    // Five items are far below the capacity, so an active candidate evicts nothing and must hold
    // all five.
    EXPECT_EQ(candidate.inner().size(), candidate.is_dummy() ? 0U : 5U) << i;
    if (candidate.is_dummy()) {
      // A dummy has counted no requests, so it reports a fixed value in place of a measured cost.
      EXPECT_EQ(candidate.get_timeframe_aggregated_cost(), kUnmeasuredCost) << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, KestrinDummyCandidatesTest,
    ::testing::Values(
        DummyCase{"EveryBlockHoldsQuanta", {2, 4, 2}, {false, false, false, false, false, false}},
        DummyCase{"FirstOfTwoEmpty", {0, 8}, {true, false}},
        DummyCase{"SecondOfTwoEmpty", {8, 0}, {false, true}},
        DummyCase{"MiddleEmpty", {4, 0, 4}, {false, false, true, true, false, false}},
        DummyCase{"AllInTheFirst", {8, 0, 0}, {false, false, true, true, true, true}}),
    CaseName());

// --- Decision window and sample mask -----------------------------------------------------------

struct WindowCase {
  std::uint64_t capacity;
  std::uint64_t multiplier;
  std::uint64_t sample_rate;
  // The expected product modulo 2^64. A result of 0 is a valid window: a decision is then due at
  // every set on a full cache.
  std::uint64_t window;
  // The rate is a power of 2, so one less is a run of low one bits: 16 gives 15, which tests four
  // bits of the digest, and 1 gives 0, which lets every key through.
  std::uint64_t mask;
};

class KestrinWindowTest : public ::testing::TestWithParam<WindowCase> {};

TEST_P(KestrinWindowTest, WindowIsCapacityTimesMultiplierAndMaskIsRateLessOne) {
  const WindowCase& c = GetParam();
  json config = pipeline_config(c.capacity, 8, fifo_blocks({4, 4}));
  config["cache"]["decision_window_multiplier"] = c.multiplier;
  config["cache"]["sample_rate"] = c.sample_rate;
  const auto cache = kestrin_from(config);
  EXPECT_EQ(cache->decision_window(), c.window);
  EXPECT_EQ(cache->sample_mask(), c.mask);
  EXPECT_EQ(cache->operation_count(), 0U);
}

// In the last row 1024 is 2^10, and times 2^60 that makes 2^70, whose low 64 bits are all zero:
// the expected window is 0, not an error.
INSTANTIATE_TEST_SUITE_P(Configurations, KestrinWindowTest,
                         ::testing::Values(WindowCase{1024, 4, 1, 4096, 0},
                                           WindowCase{1024, 0, 16, 0, 15},
                                           WindowCase{64, 1, 4, 64, 3},
                                           // The product wraps like any 64-bit product.
                                           WindowCase{1024, 1ULL << 60, 8, 0, 7}));

// The answer is whether the live cache holds the key: a cost-aware pipeline that is full of
// entries worth more refuses a newcomer worth nothing in every block.
TEST(KestrinInsertTest, AnswersWhetherTheKeyIsHeld) {
  // Eight items in two quanta, one quantum for each block, so neither block has room to spare once
  // eight entries are held.
  CacheSettings settings = test::pipeline_settings(
      8, 2, {{BlockType::kCostAwareLfu, 1}, {BlockType::kCostAwareLfu, 1}});
  Kestrin cache(settings);
  // Exactly fills the capacity with entries of equal worth; while there is still room, each insert
  // must answer true.
  for (std::uint64_t key = 1; key <= 8; ++key) EXPECT_TRUE(cache.insert_item(key, 5.0, 1));
  // Having been asked to insert is not enough for a true answer: the newcomer must still be held
  // when the call returns, and `contains` has to agree.
  EXPECT_FALSE(cache.insert_item(100, 0.0, 1));
  EXPECT_FALSE(cache.contains(100));
  // An update of a held key keeps it.
  EXPECT_TRUE(cache.insert_item(3, 0.0, 1));
  EXPECT_TRUE(cache.contains(3));
}

TEST(KestrinWindowTest, OnlySetsAndGetsOfPresentKeysCountAsOperations) {
  const auto cache = kestrin_from(controller_config(fifo_blocks({4, 4}), 1));
  // Three operations: a new key, an update of the same key and a get that hits.
  cache->insert_item(1, 1.0, 1);
  cache->insert_item(1, 2.0, 1);
  ASSERT_TRUE(cache->get_item(1));
  EXPECT_EQ(cache->operation_count(), 3U);

  // From here on nothing may count: a get that misses, plain reads, popitem with nothing waiting,
  // and a clear. The clear comes last because it removes the key that the earlier calls look at,
  // and it must not reset the count either.
  EXPECT_FALSE(cache->get_item(2));
  cache->contains(1);
  cache->size();
  cache->capacity();
  cache->empty();
  cache->get_current_config();
  cache->keys();
  cache->values();
  cache->popitem();
  cache->clear();
  EXPECT_EQ(cache->operation_count(), 3U);
}

TEST(KestrinWindowTest, DecisionWaitsForTheFirstSetThatFindsTheCacheFull) {
  const auto cache = kestrin_from(controller_config(fifo_blocks({4, 4}), 1));
  // Ten sets and a hundred gets make 110 operations, well past the window of 64, yet only ten
  // items are held and so no decision falls.
  for (std::uint64_t key = 0; key < 10; ++key) cache->insert_item(key, 1.0, 1);
  // Gets never decide, however far past the window they go.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(cache->get_item(0));
  EXPECT_EQ(cache->operation_count(), 110U);
  // Another 53 sets bring the cache to 63 items, one short of full, and the count to 163. The live
  // cache's own request count must keep in step, since both are reset together by a decision.
  for (std::uint64_t key = 10; key < 63; ++key) cache->insert_item(key, 1.0, 1);
  ASSERT_EQ(cache->size(), 63U);
  EXPECT_EQ(cache->operation_count(), 163U);
  EXPECT_EQ(PipelineCacheTestAccess::timeframe_requests(cache->live_cache()), 163U);

  // The set that fills the last place already sees a full cache, so it takes the decision itself.
  // The count reads 0 afterwards, not 1: the deciding set belongs to the window it ends.
  cache->insert_item(63, 1.0, 1);
  ASSERT_EQ(cache->size(), cache->capacity());
  EXPECT_EQ(cache->operation_count(), 0U);
  EXPECT_EQ(PipelineCacheTestAccess::timeframe_requests(cache->live_cache()), 0U);

  for (int i = 0; i < 200; ++i) ASSERT_TRUE(cache->get_item(5));
  EXPECT_EQ(cache->operation_count(), 200U);
  // A set of a held key keeps the cache full and takes the decision.
  cache->insert_item(5, 1.0, 1);
  EXPECT_EQ(cache->operation_count(), 0U);
}

TEST(KestrinWindowTest, ZeroWindowDecidesAtEverySetOnAFullCache) {
  json config = controller_config(fifo_blocks({4, 4}), 1);
  config["cache"]["decision_window_multiplier"] = 0;
  const auto cache = kestrin_from(config);
  // Even with a window of 0 these 63 sets decide nothing, because the cache is not full yet; the
  // count shows this by reaching 63.
  for (std::uint64_t key = 0; key < 63; ++key) cache->insert_item(key, 1.0, 1);
  EXPECT_EQ(cache->operation_count(), 63U);
  cache->insert_item(63, 1.0, 1);
  EXPECT_EQ(cache->operation_count(), 0U);
  // A get adds to the count but does not decide, so the count stays at 1 until the next set.
  ASSERT_TRUE(cache->get_item(1));
  EXPECT_EQ(cache->operation_count(), 1U);
  // A new key in a full cache pushes an old one out, so the cache is still full when the decision
  // is considered.
  cache->insert_item(64, 1.0, 1);
  EXPECT_EQ(cache->operation_count(), 0U);
}

// --- Decisions -------------------------------------------------------------------------------

// Sixty-four distinct keys, half of them sampled, fill the cache and end the first window: the
// candidates see only the sampled half, the live cache both halves.
struct DecisionCase {
  const char* name;
  std::vector<std::uint64_t> quanta;
  // Cost of each sampled key, which the live cache and the active candidates both pay. Only the
  // live cache also pays `unsampled_cost`, so the two values set which side looks cheaper.
  double sampled_cost;
  double unsampled_cost;
  std::string layout_after;
};

void PrintTo(const DecisionCase& row, std::ostream* out) { *out << row.name; }

class KestrinDecisionTest : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(KestrinDecisionTest, MovesOnlyToAStrictlyCheaperCandidateTheFirstOfEquals) {
  const DecisionCase& c = GetParam();
  const auto cache = kestrin_from(controller_config(fifo_blocks(c.quanta), 4));
  // Kept so that the checks below can tell a move from a window that ended without one.
  const std::string layout_before = cache->get_current_config();
  // 32 sampled keys are twice what the shadow can hold at rate 4, but every key is new, so each
  // insert is a miss whatever has been evicted.
  const std::vector<std::uint64_t> sampled = keys_sampled_as(*cache, true, 32);
  const std::vector<std::uint64_t> unsampled = keys_sampled_as(*cache, false, 32);
  // With costs 1 and 100 the live cache misses 32 x 1 + 32 x 100 = 3232 over 64 requests, a
  // candidate 32 over its 32 requests. The sampled key goes second in each pair, so the deciding
  // 64th set is one that the simulations see too.
  for (std::size_t i = 0; i < 32; ++i) {
    cache->insert_item(unsampled[i], c.unsampled_cost, 1);
    cache->insert_item(sampled[i], c.sampled_cost, 1);
  }
  ASSERT_EQ(cache->size(), cache->capacity());
  // The window ends whether or not the layout changes: the operation count and the live cache's
  // request count both restart.
  EXPECT_EQ(cache->operation_count(), 0U);
  EXPECT_EQ(PipelineCacheTestAccess::timeframe_requests(cache->live_cache()), 0U);

  EXPECT_EQ(cache->get_current_config(), c.layout_after);
  EXPECT_EQ(cache->shadow().inner().get_current_config(), c.layout_after);
  // The contents are compared only after a move. Without one the candidates are left in place and
  // may hold other keys than the shadow by now.
  expect_candidates_follow_shadow(*cache, c.layout_after != layout_before);
  // A rebuilt candidate starts afresh; one left in place has counted every sampled access.
  for (const PipelineCacheProxy& candidate : cache->candidates()) {
    if (candidate.is_dummy()) continue;
    // Request counts restart in both cases, so they can't show whether a candidate was rebuilt.
    // The aging counter can: it is 0 in a fresh copy, and 32, one for each sampled set, in a
    // candidate left in place.
    EXPECT_EQ(PipelineCacheTestAccess::timeframe_requests(candidate.inner()), 0U);
    EXPECT_EQ(PipelineCacheTestAccess::aging_counter(candidate.inner()),
              c.layout_after != layout_before ? 0U : 32U);
  }
}

// Every ordered comparison with NaN is false, so a NaN on either side must not count as "strictly
// cheaper". A single NaN miss is enough to make a whole window's sum NaN.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// In {0, 4, 4} the moves 0 to 1 and 0 to 2 have nothing to take and are dummies, so the first
// active one is 1 to 0, giving 1, 3, 4. With equal costs of 7 nothing moves, as a tie is not
// cheaper.
INSTANTIATE_TEST_SUITE_P(
    Costs, KestrinDecisionTest,
    ::testing::Values(
        // FIFO pipelines behave alike whatever their split, so every active candidate costs
        // the same and the first active one wins.
        DecisionCase{"CheaperCandidatesTwoBlocks", {4, 4}, 1.0, 100.0, "FIFO: 3, FIFO: 5\n"},
        DecisionCase{
            "CheaperCandidatesThreeBlocks", {2, 4, 2}, 1.0, 100.0, "FIFO: 1, FIFO: 5, FIFO: 2\n"},
        DecisionCase{
            "FirstActiveCandidateWins", {0, 4, 4}, 1.0, 100.0, "FIFO: 1, FIFO: 3, FIFO: 4\n"},
        DecisionCase{"DearerCandidates", {4, 4}, 100.0, 1.0, "FIFO: 4, FIFO: 4\n"},
        DecisionCase{"CandidatesAsDearAsTheLiveCache", {4, 4}, 7.0, 7.0, "FIFO: 4, FIFO: 4\n"},
        DecisionCase{"LiveCostNotANumber", {4, 4}, 1.0, kNaN, "FIFO: 4, FIFO: 4\n"},
        DecisionCase{"CandidateCostsNotANumber", {4, 4}, kNaN, 1.0, "FIFO: 4, FIFO: 4\n"}),
    CaseName());

TEST(KestrinDecisionOutcomeTest, CandidatesThatSawNoSampledAccessNeverWin) {
  const auto cache = kestrin_from(controller_config(fifo_blocks({4, 4}), 4));
  // The candidates have counted no request at all. An absent measurement must not be read as a
  // cost of zero, which would beat the live cache's misses at 100 each.
  for (const std::uint64_t key : keys_sampled_as(*cache, false, 64)) {
    cache->insert_item(key, 100.0, 1);
  }
  ASSERT_EQ(cache->size(), cache->capacity());
  EXPECT_EQ(cache->operation_count(), 0U);
  EXPECT_EQ(cache->get_current_config(), "FIFO: 4, FIFO: 4\n");
}

TEST(KestrinDecisionOutcomeTest, LayoutMovesAgainFromTheRebuiltCandidates) {
  const auto cache = kestrin_from(controller_config(fifo_blocks({1, 7}), 4));
  // Three windows of 32 sampled and 32 unsampled keys. No key comes back, so every set is a miss
  // and each window again costs the live cache more than the candidates.
  std::vector<std::uint64_t> sampled = keys_sampled_as(*cache, true, 96);
  std::vector<std::uint64_t> unsampled = keys_sampled_as(*cache, false, 96);
  // From 1, 7 the first winner is the move 0 to 1, which empties block 0. Next only 1 to 0 is
  // possible, which restores 1, 7, and then 0 to 1 is again the first of equals.
  const std::vector<std::string> layouts = {"FIFO: 0, FIFO: 8\n", "FIFO: 1, FIFO: 7\n",
                                            "FIFO: 0, FIFO: 8\n"};
  for (std::size_t window = 0; window < layouts.size(); ++window) {
    for (std::size_t i = 32 * window; i < 32 * (window + 1); ++i) {
      cache->insert_item(unsampled[i], 100.0, 1);
      cache->insert_item(sampled[i], 1.0, 1);
    }
    // With block 0 empty, the move into it is the only active candidate left.
    EXPECT_EQ(cache->get_current_config(), layouts[window]) << window;
    // Each of the three windows ends with a move, so the candidates are freshly rebuilt every
    // time.
    expect_candidates_follow_shadow(*cache, true);
  }
}

// A seeded workload over 150 keys with costs and sizes that vary by key, read through as a
// cache's caller would: a get when the key is held, else a set.
struct WorkloadOutcome {
  std::uint64_t decisions = 0;
  std::uint64_t moves = 0;
};

// Any cache passed in must be configured with a capacity below the 150 keys if the run is to evict
// and decide; the callers use 64. The same seed and operation count repeat the same run.
WorkloadOutcome run_workload(Kestrin& cache, std::uint64_t operations, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::uint64_t> keys(0, 149);
  WorkloadOutcome outcome;
  std::string layout = cache.get_current_config();
  for (std::uint64_t i = 0; i < operations; ++i) {
    const std::uint64_t key = keys(random);
    if (cache.contains(key)) {
      EXPECT_TRUE(cache.get_item(key));
      continue;
    }
    // Both values depend on the key alone, so a key that returns after eviction costs the same
    // again. Key 14 costs 1 + 1 x 7.5 = 8.5 and has size 1 + 2 = 3.
    cache.insert_item(key, 1.0 + static_cast<double>(key % 13) * 7.5, 1 + key % 3);
    // Takes out everything evicted by this set. The end is recognised by the size and not the key,
    // as the sentinel's key 0 is also a real key here; the workload's sizes stay between 1 and 3.
    while (cache.popitem().second.second != kAllOnes) {
    }
    // A set counts as an operation, so a count of 0 right after one can only mean that it took a
    // decision.
    if (cache.operation_count() == 0) ++outcome.decisions;
    if (cache.get_current_config() != layout) {
      ++outcome.moves;
      layout = cache.get_current_config();
      // Checked at the moment of the move, before another key can make the contents of shadow and
      // candidates differ.
      expect_candidates_follow_shadow(cache, true);
    }
  }
  return outcome;
}

struct WorkloadCase {
  const char* name;
  std::vector<std::uint64_t> quanta;
};

void PrintTo(const WorkloadCase& row, std::ostream* out) { *out << row.name; }

class KestrinFifoWorkloadTest : public ::testing::TestWithParam<WorkloadCase> {};

// With every key sampled, the shadow is the live cache and each candidate a FIFO of the same
// total size: all cost exactly what the live cache costs, and an equal cost never moves.
TEST_P(KestrinFifoWorkloadTest, NeverMovesWhenEveryKeyIsSampled) {
  const auto cache = kestrin_from(controller_config(fifo_blocks(GetParam().quanta), 1));
  const std::string layout = cache->get_current_config();
  const WorkloadOutcome outcome = run_workload(*cache, 20000, 7);
  // Keeps the next check from passing for want of decisions: no moves means something only if the
  // controller had many chances to move.
  EXPECT_GT(outcome.decisions, 50U);
  EXPECT_EQ(outcome.moves, 0U);
  EXPECT_EQ(cache->get_current_config(), layout);
  // At rate 1 the shadow has the live cache's size and sees every access, so it must end up with
  // the same keys.
  EXPECT_EQ(key_set(cache->shadow().inner().keys()), key_set(cache->keys()));
}

// With one key in four sampled, the scaled-down simulations cost differently from the live
// cache, and the layout moves.
TEST_P(KestrinFifoWorkloadTest, MovesWhenOnlySomeKeysAreSampled) {
  const auto cache = kestrin_from(controller_config(fifo_blocks(GetParam().quanta), 4));
  const WorkloadOutcome outcome = run_workload(*cache, 20000, 7);
  EXPECT_GT(outcome.decisions, 50U);
  EXPECT_GT(outcome.moves, 0U);
  // The shadow must stay free of unsampled keys even after several moves, since every later
  // candidate is copied from it.
  for (const std::uint64_t key : cache->shadow().inner().keys()) {
    EXPECT_TRUE(cache->is_sampled(key)) << key;
  }

  // Deterministic: the same seeds give the same layouts.
  const auto twin = kestrin_from(controller_config(fifo_blocks(GetParam().quanta), 4));
  const WorkloadOutcome twin_outcome = run_workload(*twin, 20000, 7);
  EXPECT_EQ(twin_outcome.moves, outcome.moves);
  EXPECT_EQ(twin->get_current_config(), cache->get_current_config());
}

INSTANTIATE_TEST_SUITE_P(Pipelines, KestrinFifoWorkloadTest,
                         ::testing::Values(WorkloadCase{"TwoBlocks", {4, 4}},
                                           WorkloadCase{"ThreeBlocks", {2, 4, 2}},
                                           WorkloadCase{"EmptyMiddleBlock", {4, 0, 4}}),
                         CaseName());

// --- Operations ------------------------------------------------------------------------------

// An owner that tags the indices it reuses: the simulations and the live sketch know a key by
// its tag, so a key keeps its history whatever index it takes, and a new key that takes an old
// key's index inherits none of it.
TEST(KestrinOperationsTest, TaggedKeysAreKnownByTheirTagToTheSimulationsAndTheSketch) {
  // Indices 0 to 64 lie below the bound of 65. With tagging on, the low half of a key is an index
  // that may be reused and the high half tells which key it is.
  CacheSettings settings = test::pipeline_settings(64, 8, fifo_blocks({4, 4}));
  settings.sample_rate = 1;
  settings.dense_key_bound = 65;
  settings.dense_keys_tagged = true;
  Kestrin cache(settings);
  // Tag in the upper 32 bits, index in the lower 32: tag 7 at index 3 is 7 x 2^32 + 3. The index
  // has to fit in 32 bits, or it would run into the tag.
  const auto tagged = [](std::uint64_t tag, std::uint64_t index) { return (tag << 32) | index; };
  cache.insert_item(tagged(7, 3), 1.0, 1);
  ASSERT_TRUE(cache.get_item(tagged(7, 3)));
  // The simulations see the bare tag, so the full key must be unknown to them.
  EXPECT_TRUE(cache.shadow().contains(7));
  EXPECT_FALSE(cache.shadow().contains(tagged(7, 3)));
  // An erase must reach the shadow as well, and under the tag, or the key would live on in the
  // simulations.
  ASSERT_TRUE(cache.erase(tagged(7, 3)));
  EXPECT_FALSE(cache.shadow().contains(7));

  // Tag 9 takes over the index that tag 7 has left, and tag 7 returns at another index.
  cache.insert_item(tagged(9, 3), 1.0, 1);
  cache.insert_item(tagged(7, 5), 1.0, 1);
  EXPECT_TRUE(cache.shadow().contains(7) && cache.shadow().contains(9));
  // Tag 7 has been set, read and set again, which makes 3; the erase in between takes nothing
  // away. Tag 9 has one access, although its index saw two before. The live sketch is asked with
  // the full key and the shadow's with the tag, and both must agree.
  EXPECT_EQ(cache.live_cache().sketch().estimate(tagged(7, 5)), 3U);
  EXPECT_EQ(cache.live_cache().sketch().estimate(tagged(9, 3)), 1U);
  EXPECT_EQ(cache.shadow().inner().sketch().estimate(7), 3U);
}

// A get simulates a tagged key by its own tag's sampling, also when its index held a key sampled
// the other way before, and also past the dense bound: each pair of (first, second) sampling at
// one index.
struct ReusedIndexCase {
  bool first_sampled;
  bool second_sampled;
  std::uint64_t index;
};

class KestrinReusedIndexTest : public ::testing::TestWithParam<ReusedIndexCase> {};

TEST_P(KestrinReusedIndexTest, AGetIsSimulatedByTheSamplingOfTheKeyItFinds) {
  const ReusedIndexCase c = GetParam();
  CacheSettings settings = test::pipeline_settings(64, 8, fifo_blocks({4, 4}));
  settings.dense_key_bound = 65;
  settings.dense_keys_tagged = true;
  Kestrin cache(settings);
  // The expectations below need a rate at which some tags are sampled and some are not; a mask of
  // 3 samples those whose digest ends in two zero bits.
  ASSERT_EQ(cache.sample_mask(), 3U);
  // The first tags from `from` on that are sampled, or not, as asked.
  const auto tag_sampled = [&cache](bool sampled, std::uint64_t from) {
    std::uint64_t tag = from;
    while (cache.is_sampled(tag) != sampled) ++tag;
    return tag;
  };
  const auto tagged = [&c](std::uint64_t tag) { return (tag << 32) | c.index; };
  // Sampling is decided on the tag alone, so the tags are searched for first and the index is
  // added afterwards. The second search starts at 1000 to keep the two tags apart.
  const std::uint64_t first = tagged(tag_sampled(c.first_sampled, 1));
  const std::uint64_t second = tagged(tag_sampled(c.second_sampled, 1000));

  cache.insert_item(first, 1.0, 1);
  // Read after the insert, which may itself be simulated, so that the difference is due to the get
  // alone.
  std::uint64_t simulated = cache.sampled_accesses();
  ASSERT_TRUE(cache.get_item(first));
  EXPECT_EQ(cache.sampled_accesses(), simulated + (c.first_sampled ? 1 : 0));
  // Frees the index, so that the second key takes over a place where any remembered sampling
  // answer belongs to the first.
  ASSERT_TRUE(cache.erase(first));

  cache.insert_item(second, 1.0, 1);
  simulated = cache.sampled_accesses();
  ASSERT_TRUE(cache.get_item(second));
  EXPECT_EQ(cache.sampled_accesses(), simulated + (c.second_sampled ? 1 : 0));
}

// Indices 0 and 64 are the two ends of the dense range and 3 lies inside it; 70 is past the bound
// of 65, where the same rule must hold.
INSTANTIATE_TEST_SUITE_P(Cases, KestrinReusedIndexTest,
                         ::testing::Values(ReusedIndexCase{true, false, 3},
                                           ReusedIndexCase{false, true, 3},
                                           ReusedIndexCase{true, true, 64},
                                           ReusedIndexCase{false, false, 0},
                                           ReusedIndexCase{true, false, 70},
                                           ReusedIndexCase{false, true, 70}));

TEST(KestrinOperationsTest, GetOfAnAbsentKeyChangesNothingAnywhere) {
  const auto cache = kestrin_from(controller_config(fifo_blocks({4, 4}), 1));
  for (std::uint64_t key = 1; key <= 20; ++key) cache->insert_item(key, 2.0, 3);
  // Snapshots of the live cache, the shadow and one candidate, taken before the miss. At rate 1
  // key 999 is sampled, so a get that wrongly reached the simulations would show up here.
  const auto live = state_of(cache->live_cache());
  const auto shadow = state_of(cache->shadow().inner());
  const auto candidate = state_of(cache->candidates()[0].inner());

  EXPECT_EQ(cache->get_item(999), std::nullopt);
  EXPECT_EQ(cache->operation_count(), 20U);
  EXPECT_EQ(state_of(cache->live_cache()), live);
  EXPECT_EQ(state_of(cache->shadow().inner()), shadow);
  EXPECT_EQ(state_of(cache->candidates()[0].inner()), candidate);
}

TEST(KestrinOperationsTest, GetReturnsTheLiveItemAndSimulatesIt) {
  const auto cache = kestrin_from(controller_config(fifo_blocks({4, 4}), 4));
  const std::vector<std::uint64_t> sampled = keys_sampled_as(*cache, true, 17);
  // A cost and size that no other item has, so that the entry found in the shadow later can be
  // traced to the live item.
  cache->insert_item(sampled[0], 3.5, 7);
  // The shadow holds 16 items: the sixteen later keys push the first out of it, not out of
  // the live cache.
  for (std::size_t i = 1; i < sampled.size(); ++i) cache->insert_item(sampled[i], 1.0, 1);
  // These two checks establish the situation under test: held live, but already gone from the
  // shadow.
  ASSERT_FALSE(cache->shadow().contains(sampled[0]));
  ASSERT_TRUE(cache->contains(sampled[0]));

  // A hit in the live cache, but a miss in the shadow, which then has to take the item in. A get
  // brings no cost or size with it, so the 3.5 and 7 must come from the live item.
  const std::optional<CostSize> value = cache->get_item(sampled[0]);
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, (CostSize{3.5, 7}));
  ASSERT_TRUE(cache->shadow().contains(sampled[0]));
  EXPECT_EQ(held_entry(cache->shadow().inner(), sampled[0]).cost, 3.5);
  EXPECT_EQ(held_entry(cache->shadow().inner(), sampled[0]).size, 7U);
  for (const PipelineCacheProxy& candidate : cache->candidates()) {
    EXPECT_TRUE(candidate.contains(sampled[0]));
    // What the simulations push out is dropped, never left waiting.
    EXPECT_FALSE(candidate.should_evict());
  }
  EXPECT_FALSE(cache->shadow().should_evict());
}

TEST(KestrinOperationsTest, OnlySampledKeysReachTheSimulations) {
  const auto cache = kestrin_from(controller_config(fifo_blocks({4, 4}), 4));
  const std::uint64_t sampled = keys_sampled_as(*cache, true, 1)[0];
  const std::uint64_t unsampled = keys_sampled_as(*cache, false, 1)[0];
  cache->insert_item(sampled, 1.0, 1);
  cache->insert_item(unsampled, 1.0, 1);
  // The live cache counts this hit, but the shadow must not: its request count below stays at 1,
  // from the single sampled set.
  ASSERT_TRUE(cache->get_item(unsampled));
  EXPECT_EQ(cache->shadow().inner().keys(), std::vector<std::uint64_t>{sampled});
  EXPECT_EQ(PipelineCacheTestAccess::timeframe_requests(cache->shadow().inner()), 1U);
  EXPECT_EQ(cache->candidates()[1].inner().keys(), std::vector<std::uint64_t>{sampled});
  EXPECT_EQ(cache->size(), 2U);
}

TEST(KestrinOperationsTest, SetOfAHeldKeyUpdatesItInPlaceAndIsSimulated) {
  const auto cache = kestrin_from(controller_config(fifo_blocks({4, 4}), 1));
  cache->insert_item(9, 1.0, 1);
  cache->insert_item(9, 5.0, 2);
  EXPECT_EQ(cache->size(), 1U);
  // The live cache keeps the values of the latest set, not those the key first came with.
  EXPECT_EQ(cache->get_item(9), (CostSize{5.0, 2}));
  EXPECT_EQ(cache->operation_count(), 3U);
  // The simulations saw a miss and then two hits.
  EXPECT_EQ(PipelineCacheTestAccess::timeframe_requests(cache->shadow().inner()), 3U);
  // Only the first set was a miss, and it cost 1. The second found the key held, so its cost of 5
  // is not added to the window.
  EXPECT_EQ(PipelineCacheTestAccess::timeframe_cost(cache->shadow().inner()), 1.0);
  EXPECT_TRUE(index_matches_blocks(cache->live_cache()));
}

TEST(KestrinOperationsTest, PopitemHandsOutEvictedItemsLastFirstThenTheSentinel) {
  const auto cache = kestrin_from(controller_config(fifo_blocks({4, 4}), 1));
  // With nothing evicted, popitem answers key 0, cost 0 and a size of all ones. Key 0 is legal, so
  // only the size tells this answer from an item.
  EXPECT_EQ(cache->popitem(), (std::pair<std::uint64_t, CostSize>{0, {0.0, kAllOnes}}));
  // 66 keys for 64 places push out keys 0 and 1. Cost and size are derived from the key, so each
  // returned item can be recognised.
  for (std::uint64_t key = 0; key < 66; ++key) {
    cache->insert_item(key, static_cast<double>(key) + 0.5, key + 10);
  }
  const std::uint64_t count = cache->operation_count();
  EXPECT_EQ(cache->popitem(), (std::pair<std::uint64_t, CostSize>{1, {1.5, 11}}));
  // A real item with key 0: its size of 10 sets it apart from the sentinel that follows.
  EXPECT_EQ(cache->popitem(), (std::pair<std::uint64_t, CostSize>{0, {0.5, 10}}));
  EXPECT_EQ(cache->popitem(), (std::pair<std::uint64_t, CostSize>{0, {0.0, kAllOnes}}));
  EXPECT_EQ(cache->size(), 64U);
  EXPECT_EQ(cache->operation_count(), count);
}

TEST(KestrinOperationsTest, ForwardedReadsAnswerFromTheLiveCache) {
  const auto cache = kestrin_from(controller_config(fifo_blocks({2, 6}), 4));
  EXPECT_TRUE(cache->empty());
  cache->insert_item(3, 1.25, 4);
  cache->insert_item(8, 2.5, 6);
  EXPECT_FALSE(cache->empty());
  // Capacity counts items here, not their sizes: two entries of size 4 and 6 make a size of 2.
  EXPECT_EQ(cache->size(), 2U);
  EXPECT_EQ(cache->capacity(), 64U);
  EXPECT_TRUE(cache->contains(3));
  EXPECT_FALSE(cache->contains(4));
  EXPECT_EQ(key_set(cache->keys()), (std::set<std::uint64_t>{3, 8}));
  const std::vector<std::uint64_t> keys = cache->keys();
  const std::vector<CostSize> values = cache->values();
  // `keys` and `values` are parallel lists without a promised order, so each value is checked
  // against the key at the same position.
  ASSERT_EQ(values.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(values[i], keys[i] == 3 ? (CostSize{1.25, 4}) : (CostSize{2.5, 6}));
  }
  EXPECT_EQ(cache->get_current_config(), "FIFO: 2, FIFO: 6\n");
}

TEST(KestrinOperationsTest, ClearEmptiesEveryCacheAndKeepsLayoutCountAndDummies) {
  const auto cache = kestrin_from(controller_config(fifo_blocks({0, 4, 4}), 1));
  for (std::uint64_t key = 0; key < 70; ++key) cache->insert_item(key, 1.0, 1);
  // The 64th set took a decision and restarted the count, so six operations have been counted
  // since; a clear must leave that number alone.
  const std::uint64_t count = cache->operation_count();
  cache->clear();
  EXPECT_TRUE(cache->empty());
  EXPECT_TRUE(cache->keys().empty());
  // Six items had been evicted and not yet collected. The clear drops those too, so the sentinel
  // comes at once.
  EXPECT_EQ(cache->popitem().second.second, kAllOnes);
  EXPECT_EQ(cache->shadow().size(), 0U);
  for (const PipelineCacheProxy& candidate : cache->candidates()) {
    EXPECT_EQ(candidate.inner().size(), 0U);
  }
  EXPECT_EQ(cache->operation_count(), count);
  EXPECT_EQ(cache->capacity(), 64U);
  EXPECT_EQ(cache->get_current_config(), "FIFO: 0, FIFO: 4, FIFO: 4\n");
  expect_candidates_follow_shadow(*cache, true);
}

TEST(KestrinOperationsTest, ClockStampsTheLiveCacheTheShadowAndEveryCandidate) {
  const auto cache = kestrin_from(controller_config(fifo_blocks({4, 4}), 4));
  ManualClock clock(1234);
  cache->use_clock(clock);
  // One key for the first check, 31 more to fill the window and one kept back until after the
  // move.
  const std::vector<std::uint64_t> sampled = keys_sampled_as(*cache, true, 33);
  const std::vector<std::uint64_t> unsampled = keys_sampled_as(*cache, false, 32);
  cache->insert_item(sampled[0], 1.0, 1);
  EXPECT_EQ(held_entry(cache->live_cache(), sampled[0]).last_access, 1234U);
  EXPECT_EQ(held_entry(cache->shadow().inner(), sampled[0]).last_access, 1234U);
  for (const PipelineCacheProxy& candidate : cache->candidates()) {
    EXPECT_EQ(held_entry(candidate.inner(), sampled[0]).last_access, 1234U);
  }

  // A move rebuilds the candidates as copies of the shadow, which keep its clock.
  for (std::size_t i = 0; i < 32; ++i) {
    cache->insert_item(unsampled[i], 100.0, 1);
    // With the first insert, the loop makes 1 + 32 + 31 = 64 sets, so the window ends on the last
    // unsampled key. The final sampled key is left out here and inserted below into the rebuilt
    // candidates.
    if (i + 1 < 32) cache->insert_item(sampled[i + 1], 1.0, 1);
  }
  cache->insert_item(sampled[32], 1.0, 1);
  ASSERT_EQ(cache->get_current_config(), "FIFO: 3, FIFO: 5\n");
  // The time changes only after the rebuild, so the new stamp can appear in a candidate only if
  // its copy still reads this clock.
  clock.set(5678);
  ASSERT_TRUE(cache->get_item(sampled[32]));
  EXPECT_EQ(held_entry(cache->live_cache(), sampled[32]).last_access, 5678U);
  for (const PipelineCacheProxy& candidate : cache->candidates()) {
    EXPECT_EQ(held_entry(candidate.inner(), sampled[32]).last_access, 5678U);
  }
}

// --- Sampling --------------------------------------------------------------------------------

// Digests computed independently with the xxhash package for Python:
// xxhash.xxh3_64_intdigest(key.to_bytes(8, "little"), seed=seed).
struct DigestCase {
  std::uint64_t seed;
  std::uint64_t key;
  std::uint64_t digest;
};

// The hash test uses every row; the sampling test uses only those whose seed matches one of its
// two. Several digests end in a run of zero bits, so that high rates too have keys that are
// sampled.
const DigestCase kDigests[] = {
    {42, 0, 0x4596708167f8eb2eULL},
    {42, 1, 0xe3acd5dec7d7d3fbULL},
    {42, 42, 0xbffc15058f956b16ULL},
    {42, 0x0123456789abcdefULL, 0xad2ad1ac61c2919aULL},
    {42, kAllOnes, 0x412b089853a0709eULL},
    {42, 70, 0xb53d8dc53f820de0ULL},
    {42, 111, 0x5a493e0b94407700ULL},
    {0x9e3779b97f4a7c15ULL, 1, 0xa6cd8fc32994760fULL},
    {0x9e3779b97f4a7c15ULL, 0x0123456789abcdefULL, 0x853d75dafb244901ULL},
    {0x9e3779b97f4a7c15ULL, kAllOnes, 0x8ae69d4026ba9e1eULL},
    {0x9e3779b97f4a7c15ULL, 18, 0x00d5ea4a0e6bb400ULL},
    {0x9e3779b97f4a7c15ULL, 190, 0xef75b39c21f54b00ULL},
    // Seeds whose halves differ: the hash mixes the low half in byte-swapped.
    {0, 0, 0xc77b3abb6f87acd9ULL},
    {0, 0x0123456789abcdefULL, 0xb78df414284277a6ULL},
    {kAllOnes, 0, 0x278ee7fde0ba32ccULL},
    {kAllOnes, kAllOnes, 0xda8f77a4d5c399eaULL},
    {0x00000000ffffffffULL, 0x0123456789abcdefULL, 0x973fe55b1e45fc9cULL},
    {0xffffffff00000000ULL, 0x0123456789abcdefULL, 0x3988db08dd0e6594ULL},
    {0x0102030405060708ULL, 0, 0xb722956b9223a63bULL},
    {0x0102030405060708ULL, 0x0123456789abcdefULL, 0x6d7ff7130678e8a1ULL},
    {0x0102030405060708ULL, kAllOnes, 0x34e333c0d4c84761ULL},
};

// The digest is defined over the key's bytes in little-endian order, so the results must not
// depend on the byte order of the machine.
TEST(SamplingHashTest, EqualsXxh3OfTheKeysLittleEndianBytes) {
  for (const DigestCase& c : kDigests) {
    EXPECT_EQ(sampling_hash(c.key, c.seed), c.digest) << "seed " << c.seed << ", key " << c.key;
  }
}

class KestrinSamplingTest : public ::testing::TestWithParam<std::uint64_t> {};

// A key is sampled when the low bits of its digest, as many as the rate's exponent, are zero;
// rising rates read the digest's low bits one by one.
TEST_P(KestrinSamplingTest, KeyIsSampledWhenItsXxh3DigestAndTheMaskAreZero) {
  const std::uint64_t sample_rate = GetParam();
  for (const std::uint64_t seed : {42ULL, 0x9e3779b97f4a7c15ULL}) {
    json config = controller_config(fifo_blocks({4, 4}), sample_rate);
    config["cache"]["seed"] = seed;
    // The seed is taken from the configuration, so each seed needs a controller of its own.
    const auto cache = kestrin_from(config);
    for (const DigestCase& c : kDigests) {
      if (c.seed != seed) continue;
      // Key 18's digest ends in 0xb400, which has ten zero bits: it is sampled at rate 1024, but
      // at 2048 the mask 0x7ff leaves 0x400 and it is not. At rate 1 the mask is 0 and every key
      // passes.
      EXPECT_EQ(cache->is_sampled(c.key), (c.digest & (sample_rate - 1)) == 0)
          << "seed " << seed << ", key " << c.key;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, KestrinSamplingTest,
                         ::testing::Values(1, 2, 4, 8, 16, 32, 64, 256, 1024, 2048));

// --- Configuration ---------------------------------------------------------------------------

struct ConfigErrorCase {
  const char* name;
  // Applied to a valid config just before it is written to the file, so the row's own change is
  // what triggers the message.
  std::function<void(json&)> change;
  std::string message;
};

void PrintTo(const ConfigErrorCase& row, std::ostream* out) { *out << row.name; }

class KestrinConfigDeathTest : public ::testing::TestWithParam<ConfigErrorCase> {
 protected:
  // GoogleTest's threadsafe style runs the child by starting the test binary afresh rather than
  // continuing from a fork, so the choice has to be made before the EXPECT_EXIT.
  void SetUp() override { test::use_threadsafe_death_tests(); }
};

TEST_P(KestrinConfigDeathTest, EndsTheProcessWithOneLine) {
  json config = controller_config(fifo_blocks({4, 4}), 4);
  GetParam().change(config);
  const TempConfigFile file(config);
  // The constructor runs in a child process. Both the exit code 1 and the text on stderr must
  // match, so a crash or an extra line also fails the test.
  EXPECT_EXIT(Kestrin{file.path()}, ::testing::ExitedWithCode(1), exact_line(GetParam().message));
}

const std::string kTooFewBlocks = "num_of_blocks must be 2 or higher";
const std::string kBlockCountMismatch =
    "mismatch between the number of blocks and their definitions";
const std::string kQuantaMismatch = "the total quanta isn't the same as the num_of_quanta";
// The start shared by the errors that come from the JSON library; each row adds the exception's
// kind, number and text.
const std::string kLibraryError = "ERROR: Failed to read cache config: [json.exception.";

// The block count is given apart from the definitions, so a row can make them disagree. The lambda
// captures by value because it runs long after this function has returned.
ConfigErrorCase with_blocks(const char* name, std::uint64_t num_of_blocks,
                            std::vector<std::uint64_t> quanta, std::string message) {
  return {name,
          [=](json& config) {
            config["cache"]["num_of_blocks"] = num_of_blocks;
            config["blocks"] = json::array();
            for (const std::uint64_t q : quanta) {
              config["blocks"].push_back({{"type", "fifo"}, {"initial_quanta", q}});
            }
          },
          std::move(message)};
}

// The lambda copies the pointer `key`, not the characters, so `key` must outlive the test; the
// string literals passed here do.
ConfigErrorCase set_cache_key(const char* name, const char* key, json value, std::string message) {
  return {name, [=](json& config) { config["cache"][key] = value; }, std::move(message)};
}

ConfigErrorCase change(const char* name, std::function<void(json&)> change, std::string message) {
  return {name, std::move(change), std::move(message)};
}

// Replaces the whole "adaptation" value, so a row can also give it a type that is not an object.
ConfigErrorCase set_adaptation(const char* name, json value, std::string message) {
  return {name, [=](json& config) { config["adaptation"] = value; }, std::move(message)};
}

// A key that is missing reads as null, which is why the rows using this expect a type error and
// not a message about absence.
ConfigErrorCase erase_cache_key(const char* name, const char* key, std::string message) {
  return {name, [=](json& config) { config["cache"].erase(key); }, std::move(message)};
}

// The ordering rows break several rules at once. "BlockCountBeforeDefinitions" has a count of 1,
// two definitions and only 3 of 8 quanta, and must report the count; "DefinitionsBeforeQuanta" has
// a valid count, so its two definitions for three blocks are reported before the short total.
INSTANTIATE_TEST_SUITE_P(
    ControllerChecks, KestrinConfigDeathTest,
    ::testing::Values(
        with_blocks("OneBlock", 1, {8}, kTooFewBlocks),
        with_blocks("ZeroBlocks", 0, {8}, kTooFewBlocks),
        with_blocks("ThreeDefinitionsForTwo", 2, {4, 2, 2}, kBlockCountMismatch),
        with_blocks("OneDefinitionForTwo", 2, {8}, kBlockCountMismatch),
        with_blocks("AllOnesBlocks", kAllOnes, {4, 4}, "num_of_blocks must be at most 8"),
        change(
            "NoDefinitions", [](json& c) { c["blocks"] = nullptr; }, kBlockCountMismatch),
        with_blocks("QuantaShortOfTotal", 3, {2, 1, 1}, kQuantaMismatch),
        with_blocks("QuantaPastTotal", 2, {8, 1}, kQuantaMismatch),
        // The checks run in reading order.
        with_blocks("BlockCountBeforeDefinitions", 1, {2, 1}, kTooFewBlocks),
        with_blocks("DefinitionsBeforeQuanta", 3, {1, 1}, kBlockCountMismatch),
        erase_cache_key("NoBlockCount", "num_of_blocks",
                        kLibraryError + "type_error.302] type must be number, but is null"),
        set_cache_key("BlockCountString", "num_of_blocks", "2",
                      kLibraryError + "type_error.302] type must be number, but is string"),
        set_cache_key("BlockCountPastRange", "num_of_blocks", 1e30,
                      "num_of_blocks must be a number from 0 to 18446744073709551615"),
        erase_cache_key("NoDecisionWindowMultiplier", "decision_window_multiplier",
                        kLibraryError + "type_error.302] type must be number, but is null"),
        set_cache_key("DecisionWindowMultiplierBoolean", "decision_window_multiplier", true,
                      kLibraryError + "type_error.302] type must be number, but is boolean"),
        set_adaptation("AdaptationNotAnObject", json::array(), "adaptation must be an object"),
        set_adaptation("UnknownReference", {{"reference", "candidates"}},
                       "adaptation reference must be \"live\" or \"shadow\""),
        set_adaptation("ReferenceNotAString", {{"reference", 1}},
                       kLibraryError + "type_error.302] type must be string, but is number"),
        set_adaptation("NegativeMinZ", {{"reference", "shadow"}, {"min_z", -0.5}},
                       "adaptation min_z must be finite and at least 0"),
        set_adaptation("MinZAgainstTheLiveCache", {{"min_z", 2.0}},
                       "adaptation min_z above 0 needs the reference \"shadow\""),
        set_adaptation("MinZString", {{"reference", "shadow"}, {"min_z", "2"}},
                       kLibraryError + "type_error.302] type must be number, but is string"),
        set_adaptation("NegativeMinSampledAccesses", {{"min_sampled_accesses", -1}},
                       "min_sampled_accesses must be a number from 0 to 18446744073709551615"),
        // The adaptation is read after the controller's other keys.
        change(
            "DecisionWindowBeforeAdaptation",
            [](json& c) {
              // Both changes are errors by themselves; the expected message is the one for the
              // missing multiplier, which shows that it is read first.
              c["cache"].erase("decision_window_multiplier");
              c["adaptation"] = json::array();
            },
            kLibraryError + "type_error.302] type must be number, but is null")),
    CaseName());

// The live cache reads the same text first, so its own checks come before the controller's.
INSTANTIATE_TEST_SUITE_P(LiveCacheChecksFirst, KestrinConfigDeathTest,
                         ::testing::Values(set_cache_key("SampleRateThree", "sample_rate", 3,
                                                         "sample_rate is not a power of 2"),
                                           with_blocks("OneBlockOverQuanta", 1, {9},
                                                       "The initial quanta of 0 is not valid"),
                                           change(
                                               "UnknownTypeWithOneBlock",
                                               [](json& c) {
                                                 // A single block would draw the controller's
                                                 // complaint about too few blocks, but the unknown
                                                 // type is found earlier, while the live cache is
                                                 // being built.
                                                 c["cache"]["num_of_blocks"] = 1;
                                                 c["blocks"][0]["type"] = "lru";
                                               },
                                               "ERROR: Unknown block type: lru")),
                         CaseName());

class KestrinConfigFileDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { test::use_threadsafe_death_tests(); }
};

TEST_F(KestrinConfigFileDeathTest, MissingFileGetsTheLiveCacheMessage) {
  const std::string path = ::testing::TempDir() + "kestrin-no-such-config.json";
  EXPECT_EXIT(Kestrin{path}, ::testing::ExitedWithCode(1),
              exact_line("ERROR: Failed to open config file: " + path));
}

TEST(KestrinConfigTest, PathWithANulByteIsRefused) {
  const auto config = controller_config(fifo_blocks({4, 4}), 4);
  const TempConfigFile file(config);
  try {
    // The part before the NUL names a valid config. Code that handed the string to a C file
    // function would stop at the NUL and open that file, so the path has to be refused before it
    // is used.
    Kestrin cache(file.path() + std::string(1, '\0') + "ignored");
    FAIL() << "constructed from a path with a NUL byte";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "embedded null byte");
  }
}

TEST(KestrinConfigTest, TextThatIsNotAnObjectLeavesAsTheLibraryException) {
  // The first text is malformed; the other two are valid JSON but not objects. All three must
  // reach the caller as an exception and not end the process as the other configuration errors do.
  for (const char* text : {"{ not json", "[1, 2]", "\"text\""}) {
    const TempConfigFile file = TempConfigFile::with_text(text);
    EXPECT_THROW(Kestrin{file.path()}, ConfigTextError) << text;
  }
}

TEST(KestrinConfigTest, FloatingCountsAreTruncated) {
  json config = controller_config(fifo_blocks({4, 4}), 4);
  // Truncated, 2.9 becomes 2 and agrees with the two definitions; rounded, it would be 3 and the
  // block count check would end the process. In the same way 3.7 becomes 3, for a window of 192.
  config["cache"]["num_of_blocks"] = 2.9;
  config["cache"]["decision_window_multiplier"] = 3.7;
  const auto cache = kestrin_from(config);
  EXPECT_EQ(cache->candidate_moves().size(), 2U);
  EXPECT_EQ(cache->decision_window(), 64U * 3U);
}

}  // namespace
}  // namespace kestrin

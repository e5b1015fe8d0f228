/*
 * Constructs caches from small settings objects, often a set of defaults with a field or two
 * changed, and checks either how they are refused or what the built cache does. Broken settings
 * enter twice, as configuration text and as an object, and both ways must give the same message.
 * Accepted settings are judged by numbers worked out from the capacity, the quanta and the sample
 * rate; the defaults come to 64 items in 8 quanta of 8. Block capacities are read through
 * PipelineCacheTestAccess. Where a cache is run, keys go in first, reads refresh them, and
 * evict_item then takes out the surplus.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <numeric>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cache/cache_settings.h"
#include "cache/clock.h"
#include "cache/config_reader.h"
#include "cache/pipeline_cache.h"
#include "controller/kestrin.h"
#include "tests/cpp/test_support.h"

// Settings built in code: the rules they share with files, reported by exception; any capacity;
// the sampled variant's floor and scaled sketch; the operation clock.

namespace kestrin {
namespace {

struct SharedRuleCase {
  // Becomes the last part of the test's name, through the lambda that closes the list of cases, so
  // it must be unique and keep to letters and digits.
  const char* name;
  // Gets a fresh set of defaults. It should break one rule and leave the others intact, since a
  // settings object with two faults could be refused with the message of the other one.
  std::function<void(CacheSettings&)> change;
  std::string message;
};

// googletest finds this overload by argument-dependent lookup, which is why it sits in the
// namespace of the struct. A failing case is then printed by its name and not as raw bytes.
void PrintTo(const SharedRuleCase& row, std::ostream* out) { *out << row.name; }

class SharedRuleTest : public ::testing::TestWithParam<SharedRuleCase> {
 protected:
  // Set before each test because the exit check starts a child process. In the threadsafe style
  // the child runs the test binary again from the start instead of going on from a fork in the
  // middle of the test.
  void SetUp() override { test::use_threadsafe_death_tests(); }

  // Builds the settings anew on each call, so the file test and the code test start from equal
  // values and neither sees changes made by the other.
  CacheSettings broken() const {
    CacheSettings settings = test::default_settings();
    GetParam().change(settings);
    return settings;
  }
};

// The same broken settings, once as a file (one line, exit status 1) and once in code (an
// exception with that line, the process going on).
TEST_P(SharedRuleTest, FileEndsTheProcessWithTheLine) {
  // The broken values are written out without being refused; the refusal has to come from the
  // Kestrin constructor when it reads the file. The object keeps the file for the whole test, the
  // child's run included.
  const test::TempConfigFile file = test::TempConfigFile::with_text(to_config_text(broken()));
  // The constructor runs in the child process, so its exit does not end the test run. Both the
  // status 1 and the text on standard error must match.
  EXPECT_EXIT(Kestrin{file.path()}, ::testing::ExitedWithCode(1),
              test::exact_line(GetParam().message));
}

TEST_P(SharedRuleTest, CodeThrowsTheLine) {
  try {
    Kestrin cache(broken());
    // Reached only if the constructor accepted the settings. Without this line such a case would
    // pass, because the only comparison is in the handler.
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& error) {
    // what() is a C string and message a std::string, so this compares the characters and not two
    // pointers.
    EXPECT_EQ(error.what(), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, SharedRuleTest,
    ::testing::Values(
        SharedRuleCase{"QuantaAboveCapacity", [](CacheSettings& s) { s.num_of_quanta = 128; },
                       "num_of_quanta must be from 1 to the capacity"},
        SharedRuleCase{"SampleRateSix", [](CacheSettings& s) { s.sample_rate = 6; },
                       "sample_rate is not a power of 2"},
        SharedRuleCase{"SketchErrorZero", [](CacheSettings& s) { s.sketch_error = 0.0; },
                       "count_min_sketch error must be positive and finite, with 2 / error below "
                       "4294967296"},
        SharedRuleCase{"SketchProbabilityOne", [](CacheSettings& s) { s.sketch_probability = 1.0; },
                       "count_min_sketch probability must be at least 0 and below 1"},
        SharedRuleCase{"SecondBlockQuantaAboveTotal",
                       [](CacheSettings& s) { s.blocks[1].initial_quanta = 9; },
                       "The initial quanta of 1 is not valid"},
        SharedRuleCase{"OneBlock",
                       [](CacheSettings& s) {
                         // The single block holds all 8 quanta, so the sum is still right and the
                         // number of blocks is the only rule broken.
                         s.blocks = {{BlockType::kFifo, 8}};
                       },
                       "num_of_blocks must be 2 or higher"},
        SharedRuleCase{"QuantaDoNotAddUp", [](CacheSettings& s) { s.blocks[1].initial_quanta = 2; },
                       "the total quanta isn't the same as the num_of_quanta"},
        SharedRuleCase{"NineBlocks",
                       [](CacheSettings& s) {
                         // Eight blocks of one quantum already add up to 8. The ninth has none, so
                         // it breaks the limit on blocks without disturbing the sum.
                         s.blocks.assign(8, {BlockType::kFifo, 1});
                         s.blocks.push_back({BlockType::kAlru, 0});
                       },
                       "num_of_blocks must be at most 8"},
        SharedRuleCase{"AdaptationMinZNegative",
                       [](CacheSettings& s) {
                         s.adaptation = {DecisionReference::kShadow, -1.0, 0};
                       },
                       "adaptation min_z must be finite and at least 0"},
        SharedRuleCase{"AdaptationMinZAgainstTheLiveCache",
                       [](CacheSettings& s) { s.adaptation.min_z = 1.0; },
                       "adaptation min_z above 0 needs the reference \"shadow\""},
        SharedRuleCase{"AdaptationEarlyZNegative",
                       [](CacheSettings& s) {
                         // With the shadow reference in place, the range of early_z is what is
                         // left to refuse.
                         s.adaptation.reference = DecisionReference::kShadow;
                         s.adaptation.early_z = -0.5;
                       },
                       "adaptation early_z must be finite and at least 0"},
        SharedRuleCase{"AdaptationReversalZAgainstTheLiveCache",
                       [](CacheSettings& s) { s.adaptation.reversal_z = 3.0; },
                       "adaptation reversal_z above 0 needs the reference \"shadow\""},
        SharedRuleCase{"AdaptationJumpZNegative",
                       [](CacheSettings& s) {
                         s.adaptation.reference = DecisionReference::kShadow;
                         s.adaptation.jump_z = -2.0;
                       },
                       "adaptation jump_z must be finite and at least 0"},
        SharedRuleCase{"AdaptationJumpZAgainstTheLiveCache",
                       [](CacheSettings& s) { s.adaptation.jump_z = 16.0; },
                       "adaptation jump_z above 0 needs the reference \"shadow\""},
        SharedRuleCase{"AdaptationAccelerateAgainstTheLiveCache",
                       [](CacheSettings& s) { s.adaptation.accelerate = true; },
                       "adaptation accelerate needs the reference \"shadow\""},
        SharedRuleCase{"AdaptationAccelerateBySourceWithoutAccelerate",
                       [](CacheSettings& s) {
                         // The reference is the one that accelerate itself would need, so the
                         // missing accelerate is the fault that gets reported.
                         s.adaptation.reference = DecisionReference::kShadow;
                         s.adaptation.accelerate_by_source = true;
                       },
                       "adaptation accelerate_by_source needs accelerate"},
        SharedRuleCase{"AdaptationJumpCostZNegative",
                       [](CacheSettings& s) {
                         // The reference and a positive jump_z are both in order here, which
                         // leaves the negative jump_cost_z as the fault.
                         s.adaptation.reference = DecisionReference::kShadow;
                         s.adaptation.jump_z = 16.0;
                         s.adaptation.jump_cost_z = -1.0;
                       },
                       "adaptation jump_cost_z must be finite and at least 0"},
        SharedRuleCase{"AdaptationJumpCostZAgainstTheLiveCache",
                       [](CacheSettings& s) { s.adaptation.jump_cost_z = 8.0; },
                       "adaptation jump_cost_z above 0 needs the reference \"shadow\""},
        SharedRuleCase{"AdaptationJumpsIntoTheFirstBlockWithoutJumps",
                       [](CacheSettings& s) {
                         s.adaptation.reference = DecisionReference::kShadow;
                         s.adaptation.jumps_into_first_block = true;
                       },
                       "adaptation jumps_into_first_block needs jump_z above 0"},
        SharedRuleCase{"AdaptationCountTestAgainstTheLiveCache",
                       [](CacheSettings& s) { s.adaptation.count_test = true; },
                       "adaptation count_test needs the reference \"shadow\""},
        SharedRuleCase{"AdaptationNoQuantumPerDecision",
                       [](CacheSettings& s) {
                         // The last value is max_quanta_per_decision; 0 would let a decision move
                         // nothing.
                         s.adaptation = {DecisionReference::kShadow, 2.0, 0, 0};
                       },
                       "adaptation max_quanta_per_decision must be at least 1"},
        SharedRuleCase{"AdaptationQuantaAgainstTheLiveCache",
                       [](CacheSettings& s) { s.adaptation.max_quanta_per_decision = 2; },
                       "adaptation max_quanta_per_decision above 1 needs the reference "
                       "\"shadow\""},
        // 2,000,000 counters in 7 rows for 64 items.
        SharedRuleCase{"SketchFarWiderThanTheCache",
                       [](CacheSettings& s) { s.sketch_error = 1e-6; },
                       "count_min_sketch must have at most 1048576 or 16 x capacity counters, "
                       "whichever is more"},
        SharedRuleCase{"SketchCountersOfTwelveBits",
                       [](CacheSettings& s) { s.sketch_counter_bits = 12; },
                       "count_min_sketch counter_bits must be 4, 8, 16 or 32"},
        // The same memory holds eight times as many 4-bit counters: 16,000,000 in 7 rows do
        // not fit.
        SharedRuleCase{"NarrowSketchFarWiderThanTheCache",
                       [](CacheSettings& s) {
                         s.sketch_error = 1.25e-7;
                         s.sketch_counter_bits = 4;
                       },
                       "count_min_sketch must have at most 8388608 or 128 x capacity counters, "
                       "whichever is more"}),
    [](const ::testing::TestParamInfo<SharedRuleCase>& row) { return row.param.name; });

TEST(CodeRules, OnlyCodeAcceptsCapacitiesAndQuantaThatAreNotPowersOfTwo) {
  // 1000 items in 6 quanta give quanta of 166 with 4 items over. Neither number is a power of 2,
  // yet the file's single line is expected to name the quanta.
  CacheSettings settings =
      test::pipeline_settings(1000, 6, {{BlockType::kFifo, 3}, {BlockType::kFifo, 3}});
  // The braces matter: as a statement of its own, Kestrin(settings) would declare a new variable
  // called settings instead of building a cache from the existing one.
  EXPECT_NO_THROW(Kestrin{settings});
  const test::TempConfigFile file(test::as_json(settings));
  EXPECT_EXIT(Kestrin{file.path()}, ::testing::ExitedWithCode(1),
              test::exact_line("num_of_quanta is not a power of 2"));
}

// Builds PipelineCache directly, without Kestrin around it. The limit in the second message is
// therefore 65535 blocks and not the 8 that Kestrin reports for nine blocks.
TEST(CodeRules, CapacityZeroAndTooManyBlocksThrow) {
  CacheSettings empty = test::default_settings();
  empty.capacity = 0;
  EXPECT_THROW(PipelineCache(false, empty), std::invalid_argument);
  CacheSettings crowded = test::default_settings();
  crowded.blocks.assign(kMaxBlocks + 1, {BlockType::kFifo, 0});
  try {
    PipelineCache cache(false, crowded);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& error) {
    // Both sides are C strings, so EXPECT_STREQ is needed; EXPECT_EQ would compare their
    // addresses.
    EXPECT_STREQ(error.what(), "blocks must have at most 65535 entries");
  }
}

// --- Any capacity ------------------------------------------------------------------------------

struct CapacityCase {
  std::uint64_t capacity;
  std::uint64_t num_of_quanta;
  // The initial quanta of the blocks must add up to num_of_quanta. A block may start with none, as
  // in the first two cases.
  std::vector<BlockSettings> blocks;
  std::uint64_t sample_rate;
};

// These cases have no names, so googletest numbers them; this text is what tells a reader which
// capacity failed.
void PrintTo(const CapacityCase& row, std::ostream* out) {
  *out << row.capacity << " in " << row.num_of_quanta << " quanta";
}

class AnyCapacityTest : public ::testing::TestWithParam<CapacityCase> {};

// The blocks share exactly the capacity; a full cache stays full under churn and adaptation,
// everything beyond it is evicted, and what it holds can be read.
TEST_P(AnyCapacityTest, HoldsExactlyTheCapacity) {
  const CapacityCase& c = GetParam();
  CacheSettings settings = test::pipeline_settings(c.capacity, c.num_of_quanta, c.blocks);
  settings.sample_rate = c.sample_rate;
  // Keeps the decision window short enough for the stream of inserts to complete at least one,
  // which the last check of the test needs.
  settings.decision_window_multiplier = 1;
  // Needed by the small sampled cases: 3 items at a sample rate of 2 cannot fill 3 quanta, so
  // without the floor the sampled quantum would round down to 0.
  settings.sampled_quantum_floor = true;
  Kestrin cache(settings);
  std::uint64_t block_capacity = 0;
  for (std::uint64_t i = 0; i < cache.live_cache().num_of_blocks(); ++i) {
    block_capacity += PipelineCacheTestAccess::block(cache.live_cache(), i).capacity();
  }
  EXPECT_EQ(block_capacity, c.capacity);

  // Three times the capacity replaces the contents more than once, and the 10 extra keep the
  // smallest cases busy: capacity 1 gets 13 inserts and must evict 12.
  const std::uint64_t inserts = 3 * c.capacity + 10;
  std::uint64_t evicted = 0;
  // The keys are all different, so each insert adds an item and the evictions can be counted
  // exactly. Every third key is read while still new, and the loop then evicts until nothing is
  // over capacity before the next insert.
  for (std::uint64_t key = 0; key < inserts; ++key) {
    cache.insert_item(key, static_cast<double>(key % 7), 1);
    if (key % 3 == 0) cache.get_item(key);
    while (cache.evict_item()) ++evicted;
  }
  EXPECT_EQ(cache.size(), c.capacity);
  EXPECT_EQ(evicted, inserts - c.capacity);
  for (const std::uint64_t key : cache.keys()) EXPECT_TRUE(cache.get_item(key).has_value());
  EXPECT_GT(cache.decision_count(), 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Capacities, AnyCapacityTest,
    ::testing::Values(
        CapacityCase{1, 1, {{BlockType::kFifo, 1}, {BlockType::kCostAwareLfu, 0}}, 1},
        CapacityCase{
            2, 2, {{BlockType::kFifo, 1}, {BlockType::kAlru, 0}, {BlockType::kCostAwareLfu, 1}}, 1},
        CapacityCase{3, 2, {{BlockType::kFifo, 1}, {BlockType::kAlru, 1}}, 1},
        CapacityCase{
            3, 3, {{BlockType::kFifo, 1}, {BlockType::kAlru, 1}, {BlockType::kCostAwareLfu, 1}}, 2},
        CapacityCase{
            5, 3, {{BlockType::kAlru, 1}, {BlockType::kFifo, 1}, {BlockType::kCostAwareLfu, 1}}, 1},
        CapacityCase{1000,
                     16,
                     {{BlockType::kFifo, 2}, {BlockType::kAlru, 6}, {BlockType::kCostAwareLfu, 8}},
                     8},
        CapacityCase{(std::uint64_t{1} << 20) + 1,
                     16,
                     {{BlockType::kFifo, 2}, {BlockType::kAlru, 6}, {BlockType::kCostAwareLfu, 8}},
                     64}));

// 10 items in 4 quanta give quanta of 2 with 2 items over. The first block gets 2 x 2 = 4 and the
// last 2 x 2 + 2 = 6.
TEST(AnyCapacity, RemainderStaysWithTheLastBlockThroughMoves) {
  PipelineCache cache(
      false, test::pipeline_settings(10, 4, {{BlockType::kFifo, 2}, {BlockType::kAlru, 2}}));
  EXPECT_EQ(cache.quantum_size(), 2U);
  EXPECT_EQ(PipelineCacheTestAccess::block(cache, 0).capacity(), 4U);
  EXPECT_EQ(PipelineCacheTestAccess::block(cache, 1).capacity(), 6U);
  // Each move takes 2 items of capacity from block 1 to block 0: 4 and 6 become 6 and 4, then 8
  // and 2.
  cache.move_quantum(1, 0);
  cache.move_quantum(1, 0);
  EXPECT_EQ(PipelineCacheTestAccess::block(cache, 0).capacity(), 8U);
  EXPECT_EQ(PipelineCacheTestAccess::block(cache, 1).capacity(), 2U);
  // The 2 items left in block 1 are the remainder and not a quantum, so there is nothing more for
  // it to give.
  EXPECT_FALSE(cache.can_adapt(1, false));
}

// --- The sampled variant ----------------------------------------------------------------------

TEST(SampledVariant, FloorKeepsOneItemPerQuantum) {
  CacheSettings settings = test::default_settings();
  settings.sample_rate = 16;
  // At a rate of 16 the 64 items become 4, and 4 items over 8 quanta round down to 0.
  EXPECT_EQ(PipelineCache(true, settings).quantum_size(), 0U);
  settings.sampled_quantum_floor = true;
  const PipelineCache floored(true, settings);
  EXPECT_EQ(floored.quantum_size(), 1U);
  // With one item per quantum the 4 quanta of block 0 hold 4 items. The floor thus makes the
  // sampled cache larger than the rate alone would.
  EXPECT_EQ(PipelineCacheTestAccess::block(floored, 0).capacity(), 4U);
  // The unsampled cache ignores both the rate and the floor: 64 / 8 = 8.
  EXPECT_EQ(PipelineCache(false, settings).quantum_size(), 8U);
}

struct SketchWidthCase {
  double error;
  std::uint64_t sample_rate;
  std::uint32_t sampled_width;
};

class ScaledSketchTest : public ::testing::TestWithParam<SketchWidthCase> {};

// An error of 1/4096 gives 8192 columns. Rate 4 divides them to 2048; rate 64 would give 128 and
// is held at 256. An error of 0.01 gives 200 columns, already under that floor, so the sampled
// sketch keeps 200 and is not widened. Rate 1 changes nothing.
TEST_P(ScaledSketchTest, SampledSketchIsNarrowerDownToTheFloor) {
  CacheSettings settings = test::default_settings();
  settings.sketch_error = GetParam().error;
  settings.sample_rate = GetParam().sample_rate;
  settings.scale_sampled_sketch = true;
  const PipelineCache plain(false, settings);
  const PipelineCache sampled(true, settings);
  EXPECT_EQ(plain.sketch().width(), CountMinSketch::width_for(GetParam().error));
  EXPECT_EQ(sampled.sketch().width(), GetParam().sampled_width);
  // Scaling touches the width alone. Equal depth and seeds mean that both sketches hash a key
  // alike in each row and differ only in the modulus.
  EXPECT_EQ(sampled.sketch().depth(), plain.sketch().depth());
  EXPECT_EQ(sampled.sketch().seeds(), plain.sketch().seeds());
}

INSTANTIATE_TEST_SUITE_P(Widths, ScaledSketchTest,
                         ::testing::Values(SketchWidthCase{1.0 / 4096, 4, 2048},
                                           SketchWidthCase{1.0 / 4096, 64, 256},
                                           SketchWidthCase{0.01, 4, 200},
                                           SketchWidthCase{1.0 / 4096, 1, 8192}));

// --- The operation clock ----------------------------------------------------------------------

// Inside one millisecond the wall clock cannot tell accesses apart; counting operations can, so
// an ALRU block that samples every entry evicts exactly the least recently used one.
TEST(OperationClock, AlruEvictsTheLeastRecentlyUsedWithinOneMillisecond) {
  CacheSettings settings = test::pipeline_settings(4, 1, {{BlockType::kAlru, 1}});
  // As large as the block, so that the choice of a victim does not depend on which entries happen
  // to be drawn.
  settings.sample_size = 4;
  settings.clock = ClockKind::kOperationCount;
  PipelineCache cache(false, settings);
  const ManualClock stopped(5);
  // This clock stands at 5. Had the stamps come from it, all entries would tie and the 9 expected
  // below would be a 5.
  cache.use_clock(stopped);
  for (std::uint64_t key = 1; key <= 4; ++key) cache.insert_item(key, 1.0, 1);
  for (const std::uint64_t key : {4, 1, 3, 2}) cache.get_item(key);
  // The four inserts count as 1 to 4, the four reads as 5 to 8, and this read as 9. Key 2 is now
  // the newest, with 4, 1 and 3 before it in that order.
  EXPECT_EQ(cache.get_item(2).last_access, 9U);
  for (const std::uint64_t expected : {4, 1, 3}) {
    // The new key takes the block past its 4 items and carries the latest stamp, so the victim is
    // still the oldest of the original keys.
    cache.insert_item(100 + expected, 1.0, 1);
    ASSERT_TRUE(cache.should_evict());
    EXPECT_EQ(cache.evict_item().key, expected);
  }
}

TEST(OperationClock, CopiesContinueTheSourcesCount) {
  CacheSettings settings = test::default_settings();
  settings.clock = ClockKind::kOperationCount;
  PipelineCache cache(false, settings);
  for (std::uint64_t key = 1; key <= 5; ++key) cache.insert_item(key, 1.0, 1);
  // Has to come before the copy is made. It does not advance the count, as the stamp expected
  // below shows.
  cache.prepare_for_copy();
  PipelineCache copy(cache);
  copy.insert_item(9, 1.0, 1);
  // The source stopped at 5, the insert into the copy is operation 6 and this read is 7. A copy
  // that began again from zero would answer 2.
  EXPECT_EQ(copy.get_item(9).last_access, 7U);
}

}  // namespace
}  // namespace kestrin

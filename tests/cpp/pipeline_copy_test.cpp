/*
 * Checks that copying a PipelineCache, by construction or assignment, carries over blocks,
 * entries, frequency counts, aging window and clock, but leaves the evicted stack and decision
 * statistics behind. A fixture builds a full, wrapped and rebalanced source. Parameterized tests
 * then run the same checks over several ways of making a copy, comparing state snapshots to show
 * that neither cache affects the other afterwards. Because some helpers read through get_item or
 * pop evicted items, the order in which a test calls them matters. Separate tests cover
 * self-assignment, changes in block count and the text of the layout report.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "cache/clock.h"
#include "cache/pipeline_cache.h"
#include "tests/cpp/test_support.h"

namespace kestrin {
namespace {

using test::BlockSpec;
using test::cache_from;
using test::held_entry;
using test::index_matches_blocks;
using test::pipeline_config;
using test::state_of;

using test::Keys;
using test::sorted;

// Multiples of 0.25 are exact in a double, so entries can be compared with EXPECT_EQ. Key 3 costs
// 0.75 and no two keys share a cost, which exposes an entry filed under the wrong key.
double cost_of(std::uint64_t key) { return 0.25 * static_cast<double>(key); }
// Sizes run from 1 to 5 and repeat: keys 4 and 34 both get 5. On its own the size does not
// identify a key; the cost does.
std::uint64_t size_of(std::uint64_t key) { return key % 5 + 1; }

std::vector<std::string> type_names(const PipelineCache& cache) {
  std::vector<std::string> names;
  for (std::uint64_t i = 0; i < cache.num_of_blocks(); ++i)
    names.push_back(PipelineCacheTestAccess::block(cache, i).type_name());
  return names;
}

// Listed in block order, so comparing two results also catches blocks that were swapped.
std::vector<std::uint64_t> capacities(const PipelineCache& cache) {
  std::vector<std::uint64_t> result;
  for (std::uint64_t i = 0; i < cache.num_of_blocks(); ++i)
    result.push_back(PipelineCacheTestAccess::block(cache, i).capacity());
  return result;
}

// A three-block source of 32 items in quanta of 4 (2, 4, 2), filled past capacity so that its
// rings have wrapped, with two items on its evicted stack and live statistics.
class PipelineCopyTest : public ::testing::Test {
 protected:
  // Capacity 32 over 8 quanta gives 4 items per quantum, so the blocks start with room for 8, 16
  // and 8.
  PipelineCopyTest() {
    nlohmann::json config = pipeline_config(
        32, 8, {{BlockType::kFifo, 2}, {BlockType::kFifo, 4}, {BlockType::kFifo, 2}});
    // The aging window comes out as this multiplier times the capacity: 3 * 32 = 96, the figure
    // later tests expect.
    config["cache"]["aging_window_multiplier"] = 3;
    source_ = cache_from(config);
    source_->use_clock(clock_);
    // 34 inserts into 32 places push out keys 1 and 2, leaving 3 to 34 held.
    for (std::uint64_t key = 1; key <= 34; ++key) insert(*source_, key);
    // These extra accesses make the sketch counts differ between keys, so a copy with uniform or
    // empty counters would not match.
    for (std::uint64_t key = 20; key <= 30; ++key) source_->get_item(key);
    // Changes the quanta from 2, 4, 2 to 3, 3, 2, so a copy built from the initial configuration
    // instead of the current layout would fail.
    source_->move_quantum(1, 0);
    source_->prepare_for_copy();
  }

  // The clock moves before each insert, so successive entries get different access times. Copies
  // can be passed too, since they follow the same clock.
  void insert(PipelineCache& cache, std::uint64_t key) {
    clock_.advance();
    cache.insert_item(key, cost_of(key), size_of(key));
  }

  // The copy holds what the source holds, where the source holds it.
  void expect_same_content(PipelineCache& copy) {
    EXPECT_EQ(copy.capacity(), source_->capacity());
    EXPECT_EQ(copy.quantum_size(), source_->quantum_size());
    EXPECT_EQ(copy.num_of_quanta(), source_->num_of_quanta());
    EXPECT_EQ(copy.block_quanta(), source_->block_quanta());
    EXPECT_EQ(type_names(copy), type_names(*source_));
    EXPECT_EQ(capacities(copy), capacities(*source_));
    EXPECT_EQ(copy.size(), source_->size());
    EXPECT_EQ(sorted(copy.keys()), sorted(source_->keys()));
    EXPECT_TRUE(index_matches_blocks(copy));
    // The range covers held keys (3 to 34), evicted ones (1 and 2) and ones never inserted (0 and
    // 35 to 40).
    for (std::uint64_t key = 0; key <= 40; ++key) {
      // An assertion rather than an expectation, because the lines below dereference the key's
      // location in both caches.
      ASSERT_EQ(copy.contains(key), source_->contains(key)) << key;
      if (!copy.contains(key)) continue;
      // Only the block has to agree; the position inside the block is not compared.
      EXPECT_EQ(PipelineCacheTestAccess::location_of(copy, key)->block_index,
                PipelineCacheTestAccess::location_of(*source_, key)->block_index);
      const CacheItem& original = held_entry(*source_, key);
      const CacheItem& entry = copy.get_item(key);
      EXPECT_EQ(entry.cost, original.cost) << key;
      EXPECT_EQ(entry.size, original.size) << key;
    }
    std::vector<CostSize> values = copy.values();
    std::vector<CostSize> source_values = source_->values();
    // Sorting both sides keeps the check independent of the order in which values() walks the
    // blocks.
    std::sort(values.begin(), values.end());
    std::sort(source_values.begin(), source_values.end());
    EXPECT_EQ(values, source_values);
  }

  // What stays behind: the evicted stack, the aging counter and the decision window's statistics.
  static void expect_fresh_history(const PipelineCache& copy) {
    EXPECT_FALSE(copy.should_evict());
    EXPECT_EQ(PipelineCacheTestAccess::aging_counter(copy), 0U);
    EXPECT_EQ(PipelineCacheTestAccess::timeframe_requests(copy), 0U);
    EXPECT_EQ(PipelineCacheTestAccess::timeframe_cost(copy), 0.0);
    // With nothing recorded, the aggregated cost is the unmeasured marker, although the raw sum
    // above is 0.0.
    EXPECT_EQ(copy.get_timeframe_aggregated_cost(), test::kUnmeasuredCost);
  }

  // Compares the snapshot first, then drains the evicted stack, newest first: 2 and then 1. The
  // draining changes the source, so this works once per test, with a snapshot taken before the
  // copy was made.
  void expect_source_keeps_its_history(const test::CacheState& before) {
    EXPECT_TRUE(state_of(*source_) == before);
    ASSERT_TRUE(source_->should_evict());
    EXPECT_EQ(source_->evict_item().key, 2U);
    EXPECT_EQ(source_->evict_item().key, 1U);
    EXPECT_FALSE(source_->should_evict());
  }

  // Declared before source_ so that it is destroyed after it: the cache keeps reading this clock
  // after use_clock.
  ManualClock clock_{500};
  std::unique_ptr<PipelineCache> source_;
};

// How a copy comes about: construction, or assignment to targets with as many blocks, fewer or
// more, or none.
struct CopyWay {
  const char* name;
  std::function<std::unique_ptr<PipelineCache>(const PipelineCache&)> make;
};

// Fills the target before assigning to it. 80 inserts into 64 places leave it full with 16 items
// evicted, and its keys from 100 up do not occur in the source, so anything the assignment fails
// to replace shows up in the size, the keys or the history.
std::unique_ptr<PipelineCache> assigned_over(const std::vector<BlockSpec>& blocks,
                                             const PipelineCache& source) {
  auto target = cache_from(pipeline_config(64, 8, blocks));
  for (std::uint64_t key = 100; key < 180; ++key) target->insert_item(key, 1.0, 1);
  *target = source;
  return target;
}

class PipelineCopyWayTest : public PipelineCopyTest,
                            public ::testing::WithParamInterface<CopyWay> {};

TEST_P(PipelineCopyWayTest, CopyHoldsTheSourcesEntriesWithAFreshHistory) {
  // Confirms that keys 1 and 2 were evicted; without that, the check for an empty evicted stack in
  // the copy would prove nothing.
  ASSERT_EQ(sorted(source_->keys()).front(), 3U);
  const test::CacheState before = state_of(*source_);
  const std::unique_ptr<PipelineCache> copy = GetParam().make(*source_);
  // History and counters are checked before expect_same_content, whose reads would alter them.
  expect_fresh_history(*copy);
  EXPECT_EQ(copy->aging_window(), source_->aging_window());
  EXPECT_EQ(copy->get_current_config(), source_->get_current_config());
  EXPECT_EQ(copy->sketch().seeds(), source_->sketch().seeds());
  EXPECT_TRUE(state_of(*copy).sketch_counters == before.sketch_counters);
  expect_source_keeps_its_history(before);
  expect_same_content(*copy);
}

TEST_P(PipelineCopyWayTest, CopyAndSourceGoTheirOwnWays) {
  const std::unique_ptr<PipelineCache> copy = GetParam().make(*source_);
  const test::CacheState source_before = state_of(*source_);
  // The source's blocks are full, so ring storage shared by the two caches would have source
  // entries overwritten here.
  for (std::uint64_t key = 50; key < 60; ++key) insert(*copy, key);
  copy->get_item(55);
  copy->move_quantum(0, 2);
  copy->clear();
  EXPECT_TRUE(state_of(*source_) == source_before);

  // The first copy has been cleared, so the opposite direction needs a new, populated one.
  const std::unique_ptr<PipelineCache> second = GetParam().make(*source_);
  const test::CacheState copy_before = state_of(*second);
  for (std::uint64_t key = 60; key < 70; ++key) insert(*source_, key);
  source_->get_item(65);
  EXPECT_TRUE(state_of(*second) == copy_before);
  // The copy keeps the source's clock.
  clock_.set(123456);
  // insert advances the clock from 123456 to 123457 before storing, and the copy must record that
  // time.
  insert(*second, 99);
  EXPECT_EQ(held_entry(*second, 99).last_access, 123457U);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, PipelineCopyWayTest,
    ::testing::Values(CopyWay{"CopyConstruction",
                              [](const PipelineCache& source) {
                                return std::make_unique<PipelineCache>(source);
                              }},
                      CopyWay{"AssignmentToADefaultCache",
                              [](const PipelineCache& source) {
                                auto target = std::make_unique<PipelineCache>();
                                *target = source;
                                return target;
                              }},
                      CopyWay{"AssignmentToSameShape",
                              [](const PipelineCache& source) {
                                return assigned_over({{BlockType::kFifo, 2},
                                                      {BlockType::kFifo, 4},
                                                      {BlockType::kFifo, 2}},
                                                     source);
                              }},
                      CopyWay{"AssignmentToFewerBlocks",
                              [](const PipelineCache& source) {
                                return assigned_over({{BlockType::kFifo, 8}}, source);
                              }},
                      CopyWay{"AssignmentToMoreBlocks",
                              [](const PipelineCache& source) {
                                return assigned_over({{BlockType::kFifo, 1},
                                                      {BlockType::kFifo, 1},
                                                      {BlockType::kFifo, 2},
                                                      {BlockType::kFifo, 2},
                                                      {BlockType::kFifo, 2}},
                                                     source);
                              }},
                      CopyWay{"CopyOfACopy",
                              [](const PipelineCache& source) {
                                // The intermediate cache is destroyed when the lambda returns, so
                                // the result must own everything it holds.
                                PipelineCache first(source);
                                first.prepare_for_copy();
                                return std::make_unique<PipelineCache>(first);
                              }}),
    [](const ::testing::TestParamInfo<CopyWay>& row) { return row.param.name; });

TEST_F(PipelineCopyTest, AssignmentTakesTheSourcesAgingWindow) {
  PipelineCache target;
  ASSERT_EQ(target.aging_window(), 0U);
  target = *source_;
  // A default cache starts with a window of 0; 96 is the source's 3 * 32.
  EXPECT_EQ(target.aging_window(), 96U);
  // With the source's window the copy's counts survive an access instead of halving at once.
  const std::uint32_t estimate = target.sketch().estimate(25);
  target.get_item(25);
  EXPECT_EQ(target.sketch().estimate(25), estimate + 1);
}

TEST_F(PipelineCopyTest, SelfAssignmentKeepsContentAndDropsHistory) {
  const test::CacheState before = state_of(*source_);
  // There must be history to lose, or the later check for a fresh one would pass trivially.
  ASSERT_TRUE(before.should_evict);
  // Both sides of the assignment are one object, so clearing the target before reading the source
  // would lose the entries.
  PipelineCache& alias = *source_;
  *source_ = alias;
  const test::CacheState after = state_of(*source_);
  EXPECT_TRUE(after.entries == before.entries);
  EXPECT_EQ(after.block_quanta, before.block_quanta);
  EXPECT_EQ(after.block_capacities, before.block_capacities);
  EXPECT_TRUE(after.sketch_counters == before.sketch_counters);
  EXPECT_EQ(source_->aging_window(), 96U);
  expect_fresh_history(*source_);
  EXPECT_TRUE(index_matches_blocks(*source_));
  // Still a working cache.
  for (std::uint64_t key = 50; key < 90; ++key) insert(*source_, key);
  EXPECT_TRUE(index_matches_blocks(*source_));
  EXPECT_EQ(source_->size(), 32U);
}

TEST_F(PipelineCopyTest, AssignmentBringsTheBlockCountToTheSources) {
  auto two_blocks =
      cache_from(pipeline_config(16, 4, {{BlockType::kFifo, 2}, {BlockType::kFifo, 2}}));
  auto target = cache_from(pipeline_config(
      64, 8, {{BlockType::kFifo, 2}, {BlockType::kFifo, 4}, {BlockType::kFifo, 2}}));
  *target = *two_blocks;
  EXPECT_EQ(target->num_of_blocks(), 2U);
  EXPECT_EQ(target->get_current_config(), "FIFO: 2, FIFO: 2\n");
  // 16 items over 4 quanta is 4 per quantum, so two quanta hold 8. The target's former quantum of
  // 8 would have given 16 for each block.
  EXPECT_EQ(capacities(*target), (std::vector<std::uint64_t>{8, 8}));
  EXPECT_EQ(target->capacity(), 16U);

  // The assignment must also shrink a populated cache to no blocks at all, taking its entries with
  // them.
  PipelineCache empty;
  *target = empty;
  EXPECT_EQ(target->num_of_blocks(), 0U);
  EXPECT_EQ(target->get_current_config(), "\n");
  EXPECT_EQ(target->size(), 0U);
  EXPECT_TRUE(target->keys().empty());
}

// --- The layout report ----------------------------------------------------------------------

TEST(PipelineReport, NamesEachBlockWithItsQuanta) {
  auto cache = cache_from(pipeline_config(
      64, 8, {{BlockType::kFifo, 2}, {BlockType::kFifo, 4}, {BlockType::kFifo, 2}}));
  EXPECT_EQ(cache->get_current_config(), "FIFO: 2, FIFO: 4, FIFO: 2\n");
  cache->move_quantum(1, 0);
  EXPECT_EQ(cache->get_current_config(), "FIFO: 3, FIFO: 3, FIFO: 2\n");
  // Takes the last block's two quanta away. A block left with none still appears in the report, as
  // "FIFO: 0".
  cache->move_quantum(2, 1);
  cache->move_quantum(2, 1);
  EXPECT_EQ(cache->get_current_config(), "FIFO: 3, FIFO: 5, FIFO: 0\n");
}

// 2^20 quanta is 1048576. Default stream formatting of a floating-point value would give
// 1.04858e+06 instead.
TEST(PipelineReport, WritesLargeQuantaInPlainDigits) {
  const auto cache =
      cache_from(pipeline_config(std::uint64_t{1} << 20, std::uint64_t{1} << 20,
                                 {{BlockType::kFifo, 1048576}, {BlockType::kFifo, 0}}));
  EXPECT_EQ(cache->get_current_config(), "FIFO: 1048576, FIFO: 0\n");
}

// Having no blocks can come from default construction or from an empty list in the configuration;
// both must give the bare line ending.
TEST(PipelineReport, CacheWithoutBlocksReportsANewline) {
  EXPECT_EQ(PipelineCache().get_current_config(), "\n");
  nlohmann::json config = test::default_config();
  config["blocks"] = nlohmann::json::array();
  EXPECT_EQ(cache_from(config)->get_current_config(), "\n");
}

}  // namespace
}  // namespace kestrin

// Entries that keep their own access counts (CacheSettings::entry_counts), gets counted in them
// alone (CacheSettings::hits_in_entries) and sampled runs drawn from the fast generator
// (CacheSettings::fast_random).
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>

#include "blocks/alru_block.h"
#include "blocks/cost_aware_lfu_block.h"
#include "cache/pipeline_cache.h"
#include "tests/cpp/test_support.h"

namespace kestrin {
namespace {

using test::held_entry;

// One FIFO quantum before three cost-aware LFU quanta, on the operation clock, the sketch
// halved every 2 x 8 accesses.
CacheSettings counted_settings() {
  CacheSettings settings = test::pipeline_settings(8, 4, {{BlockType::kFifo, 1},
                                                          {BlockType::kCostAwareLfu, 3}});
  settings.clock = ClockKind::kOperationCount;
  settings.aging_window_multiplier = 2;
  settings.entry_counts = true;
  return settings;
}

TEST(EntryCounts, NewKeyStartsAtTheSketchCountAndEachAccessAddsOne) {
  PipelineCache cache(false, counted_settings());
  // Two sets of a key the cache then drops leave it counted twice in the sketch.
  cache.insert_item(100, 1.0, 1);
  ASSERT_TRUE(cache.erase(100));
  cache.insert_item(100, 1.0, 1);
  EXPECT_EQ(entry_count(held_entry(cache, 100)), 2U);
  cache.get_item(100);
  cache.insert_item(100, 2.0, 1);
  EXPECT_EQ(entry_count(held_entry(cache, 100)), 4U);
  EXPECT_EQ(cache.sketch().estimate(100), 4U);
  // The stamp above the count still orders the accesses: the fourth operation.
  EXPECT_EQ(held_entry(cache, 100).last_access >> kEntryStampShift, 4U);
}

TEST(EntryCounts, CountStopsAtItsLargestAndHalvesWithTheSketch) {
  PipelineCache cache(false, counted_settings());
  cache.insert_item(7, 1.0, 1);
  // Fifteen accesses: the window of 16 is reached by the last one.
  for (int i = 0; i < 14; ++i) cache.get_item(7);
  EXPECT_EQ(entry_count(held_entry(cache, 7)), kEntryCountMask);
  cache.get_item(7);
  // The sixteenth access halved the sketch and every entry.
  EXPECT_EQ(cache.sketch().estimate(7), 8U);
  EXPECT_EQ(entry_count(held_entry(cache, 7)), 7U);
}

// The same score the sketch would give, from the entry's own count: estimate x size x cost.
TEST(EntryCounts, CostAwareBlockScoresByTheEntryCount) {
  const CountMinSketch sketch;  // no rows: every estimate is the largest
  CostAwareLFUBlock block(4, 4, 1, &sketch, 1, 4);
  const CacheItem item{1, 0.5, 10, (std::uint64_t{9} << kEntryCountBits) | 3};
  EXPECT_EQ(block.score(item), 4294967295.0 * 5.0);
  block.use_entry_counts();
  EXPECT_EQ(block.score(item), 15.0);
}

// A full cache whose LFU part holds keys of known counts evicts the least counted, though the
// sketch, shared by colliding keys, would rank them otherwise.
TEST(EntryCounts, EvictionFollowsTheEntryCountsNotTheSketch) {
  CacheSettings settings = counted_settings();
  settings.aging_window_multiplier = 1000;
  settings.sample_size = 16;
  // One column a row: every key's estimate is the total count.
  settings.sketch_error = 2.0;
  PipelineCache cache(false, settings);
  for (std::uint64_t key = 1; key <= 8; ++key) {
    cache.insert_item(key, 1.0, 1);
    for (std::uint64_t i = 0; i < key; ++i) cache.get_item(key);
  }
  while (cache.should_evict()) cache.evict_item();
  const std::optional<CacheItem> victim = cache.evict_by_policy();
  ASSERT_TRUE(victim.has_value());
  // Key 1 was counted least (2); the sketch's one column gives every key the same estimate.
  EXPECT_EQ(victim->key, 1U);
  EXPECT_EQ(entry_count(*victim), 2U);
}

// How a held entry leaves the cache (CacheSettings::hits_in_entries).
enum class Leaving { kPushedOut, kErased, kEvictedByPolicy, kCleared };

struct HitsCase {
  const char* name;
  bool hits_in_entries;
  Leaving leaving;
  // The sampled variant, which counts every get in its sketch.
  bool sampled = false;
};

class HitsInEntriesTest : public ::testing::TestWithParam<HitsCase> {};

// Key 7 is set once and hit five times, then leaves. Counted in its entry alone, the hits reach
// the sketch only as it leaves; counted in the sketch too, they are there all along.
TEST_P(HitsInEntriesTest, HitsReachTheSketchByTheTimeTheEntryLeaves) {
  const HitsCase& c = GetParam();
  CacheSettings settings = counted_settings();
  settings.aging_window_multiplier = 1000;
  settings.hits_in_entries = c.hits_in_entries;
  // A sample rate of 1 keeps the sampled variant the same size.
  settings.sample_rate = 1;
  PipelineCache cache(c.sampled, settings);
  cache.insert_item(7, 1.0, 1);
  for (int i = 0; i < 5; ++i) ASSERT_NE(cache.find_item(7), nullptr);
  EXPECT_EQ(entry_count(held_entry(cache, 7)), 6U);
  EXPECT_EQ(cache.sketch().estimate(7), c.hits_in_entries && !c.sampled ? 1U : 6U);
  switch (c.leaving) {
    case Leaving::kPushedOut:
      // Eight keys with more counts than key 7's six leave it the least counted.
      for (std::uint64_t key = 100; key < 108; ++key) {
        for (int i = 0; i < 8; ++i) cache.insert_item(key, 1.0, 1);
      }
      ASSERT_FALSE(cache.contains(7));
      break;
    case Leaving::kErased:
      ASSERT_TRUE(cache.erase(7));
      break;
    case Leaving::kEvictedByPolicy:
      ASSERT_EQ(cache.evict_by_policy()->key, 7U);
      break;
    case Leaving::kCleared:
      cache.clear();
      break;
  }
  EXPECT_EQ(cache.sketch().estimate(7), 6U);
  // Back again, it starts from the count its hits made.
  cache.insert_item(7, 1.0, 1);
  EXPECT_EQ(entry_count(held_entry(cache, 7)), 7U);
}

INSTANTIATE_TEST_SUITE_P(
    Leavings, HitsInEntriesTest,
    ::testing::Values(HitsCase{"PushedOut", true, Leaving::kPushedOut},
                      HitsCase{"Erased", true, Leaving::kErased},
                      HitsCase{"EvictedByPolicy", true, Leaving::kEvictedByPolicy},
                      HitsCase{"Cleared", true, Leaving::kCleared},
                      HitsCase{"PushedOutCountedInTheSketch", false, Leaving::kPushedOut},
                      HitsCase{"ErasedCountedInTheSketch", false, Leaving::kErased},
                      HitsCase{"PushedOutOfTheSampledVariant", true, Leaving::kPushedOut, true},
                      HitsCase{"ClearedFromTheSampledVariant", true, Leaving::kCleared, true}),
    [](const ::testing::TestParamInfo<HitsCase>& row) { return row.param.name; });

// An entry no get hit leaves the sketch as its sets left it; a set keeps the mark of a hit.
TEST(HitsInEntries, OnlyAnEntryAGetHitRaisesTheSketch) {
  CacheSettings settings = counted_settings();
  settings.aging_window_multiplier = 1000;
  settings.hits_in_entries = true;
  PipelineCache cache(false, settings);
  cache.insert_item(3, 1.0, 1);
  cache.insert_item(3, 1.0, 1);
  cache.insert_item(4, 1.0, 1);
  ASSERT_NE(cache.find_item(4), nullptr);
  cache.insert_item(4, 2.0, 1);
  EXPECT_NE(held_entry(cache, 4).last_access & kEntryHitBit, 0U);
  EXPECT_EQ(held_entry(cache, 3).last_access & kEntryHitBit, 0U);
  // Both sets of key 3 counted in the sketch already; key 4 had one hit beside its two sets.
  EXPECT_EQ(cache.sketch().estimate(3), 2U);
  EXPECT_EQ(cache.sketch().estimate(4), 2U);
  ASSERT_TRUE(cache.erase(3));
  ASSERT_TRUE(cache.erase(4));
  EXPECT_EQ(cache.sketch().estimate(3), 2U);
  EXPECT_EQ(cache.sketch().estimate(4), 3U);
}

TEST(FastRandom, StartsFallInsideTheBlockAndCopiesDrawTheSame) {
  ALRUBlock block(64, 64, 1, 5, 1);
  block.use_fast_random(5);
  for (std::uint64_t key = 0; key < 64; ++key) block.insert(CacheItem{key, 1.0, 1, key});
  ALRUBlock copy = block;
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::uint64_t slot = block.victim_slot();
    ASSERT_LT(slot, 64U);
    ASSERT_EQ(copy.victim_slot(), slot);
    seen.insert(slot);
  }
  // Uniform enough to reach nearly every slot in 2000 draws.
  EXPECT_GE(seen.size(), 60U);
}

}  // namespace
}  // namespace kestrin

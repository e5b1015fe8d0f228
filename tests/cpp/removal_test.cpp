/*
 * Tests the ways an entry leaves a cache: erase removes a named key, evict_by_policy takes a
 * victim at once, and evict_item pops what earlier inserts pushed out. The first two must not put
 * anything on the stack of evicted items, which several tests confirm by finding it empty
 * afterwards. The adaptive cache must also drop the key from its shadow and its candidates. The
 * remaining tests cover the log of layout decisions, the storage of the eviction stack and the
 * error for an allocation that is too large.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "cache/cache_settings.h"
#include "cache/pipeline_cache.h"
#include "controller/kestrin.h"
#include "tests/cpp/test_support.h"

// Removal of one key and eviction on demand, in a pipeline cache and in the adaptive cache.

namespace kestrin {
namespace {

using test::Keys;

// One quantum spans the whole capacity. The sample size equals the capacity, so a sampling block
// looks at every entry and its victim does not depend on the random start.
CacheSettings one_block(BlockType type, std::uint64_t capacity) {
  CacheSettings settings = test::pipeline_settings(capacity, 1, {{type, 1}});
  settings.sample_size = capacity;
  settings.clock = ClockKind::kOperationCount;
  return settings;
}

// Empties the stack of evicted items. The latest eviction comes out first, so a caller that wants
// the order of eviction must reverse the result.
Keys evictions_of(PipelineCache& cache) {
  Keys evicted;
  while (cache.should_evict()) evicted.push_back(cache.evict_item().key);
  return evicted;
}

class EraseTest : public ::testing::TestWithParam<BlockType> {};

TEST_P(EraseTest, FreesRoomAtOnceAndIgnoresAbsentKeys) {
  PipelineCache cache(false, one_block(GetParam(), 4));
  for (std::uint64_t key = 1; key <= 4; ++key) cache.insert_item(key, 1.0, 1);
  EXPECT_FALSE(cache.erase(99));
  EXPECT_TRUE(cache.erase(2));
  EXPECT_FALSE(cache.erase(2));
  EXPECT_FALSE(cache.contains(2));
  EXPECT_EQ(cache.size(), 3U);
  // Filling the hole can move another entry, so the key index has to follow that entry as well as
  // forget the erased key.
  EXPECT_TRUE(test::index_matches_blocks(cache));
  // Three of four places are in use, so key 5 must fit without displacing anything.
  cache.insert_item(5, 1.0, 1);
  EXPECT_FALSE(cache.should_evict()) << "the insert after a removal evicted";
  EXPECT_EQ(test::sorted(cache.keys()), (Keys{1, 3, 4, 5}));
  EXPECT_TRUE(test::index_matches_blocks(cache));
}

INSTANTIATE_TEST_SUITE_P(Blocks, EraseTest,
                         ::testing::Values(BlockType::kFifo, BlockType::kAlru,
                                           BlockType::kCostAwareLfu));

// The oldest entry fills the hole: it alone leaves later than strict FIFO order, no one sooner.
TEST(EraseFifo, OldestEntryTakesTheFreedPlace) {
  // Erasing 3 from 1, 2, 3, 4 puts the oldest entry, 1, in its place, leaving 2, 1, 4. Key 5 takes
  // the free room, then 6 to 9 push out 2, 1, 4 and 5 in that order.
  PipelineCache cache(false, one_block(BlockType::kFifo, 4));
  for (std::uint64_t key = 1; key <= 4; ++key) cache.insert_item(key, 1.0, 1);
  ASSERT_TRUE(cache.erase(3));
  for (std::uint64_t key = 5; key <= 9; ++key) cache.insert_item(key, 1.0, 1);
  std::vector<std::uint64_t> evicted = evictions_of(cache);
  EXPECT_EQ(Keys(evicted.rbegin(), evicted.rend()), (Keys{2, 1, 4, 5}));
}

TEST(EvictByPolicy, EmptyCacheHasNoVictim) {
  PipelineCache cache(false, test::default_settings());
  EXPECT_FALSE(cache.evict_by_policy().has_value());
}

struct PolicyVictimCase {
  BlockType type;
  std::uint64_t victim;
};

class EvictByPolicyTest : public ::testing::TestWithParam<PolicyVictimCase> {};

// Keys 1..4 inserted in order, then 1 and 4 read again (4 twice), and 3 is the most costly:
// FIFO gives its oldest, ALRU (sampling every entry) the least recently used, the cost-aware
// block the lowest frequency x size x cost.
TEST_P(EvictByPolicyTest, TakesThePoliciesOwnVictimAndLeavesTheStackAlone) {
  PipelineCache cache(false, one_block(GetParam().type, 4));
  for (std::uint64_t key = 1; key <= 4; ++key) cache.insert_item(key, key == 3 ? 50.0 : 1.0, 1);
  for (const std::uint64_t key : {1, 4, 4}) cache.get_item(key);
  const std::optional<CacheItem> victim = cache.evict_by_policy();
  ASSERT_TRUE(victim.has_value());
  EXPECT_EQ(victim->key, GetParam().victim);
  EXPECT_FALSE(cache.contains(victim->key));
  // The victim is handed straight to the caller. Were it also on the stack, the caller would
  // receive it twice.
  EXPECT_FALSE(cache.should_evict());
  EXPECT_EQ(cache.size(), 3U);
  EXPECT_TRUE(test::index_matches_blocks(cache));
}

// Key 2 is the victim twice for different reasons. For ALRU, 1 and 4 were read again and 3 was
// inserted later. For the cost-aware block the scores of keys 1 to 4 are 2, 1, 50 and 3.
INSTANTIATE_TEST_SUITE_P(Blocks, EvictByPolicyTest,
                         ::testing::Values(PolicyVictimCase{BlockType::kFifo, 1},
                                           PolicyVictimCase{BlockType::kAlru, 2},
                                           PolicyVictimCase{BlockType::kCostAwareLfu, 2}));

TEST(EvictByPolicy, TakesFromTheLastBlockThatHoldsEntries) {
  // Eight entries in four quanta make two per quantum, so each block holds four.
  PipelineCache cache(
      false, test::pipeline_settings(8, 4, {{BlockType::kFifo, 2}, {BlockType::kFifo, 2}}));
  for (std::uint64_t key = 1; key <= 3; ++key) cache.insert_item(key, 1.0, 1);
  EXPECT_EQ(cache.evict_by_policy()->key, 1U) << "only block 0 holds entries";
  // Keys 2 and 3 remain in block 0. Keys 4 and 5 fill it, then 6 and 7 push 2 and 3 on to block 1.
  for (std::uint64_t key = 4; key <= 7; ++key) cache.insert_item(key, 1.0, 1);
  // Block 0 holds 4..7, block 1 what they pushed on: 2, 3.
  EXPECT_EQ(cache.evict_by_policy()->key, 2U);
  EXPECT_EQ(cache.evict_by_policy()->key, 3U);
  // Block 1 is empty again, so the choice falls back to block 0 and its oldest entry.
  EXPECT_EQ(cache.evict_by_policy()->key, 4U);
}

// --- The adaptive cache -----------------------------------------------------------------------

// Every key sampled, so that the shadow and every live candidate see each key.
CacheSettings all_sampled() {
  CacheSettings settings =
      test::pipeline_settings(64, 8, {{BlockType::kFifo, 4}, {BlockType::kAlru, 4}});
  settings.sample_rate = 1;
  return settings;
}

// True if the shadow or at least one candidate holds the key, so a false result shows that a
// removal reached all of them.
bool simulated_anywhere(const Kestrin& cache, std::uint64_t key) {
  if (cache.shadow().contains(key)) return true;
  for (const PipelineCacheProxy& candidate : cache.candidates()) {
    if (candidate.contains(key)) return true;
  }
  return false;
}

TEST(KestrinRemoval, SampledKeyLeavesTheShadowAndTheCandidates) {
  Kestrin cache(all_sampled());
  for (std::uint64_t key = 1; key <= 10; ++key) cache.insert_item(key, 1.0, 1);
  // Without this check, the absence asserted after the erase could hold for a key that was never
  // simulated.
  ASSERT_TRUE(simulated_anywhere(cache, 5));
  EXPECT_TRUE(cache.erase(5));
  EXPECT_FALSE(cache.contains(5));
  EXPECT_FALSE(simulated_anywhere(cache, 5));
  EXPECT_FALSE(cache.erase(5));

  const std::optional<CacheItem> victim = cache.evict_by_policy();
  ASSERT_TRUE(victim.has_value());
  EXPECT_FALSE(cache.contains(victim->key));
  EXPECT_FALSE(simulated_anywhere(cache, victim->key));
  // Ten inserts less one erase and one eviction leave eight. The cache never filled up, so the
  // stack must be empty as well.
  EXPECT_EQ(cache.size(), 8U);
  EXPECT_FALSE(cache.evict_item().has_value());
}

TEST(KestrinRemoval, EvictItemPopsTheStackMostRecentFirst) {
  Kestrin cache(all_sampled());
  // The capacity is 64, so 66 distinct keys push out exactly two.
  for (std::uint64_t key = 1; key <= 66; ++key) cache.insert_item(key, 1.0, 1);
  std::vector<std::uint64_t> taken;
  while (const std::optional<CacheItem> item = cache.evict_item()) taken.push_back(item->key);
  EXPECT_EQ(taken.size(), 2U);
  EXPECT_FALSE(cache.contains(taken[0]));
  EXPECT_FALSE(cache.contains(taken[1]));
}

// --- The decision log -------------------------------------------------------------------------

TEST(DecisionLog, RecordsEveryDecisionAndKeepsTheLastOnes) {
  CacheSettings settings = all_sampled();
  settings.decision_window_multiplier = 0;
  Kestrin cache(settings);
  std::uint64_t layout_changes = 0;
  // Layout changes are counted from outside, by comparing the quanta after each insert, to give
  // move_count an independent check.
  std::vector<std::uint64_t> layout = cache.live_cache().block_quanta();
  // The 200 distinct keys exceed the 64 places. The first 63 inserts leave room and decide
  // nothing; the 64th fills the cache and is the first to decide, giving 2937 decisions.
  for (std::uint64_t key = 0; key < 3000; ++key) {
    cache.insert_item(key % 200, 1.0 + static_cast<double>(key % 5), 1);
    if (cache.live_cache().block_quanta() != layout) {
      ++layout_changes;
      layout = cache.live_cache().block_quanta();
    }
  }
  // Every set on a full cache decides once the window is 0.
  EXPECT_EQ(cache.decision_count(), 3000U - 63U);
  EXPECT_EQ(cache.move_count(), layout_changes);
  // The log is bounded: far more decisions were taken than it keeps, and the newest stands at the
  // back.
  ASSERT_EQ(cache.decisions().size(), Kestrin::kDecisionLogLength);
  const Decision& last = cache.decisions().back();
  EXPECT_EQ(last.operation, 3000U);
  EXPECT_EQ(last.layout, cache.live_cache().block_quanta());
  for (const Decision& decision : cache.decisions()) {
    // A decision names a candidate only when that candidate is strictly cheaper, so a tie keeps
    // the current layout.
    if (decision.candidate) {
      EXPECT_LT(decision.best_cost, decision.live_cost);
    } else {
      // The negated comparison also holds if a cost is NaN, where EXPECT_LE would fail.
      EXPECT_FALSE(decision.live_cost > decision.best_cost);
    }
  }
}

}  // namespace
}  // namespace kestrin

namespace kestrin {

namespace {

// A caller that lets evicted items wait pays 32 bytes for each until it drains or clears them.
TEST(EvictedStack, DrainingOrClearingReleasesItsStorage) {
  PipelineCache cache(false, test::pipeline_settings(64, 8, {{BlockType::kFifo, 8}}));
  // The first 64 keys fill the cache and each of the other 5000 evicts one item, which stays on
  // the stack because nothing drains it.
  for (std::uint64_t key = 0; key < 64 + 5000; ++key) cache.insert_item(key, 1.0, 1);
  EXPECT_GE(PipelineCacheTestAccess::evicted_capacity(cache), 5000U);
  while (cache.should_evict()) cache.evict_item();
  EXPECT_EQ(PipelineCacheTestAccess::evicted_capacity(cache), 0U);

  // Draining the stack left the 64 cached entries in place, so each of these inserts evicts again.
  for (std::uint64_t key = 10000; key < 15000; ++key) cache.insert_item(key, 1.0, 1);
  cache.clear();
  EXPECT_EQ(PipelineCacheTestAccess::evicted_capacity(cache), 0U);
  // A stack that never grew large keeps its storage for the next evictions.
  for (std::uint64_t key = 20000; key < 20000 + 64 + 10; ++key) cache.insert_item(key, 1.0, 1);
  while (cache.should_evict()) cache.evict_item();
  EXPECT_GT(PipelineCacheTestAccess::evicted_capacity(cache), 0U);
}

TEST(AllocationFailure, NamesWhatCouldNotBeAllocatedAndItsSize) {
  // At 32 bytes an entry, 2^40 entries need 2^45 bytes, the figure in the expected message. The 1
  // is widened first because shifting a 32-bit int by 40 is undefined.
  CacheSettings settings =
      test::pipeline_settings(std::uint64_t{1} << 40, 8, {{BlockType::kFifo, 8}});
  try {
    PipelineCache cache(false, settings);
    ADD_FAILURE() << "a ring of 2^40 entries was allocated";
  } catch (const std::bad_alloc& error) {
    // Catching by reference keeps the thrown object's own what(); a copy as std::bad_alloc would
    // lose the message.
    EXPECT_STREQ(error.what(),
                 "cannot allocate 35184372088832 bytes for the entries of one block (32 bytes an "
                 "entry)");
  }
}

}  // namespace
}  // namespace kestrin

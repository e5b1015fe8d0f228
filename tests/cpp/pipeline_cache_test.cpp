/*
 * Runs the pipeline cache and compares the outcome with results worked out by hand. An insert
 * enters the first block with capacity, displaced items move to later blocks, and what the last
 * block drops goes on a stack that evict_item pops. Most tests share a fixture that owns a manual
 * clock and a cache reading it: build must run first, then the insert helpers add keys whose cost
 * and size follow from the key, so checks need no record of them. Counters and index locations
 * come through PipelineCacheTestAccess, and index_matches_blocks compares the index with the
 * blocks after entries have moved.
 */
#include "cache/pipeline_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <vector>

#include "cache/clock.h"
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

// Both ends are included: range(5, 8) is 5, 6, 7, 8. The length is computed unsigned, so last must
// not lie more than one below first; range(5, 2) would ask for 2^64 - 2 elements.
Keys range(std::uint64_t first, std::uint64_t last) {
  Keys keys(last - first + 1);
  std::iota(keys.begin(), keys.end(), first);
  return keys;
}

// Differs for each key and is exact in a double for the small keys used here, so tests can compare
// costs for equality: key 1 costs 1.5, key 30 costs 30.5. A cost that ended up with another key is
// noticed.
double cost_of(std::uint64_t key) { return 0.5 + static_cast<double>(key); }
// Runs from 1 to 7 and is never 0: key 6 has size 7, key 7 has size 1.
std::uint64_t size_of(std::uint64_t key) { return 1 + key % 7; }

// A cache on a manual clock, with helpers that insert keys carrying values derived from them.
class PipelineCacheTest : public ::testing::Test {
 protected:
  // The clock is replaced before anything is inserted, so the entries carry manual time. cache_ is
  // null until one of the build overloads has run, so a test must call build before any other
  // helper.
  void build(const nlohmann::json& config, bool sampled = false) {
    cache_ = cache_from(config, sampled);
    cache_->use_clock(clock_);
  }
  void build(std::uint64_t capacity, std::uint64_t num_of_quanta,
             const std::vector<BlockSpec>& blocks) {
    build(pipeline_config(capacity, num_of_quanta, blocks));
  }

  // The clock moves before the insert, so successive keys get rising time stamps, the first one
  // 1,000,001. Tests that need a certain time set the clock and call insert_item themselves.
  void insert(std::uint64_t key) {
    clock_.advance();
    cache_->insert_item(key, cost_of(key), size_of(key));
  }
  void insert(const Keys& keys) {
    for (const std::uint64_t key : keys) insert(key);
  }

  // Takes the block number from the index and not from the blocks. The dereference relies on each
  // key that keys() lists being in the index. Sorting means the result tells which keys a block
  // holds, not their order inside it.
  Keys keys_of_block(std::uint64_t block_index) const {
    Keys keys;
    for (const std::uint64_t key : cache_->keys()) {
      if (PipelineCacheTestAccess::location_of(*cache_, key)->block_index == block_index)
        keys.push_back(key);
    }
    return sorted(keys);
  }

  Keys drain_evicted() {
    Keys keys;
    while (cache_->should_evict()) keys.push_back(cache_->evict_item().key);
    return keys;
  }

  // Declared before cache_ because members are destroyed in reverse order: the cache, which goes
  // on reading this clock after use_clock, has to be gone first.
  ManualClock clock_{1'000'000};
  std::unique_ptr<PipelineCache> cache_;
};

// --- The pass through the pipeline ----------------------------------------------------------

TEST_F(PipelineCacheTest, DisplacedItemsMoveDownAndLeaveFromTheLastBlock) {
  build(8, 4, {{BlockType::kFifo, 2}, {BlockType::kFifo, 2}});
  insert(range(1, 8));
  EXPECT_EQ(keys_of_block(0), range(5, 8));
  EXPECT_EQ(keys_of_block(1), range(1, 4));
  EXPECT_FALSE(cache_->should_evict());
  // Eight inserts moved the clock one step each, so now minus 7 is the stamp of key 1. It has to
  // be read here, before the insert of 9 moves the clock again.
  const std::uint64_t inserted_at = clock_.now_ms() - 7;

  // Each block holds 4 items (two quanta of 8 / 4 = 2) and both are full. Key 9 enters block 0, 5
  // drops from there to block 1, and 1 falls out of block 1 onto the stack, so the size stays 8.
  insert(9);
  EXPECT_EQ(keys_of_block(0), range(6, 9));
  EXPECT_EQ(keys_of_block(1), range(2, 5));
  EXPECT_FALSE(cache_->contains(1));
  ASSERT_TRUE(cache_->should_evict());
  const CacheItem evicted = cache_->evict_item();
  EXPECT_EQ(evicted.key, 1U);
  EXPECT_EQ(evicted.cost, cost_of(1));
  EXPECT_EQ(evicted.size, size_of(1));
  // A displaced item keeps the time it was last used.
  EXPECT_EQ(evicted.last_access, inserted_at);
  EXPECT_FALSE(cache_->should_evict());
  EXPECT_EQ(cache_->size(), 8U);
  EXPECT_TRUE(index_matches_blocks(*cache_));
}

TEST_F(PipelineCacheTest, EvictedItemsComeBackMostRecentFirst) {
  // There is room for two items: key 3 displaces 1, key 4 displaces 2 and key 5 displaces 3. The
  // stack then holds 1, 2, 3 from bottom to top.
  build(2, 1, {{BlockType::kFifo, 1}});
  insert({1, 2, 3, 4, 5});
  EXPECT_EQ(drain_evicted(), (Keys{3, 2, 1}));
  // An empty stack hands out an all-zero item.
  const CacheItem none = cache_->evict_item();
  EXPECT_EQ(none.key, 0U);
  EXPECT_EQ(none.cost, 0.0);
  EXPECT_EQ(none.size, 0U);
  EXPECT_EQ(none.last_access, 0U);
  EXPECT_EQ(sorted(cache_->keys()), (Keys{4, 5}));
}

// Two caches of one layout fed the same keys, one through the evicted-items stack and one taking
// each evicted item as its insert hands it out (or, as a simulation, through find_or_insert):
// the same items leave, in the same order, and the blocks end alike.
TEST_F(PipelineCacheTest, AnItemHandedOutIsTheOneTheStackWouldHoldAndTheStackStaysEmpty) {
  const nlohmann::json config = pipeline_config(
      32, 4, {{BlockType::kFifo, 1}, {BlockType::kAlru, 1}, {BlockType::kCostAwareLfu, 2}});
  build(config);
  std::unique_ptr<PipelineCache> taking = cache_from(config, false);
  // The three caches read one clock, which advances once per round after each of them has seen the
  // key. Their time stamps therefore match, and a choice that depends on time comes out the same
  // in each.
  taking->use_clock(clock_);
  std::unique_ptr<PipelineCache> simulated = cache_from(config, false);
  simulated->use_clock(clock_);
  Keys through_stack;
  Keys handed_out;
  std::uint64_t misses = 0;
  for (std::uint64_t i = 0; i < 400; ++i) {
    // 61 is prime and does not divide 7919, so 61 rounds visit each key from 0 to 60 once,
    // starting 0, 50, 39, 28. The caches have room for 32 of the 61 keys, so items keep being
    // displaced.
    const std::uint64_t key = (i * 7919) % 61;
    const bool held = cache_->find_item(key) != nullptr;
    if (!held) cache_->insert_item(key, cost_of(key), size_of(key));
    // Drained in each round because the stack gives items back last in, first out. Left to pile
    // up, they would come out reversed and could not be compared with handed_out, which grows in
    // the order of eviction.
    const Keys left = drain_evicted();
    through_stack.insert(through_stack.end(), left.begin(), left.end());
    if (taking->find_item(key) == nullptr) {
      std::optional<CacheItem> evicted;
      taking->store(key, cost_of(key), size_of(key), &evicted);
      if (evicted) handed_out.push_back(evicted->key);
    }
    EXPECT_FALSE(taking->should_evict());
    EXPECT_EQ(simulated->find_or_insert(key, cost_of(key), size_of(key)), held);
    EXPECT_FALSE(simulated->should_evict());
    misses += held ? 0 : 1;
    clock_.advance();
  }
  // Keeps the comparison below from passing on two empty or nearly empty lists.
  EXPECT_GT(through_stack.size(), 100U);
  EXPECT_EQ(handed_out, through_stack);
  for (const PipelineCache* other : {taking.get(), simulated.get()}) {
    EXPECT_EQ(other->keys(), cache_->keys());
    EXPECT_EQ(other->block_quanta(), cache_->block_quanta());
    EXPECT_TRUE(index_matches_blocks(*other));
  }
  EXPECT_GT(misses, 0U);
}

// An owner's tagged indices: the cache reports and evicts whole keys, and a key that takes an
// evicted key's index (another tag, the same low bits) is a new key to it.
TEST(PipelineCacheTaggedKeysTest, KeysAndEvictionsCarryTheirTags) {
  // The bound of 3 covers the indices 0 to 2, and the tag sits in the upper 32 bits: tagged(7, 0)
  // is 7 x 2^32. Two items fit, so inserting index 2 evicts index 0, and only then does tag 10
  // take that index.
  CacheSettings settings = test::pipeline_settings(2, 1, {{BlockType::kFifo, 1}});
  settings.dense_key_bound = 3;
  settings.dense_keys_tagged = true;
  PipelineCache cache(false, settings);
  const auto tagged = [](std::uint64_t tag, std::uint64_t index) { return (tag << 32) | index; };
  cache.insert_item(tagged(7, 0), 1.0, 1);
  cache.insert_item(tagged(8, 1), 1.0, 1);
  cache.insert_item(tagged(9, 2), 1.0, 1);
  ASSERT_TRUE(cache.should_evict());
  EXPECT_EQ(cache.evict_item().key, tagged(7, 0));
  cache.insert_item(tagged(10, 0), 1.0, 1);
  EXPECT_EQ(cache.evict_item().key, tagged(8, 1));
  // The estimate is 1 and not 2 because the whole key is counted: the earlier insert of tag 7 on
  // index 0 is not credited to tag 10.
  EXPECT_EQ(cache.sketch().estimate(tagged(10, 0)), 1U);
  std::vector<std::uint64_t> keys = cache.keys();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::uint64_t>{tagged(9, 2), tagged(10, 0)}));
}

// A location the dense cells cannot hold (a block index past kMaxDenseBlocks) sends every key
// to the hashed part: each key is still found in the block that holds it.
TEST(PipelineCacheDenseKeysTest, APipelineOfManyBlocksFindsEachKeyWhereItIs) {
  // There are 17 quanta of 4 items, one per block, so the 68 keys fill the pipeline exactly: 0 to
  // 3 end in block 16 and 64 to 67 stay in block 0. The configuration reader would refuse 17
  // quanta, which is no power of 2, so the settings are passed directly.
  constexpr std::uint64_t kBlocks = 17;
  CacheSettings settings = test::pipeline_settings(
      kBlocks * 4, kBlocks, std::vector<BlockSettings>(kBlocks, {BlockType::kFifo, 1}));
  settings.dense_key_bound = kBlocks * 4 + 1;
  PipelineCache cache(false, settings);
  // Five waves of keys push the first ones down through every block, the last one included.
  for (std::uint64_t key = 0; key < kBlocks * 4; ++key) cache.insert_item(key, 1.0, 1);
  EXPECT_TRUE(test::index_matches_blocks(cache));
  for (std::uint64_t key = 0; key < kBlocks * 4; ++key) {
    ASSERT_TRUE(cache.contains(key)) << key;
    EXPECT_EQ(cache.get_item(key).key, key);
  }
}

TEST_F(PipelineCacheTest, ItemRefusedByEveryBlockIsCountedButNotKept) {
  // Blocks without quanta have no capacity.
  build(64, 8, {{BlockType::kFifo, 0}, {BlockType::kFifo, 0}});
  // capacity() is the configured number, not the sum of the blocks, which is 0 here. The refused
  // item still counts as a request and as a miss costing 2.5 x 4 = 10, but it does not go on the
  // stack.
  ASSERT_EQ(cache_->capacity(), 64U);
  cache_->insert_item(7, 2.5, 4);
  EXPECT_FALSE(cache_->contains(7));
  EXPECT_FALSE(cache_->should_evict());
  EXPECT_EQ(cache_->size(), 0U);
  EXPECT_TRUE(cache_->keys().empty());
  EXPECT_EQ(cache_->sketch().estimate(7), 1U);
  EXPECT_EQ(PipelineCacheTestAccess::aging_counter(*cache_), 1U);
  EXPECT_EQ(PipelineCacheTestAccess::timeframe_requests(*cache_), 1U);
  EXPECT_EQ(PipelineCacheTestAccess::timeframe_cost(*cache_), 10.0);
  EXPECT_EQ(cache_->find_item(7), nullptr);
}

TEST_F(PipelineCacheTest, WithoutBlocksInsertsAreCountedAndNothingIsKept) {
  nlohmann::json config = test::default_config();
  config["blocks"] = nlohmann::json::array();
  build(config);
  for (std::uint64_t key = 1; key <= 5; ++key) cache_->insert_item(key, 1.0, 2);
  EXPECT_EQ(cache_->size(), 0U);
  EXPECT_TRUE(cache_->empty());
  EXPECT_FALSE(cache_->should_evict());
  EXPECT_TRUE(cache_->keys().empty());
  EXPECT_TRUE(cache_->values().empty());
  EXPECT_EQ(PipelineCacheTestAccess::timeframe_requests(*cache_), 5U);
  EXPECT_EQ(cache_->get_timeframe_aggregated_cost(), 2.0);
}

TEST_F(PipelineCacheTest, BlockWithoutQuantaIsSkippedUntilItReceivesOne) {
  // Block 0 starts without capacity, so inserts pass over it into block 1, which owns all 4 x 4 =
  // 16 places. After the move block 0 has room for 4 and is again the first to receive.
  build(16, 4, {{BlockType::kFifo, 0}, {BlockType::kFifo, 4}});
  insert({1, 2});
  EXPECT_EQ(keys_of_block(1), (Keys{1, 2}));
  // The move hands block 0 both entries; the next insert lands there too.
  cache_->move_quantum(1, 0);
  insert(3);
  EXPECT_EQ(keys_of_block(0), (Keys{1, 2, 3}));
  EXPECT_TRUE(keys_of_block(1).empty());
  EXPECT_TRUE(index_matches_blocks(*cache_));
}

TEST_F(PipelineCacheTest, InsertAndGetStampTheClockTime) {
  build(8, 2, {{BlockType::kFifo, 1}, {BlockType::kFifo, 1}});
  clock_.set(5000);
  cache_->insert_item(3, 1.0, 1);
  EXPECT_EQ(held_entry(*cache_, 3).last_access, 5000U);
  clock_.set(7000);
  EXPECT_EQ(cache_->get_item(3).last_access, 7000U);
  EXPECT_EQ(held_entry(*cache_, 3).last_access, 7000U);
}

TEST_F(PipelineCacheTest, GetItemReturnsTheEntryInsideItsBlock) {
  build(8, 2, {{BlockType::kFifo, 1}, {BlockType::kFifo, 1}});
  insert(range(1, 6));
  CacheItem& entry = cache_->get_item(2);
  EXPECT_EQ(entry.key, 2U);
  EXPECT_EQ(entry.cost, cost_of(2));
  EXPECT_EQ(entry.size, size_of(2));
  entry.cost = 99.0;
  EXPECT_EQ(held_entry(*cache_, 2).cost, 99.0);
}

// --- Statistics and aging -------------------------------------------------------------------

TEST_F(PipelineCacheTest, DecisionWindowCostIsMissCostPerAccess) {
  build(8, 2, {{BlockType::kFifo, 1}, {BlockType::kFifo, 1}});
  // With no request since the last reset there is nothing to divide by, and the result is the
  // marker kUnmeasuredCost. Three misses of 2.0 x 5 then make 30, the get adds a fourth request
  // without cost, and 30 / 4 = 7.5.
  EXPECT_EQ(cache_->get_timeframe_aggregated_cost(), test::kUnmeasuredCost);
  for (const std::uint64_t key : {1, 2, 3}) cache_->insert_item(key, 2.0, 5);
  cache_->get_item(2);
  EXPECT_EQ(cache_->get_timeframe_aggregated_cost(), 7.5);

  const std::uint64_t aging_counter = PipelineCacheTestAccess::aging_counter(*cache_);
  cache_->reset_timeframe_stats();
  EXPECT_EQ(cache_->get_timeframe_aggregated_cost(), test::kUnmeasuredCost);
  EXPECT_EQ(PipelineCacheTestAccess::timeframe_requests(*cache_), 0U);
  EXPECT_EQ(PipelineCacheTestAccess::timeframe_cost(*cache_), 0.0);
  EXPECT_EQ(PipelineCacheTestAccess::aging_counter(*cache_), aging_counter);
  EXPECT_EQ(cache_->size(), 3U);
  EXPECT_EQ(cache_->sketch().estimate(2), 2U);

  // A single hit gives 0 / 1 = 0.0, a measured cost of nothing, which is a different answer from
  // the unmeasured marker.
  cache_->get_item(1);
  EXPECT_EQ(cache_->get_timeframe_aggregated_cost(), 0.0);
}

// The two vectors run in step, one element per access. The test loops over estimates and reads
// counters at the same position, so a new row needs both of the same length.
struct AgingCase {
  const char* name;
  std::uint64_t multiplier;
  std::uint64_t capacity;
  // Estimate of the accessed key and aging counter after each access: an insert, then gets.
  std::vector<std::uint32_t> estimates;
  std::vector<std::uint64_t> counters;
};

class PipelineCacheAgingTest : public PipelineCacheTest,
                               public ::testing::WithParamInterface<AgingCase> {};

// An access first counts the key and then, if the aging counter has reached the window, halves the
// counts and restarts the counter at 0, so the checks see the state after a halving. Halving
// rounds down: with a window of 2, the fourth access makes 3 and leaves 1.
TEST_P(PipelineCacheAgingTest, SketchIsHalvedEveryAgingWindowAccesses) {
  const AgingCase& c = GetParam();
  nlohmann::json config = pipeline_config(c.capacity, 1, {{BlockType::kFifo, 1}});
  config["cache"]["aging_window_multiplier"] = c.multiplier;
  build(config);
  ASSERT_EQ(cache_->aging_window(), c.multiplier * c.capacity);
  for (std::size_t access = 0; access < c.estimates.size(); ++access) {
    if (access == 0) {
      cache_->insert_item(5, 1.0, 1);
    } else {
      cache_->get_item(5);
    }
    EXPECT_EQ(cache_->sketch().estimate(5), c.estimates[access]) << "access " << access + 1;
    EXPECT_EQ(PipelineCacheTestAccess::aging_counter(*cache_), c.counters[access])
        << "access " << access + 1;
  }
}

// With a window of 4, the fourth access takes the estimate to 4 and halves it to 2, and the eighth
// takes 6 to 3. A window of 0 is reached at each access, so a count of 1 drops to 0 at once and
// the counter stays at 0.
INSTANTIATE_TEST_SUITE_P(
    Windows, PipelineCacheAgingTest,
    ::testing::Values(
        AgingCase{"WindowOfFour", 1, 4, {1, 2, 3, 2, 3, 4, 5, 3}, {1, 2, 3, 0, 1, 2, 3, 0}},
        AgingCase{"WindowOfTwo", 2, 1, {1, 1, 2, 1, 2, 1}, {1, 0, 1, 0, 1, 0}},
        AgingCase{"WindowOfZero", 0, 4, {0, 0, 0, 0}, {0, 0, 0, 0}}),
    [](const ::testing::TestParamInfo<AgingCase>& row) { return row.param.name; });

TEST_F(PipelineCacheTest, AgeSketchIfNeededAgesOnlyAtTheWindow) {
  nlohmann::json config = pipeline_config(4, 1, {{BlockType::kFifo, 1}});
  config["cache"]["aging_window_multiplier"] = 1;
  build(config);
  for (int i = 0; i < 3; ++i) cache_->insert_item(9, 1.0, 1);
  PipelineCacheTestAccess::age_sketch_if_needed(*cache_);
  EXPECT_EQ(PipelineCacheTestAccess::aging_counter(*cache_), 3U);
  EXPECT_EQ(cache_->sketch().estimate(9), 3U);
}

// --- Keys, values, clear --------------------------------------------------------------------

TEST_F(PipelineCacheTest, KeysAndValuesListEveryEntryInTheSameOrder) {
  build(16, 4, {{BlockType::kFifo, 1}, {BlockType::kFifo, 2}, {BlockType::kFifo, 1}});
  EXPECT_TRUE(cache_->keys().empty());
  EXPECT_TRUE(cache_->values().empty());
  insert(range(1, 30));
  const test::CacheState before = state_of(*cache_);
  const Keys keys = cache_->keys();
  const std::vector<CostSize> values = cache_->values();
  ASSERT_EQ(keys.size(), 16U);
  ASSERT_EQ(values.size(), 16U);
  EXPECT_EQ(sorted(keys), range(15, 30));
  // The two lists may be paired by position, whatever order the keys come in: values()[i] belongs
  // to keys()[i].
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(values[i], CostSize(cost_of(keys[i]), size_of(keys[i]))) << "key " << keys[i];
  }
  // Listing is no access: no time stamp, no sketch count, no statistics.
  EXPECT_TRUE(state_of(*cache_) == before);
}

TEST_F(PipelineCacheTest, ClearEmptiesBlocksIndexAndEvictedStackButKeepsTheLayout) {
  build(16, 4, {{BlockType::kFifo, 1}, {BlockType::kFifo, 3}});
  // Twenty keys in 16 places leave four on the stack, and the move turns the quanta (1, 3) into
  // (2, 2). So clear meets a stack that holds something and a layout that is no longer the
  // configured one.
  insert(range(1, 20));
  cache_->move_quantum(1, 0);
  ASSERT_TRUE(cache_->should_evict());
  const std::uint64_t requests = PipelineCacheTestAccess::timeframe_requests(*cache_);

  cache_->clear();
  EXPECT_EQ(cache_->size(), 0U);
  EXPECT_TRUE(cache_->empty());
  EXPECT_TRUE(cache_->keys().empty());
  EXPECT_TRUE(cache_->values().empty());
  EXPECT_FALSE(cache_->should_evict());
  for (std::uint64_t key = 1; key <= 20; ++key) EXPECT_FALSE(cache_->contains(key));
  EXPECT_EQ(cache_->block_quanta(), (std::vector<std::uint64_t>{2, 2}));
  EXPECT_EQ(PipelineCacheTestAccess::block(*cache_, 0).capacity(), 8U);
  EXPECT_EQ(PipelineCacheTestAccess::block(*cache_, 1).capacity(), 8U);
  EXPECT_EQ(PipelineCacheTestAccess::timeframe_requests(*cache_), requests);
  EXPECT_EQ(cache_->sketch().estimate(20), 1U);

  insert(range(21, 36));
  EXPECT_EQ(keys_of_block(0), range(29, 36));
  EXPECT_EQ(keys_of_block(1), range(21, 28));
  EXPECT_FALSE(cache_->should_evict());
  EXPECT_TRUE(index_matches_blocks(*cache_));
}

// --- Decisions of this engine beyond the bare pipeline ---------------------------------------

TEST_F(PipelineCacheTest, InsertOfAHeldKeyUpdatesItInPlaceWithoutMissCost) {
  build(8, 2, {{BlockType::kFifo, 1}, {BlockType::kFifo, 1}});
  insert(range(1, 8));
  ASSERT_EQ(cache_->size(), 8U);
  // Copied before the update for the comparison below. Key 3 sits in block 1 while 5 to 8 fill
  // block 0, so an update that entered the key afresh at block 0 would change its location.
  const ItemLocation location = *PipelineCacheTestAccess::location_of(*cache_, 3);
  const double cost = PipelineCacheTestAccess::timeframe_cost(*cache_);
  const std::uint64_t requests = PipelineCacheTestAccess::timeframe_requests(*cache_);
  const std::uint64_t aging_counter = PipelineCacheTestAccess::aging_counter(*cache_);

  clock_.set(42'000'000);
  cache_->insert_item(3, 9.0, 11);
  const CacheItem& entry = held_entry(*cache_, 3);
  EXPECT_EQ(entry.cost, 9.0);
  EXPECT_EQ(entry.size, 11U);
  EXPECT_EQ(entry.last_access, 42'000'000U);
  EXPECT_EQ(PipelineCacheTestAccess::location_of(*cache_, 3)->block_index, location.block_index);
  EXPECT_EQ(PipelineCacheTestAccess::location_of(*cache_, 3)->slot, location.slot);
  EXPECT_EQ(PipelineCacheTestAccess::timeframe_cost(*cache_), cost);
  EXPECT_EQ(PipelineCacheTestAccess::timeframe_requests(*cache_), requests + 1);
  EXPECT_EQ(PipelineCacheTestAccess::aging_counter(*cache_), aging_counter + 1);
  EXPECT_EQ(cache_->sketch().estimate(3), 2U);
  // Nothing displaced: the cache was full and still holds every key.
  EXPECT_FALSE(cache_->should_evict());
  EXPECT_EQ(sorted(cache_->keys()), range(1, 8));
  EXPECT_TRUE(index_matches_blocks(*cache_));

  // The updated entry keeps its place in the FIFO order: 1 and 2 still leave before it.
  insert({9, 10});
  EXPECT_TRUE(cache_->contains(3));
  EXPECT_EQ(drain_evicted(), (Keys{2, 1}));
}

TEST_F(PipelineCacheTest, LookupOfAnAbsentKeyChangesNothing) {
  build(8, 2, {{BlockType::kFifo, 1}, {BlockType::kFifo, 1}});
  insert(range(1, 10));
  ASSERT_TRUE(cache_->should_evict());
  const test::CacheState before = state_of(*cache_);
  // Time moves on after the snapshot, so a lookup that stamped an entry would change the state.
  // Key 1 has been evicted but still lies on the stack, which find_item does not search; 12345 was
  // never inserted.
  clock_.advance(100);

  EXPECT_EQ(cache_->find_item(1), nullptr);
  EXPECT_EQ(cache_->find_item(12345), nullptr);
  EXPECT_TRUE(state_of(*cache_) == before);

  EXPECT_THROW(cache_->get_item(12345), std::out_of_range);
  EXPECT_TRUE(state_of(*cache_) == before);
  EXPECT_FALSE(cache_->contains(12345));
}

TEST_F(PipelineCacheTest, FindItemOfAPresentKeyIsAGet) {
  build(8, 2, {{BlockType::kFifo, 1}, {BlockType::kFifo, 1}});
  insert(range(1, 4));
  clock_.set(77);
  CacheItem* entry = cache_->find_item(2);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->key, 2U);
  EXPECT_EQ(entry->last_access, 77U);
  EXPECT_EQ(cache_->sketch().estimate(2), 2U);
  EXPECT_EQ(PipelineCacheTestAccess::timeframe_requests(*cache_), 5U);
  EXPECT_EQ(PipelineCacheTestAccess::aging_counter(*cache_), 5U);
}

TEST_F(PipelineCacheTest, IndexFollowsEntriesThroughManyFullInserts) {
  build(16, 4, {{BlockType::kFifo, 1}, {BlockType::kFifo, 2}, {BlockType::kFifo, 1}});
  for (std::uint64_t key = 1; key <= 200; ++key) {
    insert(key);
    ASSERT_TRUE(index_matches_blocks(*cache_)) << "after inserting " << key;
  }
  for (const std::uint64_t key : cache_->keys()) {
    const CacheItem& entry = cache_->get_item(key);
    EXPECT_EQ(entry.key, key);
    EXPECT_EQ(entry.cost, cost_of(key));
  }
}

TEST_F(PipelineCacheTest, IndexFollowsEntriesThroughPrepareForCopyAndQuantumMoves) {
  build(16, 4, {{BlockType::kFifo, 1}, {BlockType::kFifo, 2}, {BlockType::kFifo, 1}});
  insert(range(1, 23));
  // The index stores a slot beside the block number, so bringing the head of a block to 0 has to
  // update the locations of its entries too.
  cache_->prepare_for_copy();
  EXPECT_TRUE(index_matches_blocks(*cache_));
  for (std::uint64_t i = 0; i < cache_->num_of_blocks(); ++i) {
    EXPECT_EQ(PipelineCacheTestAccess::block(*cache_, i).entries().head(), 0U) << "block " << i;
  }
  // Fresh inserts before each move keep the moves from starting at the aligned state alone. The
  // quanta go from (1, 2, 1) to (1, 1, 2) and then (0, 2, 2), after which inserts start at block
  // 1.
  insert(range(24, 29));
  cache_->move_quantum(1, 2);
  EXPECT_TRUE(index_matches_blocks(*cache_));
  insert(range(30, 33));
  cache_->move_quantum(0, 1);
  EXPECT_TRUE(index_matches_blocks(*cache_));
  insert(range(34, 40));
  EXPECT_TRUE(index_matches_blocks(*cache_));
  for (const std::uint64_t key : cache_->keys()) EXPECT_EQ(cache_->get_item(key).key, key);
}

// --- Quantum moves --------------------------------------------------------------------------

TEST_F(PipelineCacheTest, MoveQuantumKeepsEveryEntryAndTheQuantaTotal) {
  build(16, 4, {{BlockType::kFifo, 1}, {BlockType::kFifo, 2}, {BlockType::kFifo, 1}});
  insert(range(1, 18));
  ASSERT_TRUE(cache_->should_evict());
  const Keys keys = sorted(cache_->keys());

  // Before the move the blocks hold 15 to 18, 7 to 14 and 3 to 6, with 1 and 2 evicted. Block 1
  // shrinks from 8 places to 4 and hands 7 to 10 over; block 0 grows by the same 4, so nothing has
  // to leave the cache.
  cache_->move_quantum(1, 0);
  EXPECT_EQ(cache_->block_quanta(), (std::vector<std::uint64_t>{2, 1, 1}));
  EXPECT_EQ(PipelineCacheTestAccess::block(*cache_, 0).capacity(), 8U);
  EXPECT_EQ(PipelineCacheTestAccess::block(*cache_, 1).capacity(), 4U);
  EXPECT_EQ(cache_->size(), 16U);
  EXPECT_EQ(sorted(cache_->keys()), keys);
  // Block 1 gave its four oldest entries, which join block 0 behind its own.
  EXPECT_EQ(keys_of_block(0), (Keys{7, 8, 9, 10, 15, 16, 17, 18}));
  EXPECT_EQ(keys_of_block(1), (Keys{11, 12, 13, 14}));
  EXPECT_EQ(keys_of_block(2), (Keys{3, 4, 5, 6}));
  EXPECT_TRUE(cache_->should_evict());
  for (const std::uint64_t key : keys) {
    EXPECT_EQ(cache_->get_item(key).cost, cost_of(key)) << key;
  }

  cache_->move_quantum(2, 1);
  EXPECT_FALSE(cache_->can_adapt(2, false));
  EXPECT_EQ(PipelineCacheTestAccess::block(*cache_, 2).capacity(), 0U);
  EXPECT_EQ(std::accumulate(cache_->block_quanta().begin(), cache_->block_quanta().end(),
                            std::uint64_t{0}),
            4U);
  EXPECT_EQ(cache_->size(), 16U);
  EXPECT_TRUE(index_matches_blocks(*cache_));
}

TEST_F(PipelineCacheTest, CanAdaptAnswersWhetherABlockMayGiveOrTake) {
  // The flag asks about taking when true and about giving when false. A block with 0 quanta cannot
  // give, and a block with all 4 cannot take. The move below makes the quanta (0, 4, 0).
  build(16, 4, {{BlockType::kFifo, 0}, {BlockType::kFifo, 3}, {BlockType::kFifo, 1}});
  EXPECT_TRUE(cache_->can_adapt(0, true));
  EXPECT_FALSE(cache_->can_adapt(0, false));
  EXPECT_TRUE(cache_->can_adapt(1, true));
  EXPECT_TRUE(cache_->can_adapt(1, false));
  cache_->move_quantum(2, 1);
  EXPECT_FALSE(cache_->can_adapt(1, true));
  EXPECT_TRUE(cache_->can_adapt(1, false));
  EXPECT_TRUE(cache_->can_adapt(2, true));
  EXPECT_FALSE(cache_->can_adapt(2, false));
}

struct MisuseCase {
  const char* name;
  std::uint64_t from;
  std::uint64_t to;
  bool out_of_range;
};

class PipelineCacheMoveMisuseTest : public PipelineCacheTest,
                                    public ::testing::WithParamInterface<MisuseCase> {};

TEST_P(PipelineCacheMoveMisuseTest, ThrowsAndLeavesTheCacheAsItWas) {
  // Quanta (0, 4, 1): block 0 cannot give, block 1 cannot take while block 2 could give. The
  // reader leaves the quanta total to the controller, which is what lets both faults apart.
  build(16, 4, {{BlockType::kFifo, 0}, {BlockType::kFifo, 4}, {BlockType::kFifo, 1}});
  insert(range(1, 21));
  cache_->prepare_for_copy();
  const test::CacheState before = state_of(*cache_);
  const MisuseCase& c = GetParam();
  if (c.out_of_range) {
    EXPECT_THROW(cache_->move_quantum(c.from, c.to), std::out_of_range);
  } else {
    // std::out_of_range derives from std::logic_error, so EXPECT_THROW with logic_error would
    // accept the wrong kind as well. The handler of the derived type must stay first, or the two
    // faults can no longer be told apart.
    try {
      cache_->move_quantum(c.from, c.to);
      ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range&) {
      ADD_FAILURE() << "out_of_range for valid block indices";
    } catch (const std::logic_error&) {
    }
  }
  EXPECT_TRUE(state_of(*cache_) == before);
  EXPECT_TRUE(index_matches_blocks(*cache_));
}

// Valid block indices are 0 to 2. SameBlock uses block 2, which has one quantum of a total of 4
// and could both give and take, so its one fault is that giver and receiver are the same.
INSTANTIATE_TEST_SUITE_P(Moves, PipelineCacheMoveMisuseTest,
                         ::testing::Values(MisuseCase{"ReceiverPastTheEnd", 1, 3, true},
                                           MisuseCase{"GiverPastTheEnd", 3, 0, true},
                                           MisuseCase{"FarPastTheEnd", 1, ~std::uint64_t{0}, true},
                                           MisuseCase{"SameBlock", 2, 2, false},
                                           MisuseCase{"GiverWithoutQuanta", 0, 2, false},
                                           MisuseCase{"ReceiverWithAllQuanta", 2, 1, false}),
                         [](const ::testing::TestParamInfo<MisuseCase>& row) {
                           return row.param.name;
                         });


// A growing sketch: where it starts, and that it doubles as keys arrive, never holding more keys
// per column than the full sketch holds slots per column, reaching the full width when full.
struct SketchGrowthCase {
  bool grow;
  double error;
  std::uint32_t start_width;
  std::uint32_t full_width;
};

class PipelineCacheSketchGrowthTest : public ::testing::TestWithParam<SketchGrowthCase> {};

// The bound checked in the loop says when a doubling is due at the latest. For a full width of
// 65536 and 32768 places it allows half as many keys as the width: 4096 serves 2048 keys, and the
// 2049th needs 8192.
TEST_P(PipelineCacheSketchGrowthTest, StartsNarrowAndDoublesAsKeysArrive) {
  const SketchGrowthCase c = GetParam();
  constexpr std::uint64_t kCapacity = 32768;
  CacheSettings settings = test::pipeline_settings(kCapacity, 1, {{BlockType::kFifo, 1}});
  settings.sketch_error = c.error;
  settings.grow_sketch = c.grow;
  PipelineCache cache(false, settings);
  ASSERT_EQ(cache.sketch().width(), c.start_width);
  std::uint32_t width = c.start_width;
  for (std::uint64_t key = 0; key < kCapacity; ++key) {
    cache.insert_item(key, 1.0, 1);
    const std::uint32_t now = cache.sketch().width();
    ASSERT_TRUE(now == width || now == 2 * width) << key;
    width = now;
    ASSERT_LE((key + 1) * c.full_width, std::uint64_t{width} * kCapacity) << key;
  }
  EXPECT_EQ(cache.sketch().width(), c.full_width);
  // Looks at 338 of the keys. Collisions can only raise a count-min estimate, hence at least 1 and
  // not exactly 1; a count lost in a doubling could show as 0.
  for (std::uint64_t key = 0; key < kCapacity; key += 97) {
    ASSERT_GE(cache.sketch().estimate(key), 1U) << key;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PipelineCacheSketchGrowthTest,
                         ::testing::Values(SketchGrowthCase{false, 1.0 / 32768, 65536, 65536},
                                           SketchGrowthCase{true, 1.0 / 32768, 4096, 65536},
                                           // 3 x 2^13: halved to 6144, no further without
                                           // going below the narrowest growing width.
                                           SketchGrowthCase{true, 1.0 / 12288, 6144, 24576},
                                           // 65537 rounded up to 4097 x 16.
                                           SketchGrowthCase{true, 1.0 / 32768.5, 4097, 65552},
                                           // Too narrow to start narrower.
                                           SketchGrowthCase{true, 1.0 / 4000, 8000, 8000}));

TEST(PipelineCacheSketchGrowth, CopiesGrowOnFromWhereTheirSourceStood) {
  CacheSettings settings = test::pipeline_settings(32768, 1, {{BlockType::kFifo, 1}});
  settings.sketch_error = 1.0 / 32768;
  settings.grow_sketch = true;
  PipelineCache source(false, settings);
  // At this error the width must be at least twice the number of keys, so 3000 keys have doubled
  // 4096 to 8192. That serves 4096 keys; the loop below ends with the 4097th, which forces 16384.
  for (std::uint64_t key = 0; key < 3000; ++key) source.insert_item(key, 1.0, 1);
  ASSERT_EQ(source.sketch().width(), 8192U);
  source.prepare_for_copy();
  PipelineCache copy(source);
  PipelineCache assigned;
  assigned = source;
  // Each of the two grows by itself while the source stays at 8192, so the three do not share a
  // sketch.
  for (PipelineCache* cache : {&copy, &assigned}) {
    EXPECT_EQ(cache->sketch().width(), 8192U);
    EXPECT_EQ(cache->sketch().estimate(2999), source.sketch().estimate(2999));
    for (std::uint64_t key = 3000; key < 4097; ++key) cache->insert_item(key, 1.0, 1);
    EXPECT_EQ(cache->sketch().width(), 16384U);
    EXPECT_GE(cache->sketch().estimate(2999), 1U);
  }
  EXPECT_EQ(source.sketch().width(), 8192U);
}

}  // namespace
}  // namespace kestrin

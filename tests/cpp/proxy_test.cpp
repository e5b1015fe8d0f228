/*
 * Tests a proxy that forwards to an inner pipeline cache until it is switched to dummy mode, where
 * it gives neutral answers and leaves the inner cache alone. The fixture builds the proxy from a
 * configuration file and overfills it, so that held entries, an evicted stack and statistics all
 * exist before a test starts. Tests reach through inner() to compare the proxy's answers with the
 * real state, or to show that a dummy call changed nothing. Separate tests cover copying, the
 * default proxy and construction from configuration text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "cache/clock.h"
#include "cache/pipeline_cache_proxy.h"
#include "tests/cpp/test_support.h"

namespace kestrin {
namespace {

using test::state_of;
using test::TempConfigFile;

using test::Keys;
using test::sorted;

// The neutral item a dummy hands out: all four fields are zero, including the access time.
void expect_zero(const CacheItem& item) {
  EXPECT_EQ(item.key, 0U);
  EXPECT_EQ(item.cost, 0.0);
  EXPECT_EQ(item.size, 0U);
  EXPECT_EQ(item.last_access, 0U);
}

// A proxy over the sampled variant of 64 items in 8 quanta at sample rate 4 (quanta of two),
// holding sixteen entries with two more on its evicted stack.
class ProxyTest : public ::testing::Test {
 protected:
  // file_ is declared before proxy_, so the file exists when the proxy's constructor reads its
  // path.
  ProxyTest() : file_(test::default_config()), proxy_(file_.path()) {
    proxy_.inner().use_clock(clock_);
    // Two blocks of 4 quanta, two items each, hold 16 entries. Keys 1 and 2 are therefore pushed
    // out, in that order, leaving 3 to 18 held and 2 on top of the stack.
    for (std::uint64_t key = 1; key <= 18; ++key) proxy_.insert_item(key, 1.5, key);
    proxy_.get_item(10);
  }

  ManualClock clock_{100};
  TempConfigFile file_;
  PipelineCacheProxy proxy_;
};

TEST_F(ProxyTest, PathConstructorBuildsTheSampledVariant) {
  EXPECT_EQ(proxy_.inner().quantum_size(), 2U);
  EXPECT_EQ(proxy_.capacity(), 64U);
  EXPECT_EQ(proxy_.size(), 16U);
  EXPECT_EQ(proxy_.inner().get_current_config(), "FIFO: 4, FIFO: 4\n");
  EXPECT_FALSE(proxy_.is_dummy());
}

// The steps build on each other: the stack is read before the clear empties it, and the layout is
// checked right after the one valid move.
TEST_F(ProxyTest, NonDummyForwardsEveryOperation) {
  EXPECT_TRUE(proxy_.contains(10));
  EXPECT_FALSE(proxy_.contains(1));
  EXPECT_EQ(proxy_.get_item(10).size, 10U);
  // Key 1 waits on the evicted stack, which does not count as held.
  EXPECT_THROW(proxy_.get_item(1), std::out_of_range);
  EXPECT_EQ(sorted(proxy_.keys()), sorted(proxy_.inner().keys()));
  EXPECT_EQ(proxy_.values().size(), 16U);
  EXPECT_FALSE(proxy_.empty());
  EXPECT_EQ(proxy_.get_timeframe_aggregated_cost(), proxy_.inner().get_timeframe_aggregated_cost());
  EXPECT_TRUE(proxy_.can_adapt(0, true));
  EXPECT_TRUE(proxy_.can_adapt(0, false));

  ASSERT_TRUE(proxy_.should_evict());
  EXPECT_EQ(proxy_.evict_item().key, 2U);
  proxy_.move_quantum(0, 1);
  EXPECT_EQ(proxy_.inner().block_quanta(), (std::vector<std::uint64_t>{3, 5}));
  // There are two blocks, so index 2 is out of range. The exception must come through the proxy
  // unchanged.
  EXPECT_THROW(proxy_.move_quantum(0, 2), std::out_of_range);
  proxy_.reset_timeframe_stats();
  EXPECT_EQ(proxy_.get_timeframe_aggregated_cost(), test::kUnmeasuredCost);
  proxy_.prepare_for_copy();
  // Shows that the preparation reached the inner cache: the entries of block 0 start at position 0
  // afterwards.
  EXPECT_EQ(PipelineCacheTestAccess::block(proxy_.inner(), 0).entries().head(), 0U);
  proxy_.clear();
  EXPECT_TRUE(proxy_.empty());
  EXPECT_FALSE(proxy_.should_evict());
}

// Takes a snapshot, calls the proxy's operations as a dummy and expects the same snapshot
// afterwards. Switching back must then bring the old contents and stack into view again.
TEST_F(ProxyTest, DummyAnswersNeutrallyAndLeavesTheInnerCacheAlone) {
  // Must come before the snapshot, so that the state compared later is the prepared one.
  proxy_.inner().prepare_for_copy();
  const test::CacheState before = state_of(proxy_.inner());
  const Keys keys = sorted(proxy_.keys());
  proxy_.make_dummy();
  EXPECT_TRUE(proxy_.is_dummy());

  // Mixes held keys (10 and 17), a key on the evicted stack (1) and keys never inserted (0 and
  // 999), since a dummy must treat them alike.
  for (const std::uint64_t key : {0ULL, 1ULL, 10ULL, 17ULL, 999ULL}) {
    EXPECT_FALSE(proxy_.contains(key)) << key;
    expect_zero(proxy_.get_item(key));
    proxy_.insert_item(key + 1000, 2.0, 3);
  }
  EXPECT_FALSE(proxy_.should_evict());
  expect_zero(proxy_.evict_item());
  EXPECT_TRUE(proxy_.keys().empty());
  EXPECT_TRUE(proxy_.values().empty());
  EXPECT_EQ(proxy_.capacity(), 0U);
  EXPECT_EQ(proxy_.size(), 0U);
  // A dummy is not empty even though its size is 0, so callers cannot infer one from the other.
  EXPECT_FALSE(proxy_.empty());
  EXPECT_FALSE(proxy_.can_adapt(0, true));
  EXPECT_FALSE(proxy_.can_adapt(1, false));
  EXPECT_EQ(proxy_.get_timeframe_aggregated_cost(), test::kUnmeasuredCost);
  proxy_.move_quantum(0, 1);
  // Block 7 does not exist. A live proxy throws for such an index, while a dummy ignores the call.
  proxy_.move_quantum(0, 7);
  proxy_.reset_timeframe_stats();
  proxy_.prepare_for_copy();
  proxy_.clear();
  EXPECT_TRUE(state_of(proxy_.inner()) == before);

  proxy_.make_non_dummy();
  EXPECT_FALSE(proxy_.is_dummy());
  EXPECT_EQ(proxy_.size(), 16U);
  EXPECT_EQ(sorted(proxy_.keys()), keys);
  EXPECT_EQ(proxy_.values().size(), 16U);
  ASSERT_TRUE(proxy_.should_evict());
  EXPECT_EQ(proxy_.evict_item().key, 2U);
  EXPECT_EQ(proxy_.evict_item().key, 1U);
}

TEST_F(ProxyTest, DummiesShareOneZeroItem) {
  PipelineCacheProxy other;
  proxy_.make_dummy();
  other.make_dummy();
  // Compares addresses, not values: different proxies and different keys must yield the very same
  // object.
  EXPECT_EQ(&proxy_.get_item(3), &other.get_item(4));
}

TEST_F(ProxyTest, SwitchingModesIsIdempotent) {
  proxy_.make_non_dummy();
  EXPECT_FALSE(proxy_.is_dummy());
  proxy_.make_dummy();
  proxy_.make_dummy();
  EXPECT_TRUE(proxy_.is_dummy());
  proxy_.make_non_dummy();
  proxy_.make_non_dummy();
  EXPECT_FALSE(proxy_.is_dummy());
  EXPECT_EQ(proxy_.size(), 16U);
}

// Dummy mode belongs to the proxy and is not copied. Both ways of copying must give a live proxy
// with the inner cache's entries, but without its evicted stack.
TEST_F(ProxyTest, CopiesOfADummyAreLiveCopiesOfItsInnerCache) {
  proxy_.prepare_for_copy();
  const Keys keys = sorted(proxy_.keys());
  proxy_.make_dummy();

  PipelineCacheProxy constructed(proxy_);
  EXPECT_FALSE(constructed.is_dummy());
  EXPECT_EQ(sorted(constructed.keys()), keys);
  EXPECT_FALSE(constructed.should_evict());
  EXPECT_EQ(constructed.get_item(10).size, 10U);

  PipelineCacheProxy assigned;
  // The target is made a dummy first, to show that assignment also switches it back to live.
  assigned.make_dummy();
  assigned = proxy_;
  EXPECT_FALSE(assigned.is_dummy());
  EXPECT_EQ(sorted(assigned.keys()), keys);
  EXPECT_EQ(assigned.get_timeframe_aggregated_cost(), test::kUnmeasuredCost);
  EXPECT_TRUE(test::index_matches_blocks(assigned.inner()));

  // The source stays a dummy with its own inner cache.
  EXPECT_TRUE(proxy_.is_dummy());
  // An insert into the copy must not appear in the source, which proves that the two do not share
  // an inner cache.
  assigned.insert_item(500, 1.0, 1);
  EXPECT_FALSE(proxy_.inner().contains(500));
}

// Without a configuration there are no blocks, hence zero capacity and a configuration line with
// nothing but the newline.
TEST(ProxyDefault, IsAnEmptyNonDummyCache) {
  PipelineCacheProxy proxy;
  EXPECT_FALSE(proxy.is_dummy());
  EXPECT_TRUE(proxy.empty());
  EXPECT_EQ(proxy.size(), 0U);
  EXPECT_EQ(proxy.capacity(), 0U);
  EXPECT_EQ(proxy.get_timeframe_aggregated_cost(), test::kUnmeasuredCost);
  EXPECT_EQ(proxy.inner().get_current_config(), "\n");
  proxy.make_dummy();
  EXPECT_EQ(proxy.get_timeframe_aggregated_cost(), test::kUnmeasuredCost);
}

TEST(ProxyConfig, TextConstructorBuildsTheSampledVariantToo) {
  nlohmann::json config = test::default_config();
  config["cache"]["sample_rate"] = 8;
  const ConfigText text{"inline", config.dump()};
  const PipelineCacheProxy proxy(text);
  // 64 items in 8 quanta make 8 per quantum, and a sample rate of 8 leaves 1. Block 0 has 4 quanta
  // and so a capacity of 4.
  EXPECT_EQ(proxy.inner().quantum_size(), 1U);
  EXPECT_EQ(PipelineCacheTestAccess::block(proxy.inner(), 0).capacity(), 4U);
}

}  // namespace
}  // namespace kestrin

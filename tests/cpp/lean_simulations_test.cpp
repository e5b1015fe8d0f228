// Simulations built when the live cache first fills, or when their log reaches the shadow's
// capacity, stand exactly where simulations built at the start stand; candidates that read the
// shadow's sketch decide as candidates with copies of it do until a rebuild; blocks whose
// storage grows hold what they hold, never storage for more than their capacity.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cache/recommended_settings.h"
#include "controller/kestrin.h"
#include "tests/cpp/pipeline_cache_test_access.h"
#include "tests/cpp/test_support.h"

namespace kestrin {
namespace {

CacheSettings adapting_settings(std::uint64_t sample_rate, bool deferred) {
  CacheSettings settings = test::pipeline_settings(
      64, 8, {{BlockType::kFifo, 3}, {BlockType::kAlru, 3}, {BlockType::kCostAwareLfu, 2}});
  settings.sample_rate = sample_rate;
  settings.sampled_quantum_floor = true;
  settings.decision_window_multiplier = 1;
  settings.sample_size = 4;
  settings.clock = ClockKind::kOperationCount;
  settings.adaptation = {DecisionReference::kShadow, 1.0, 0, 2};
  settings.defer_simulations = deferred;
  return settings;
}

std::set<std::uint64_t> key_set(const PipelineCacheProxy& cache) {
  const std::vector<std::uint64_t> keys = cache.keys();
  return {keys.begin(), keys.end()};
}

// Everything of the simulations a later decision reads.
::testing::AssertionResult same_simulations(const Kestrin& deferred, const Kestrin& eager) {
  if (deferred.candidates().size() != eager.candidates().size()) {
    return ::testing::AssertionFailure() << "candidate counts differ";
  }
  // The sketch a simulation's blocks read: its own, or the shadow's when it keeps none.
  const auto read_sketch = [](const Kestrin& cache, const PipelineCacheProxy& simulation) -> auto& {
    const CountMinSketch& own = simulation.inner().sketch();
    return own.depth() > 0 ? own : cache.shadow().inner().sketch();
  };
  const auto same = [&](const PipelineCacheProxy& a, const PipelineCacheProxy& b) {
    if (a.is_dummy() != b.is_dummy() || key_set(a) != key_set(b)) return false;
    if (a.get_timeframe_aggregated_cost() != b.get_timeframe_aggregated_cost()) return false;
    const CountMinSketch& x = read_sketch(deferred, a);
    const CountMinSketch& y = read_sketch(eager, b);
    if (x.width() != y.width() || x.depth() != y.depth()) return false;
    // The entries' stamps, and with entry counts the counts below them.
    for (const std::uint64_t key : key_set(a)) {
      if (test::held_entry(a.inner(), key).last_access !=
          test::held_entry(b.inner(), key).last_access) {
        return false;
      }
    }
    for (std::uint32_t row = 0; row < x.depth(); ++row) {
      for (std::uint32_t column = 0; column < x.width(); ++column) {
        if (x.counter(row, column) != y.counter(row, column)) return false;
      }
    }
    return a.inner().block_quanta() == b.inner().block_quanta();
  };
  if (!same(deferred.shadow(), eager.shadow())) return ::testing::AssertionFailure() << "shadow";
  for (std::size_t i = 0; i < eager.candidates().size(); ++i) {
    if (!same(deferred.candidates()[i], eager.candidates()[i])) {
      return ::testing::AssertionFailure() << "candidate " << i;
    }
  }
  if (deferred.sampled_accesses() != eager.sampled_accesses()) {
    return ::testing::AssertionFailure() << "sampled accesses";
  }
  return ::testing::AssertionSuccess();
}

struct Fill {
  const char* name;
  std::uint64_t sample_rate;
  // Before the cache first fills: gets of held keys per set, and whether keys are erased,
  // evicted by policy and the whole cache cleared on the way.
  int gets_per_set;
  bool removals;
};

class DeferredSimulationsTest : public ::testing::TestWithParam<Fill> {};

// One operation of cache-aside traffic over a drifting hot set, the same for both caches.
void operate(Kestrin& cache, std::uint64_t key, std::uint32_t draw, bool removals) {
  if (removals && draw % 23 == 0) {
    cache.erase(key);
  } else if (removals && draw % 97 == 0) {
    cache.evict_by_policy();
  } else if (!cache.get_item(key)) {
    cache.insert_item(key, 1.0 + static_cast<double>(key % 3), 1);
  }
  while (cache.evict_item()) {
  }
}

TEST_P(DeferredSimulationsTest, StandWhereSimulationsBuiltAtTheStartStand) {
  const Fill fill = GetParam();
  Kestrin deferred(adapting_settings(fill.sample_rate, true));
  Kestrin eager(adapting_settings(fill.sample_rate, false));
  EXPECT_FALSE(deferred.simulations_started());
  EXPECT_TRUE(deferred.candidates().empty());
  EXPECT_EQ(deferred.shadow().inner().num_of_blocks(), 0u);

  // The fill: new keys, with gets of held ones between the sets.
  std::mt19937 random(5);
  std::uint64_t next_key = 1;
  for (int set = 0; set < 60 && !deferred.simulations_started(); ++set) {
    const std::uint64_t key = next_key++;
    for (Kestrin* cache : {&deferred, &eager}) cache->insert_item(key, 2.0, 1);
    for (int get = 0; get < fill.gets_per_set; ++get) {
      const std::uint64_t held = 1 + random() % key;
      for (Kestrin* cache : {&deferred, &eager}) cache->get_item(held);
    }
    if (fill.removals && set % 7 == 6) {
      for (Kestrin* cache : {&deferred, &eager}) cache->erase(key - 3);
    }
    if (fill.removals && set == 20) {
      for (Kestrin* cache : {&deferred, &eager}) cache->clear();
    }
  }
  ASSERT_EQ(deferred.live_cache().keys(), eager.live_cache().keys());

  // From here both run the same traffic; the decisions it takes must be the same.
  std::mt19937 traffic(9);
  for (int i = 0; i < 3000; ++i) {
    const std::uint64_t key = 1 + static_cast<std::uint64_t>(i / 400) * 30 + traffic() % 90;
    const auto draw = static_cast<std::uint32_t>(traffic());
    operate(deferred, key, draw, fill.removals);
    operate(eager, key, draw, fill.removals);
    if (deferred.simulations_started()) {
      ASSERT_TRUE(same_simulations(deferred, eager)) << i;
    }
  }
  EXPECT_TRUE(deferred.simulations_started());
  EXPECT_EQ(deferred.pending_events(), 0u);
  EXPECT_GT(eager.move_count(), 0u) << "the traffic must move the layout";
  EXPECT_EQ(deferred.move_count(), eager.move_count());
  EXPECT_EQ(deferred.live_cache().block_quanta(), eager.live_cache().block_quanta());
  ASSERT_EQ(deferred.decisions().size(), eager.decisions().size());
  for (std::size_t i = 0; i < eager.decisions().size(); ++i) {
    EXPECT_EQ(deferred.decisions()[i].operation, eager.decisions()[i].operation);
    EXPECT_EQ(deferred.decisions()[i].candidate, eager.decisions()[i].candidate);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fills, DeferredSimulationsTest,
    ::testing::Values(Fill{"SetsOnly", 1, 0, false}, Fill{"SampledSetsOnly", 4, 0, false},
                      // Enough gets that the log reaches the shadow's capacity first.
                      Fill{"ManyGets", 1, 4, false}, Fill{"SampledManyGets", 2, 6, false},
                      Fill{"RemovalsAndClear", 1, 1, true}),
    [](const ::testing::TestParamInfo<Fill>& param) { return std::string(param.param.name); });

TEST(DeferredSimulationsTest, StartWhenTheLogReachesTheShadowsCapacity) {
  Kestrin cache(adapting_settings(1, true));
  cache.insert_item(1, 1.0, 1);
  // The shadow holds 64 items at sample rate 1: the set and 62 gets wait, the 63rd starts them.
  for (int i = 0; i < 62; ++i) cache.get_item(1);
  EXPECT_FALSE(cache.simulations_started());
  EXPECT_EQ(cache.pending_events(), 63u);
  cache.get_item(1);
  EXPECT_TRUE(cache.simulations_started());
  EXPECT_EQ(cache.pending_events(), 0u);
  EXPECT_EQ(key_set(cache.shadow()), std::set<std::uint64_t>{1});
  EXPECT_EQ(cache.candidates().size(), 6u);
}

TEST(DeferredSimulationsTest, UseClockReachesSimulationsBuiltLater) {
  CacheSettings settings = adapting_settings(1, true);
  settings.clock = ClockKind::kWallClock;
  Kestrin cache(settings);
  ManualClock clock(1234);
  cache.use_clock(clock);
  for (std::uint64_t key = 1; key <= 64; ++key) cache.insert_item(key, 1.0, 1);
  ASSERT_TRUE(cache.simulations_started());
  clock.set(5678);
  ASSERT_TRUE(cache.get_item(64));
  EXPECT_EQ(test::held_entry(cache.shadow().inner(), 64).last_access, 5678U);
  for (const PipelineCacheProxy& candidate : cache.candidates()) {
    if (candidate.is_dummy()) continue;
    EXPECT_EQ(test::held_entry(candidate.inner(), 64).last_access, 5678U);
  }
}

// Until the first move rebuilds them, the candidates' copies age in step with the shadow, so
// reading the shadow's sketch instead changes nothing, entry counts or not; after it, the shared
// sketch goes on.
class SharedSimulationSketchTest : public ::testing::TestWithParam<bool> {};

TEST_P(SharedSimulationSketchTest, DecidesAsCopiesUntilTheFirstMoveAndKeepsNoSketchOfItsOwn) {
  CacheSettings copying_settings = adapting_settings(1, false);
  copying_settings.aging_window_multiplier = 2;
  copying_settings.entry_counts = GetParam();
  CacheSettings sharing_settings = copying_settings;
  sharing_settings.share_simulation_sketch = true;
  Kestrin copying(copying_settings);
  Kestrin sharing(sharing_settings);
  std::mt19937 traffic(9);
  for (int i = 0; i < 3000 && copying.move_count() == 0; ++i) {
    const std::uint64_t key = 1 + static_cast<std::uint64_t>(i / 400) * 30 + traffic() % 90;
    const auto draw = static_cast<std::uint32_t>(traffic());
    operate(copying, key, draw, false);
    operate(sharing, key, draw, false);
    ASSERT_TRUE(same_simulations(sharing, copying) || copying.move_count() > 0) << i;
  }
  ASSERT_EQ(copying.move_count(), 1u) << "the traffic must move the layout";
  EXPECT_EQ(sharing.move_count(), 1u);
  EXPECT_EQ(sharing.decisions().back().candidate, copying.decisions().back().candidate);
  const CountMinSketch& shadow_sketch = sharing.shadow().inner().sketch();
  EXPECT_GT(shadow_sketch.depth(), 0u);
  for (const PipelineCacheProxy& candidate : sharing.candidates()) {
    EXPECT_EQ(candidate.inner().sketch().depth(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(EntryCounts, SharedSimulationSketchTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "EntryCounts" : "SketchCounts";
                         });

// At sample rate 1 the shadow replays every access of the live cache, in its order, with the
// same sketch and aging, removals included: with hits counted in the sketch the two sketches
// are the same counter for counter. (With hits kept in their entries they part, so the shadow
// cannot read the live sketch without changing what it admits.)
TEST(RateOneSketchTest, ShadowCountsAsTheLiveCacheWithHitsInTheSketch) {
  CacheSettings settings = recommended_settings(64);
  ASSERT_EQ(settings.sample_rate, 1u);
  settings.hits_in_entries = false;
  Kestrin cache(settings);
  std::mt19937 traffic(3);
  for (int i = 0; i < 20000; ++i) {
    // Hot keys held and hit, and a tail that passes through; some removals.
    const std::uint64_t key = 1 + (traffic() % 4 == 0 ? traffic() % 1000 : traffic() % 40);
    std::optional<CacheItem> evicted;
    if (!cache.get_item(key)) cache.insert_item(key, 1.0, 1, evicted);
    if (i % 97 == 0) cache.erase(key);
    if (i % 1013 == 0) cache.evict_by_policy();
  }
  const CountMinSketch& live = cache.live_cache().sketch();
  const CountMinSketch& shadow = cache.shadow().inner().sketch();
  ASSERT_EQ(live.width(), shadow.width());
  ASSERT_EQ(live.depth(), shadow.depth());
  std::uint64_t differing = 0;
  std::uint64_t counted = 0;
  for (std::uint32_t row = 0; row < live.depth(); ++row) {
    for (std::uint32_t column = 0; column < live.width(); ++column) {
      differing += live.counter(row, column) != shadow.counter(row, column);
      counted += live.counter(row, column);
    }
  }
  EXPECT_GT(counted, 0u);
  EXPECT_EQ(differing, 0u);
}

// A small cache filled a few times over and dropped builds no simulations, and decides nothing
// before they start; once the log holds the floor's events they start from it, where
// simulations built at the start stand.
TEST(DeferredSimulationsTest, WaitForTheEventFloorWhenFullAndDecideNothingBefore) {
  // No evidence moves the layout, so that decisions are taken and the simulations compared.
  CacheSettings settings = adapting_settings(1, true);
  settings.adaptation.min_z = 1e9;
  settings.min_deferred_events = 150;
  Kestrin deferred(settings);
  // The same accesses, simulated from the start, with no decision window closing meanwhile.
  CacheSettings eager_settings = settings;
  eager_settings.defer_simulations = false;
  eager_settings.decision_window_multiplier = 1000;
  Kestrin eager(eager_settings);
  for (std::uint64_t key = 1; key <= 149; ++key) {
    for (Kestrin* cache : {&deferred, &eager}) {
      cache->insert_item(key, 1.0 + static_cast<double>(key % 3), 1);
      while (cache->evict_item()) {
      }
    }
  }
  EXPECT_EQ(deferred.size(), deferred.capacity());
  EXPECT_FALSE(deferred.simulations_started());
  EXPECT_EQ(deferred.pending_events(), 149u);
  EXPECT_TRUE(deferred.decisions().empty());
  // A get, which decides nothing, is the 150th event.
  for (Kestrin* cache : {&deferred, &eager}) ASSERT_TRUE(cache->get_item(149));
  ASSERT_TRUE(deferred.simulations_started());
  EXPECT_EQ(deferred.pending_events(), 0u);
  EXPECT_TRUE(same_simulations(deferred, eager));
  // The window long closed, the next set decides.
  deferred.insert_item(150, 1.0, 1);
  EXPECT_EQ(deferred.decision_count(), 1u);
}

TEST(BlockStorageTest, GrowsWithWhatEachBlockHoldsOnlyWhenAskedTo) {
  for (const bool grows : {false, true}) {
    CacheSettings settings = adapting_settings(1, false);
    settings.grow_block_storage = grows;
    PipelineCache cache(false, settings);
    const auto stored = [&cache](std::uint64_t block) {
      return PipelineCacheTestAccess::block(cache, block).entries().stored();
    };
    for (std::uint64_t block = 0; block < 3; ++block) EXPECT_EQ(stored(block), grows ? 0U : 64U);
    for (std::uint64_t key = 1; key <= 5; ++key) cache.insert_item(key, 1.0, 1);
    // Five new keys: the FIFO block's 3 quanta of 8 take them all, so the others, which
    // receive nothing while it has room, have no storage yet.
    EXPECT_EQ(stored(0), grows ? 8U : 64U);
    EXPECT_EQ(stored(1), grows ? 0U : 64U);
    for (std::uint64_t key = 6; key <= 200; ++key) cache.insert_item(key, 1.0, 1);
    while (cache.should_evict()) cache.evict_item();
    EXPECT_TRUE(test::index_matches_blocks(cache));
    for (std::uint64_t block = 0; block < 3; ++block) {
      const std::uint64_t capacity = PipelineCacheTestAccess::block(cache, block).capacity();
      EXPECT_EQ(stored(block), grows ? capacity : 64U) << block;
    }
  }
}

}  // namespace
}  // namespace kestrin

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "blocks/alru_block.h"
#include "blocks/cost_aware_lfu_block.h"
#include "cache/clock.h"
#include "cache/pipeline_cache.h"
#include "sampled_block_checks.h"
#include "test_support.h"

// The sampling blocks inside a pipeline cache: built from the configuration, duplicated by type
// name when the cache is copied, and kept in step with the key index when they reorder.

namespace kestrin {
namespace {

using test::BlockSpec;
using test::index_matches_blocks;

// A configuration whose sketch never ages within a test.
nlohmann::json config_of(std::uint64_t capacity, std::uint64_t num_of_quanta,
                         const std::vector<BlockSpec>& blocks, std::uint64_t sample_size,
                         std::uint64_t seed = 42) {
  nlohmann::json config = test::pipeline_config(capacity, num_of_quanta, blocks);
  config["cache"]["aging_window_multiplier"] = 100000;
  config["cache"]["sample_size"] = sample_size;
  config["cache"]["seed"] = seed;
  return config;
}

std::unique_ptr<PipelineCache> build(const nlohmann::json& config, const Clock& clock) {
  auto cache = std::make_unique<PipelineCache>(false, ConfigText{"config.json", config.dump()});
  cache->use_clock(clock);
  return cache;
}

using Locations = std::map<std::uint64_t, std::tuple<std::uint64_t, std::uint64_t>>;

Locations locations(const PipelineCache& cache) {
  Locations result;
  for (const std::uint64_t key : cache.keys()) {
    const auto location = cache.location_of(key);
    result[key] = {location->block_index, location->slot};
  }
  return result;
}

std::vector<std::uint64_t> drain(PipelineCache& cache) {
  std::vector<std::uint64_t> keys;
  while (cache.should_evict()) keys.push_back(cache.evict_item().key);
  return keys;
}

std::vector<std::string> type_names(const PipelineCache& cache) {
  std::vector<std::string> names;
  for (std::uint64_t i = 0; i < cache.num_of_blocks(); ++i) {
    names.push_back(cache.block(i).type_name());
  }
  return names;
}

// One step of a fixed mixed workload: mostly inserts over a key range wider than the cache,
// with gets of keys it holds.
void step(PipelineCache& cache, std::uint64_t i) {
  const std::uint64_t key = (i * 7) % 97;
  if (i % 3 == 2 && cache.contains(key)) {
    cache.get_item(key);
  } else {
    cache.insert_item(key, 0.5 + static_cast<double>(i % 5), 1 + i % 3);
  }
}

const std::vector<BlockSpec> kThreeTypes = {
    {BlockType::kFifo, 2}, {BlockType::kAlru, 4}, {BlockType::kCostAwareLfu, 2}};

TEST(SampledBlocksInCacheTest, ConfigurationBuildsEachTypeAndReportsTheLayout) {
  ManualClock clock(1);
  auto cache = build(config_of(64, 8, kThreeTypes, 5), clock);
  ASSERT_EQ(cache->num_of_blocks(), 3U);
  EXPECT_EQ(type_names(*cache), (std::vector<std::string>{"FIFO", "ALRU", "CostAwareLFU"}));
  EXPECT_EQ(cache->block(1).capacity(), 32U);
  EXPECT_EQ(cache->block(2).capacity(), 16U);
  const auto* alru = dynamic_cast<const ALRUBlock*>(&cache->block(1));
  const auto* lfu = dynamic_cast<const CostAwareLFUBlock*>(&cache->block(2));
  ASSERT_NE(alru, nullptr);
  ASSERT_NE(lfu, nullptr);
  EXPECT_EQ(alru->sample_size(), 5U);
  EXPECT_EQ(lfu->sample_size(), 5U);
  EXPECT_EQ(lfu->sketch(), &cache->sketch());

  EXPECT_EQ(cache->get_current_config(), "FIFO: 2, ALRU: 4, CostAwareLFU: 2\n");
  for (std::uint64_t i = 0; i < 200; ++i, clock.advance()) step(*cache, i);
  cache->move_quantum(1, 0);
  EXPECT_EQ(cache->get_current_config(), "FIFO: 3, ALRU: 3, CostAwareLFU: 2\n");
  EXPECT_TRUE(index_matches_blocks(*cache));
}

// The configured seed, cut to its low 32 bits, and sample size reach the block: with a run of
// one entry every victim is the drawn start.
TEST(SampledBlocksInCacheTest, ALRUBlockDrawsFromTheConfiguredSeed) {
  ManualClock clock(1);
  auto cache =
      build(config_of(8, 1, {{BlockType::kAlru, 1}}, 1, (std::uint64_t{5} << 32) | 42), clock);
  std::vector<std::uint64_t> by_position;
  for (std::uint64_t key = 1; key <= 8; ++key, clock.advance()) {
    cache->insert_item(key, 1.0, 1);
    by_position.push_back(key);
  }
  std::mt19937 reference(42);
  for (std::uint64_t key = 100; key < 112; ++key, clock.advance()) {
    cache->insert_item(key, 1.0, 1);
    const std::uint64_t start = test::reference_start(reference, 8);
    EXPECT_EQ(drain(*cache), std::vector<std::uint64_t>{by_position[start]}) << "key " << key;
    by_position[start] = key;
  }
  EXPECT_TRUE(index_matches_blocks(*cache));
}

TEST(SampledBlocksInCacheTest, CostAwareBlockRanksByItsCachesSketch) {
  ManualClock clock(1);
  auto cache = build(config_of(4, 1, {{BlockType::kCostAwareLfu, 1}}, 8), clock);
  for (std::uint64_t key = 1; key <= 4; ++key) cache->insert_item(key, 1.0, 1);
  // Estimates become 3, 1, 4 and 2.
  for (const std::uint64_t key : {1, 1, 3, 3, 3, 4}) cache->get_item(key);

  cache->insert_item(9, 1.0, 1);
  EXPECT_EQ(drain(*cache), std::vector<std::uint64_t>{2});
  // 1 x (1 x 0.5) is below the lowest entry's 1 x (1 x 1).
  cache->insert_item(10, 0.5, 1);
  EXPECT_FALSE(cache->contains(10));
  EXPECT_FALSE(cache->should_evict());
  EXPECT_TRUE(index_matches_blocks(*cache));
}

enum class Duplication { kCopyConstruct, kAssignToEmpty, kAssignOverOtherLayout };

std::unique_ptr<PipelineCache> duplicate(const PipelineCache& source, Duplication how,
                                         const Clock& clock) {
  switch (how) {
    case Duplication::kCopyConstruct:
      return std::make_unique<PipelineCache>(source);
    case Duplication::kAssignToEmpty: {
      auto target = std::make_unique<PipelineCache>();
      *target = source;
      return target;
    }
    case Duplication::kAssignOverOtherLayout: {
      auto target = build(config_of(64, 8,
                                    {{BlockType::kFifo, 2},
                                     {BlockType::kFifo, 2},
                                     {BlockType::kFifo, 2},
                                     {BlockType::kFifo, 2}},
                                    3),
                          clock);
      for (std::uint64_t key = 500; key < 540; ++key) target->insert_item(key, 2.0, 1);
      *target = source;
      return target;
    }
  }
  return nullptr;
}

std::string duplication_name(const ::testing::TestParamInfo<Duplication>& info) {
  switch (info.param) {
    case Duplication::kCopyConstruct:
      return "CopyConstruct";
    case Duplication::kAssignToEmpty:
      return "AssignToEmpty";
    case Duplication::kAssignOverOtherLayout:
      return "AssignOverOtherLayout";
  }
  return "Unknown";
}

class DuplicationTest : public ::testing::TestWithParam<Duplication> {};

// After the duplication and the same further accesses, the duplicate has displaced and evicted
// exactly what its source has: same blocks, same entries in the same slots, same random draws
// and the same frequencies.
TEST_P(DuplicationTest, DuplicateHoldsAndEvictsWhatItsSourceDoes) {
  ManualClock clock(1);
  auto source = build(config_of(64, 8, kThreeTypes, 2), clock);
  for (std::uint64_t i = 0; i < 300; ++i, clock.advance()) step(*source, i);
  drain(*source);
  source->prepare_for_copy();

  auto copy = duplicate(*source, GetParam(), clock);
  EXPECT_EQ(type_names(*copy), type_names(*source));
  EXPECT_EQ(copy->block_quanta(), source->block_quanta());
  EXPECT_EQ(locations(*copy), locations(*source));
  EXPECT_TRUE(index_matches_blocks(*copy));

  std::vector<std::uint64_t> evicted_from_source;
  std::vector<std::uint64_t> evicted_from_copy;
  for (std::uint64_t i = 300; i < 700; ++i, clock.advance()) {
    step(*source, i);
    step(*copy, i);
    for (const std::uint64_t key : drain(*source)) evicted_from_source.push_back(key);
    for (const std::uint64_t key : drain(*copy)) evicted_from_copy.push_back(key);
  }
  ASSERT_FALSE(evicted_from_source.empty());
  EXPECT_EQ(evicted_from_copy, evicted_from_source);
  EXPECT_EQ(locations(*copy), locations(*source));
  EXPECT_TRUE(index_matches_blocks(*copy));
}

INSTANTIATE_TEST_SUITE_P(Kinds, DuplicationTest,
                         ::testing::Values(Duplication::kCopyConstruct, Duplication::kAssignToEmpty,
                                           Duplication::kAssignOverOtherLayout),
                         duplication_name);

// The cost-aware copy ranks by its own cache's sketch: accesses to the source after the copy
// change the source's choice of victim, not the copy's, and the copy outlives its source.
TEST_P(DuplicationTest, DuplicatedCostAwareBlockReadsItsHoldersSketch) {
  ManualClock clock(1);
  auto source = build(config_of(4, 1, {{BlockType::kCostAwareLfu, 1}}, 8), clock);
  for (std::uint64_t key = 1; key <= 4; ++key) source->insert_item(key, 1.0, 1);
  // Estimates become 3, 2, 4 and 5.
  for (const std::uint64_t key : {1, 1, 2, 3, 3, 3, 4, 4, 4, 4}) source->get_item(key);
  source->prepare_for_copy();
  auto copy = duplicate(*source, GetParam(), clock);
  EXPECT_EQ(dynamic_cast<const CostAwareLFUBlock&>(copy->block(0)).sketch(), &copy->sketch());

  for (int i = 0; i < 10; ++i) source->get_item(2);
  source->insert_item(9, 100.0, 1);
  EXPECT_EQ(drain(*source), std::vector<std::uint64_t>{1});
  copy->insert_item(9, 100.0, 1);
  EXPECT_EQ(drain(*copy), std::vector<std::uint64_t>{2});

  source.reset();
  copy->insert_item(10, 100.0, 1);
  EXPECT_EQ(drain(*copy), std::vector<std::uint64_t>{1});
  EXPECT_TRUE(index_matches_blocks(*copy));
}

// Reordering by prepare_for_copy and the quantum moves after it leave every key pointing at its
// own entry; a move hands over the giver's lowest-ranked quantum.
TEST(SampledBlocksInCacheTest, KeyIndexFollowsReorderingAndQuantumMoves) {
  ManualClock clock(1);
  auto cache = build(
      config_of(16, 4,
                {{BlockType::kFifo, 1}, {BlockType::kAlru, 2}, {BlockType::kCostAwareLfu, 1}}, 3),
      clock);
  for (std::uint64_t key = 1; key <= 16; ++key, clock.advance()) {
    cache->insert_item(key, 0.5 * static_cast<double>(key), 1);
  }
  ASSERT_EQ(cache->block(1).size(), 8U);
  // Refresh the ALRU block's first entries so that ordering by recency moves them to the back.
  const ItemRing& alru = cache->block(1).entries();
  for (std::uint64_t p = 0; p < 4; ++p, clock.advance()) cache->get_item(alru.at(p).key);

  const Locations before = locations(*cache);
  cache->prepare_for_copy();
  EXPECT_NE(locations(*cache), before) << "nothing was reordered";
  EXPECT_TRUE(index_matches_blocks(*cache));
  const std::vector<std::uint64_t> keys = cache->keys();
  const std::vector<CostSize> values = cache->values();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(values[i].first, 0.5 * static_cast<double>(keys[i])) << "key " << keys[i];
  }

  // The four least recent ALRU entries are the ones the FIFO block receives.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> by_recency;
  for (std::uint64_t p = 0; p < alru.count(); ++p) {
    by_recency.emplace_back(alru.at(p).last_access, alru.at(p).key);
  }
  std::sort(by_recency.begin(), by_recency.end());
  cache->move_quantum(1, 0);
  EXPECT_TRUE(index_matches_blocks(*cache));
  for (std::size_t i = 0; i < by_recency.size(); ++i) {
    EXPECT_EQ(cache->location_of(by_recency[i].second)->block_index, i < 4 ? 0U : 1U)
        << "key " << by_recency[i].second;
  }

  cache->move_quantum(2, 1);
  EXPECT_TRUE(index_matches_blocks(*cache));
  EXPECT_EQ(cache->get_current_config(), "FIFO: 2, ALRU: 2, CostAwareLFU: 0\n");
  for (const std::uint64_t key : cache->keys()) EXPECT_EQ(cache->get_item(key).key, key);
}

}  // namespace
}  // namespace kestrin

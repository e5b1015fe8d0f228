#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "cache/cache_settings.h"
#include "cache/config_reader.h"
#include "cache/recommended_settings.h"
#include "controller/kestrin.h"
#include "tests/cpp/test_support.h"

// The decision rule against the shadow on small deterministic streams, the cost-aware LFU
// block's admission margin on a loop, these members in a configuration file, and a table of
// miss counts that pins the behaviour of both rules.

namespace kestrin {
namespace {

// A key stream: the key of each operation, by index.
using Stream = std::function<std::uint64_t(std::uint64_t)>;

// Hot keys 0 .. hot - 1 in turn, each followed by a key never seen before.
Stream hot_keys_between_one_hit_keys(std::uint64_t hot) {
  return [hot](std::uint64_t i) { return i % 2 == 0 ? (i / 2) % hot : 1'000'000 + i; };
}

// Keys uniform over `distinct`: every layout of a cache costs the same on it, in expectation.
Stream uniform_keys(std::uint64_t distinct, std::uint32_t seed) {
  auto random = std::make_shared<std::mt19937_64>(seed);
  return [random, distinct](std::uint64_t) { return (*random)() % distinct; };
}

// Skewed keys: the lowest of three uniform draws over `distinct`, so small keys are hot.
Stream skewed_keys(std::uint64_t distinct, std::uint32_t seed) {
  auto random = std::make_shared<std::mt19937_64>(seed);
  return [random, distinct](std::uint64_t) {
    const std::uint64_t a = (*random)() % distinct;
    const std::uint64_t b = (*random)() % distinct;
    const std::uint64_t c = (*random)() % distinct;
    return std::min({a, b, c});
  };
}

Stream loop_keys(std::uint64_t length) {
  return [length](std::uint64_t i) { return i % length; };
}

// Reads `operations` keys through the cache as its caller would: a get when held, else a set of
// cost 1 + key % 5 and size 1. Returns the misses.
std::uint64_t replay(Kestrin& cache, const Stream& stream, std::uint64_t operations) {
  std::uint64_t misses = 0;
  for (std::uint64_t i = 0; i < operations; ++i) {
    const std::uint64_t key = stream(i);
    if (cache.get_item(key)) continue;
    ++misses;
    cache.insert_item(key, 1.0 + static_cast<double>(key % 5), 1);
    while (cache.evict_item()) {
    }
  }
  return misses;
}

// Capacity 64 in 8 quanta, every key sampled, a decision every 64 operations.
CacheSettings shadow_rule(std::vector<BlockSettings> blocks, double min_z) {
  CacheSettings settings = test::pipeline_settings(64, 8, blocks);
  settings.sample_rate = 1;
  settings.decision_window_multiplier = 1;
  settings.clock = ClockKind::kOperationCount;
  settings.adaptation.reference = DecisionReference::kShadow;
  settings.adaptation.min_z = min_z;
  return settings;
}

TEST(ShadowRule, OneHitKeysBetweenHotKeysMoveQuantaFromFifoToTheLfuBlock) {
  Kestrin cache(shadow_rule({{BlockType::kFifo, 7}, {BlockType::kCostAwareLfu, 1}}, 3.0));
  replay(cache, hot_keys_between_one_hit_keys(40), 20'000);
  // The frequency block keeps the hot keys that the FIFO loses to the one-hit keys.
  EXPECT_GE(cache.live_cache().block_quanta()[1], 4U);
  ASSERT_GT(cache.move_count(), 0U);
  for (const Decision& decision : cache.decisions()) {
    if (decision.candidate) {
      EXPECT_EQ(cache.candidate_moves()[*decision.candidate], (QuantumMove{0, 1}));
    }
  }
}

// The same stream: its first move carries many deviations of saving, so with room for more
// quanta per decision it takes several at once, never more than asked, and the layout gets as
// far in fewer moves.
TEST(ShadowRule, StrongEvidenceMovesSeveralQuantaInOneDecision) {
  constexpr std::uint64_t kOperations = 20'000;
  const Stream stream = hot_keys_between_one_hit_keys(40);
  std::uint64_t first_step[2] = {};
  std::uint64_t lfu_quanta[2] = {};
  std::uint64_t moves[2] = {};
  for (const std::uint64_t most : {std::uint64_t{1}, std::uint64_t{3}}) {
    CacheSettings settings =
        shadow_rule({{BlockType::kFifo, 7}, {BlockType::kCostAwareLfu, 1}}, 3.0);
    // Windows of 1024 operations: the first holds enough evidence for several deviations.
    settings.decision_window_multiplier = 16;
    settings.adaptation.max_quanta_per_decision = most;
    Kestrin cache(settings);
    for (std::uint64_t i = 0; i < kOperations; ++i) {
      const std::uint64_t key = stream(i);
      if (!cache.get_item(key)) cache.insert_item(key, 1.0, 1);
      while (cache.evict_item()) {
      }
      if (cache.move_count() == 1 && first_step[most > 1] == 0) {
        first_step[most > 1] = cache.live_cache().block_quanta()[1] - 1;
      }
    }
    lfu_quanta[most > 1] = cache.live_cache().block_quanta()[1];
    moves[most > 1] = cache.move_count();
  }
  EXPECT_EQ(first_step[0], 1U);
  EXPECT_GT(first_step[1], 1U);
  EXPECT_LE(first_step[1], 3U);
  EXPECT_GE(lfu_quanta[1], lfu_quanta[0]);
  EXPECT_LT(moves[1], moves[0]);
}

// The same stream with windows of 4096 operations: an early test takes the first move as soon
// as its evidence reaches early_z deviations, long before the window ends; without it the move
// waits for the window.
TEST(ShadowRule, EarlyTestMovesBeforeTheWindowEnds) {
  std::uint64_t first_move[2] = {};
  for (const bool early : {false, true}) {
    CacheSettings settings =
        shadow_rule({{BlockType::kFifo, 7}, {BlockType::kCostAwareLfu, 1}}, 2.0);
    settings.decision_window_multiplier = 64;
    if (early) settings.adaptation.early_z = 4.0;
    Kestrin cache(settings);
    replay(cache, hot_keys_between_one_hit_keys(40), 20'000);
    ASSERT_GT(cache.move_count(), 0U) << early;
    first_move[early] = cache.decisions().front().operation;
    EXPECT_TRUE(cache.decisions().front().candidate) << early;
  }
  EXPECT_GE(first_move[0], 4096U);
  EXPECT_LT(first_move[1], 2048U);
}

// The same stream, windows of 256 operations: when a decision makes the move the decision just
// before made, it moves at least twice that one's quanta (up to four); the layout gets as far
// in fewer moves.
TEST(ShadowRule, RepeatedMoveDoublesItsQuanta) {
  std::uint64_t moves[2] = {};
  for (const bool accelerate : {false, true}) {
    CacheSettings settings =
        shadow_rule({{BlockType::kFifo, 7}, {BlockType::kCostAwareLfu, 1}}, 3.0);
    settings.decision_window_multiplier = 4;
    settings.adaptation.max_quanta_per_decision = 4;
    settings.adaptation.accelerate = accelerate;
    Kestrin cache(settings);
    const Stream stream = hot_keys_between_one_hit_keys(40);
    std::uint64_t decisions = 0;
    std::uint64_t last_moved = 0;
    std::vector<std::uint64_t> before = cache.live_cache().block_quanta();
    for (std::uint64_t i = 0; i < 20'000 && cache.live_cache().block_quanta()[1] < 6; ++i) {
      replay(cache, [&](std::uint64_t) { return stream(i); }, 1);
      if (cache.decision_count() == decisions) continue;
      decisions = cache.decision_count();
      const std::vector<std::uint64_t> now = cache.live_cache().block_quanta();
      const std::uint64_t moved = now[1] - before[1];
      // Every move here is FIFO to LFU; a doubled repeat may stop at the FIFO's last quantum.
      if (accelerate && last_moved != 0 && moved != 0 && now[0] != 0) {
        EXPECT_GE(moved, std::min<std::uint64_t>(4, 2 * last_moved)) << i;
      }
      last_moved = moved;
      before = now;
    }
    EXPECT_GE(cache.live_cache().block_quanta()[1], 6U) << accelerate;
    moves[accelerate] = cache.move_count();
  }
  EXPECT_LT(moves[1], moves[0]);
}

// Hot keys of heavy-tailed cost between one-hit keys: the FIFO-to-LFU candidate wins hits on
// hot keys, and a few dear ones spread the saving in cost far more than the count of hits won,
// so a sign test of the same evidence moves sooner.
TEST(ShadowRule, CountTestIsNotHeldBackByHeavyCosts) {
  std::uint64_t first_move[2] = {};
  for (const bool counted : {false, true}) {
    CacheSettings settings =
        shadow_rule({{BlockType::kFifo, 7}, {BlockType::kCostAwareLfu, 1}}, 12.0);
    settings.adaptation.count_test = counted;
    Kestrin cache(settings);
    const Stream stream = hot_keys_between_one_hit_keys(40);
    for (std::uint64_t i = 0; i < 20'000 && cache.move_count() == 0; ++i) {
      const std::uint64_t key = stream(i);
      if (cache.get_item(key)) continue;
      // Pareto of shape 1.2 from the key's hash: most costs near 1, a few in the hundreds.
      const double unit =
          (static_cast<double>((key * 0x9E3779B97F4A7C15ULL) >> 11) + 1.0) * 0x1.0p-53;
      cache.insert_item(key, std::pow(unit, -1.0 / 1.2), 1);
      while (cache.evict_item()) {
      }
    }
    ASSERT_GT(cache.move_count(), 0U) << counted;
    first_move[counted] = cache.decisions().back().operation;
  }
  EXPECT_LT(first_move[1], first_move[0]);
}

// replay() one operation at a time; returns the moves that undid the move before them.
std::uint64_t replay_counting_reversals(Kestrin& cache, const Stream& stream,
                                        std::uint64_t operations) {
  std::uint64_t count = 0;
  std::uint64_t moves = 0;
  std::optional<QuantumMove> last;
  for (std::uint64_t i = 0; i < operations; ++i) {
    replay(cache, [&](std::uint64_t) { return stream(i); }, 1);
    if (cache.move_count() == moves) continue;
    moves = cache.move_count();
    const QuantumMove move = cache.candidate_moves()[*cache.decisions().back().candidate];
    if (last && move.from == last->to && move.to == last->from) ++count;
    last = move;
  }
  return count;
}

// On a uniform stream any saving moves the layout back and forth between equal choices; a
// reversal that needs three deviations hardly ever comes.
TEST(ShadowRule, ReversalNeedsItsOwnDeviations) {
  std::uint64_t swings[2] = {};
  for (const bool hysteresis : {false, true}) {
    CacheSettings settings = shadow_rule({{BlockType::kAlru, 4}, {BlockType::kAlru, 4}}, 0.0);
    if (hysteresis) settings.adaptation.reversal_z = 3.0;
    Kestrin cache(settings);
    swings[hysteresis] = replay_counting_reversals(cache, uniform_keys(128, 3), 40'000);
  }
  EXPECT_GT(swings[0], 5U);
  EXPECT_LE(swings[1], 1U);
}

// On a uniform stream every layout costs the same: only noise tells candidates apart.
struct NoiseCase {
  const char* name;
  DecisionReference reference;
  double min_z;
  bool moves;
};

void PrintTo(const NoiseCase& row, std::ostream* out) { *out << row.name; }

class NoiseTest : public ::testing::TestWithParam<NoiseCase> {};

TEST_P(NoiseTest, MovesTheLayoutOnlyWithoutTheTest) {
  CacheSettings settings = shadow_rule({{BlockType::kAlru, 4}, {BlockType::kAlru, 4}}, 0.0);
  settings.adaptation.reference = GetParam().reference;
  settings.adaptation.min_z = GetParam().min_z;
  Kestrin cache(settings);
  replay(cache, uniform_keys(128, 3), 40'000);
  EXPECT_GT(cache.decision_count(), 300U);
  EXPECT_EQ(cache.move_count() > 0, GetParam().moves) << cache.move_count();
}

INSTANTIATE_TEST_SUITE_P(
    Rules, NoiseTest,
    ::testing::Values(NoiseCase{"LiveCache", DecisionReference::kLiveCache, 0.0, true},
                      NoiseCase{"ShadowAnySaving", DecisionReference::kShadow, 0.0, true},
                      NoiseCase{"ShadowThreeDeviations", DecisionReference::kShadow, 3.0, false}),
    [](const ::testing::TestParamInfo<NoiseCase>& row) { return row.param.name; });

TEST(ShadowRule, DecisionWaitsForTheSampledAccessesAsked) {
  CacheSettings settings = shadow_rule({{BlockType::kFifo, 4}, {BlockType::kFifo, 4}}, 0.0);
  settings.sample_rate = 4;
  settings.adaptation.min_sampled_accesses = 100;
  Kestrin cache(settings);
  // Windows of 64 operations carry about 16 sampled accesses each: the first decision waits
  // for about six of them.
  for (std::uint64_t key = 0; cache.decision_count() == 0; ++key) {
    cache.insert_item(key, 1.0, 1);
    while (cache.evict_item()) {
    }
    ASSERT_LT(key, 10'000U);
  }
  EXPECT_EQ(cache.sampled_accesses(), 0U);
  EXPECT_GE(cache.decisions().front().operation, 300U);
}

// A loop eight times longer than the cache, in the package's settings: replacing on a near tie
// evicts keys whose turn comes next, so hardly anything is hit; refusing it keeps a fixed part
// of the loop, which is hit on every round (at best 256 keys in 2048).
TEST(AdmissionMargin, LoopLongerThanTheCacheKeepsHits) {
  constexpr std::uint64_t kOperations = 60'000;
  std::uint64_t hits[2] = {};
  for (const bool margin : {false, true}) {
    CacheSettings settings = recommended_settings(256);
    settings.lfu_admission_margin = std::nullopt;
    if (margin) settings.lfu_admission_margin = 1;
    Kestrin cache(settings);
    hits[margin] = kOperations - replay(cache, loop_keys(2048), kOperations);
  }
  EXPECT_GT(hits[1], kOperations / 14);
  EXPECT_GT(hits[1], 3 * hits[0]);
}

// --- The adaptation's members in a file ------------------------------------------------------

TEST(AdaptationFile, WrittenOnlyWhenSetAndReadBackAsWritten) {
  CacheSettings settings = test::default_settings();
  EXPECT_FALSE(nlohmann::json::parse(to_config_text(settings)).contains("adaptation"));

  settings.adaptation = {DecisionReference::kShadow, 2.5, 300};
  const std::string text = to_config_text(settings);
  EXPECT_EQ(nlohmann::json::parse(text)["adaptation"],
            nlohmann::json::parse(R"({"reference": "shadow", "min_z": 2.5,
                                      "min_sampled_accesses": 300})"));
  EXPECT_EQ(read_kestrin_settings_or_exit({"adaptation", text}).adaptation, settings.adaptation);

  settings.adaptation.max_quanta_per_decision = 4;
  EXPECT_EQ(
      nlohmann::json::parse(to_config_text(settings))["adaptation"]["max_quanta_per_decision"], 4);
  EXPECT_EQ(read_kestrin_settings_or_exit({"quanta", to_config_text(settings)}).adaptation,
            settings.adaptation);

  settings.adaptation.early_z = 4.0;
  settings.adaptation.reversal_z = 3.5;
  settings.adaptation.accelerate = true;
  settings.adaptation.count_test = true;
  settings.adaptation.jump_z = 16.0;
  settings.adaptation.accelerate_by_source = true;
  settings.adaptation.jump_cost_z = 8.0;
  settings.adaptation.jumps_into_first_block = true;
  const nlohmann::json tests = nlohmann::json::parse(to_config_text(settings))["adaptation"];
  EXPECT_EQ(tests["early_z"], 4.0);
  EXPECT_EQ(tests["reversal_z"], 3.5);
  EXPECT_EQ(tests["accelerate"], true);
  EXPECT_EQ(tests["count_test"], true);
  EXPECT_EQ(tests["jump_z"], 16.0);
  EXPECT_EQ(tests["accelerate_by_source"], true);
  EXPECT_EQ(tests["jump_cost_z"], 8.0);
  EXPECT_EQ(tests["jumps_into_first_block"], true);
  EXPECT_EQ(read_kestrin_settings_or_exit({"tests", to_config_text(settings)}).adaptation,
            settings.adaptation);

  settings.lfu_admission_margin = 3;
  const nlohmann::json with_margin = nlohmann::json::parse(to_config_text(settings));
  EXPECT_EQ(with_margin["cache"]["lfu_admission_margin"], 3);
  EXPECT_EQ(read_kestrin_settings_or_exit({"margin", with_margin.dump()}), settings);

  // Only the members away from their defaults.
  settings.adaptation = {DecisionReference::kLiveCache, 0.0, 16};
  EXPECT_EQ(nlohmann::json::parse(to_config_text(settings))["adaptation"],
            nlohmann::json::parse(R"({"min_sampled_accesses": 16})"));
}

TEST(AdaptationFile, AbsentNullOrEmptyKeepsTheOriginalRule) {
  for (const char* value : {"null", "{}"}) {
    nlohmann::json config = test::default_config();
    config["adaptation"] = nlohmann::json::parse(value);
    EXPECT_EQ(read_kestrin_settings_or_exit({"adaptation", config.dump()}).adaptation,
              AdaptationSettings{})
        << value;
  }
}

// --- Miss counts that pin both rules ---------------------------------------------------------

struct GoldenCase {
  const char* name;
  std::function<Stream()> stream;
  std::vector<BlockSettings> blocks;
  // False: the live-cache rule with its defaults.
  bool shadow_test;
  std::optional<std::uint64_t> lfu_admission_margin;
  std::uint64_t misses;
  std::string layout;
};

void PrintTo(const GoldenCase& row, std::ostream* out) { *out << row.name; }

class GoldenMissesTest : public ::testing::TestWithParam<GoldenCase> {};

// Capacity 256 in 16 quanta, one key in four sampled, a decision every 512 operations.
TEST_P(GoldenMissesTest, MatchTheTable) {
  const GoldenCase& c = GetParam();
  CacheSettings settings = test::pipeline_settings(256, 16, c.blocks);
  settings.decision_window_multiplier = 2;
  settings.clock = ClockKind::kOperationCount;
  settings.scale_sampled_sketch = true;
  settings.sampled_quantum_floor = true;
  if (c.shadow_test) settings.adaptation = {DecisionReference::kShadow, 2.0, 0};
  settings.lfu_admission_margin = c.lfu_admission_margin;
  Kestrin cache(settings);
  EXPECT_EQ(replay(cache, c.stream(), 30'000), c.misses);
  EXPECT_EQ(cache.get_current_config(), c.layout);
}

const std::vector<BlockSettings> kThreeBlocks = {
    {BlockType::kFifo, 2}, {BlockType::kAlru, 8}, {BlockType::kCostAwareLfu, 6}};

INSTANTIATE_TEST_SUITE_P(
    Streams, GoldenMissesTest,
    ::testing::Values(
        GoldenCase{"SkewedLive", [] { return skewed_keys(2000, 5); }, kThreeBlocks, false,
                   std::nullopt, 23360, "FIFO: 0, ALRU: 0, CostAwareLFU: 16\n"},
        GoldenCase{"SkewedShadow", [] { return skewed_keys(2000, 5); }, kThreeBlocks, true,
                   std::nullopt, 23173, "FIFO: 1, ALRU: 7, CostAwareLFU: 8\n"},
        GoldenCase{"HotAndOneHitLive", [] { return hot_keys_between_one_hit_keys(200); },
                   kThreeBlocks, false, std::nullopt, 22264,
                   "FIFO: 1, ALRU: 0, CostAwareLFU: 15\n"},
        GoldenCase{"HotAndOneHitShadow", [] { return hot_keys_between_one_hit_keys(200); },
                   kThreeBlocks, true, std::nullopt, 23903, "FIFO: 0, ALRU: 5, CostAwareLFU: 11\n"},
        GoldenCase{"LoopLive", [] { return loop_keys(300); }, kThreeBlocks, false, std::nullopt,
                   6967, "FIFO: 1, ALRU: 0, CostAwareLFU: 15\n"},
        GoldenCase{"LoopShadowMargin", [] { return loop_keys(300); }, kThreeBlocks, true, 1, 9245,
                   "FIFO: 0, ALRU: 0, CostAwareLFU: 16\n"},
        GoldenCase{"SkewedShadowMargin", [] { return skewed_keys(2000, 5); }, kThreeBlocks, true, 1,
                   23202, "FIFO: 0, ALRU: 6, CostAwareLFU: 10\n"},
        GoldenCase{"LoopShadow", [] { return loop_keys(300); }, kThreeBlocks, true, std::nullopt,
                   13845, "FIFO: 0, ALRU: 2, CostAwareLFU: 14\n"}),
    [](const ::testing::TestParamInfo<GoldenCase>& row) { return row.param.name; });

// The package's settings, as it builds them: since the start near the cost-aware LFU block (FIFO
// 1, ALRU 1, LFU 14), the wide sketch of 4-bit counters, its longer aging window and up to four
// quanta per decision, the entries' own counts with the live cache's gets counted in them alone,
// runs of 5 from the fast generator: 21718 misses (21724 with every get counted in the sketch;
// 21725 ranking by the sketch in runs of 8 from an MT19937; 22913 from FIFO 1, ALRU 7, LFU 8 with
// 32-bit counters).
TEST(GoldenMisses, RecommendedSettingsOnTheSkewedStream) {
  Kestrin cache(recommended_settings(256));
  EXPECT_EQ(replay(cache, skewed_keys(2000, 5), 30'000), 21718U);
  EXPECT_EQ(cache.get_current_config(), "FIFO: 0, ALRU: 0, CostAwareLFU: 16\n");
}

}  // namespace
}  // namespace kestrin

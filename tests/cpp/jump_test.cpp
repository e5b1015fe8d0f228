#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "cache/cache_settings.h"
#include "cache/recommended_settings.h"
#include "controller/kestrin.h"

// Jump candidates: a stream whose keys each come twice wants every quantum in FIFO, and a
// layout with a quantum left in ALRU misses about as much as LRU, so no one-quantum move shows
// the way there; a jump does.

namespace kestrin {
namespace {

constexpr std::uint64_t kCapacity = 1024;
constexpr std::uint64_t kNoKey = ~std::uint64_t{0};

// Each of `keys` keys twice, the second time 1 to 2 x kCapacity requests after the first, and
// never again.
std::vector<std::uint64_t> two_touch_keys(std::uint64_t keys) {
  std::mt19937_64 random(7);
  std::vector<std::uint64_t> slots(2 * keys + 4 * kCapacity, kNoKey);
  std::uint64_t key = 0;
  for (std::uint64_t at = 0; at < slots.size() && key < keys; ++at) {
    if (slots[at] != kNoKey) continue;
    slots[at] = key;
    std::uint64_t again = at + 1 + random() % (2 * kCapacity);
    while (again < slots.size() && slots[again] != kNoKey) ++again;
    if (again < slots.size()) slots[again] = key;
    ++key;
  }
  std::vector<std::uint64_t> stream;
  for (const std::uint64_t slot : slots) {
    if (slot != kNoKey) stream.push_back(slot);
  }
  return stream;
}

// Pareto of shape 1.2 from the key's hash (a splitmix64 finish): most costs near 1, a few in
// the thousands.
double heavy_cost(std::uint64_t key) {
  std::uint64_t hash = key ^ 0x5DEECE66DULL;
  hash = (hash ^ (hash >> 30)) * 0xBF58476D1CE4E5B9ULL;
  hash = (hash ^ (hash >> 27)) * 0x94D049BB133111EBULL;
  hash ^= hash >> 31;
  const double unit = (static_cast<double>(hash >> 11) + 1.0) * 0x1.0p-53;
  return std::pow(unit, -1.0 / 1.2);
}

// Reads the stream through the cache as its caller would (a get, on a miss a set of cost 1);
// `decided` sees every decision as it is taken. Returns the misses.
template <class Decided>
std::uint64_t misses_of(Kestrin& cache, const std::vector<std::uint64_t>& stream,
                        Decided decided) {
  std::uint64_t misses = 0;
  std::uint64_t decisions = 0;
  for (const std::uint64_t key : stream) {
    if (cache.get_item(key)) continue;
    ++misses;
    cache.insert_item(key, 1.0, 1);
    while (cache.evict_item()) {
    }
    if (cache.decision_count() != decisions) {
      decisions = cache.decision_count();
      decided(cache.decisions().back());
    }
  }
  return misses;
}

// The share of the stream's cost missed when it is read through the cache (a get, on a miss a
// set of the key's cost).
template <class CostOf>
double cost_missed(Kestrin& cache, const std::vector<std::uint64_t>& stream, CostOf cost_of) {
  double total_cost = 0.0;
  double miss_cost = 0.0;
  for (const std::uint64_t key : stream) {
    const double cost = cost_of(key);
    total_cost += cost;
    if (cache.get_item(key)) continue;
    miss_cost += cost;
    cache.insert_item(key, cost, 1);
    while (cache.evict_item()) {
    }
  }
  return miss_cost / total_cost;
}

struct JumpCase {
  const char* name;
  double jump_z;
  double jump_cost_z;
  bool heavy_costs;
  bool reaches_fifo;
};

class TwoTouch : public testing::TestWithParam<JumpCase> {};

// The package's settings with and without jumps: only with them does the layout get (nearly)
// every quantum into FIFO, and the cache then misses far less than LRU's 70 % there. With
// heavy-tailed costs the few dearest accesses make most of the cost test's spread, and a jump at
// 16 of its deviations does not come; counted over hits won and lost, with the cost saving at
// jump_cost_z deviations, it does, and the miss cost falls with the misses.
TEST_P(TwoTouch, JumpsReachTheAllFifoLayout) {
  const JumpCase& c = GetParam();
  CacheSettings settings = recommended_settings(kCapacity);
  settings.adaptation.jump_z = c.jump_z;
  settings.adaptation.jumps_into_first_block = c.jump_z > 0.0;
  settings.adaptation.jump_cost_z = c.jump_cost_z;
  Kestrin cache(settings);
  const double missed = cost_missed(cache, two_touch_keys(200'000), [&](std::uint64_t key) {
    return c.heavy_costs ? heavy_cost(key) : 1.0;
  });
  const std::uint64_t fifo = cache.live_cache().block_quanta()[0];
  if (c.reaches_fifo) {
    EXPECT_GE(fifo, settings.num_of_quanta - 1);
    EXPECT_LT(missed, 0.6);
  } else {
    EXPECT_LT(fifo, settings.num_of_quanta - 1);
    EXPECT_GT(missed, 0.65);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Jumps, TwoTouch,
    testing::Values(JumpCase{"WithoutJumps", 0.0, 0.0, false, false},
                    JumpCase{"WithJumps", 16.0, 8.0, false, true},
                    JumpCase{"HeavyCostsByTheCostTest", 16.0, 0.0, true, false},
                    JumpCase{"HeavyCostsCountedByHits", 16.0, 8.0, true, true}),
    [](const testing::TestParamInfo<JumpCase>& param_info) { return param_info.param.name; });

// Jumps come after the one-quantum moves, one for each ordered pair; a jump that wins moves
// every quantum of its `from` block in one decision.
TEST(Jumps, EachPairHasAJumpThatMovesAllOfItsQuanta) {
  CacheSettings settings = recommended_settings(kCapacity);
  settings.adaptation.jump_z = 16.0;
  settings.adaptation.jumps_into_first_block = false;
  Kestrin cache(settings);
  const std::size_t pairs = 3 * 2;
  ASSERT_EQ(cache.candidate_moves().size(), 2 * pairs);
  for (std::size_t i = 0; i < pairs; ++i) {
    EXPECT_FALSE(cache.is_jump(i));
    EXPECT_TRUE(cache.is_jump(pairs + i));
    EXPECT_EQ(cache.candidate_moves()[i], cache.candidate_moves()[pairs + i]);
  }
  std::vector<std::uint64_t> before;
  for (const BlockSettings& block : settings.blocks) before.push_back(block.initial_quanta);
  bool jumped = false;
  misses_of(cache, two_touch_keys(200'000), [&](const Decision& decision) {
    if (decision.candidate && cache.is_jump(*decision.candidate)) {
      const QuantumMove move = cache.candidate_moves()[*decision.candidate];
      EXPECT_EQ(decision.layout[move.from], 0U);
      EXPECT_EQ(decision.layout[move.to], before[move.to] + before[move.from]);
      jumped = true;
    }
    before = decision.layout;
  });
  EXPECT_TRUE(jumped);
}

// The package's settings keep only the jumps into FIFO, after the six one-quantum moves: the
// corner no one-quantum move leads to.
TEST(Jumps, ThePackageKeepsOnlyTheJumpsIntoFifo) {
  const CacheSettings settings = recommended_settings(kCapacity);
  ASSERT_TRUE(settings.adaptation.jumps_into_first_block);
  Kestrin cache(settings);
  const std::size_t pairs = 3 * 2;
  const std::vector<QuantumMove> jumps = {{1, 0}, {2, 0}};
  ASSERT_EQ(cache.candidate_moves().size(), pairs + jumps.size());
  for (std::size_t i = 0; i < pairs; ++i) EXPECT_FALSE(cache.is_jump(i)) << i;
  for (std::size_t i = 0; i < jumps.size(); ++i) {
    EXPECT_TRUE(cache.is_jump(pairs + i)) << i;
    EXPECT_EQ(cache.candidate_moves()[pairs + i], jumps[i]) << i;
  }
}

// Candidates rebuilt after a move, jumps included, hold what a copy of the shadow holds with
// their move made, whichever jumps the settings keep: the same keys, and the same victims, in
// the same order, for a run of new keys. (Each with a sketch of its own, so that the copies
// count the new keys alike.)
class RebuiltCandidates : public testing::TestWithParam<bool> {};

TEST_P(RebuiltCandidates, HoldTheShadowWithTheirMoveMade) {
  CacheSettings settings = recommended_settings(kCapacity);
  settings.adaptation.jumps_into_first_block = GetParam();
  settings.share_simulation_sketch = false;
  Kestrin cache(settings);
  std::uint64_t compared = 0;
  misses_of(cache, two_touch_keys(200'000), [&](const Decision& decision) {
    if (!decision.candidate) return;
    for (std::size_t i = 0; i < cache.candidates().size(); ++i) {
      const PipelineCacheProxy& candidate = cache.candidates()[i];
      if (candidate.is_dummy()) continue;
      const QuantumMove move = cache.candidate_moves()[i];
      PipelineCacheProxy expected(cache.shadow());
      expected.move_quantum(move.from, move.to);
      while (cache.is_jump(i) && expected.can_adapt(move.from, false) &&
             expected.can_adapt(move.to, true)) {
        expected.move_quantum(move.from, move.to);
      }
      EXPECT_EQ(candidate.inner().block_quanta(), expected.inner().block_quanta()) << i;
      EXPECT_EQ(candidate.inner().keys(), expected.inner().keys()) << i;
      PipelineCacheProxy actual(candidate);
      for (std::uint64_t n = 0; n < 2 * actual.capacity(); ++n) {
        const std::uint64_t key = kNoKey - 1 - n;
        actual.insert_item(key, 1.0, 1);
        expected.insert_item(key, 1.0, 1);
        while (actual.should_evict() || expected.should_evict()) {
          ASSERT_TRUE(actual.should_evict() && expected.should_evict()) << i << " at " << n;
          ASSERT_EQ(actual.evict_item().key, expected.evict_item().key) << i << " at " << n;
        }
      }
      ++compared;
    }
  });
  EXPECT_GT(compared, 0U);
}

INSTANTIATE_TEST_SUITE_P(Jumps, RebuiltCandidates, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& param_info) {
                           return param_info.param ? "IntoTheFirstBlock" : "EveryPair";
                         });

// From the package's start (one quantum in FIFO, one in ALRU): only the jump out of the LFU
// block moves more than one quantum; the one out of ALRU is a dummy that holds no copy of the
// shadow.
TEST(Jumps, AJumpOfOneQuantumIsADummyWithoutACopy) {
  CacheSettings settings = recommended_settings(kCapacity);
  settings.adaptation.jump_z = 16.0;
  settings.defer_simulations = false;
  Kestrin cache(settings);
  for (std::size_t i = 0; i < cache.candidates().size(); ++i) {
    if (!cache.is_jump(i)) continue;
    const QuantumMove move = cache.candidate_moves()[i];
    const bool moves_many = settings.blocks[move.from].initial_quanta > 1;
    EXPECT_EQ(cache.candidates()[i].is_dummy(), !moves_many) << i;
    if (moves_many) {
      EXPECT_EQ(cache.candidates()[i].inner().block_quanta()[move.from], 0U) << i;
    } else {
      EXPECT_EQ(cache.candidates()[i].inner().num_of_blocks(), 0U) << i;
    }
  }
}

}  // namespace
}  // namespace kestrin

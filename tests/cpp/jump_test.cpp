#include <gtest/gtest.h>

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

struct JumpCase {
  double jump_z;
  bool reaches_fifo;
};

class TwoTouch : public testing::TestWithParam<JumpCase> {};

// The package's settings with and without jumps: only with them does the layout get (nearly)
// every quantum into FIFO, and the cache then misses far less than LRU's 70 % there.
TEST_P(TwoTouch, JumpsReachTheAllFifoLayout) {
  CacheSettings settings = recommended_settings(kCapacity);
  settings.adaptation.jump_z = GetParam().jump_z;
  settings.adaptation.jumps_into_first_block = GetParam().jump_z > 0.0;
  Kestrin cache(settings);
  const std::vector<std::uint64_t> stream = two_touch_keys(200'000);
  const double miss_ratio = static_cast<double>(misses_of(cache, stream, [](const Decision&) {})) /
                            static_cast<double>(stream.size());
  const std::uint64_t fifo = cache.live_cache().block_quanta()[0];
  if (GetParam().reaches_fifo) {
    EXPECT_GE(fifo, settings.num_of_quanta - 1);
    EXPECT_LT(miss_ratio, 0.6);
  } else {
    EXPECT_LT(fifo, settings.num_of_quanta - 1);
    EXPECT_GT(miss_ratio, 0.65);
  }
}

INSTANTIATE_TEST_SUITE_P(JumpZ, TwoTouch,
                         testing::Values(JumpCase{0.0, false}, JumpCase{16.0, true}),
                         [](const testing::TestParamInfo<JumpCase>& param_info) {
                           return param_info.param.jump_z > 0.0 ? "WithJumps" : "WithoutJumps";
                         });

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

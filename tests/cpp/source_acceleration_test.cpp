#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "cache/cache_settings.h"
#include "controller/kestrin.h"
#include "tests/cpp/test_support.h"

// Acceleration by source: on a hot set that moves, the LFU block holds the counts of keys gone
// cold, and the moves that empty it alternate between FIFO and ALRU; counted as repeats of one
// another, they empty it in fewer decisions.

namespace kestrin {
namespace {

constexpr std::uint64_t kCapacity = 64;

// Zipf 1.0 over 8 x kCapacity keys, all of them new every 4 x kCapacity requests.
std::vector<std::uint64_t> moving_hot_set(std::uint64_t operations, unsigned seed) {
  const std::uint64_t universe = 8 * kCapacity;
  std::vector<double> cumulative(universe);
  double sum = 0.0;
  for (std::uint64_t rank = 0; rank < universe; ++rank) {
    sum += 1.0 / static_cast<double>(rank + 1);
    cumulative[rank] = sum;
  }
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> draw(0.0, sum);
  std::vector<std::uint64_t> stream(operations);
  for (std::uint64_t i = 0; i < operations; ++i) {
    const auto rank = static_cast<std::uint64_t>(
        std::lower_bound(cumulative.begin(), cumulative.end(), draw(random)) - cumulative.begin());
    stream[i] = (i / (4 * kCapacity)) * universe + rank;
  }
  return stream;
}

struct Outcome {
  bool emptied;
  std::uint64_t moves;
  // Decisions that moved out of the last move's source to another block, at least twice the
  // quanta that move moved (up to four, or all the source had left).
  std::uint64_t doubled_elsewhere;
};

// One quantum in FIFO, one in ALRU, six in LFU; every key sampled, a decision every 512
// operations on two deviations, up to four quanta each; until the LFU block is empty.
Outcome run(bool by_source, unsigned seed) {
  CacheSettings settings = test::pipeline_settings(
      kCapacity, 8,
      {{BlockType::kFifo, 1}, {BlockType::kAlru, 1}, {BlockType::kCostAwareLfu, 6}});
  settings.sample_rate = 1;
  settings.decision_window_multiplier = 8;
  settings.clock = ClockKind::kOperationCount;
  settings.adaptation.reference = DecisionReference::kShadow;
  settings.adaptation.min_z = 2.0;
  settings.adaptation.max_quanta_per_decision = 4;
  settings.adaptation.accelerate = true;
  settings.adaptation.accelerate_by_source = by_source;
  Kestrin cache(settings);
  Outcome outcome{false, 0, 0};
  std::uint64_t decisions = 0;
  std::optional<QuantumMove> last;
  std::uint64_t last_moved = 0;
  std::vector<std::uint64_t> before = cache.live_cache().block_quanta();
  for (const std::uint64_t key : moving_hot_set(200'000, seed)) {
    if (before[2] == 0) {
      outcome.emptied = true;
      break;
    }
    if (!cache.get_item(key)) {
      cache.insert_item(key, 1.0, 1);
      while (cache.evict_item()) {
      }
    }
    if (cache.decision_count() == decisions) continue;
    decisions = cache.decision_count();
    const Decision& decision = cache.decisions().back();
    if (!decision.candidate) {
      last_moved = 0;
      continue;
    }
    ++outcome.moves;
    const QuantumMove move = cache.candidate_moves()[*decision.candidate];
    const std::uint64_t moved = before[move.from] - decision.layout[move.from];
    if (last && last_moved != 0 && move.from == last->from && move.to != last->to &&
        (moved >= std::min<std::uint64_t>(4, 2 * last_moved) || decision.layout[move.from] == 0)) {
      ++outcome.doubled_elsewhere;
    }
    last = move;
    last_moved = moved;
    before = decision.layout;
  }
  return outcome;
}

// Without it a move to the other block starts again from what its evidence gives; with it the
// LFU block empties in no more moves on any stream, and fewer over all of them.
TEST(SourceAcceleration, EmptiesTheLfuBlockOfAMovingHotSetInFewerMoves) {
  std::uint64_t moves[2] = {};
  std::uint64_t doubled[2] = {};
  for (unsigned seed = 1; seed < 9; ++seed) {
    const Outcome same_move = run(false, seed);
    const Outcome same_source = run(true, seed);
    ASSERT_TRUE(same_move.emptied && same_source.emptied) << seed;
    EXPECT_LE(same_source.moves, same_move.moves) << seed;
    moves[0] += same_move.moves;
    moves[1] += same_source.moves;
    doubled[0] += same_move.doubled_elsewhere;
    doubled[1] += same_source.doubled_elsewhere;
  }
  EXPECT_LT(moves[1], moves[0]);
  EXPECT_GT(doubled[1], doubled[0]);
}

}  // namespace
}  // namespace kestrin

#include "bench/greedy_dual_size_frequency.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bench/replay.h"

namespace kestrin::bench {
namespace {

// Keys 1, 2 and 3 (a, b, c) cost 1, 4 and 2 to miss.
const std::map<std::uint64_t, double> kCosts = {{1, 1.0}, {2, 4.0}, {3, 2.0}};

struct Step {
  std::uint64_t key;
  bool hit;
  // Priority of every held key after the request, and L.
  std::map<std::uint64_t, double> held;
  double inflation;
};

// Capacity 2, worked out by hand: each miss into a full cache evicts the lowest priority and L
// becomes it; the newcomer enters at L + cost; a hit adds one reference at the current L.
const std::vector<Step> kHandWorkedStream = {
    {1, false, {{1, 1.0}}, 0.0},
    {2, false, {{1, 1.0}, {2, 4.0}}, 0.0},
    {1, true, {{1, 2.0}, {2, 4.0}}, 0.0},   // a: 2 references x 1
    {3, false, {{2, 4.0}, {3, 4.0}}, 2.0},  // a (2) evicted
    {1,
     false,
     {{3, 4.0}, {1, 5.0}},
     4.0},  // tie at 4: b, set longest ago, goes; a restarts at 1 reference
    {2, false, {{1, 5.0}, {2, 8.0}}, 4.0},   // c (4) evicted, L stays 4
    {3, false, {{2, 8.0}, {3, 7.0}}, 5.0},   // a (5) evicted
    {2, true, {{2, 13.0}, {3, 7.0}}, 5.0},   // b: 5 + 2 x 4
    {1, false, {{2, 13.0}, {1, 8.0}}, 7.0},  // c (7) evicted
};

TEST(GreedyDualSizeFrequencyTest, EvictsAndPrioritisesAsWorkedOutByHand) {
  GreedyDualSizeFrequency cache(2);
  for (std::size_t index = 0; index < kHandWorkedStream.size(); ++index) {
    const Step& step = kHandWorkedStream[index];
    SCOPED_TRACE("request " + std::to_string(index + 1));
    ASSERT_EQ(cache.contains(step.key), step.hit);
    if (step.hit) {
      cache.get_item(step.key);
    } else {
      cache.insert_item(step.key, kCosts.at(step.key), 1);
    }
    EXPECT_EQ(cache.size(), step.held.size());
    for (const auto& [key, priority] : step.held) {
      ASSERT_TRUE(cache.contains(key)) << "key " << key;
      EXPECT_DOUBLE_EQ(cache.priority(key), priority) << "key " << key;
    }
    EXPECT_DOUBLE_EQ(cache.inflation(), step.inflation);
  }
}

TEST(GreedyDualSizeFrequencyTest, ReplayCountsTheHitsAndMissCostOfTheHandWorkedStream) {
  std::vector<std::uint64_t> keys;
  for (const Step& step : kHandWorkedStream) keys.push_back(step.key);
  GreedyDualSizeFrequency cache(2);
  const ReplayStats stats = replay(
      cache, keys, [](std::uint64_t key) { return kCosts.at(key); }, [] {});
  EXPECT_EQ(stats.hits, 2U);
  EXPECT_DOUBLE_EQ(stats.miss_cost, 1 + 4 + 2 + 1 + 4 + 2 + 1);
}

TEST(GreedyDualSizeFrequencyTest, PricesPerUnitOfSizeAndEvictsUntilTheNewcomerFits) {
  GreedyDualSizeFrequency cache(4);
  cache.insert_item(1, 6.0, 3);  // 2 per unit
  cache.insert_item(2, 1.0, 1);
  EXPECT_DOUBLE_EQ(cache.priority(1), 2.0);
  // Two units are needed: key 2 (1) goes first, then key 1 (2).
  cache.insert_item(3, 4.0, 2);
  EXPECT_FALSE(cache.contains(1));
  EXPECT_FALSE(cache.contains(2));
  EXPECT_DOUBLE_EQ(cache.inflation(), 2.0);
  EXPECT_DOUBLE_EQ(cache.priority(3), 4.0);
  // Larger than the whole cache: not stored, nothing evicted.
  cache.insert_item(4, 100.0, 5);
  EXPECT_FALSE(cache.contains(4));
  EXPECT_TRUE(cache.contains(3));
}

}  // namespace
}  // namespace kestrin::bench

/*
 * Checks optimal_misses and lru_misses against two slow but simple models, an exhaustive search
 * and a linked list, on 400 short random logs. The generator has a fixed seed, so each test and
 * each cache size replays the same logs and a failure can be repeated. Logs draw from five keys,
 * so that hits, refills and full caches come up within a few accesses.
 */
#include "replay/reference_policies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <list>
#include <map>
#include <random>
#include <vector>

namespace kestrin::replay {
namespace {

// Log keys run from 0 to kKeys - 1. A small value keeps the search cheap: five keys give at most
// 32 sets of held keys.
constexpr std::uint64_t kKeys = 5;

// The fewest misses over every choice a cache of `size` could make on each miss (store the key
// or not, and which held key to drop), by search over the sets of held keys.
std::uint64_t fewest_misses(const std::vector<std::uint64_t>& keys, std::uint64_t size) {
  // Maps each reachable set, with bit k standing for key k, to the fewest misses that lead to it.
  // Keys must be below 32 to fit the mask.
  std::map<std::uint32_t, std::uint64_t> reached{{0, 0}};
  for (const std::uint64_t key : keys) {
    const std::uint32_t bit = std::uint32_t{1} << key;
    std::map<std::uint32_t, std::uint64_t> next;
    const auto reach = [&next](std::uint32_t held, std::uint64_t misses) {
      const auto [at, added] = next.emplace(held, misses);
      // Different choices can end in the same set. What follows depends on the set alone, so only
      // the cheaper way there is kept.
      if (!added) at->second = std::min(at->second, misses);
    };
    for (const auto& [held, misses] : reached) {
      if ((held & bit) != 0) {
        reach(held, misses);
        continue;
      }
      // Leaving the key out can win: for keys 0, 1, 0 and size 1, keeping 0 while 1 passes by
      // costs 2 misses, while storing 1 costs 3.
      reach(held, misses + 1);
      if (static_cast<std::uint64_t>(std::popcount(held)) < size) {
        reach(held | bit, misses + 1);
        continue;
      }
      // Tries each held key as the victim: with held 101 and bit 010, the sets 110 and 011 are
      // reached.
      for (std::uint32_t dropped = 1; dropped <= held; dropped <<= 1) {
        if ((held & dropped) != 0) reach((held & ~dropped) | bit, misses + 1);
      }
    }
    reached = std::move(next);
  }
  std::uint64_t fewest = UINT64_MAX;
  for (const auto& [held, misses] : reached) fewest = std::min(fewest, misses);
  return fewest;
}

// LRU as a list of the held keys, most recent first.
Misses list_lru(const std::vector<std::uint64_t>& keys, std::uint64_t size,
                const std::vector<double>& costs) {
  std::list<std::uint64_t> recency;
  Misses misses;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto held = std::find(recency.begin(), recency.end(), keys[i]);
    if (held != recency.end()) {
      recency.erase(held);
    } else {
      ++misses.count;
      misses.cost += costs[i];
      // The drop comes before the push, so the list never exceeds size. A hit was already unlinked
      // above and needs no room.
      if (recency.size() == size) recency.pop_back();
    }
    recency.push_front(keys[i]);
  }
  return misses;
}

struct RandomLog {
  std::vector<std::uint64_t> keys;
  std::vector<double> costs;
};

std::vector<RandomLog> random_logs() {
  std::mt19937_64 random(20261218);
  std::vector<RandomLog> logs(400);
  for (RandomLog& log : logs) {
    const std::size_t length = 1 + random() % 14;
    for (std::size_t i = 0; i < length; ++i) {
      log.keys.push_back(random() % kKeys);
      // Costs are whole numbers from 0 to 7, so their sums are exact in a double and the test can
      // compare them with EXPECT_EQ.
      log.costs.push_back(static_cast<double>(random() % 8));
    }
  }
  return logs;
}

class ReferencePoliciesTest : public testing::TestWithParam<std::uint64_t> {};

TEST_P(ReferencePoliciesTest, OptimumMissesTheFewestOfEveryChoice) {
  for (const RandomLog& log : random_logs()) {
    EXPECT_EQ(optimal_misses(log.keys, kKeys, GetParam()), fewest_misses(log.keys, GetParam()))
        << testing::PrintToString(log.keys);
  }
}

TEST_P(ReferencePoliciesTest, LruMissesWhatAListOfRecencyMisses) {
  for (const RandomLog& log : random_logs()) {
    const Misses expected = list_lru(log.keys, GetParam(), log.costs);
    const Misses weighted = lru_misses(log.keys, kKeys, GetParam(), log.costs);
    EXPECT_EQ(weighted.count, expected.count) << testing::PrintToString(log.keys);
    EXPECT_EQ(weighted.cost, expected.cost) << testing::PrintToString(log.keys);
    // With no costs given, each miss is expected to weigh 1, which makes cost equal count.
    const Misses unit = lru_misses(log.keys, kKeys, GetParam(), {});
    EXPECT_EQ(unit.count, expected.count);
    EXPECT_EQ(unit.cost, static_cast<double>(expected.count));
  }
}

// Sizes from one item to more than the keys.
INSTANTIATE_TEST_SUITE_P(Sizes, ReferencePoliciesTest, testing::Values(1, 2, 3, 4, 6));

}  // namespace
}  // namespace kestrin::replay

/*
 * Drives DeadlineHeap, which keeps one deadline per integer index and gives the earliest, through
 * short fixed scenarios and then long seeded random runs. Each random step is applied to the heap
 * and to Model, and the two are compared in size, earliest deadline and the deadline of each
 * index. An index without a deadline reads as kNever.
 */
#include "module/core/deadline_heap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <utility>

namespace kestrin::core {
namespace {

// The heap against a plain ordered model of (deadline, index) pairs.
class Model {
 public:
  // The old pair must go first. Moving index 3 from 5.0 to 2.0 without the erase would leave (5.0,
  // 3) in order_ beside the new pair, and the sizes would disagree.
  void set(std::uint32_t index, double deadline) {
    erase(index);
    deadlines_[index] = deadline;
    order_.emplace(deadline, index);
  }
  void erase(std::uint32_t index) {
    const auto found = deadlines_.find(index);
    if (found == deadlines_.end()) return;
    // Reads the deadline through the iterator before the next line invalidates it.
    order_.erase({found->second, index});
    deadlines_.erase(found);
  }
  void expect_matches(const DeadlineHeap& heap, std::uint32_t index_limit) const {
    ASSERT_EQ(heap.size(), order_.size());
    if (!order_.empty()) {
      EXPECT_EQ(heap.earliest_deadline(), order_.begin()->first);
      // Compares deadlines and not indexes, since with ties the heap may name a different index
      // than the model's first.
      EXPECT_EQ(heap.deadline(heap.earliest()), order_.begin()->first);
    }
    for (std::uint32_t index = 0; index < index_limit; ++index) {
      const auto found = deadlines_.find(index);
      EXPECT_EQ(heap.deadline(index),
                found == deadlines_.end() ? DeadlineHeap::kNever : found->second)
          << index;
    }
  }

 private:
  std::map<std::uint32_t, double> deadlines_;
  // The index in the pair keeps equal deadlines apart; a set of deadlines alone would merge them.
  std::set<std::pair<double, std::uint32_t>> order_;
};

TEST(DeadlineHeapTest, EmptyHeapReadsEveryIndexAsNever) {
  DeadlineHeap heap;
  EXPECT_TRUE(heap.empty());
  EXPECT_EQ(heap.deadline(7), DeadlineHeap::kNever);
  // Erasing an index that was not set has to be harmless; the random runs rely on this too.
  heap.erase(7);
  EXPECT_TRUE(heap.empty());
}

TEST(DeadlineHeapTest, PopsInDeadlineOrderWhateverTheOrderOfSets) {
  DeadlineHeap heap;
  const double deadlines[] = {5.0, 1.0, 4.0, 1.5, 9.0, 0.5, 3.0};
  for (std::uint32_t index = 0; index < 7; ++index) heap.set(index, deadlines[index]);
  double previous = -1.0;
  while (!heap.empty()) {
    EXPECT_LE(previous, heap.earliest_deadline());
    previous = heap.earliest_deadline();
    heap.erase(heap.earliest());
  }
  // The last deadline popped is the largest, which also shows that the loop ran.
  EXPECT_EQ(previous, 9.0);
}

TEST(DeadlineHeapTest, MovedDeadlinesReorderBothWays) {
  DeadlineHeap heap;
  for (std::uint32_t index = 0; index < 16; ++index) heap.set(index, 10.0 + index);
  // Indexes 0 to 15 start at 10 to 25. Index 15 moves from last to first, then to last again,
  // which leaves index 0 at 10; sending that to 50 leaves index 1 at 11.
  heap.set(15, 1.0);
  EXPECT_EQ(heap.earliest(), 15u);
  heap.set(15, 100.0);
  EXPECT_EQ(heap.earliest(), 0u);
  heap.set(0, 50.0);
  EXPECT_EQ(heap.earliest(), 1u);
}

TEST(DeadlineHeapTest, ClearForgetsEveryDeadline) {
  DeadlineHeap heap;
  heap.set(3, 1.0);
  heap.clear();
  EXPECT_TRUE(heap.empty());
  EXPECT_EQ(heap.deadline(3), DeadlineHeap::kNever);
  heap.set(3, 2.0);
  EXPECT_EQ(heap.earliest_deadline(), 2.0);
}

// How a randomized run picks deadlines: at random among a few values, so that ties are common;
// or as a cache with one time to live does, each later than the last, with now and then an
// earlier one (an item's own time to live) or a repeat of the latest.
enum class Deadlines { kFewValues, kMostlyAscending };

class DeadlineHeapRandomTest
    : public testing::TestWithParam<std::tuple<std::uint32_t, Deadlines>> {};

TEST_P(DeadlineHeapRandomTest, MatchesAnOrderedModel) {
  const auto [index_limit, kind] = GetParam();
  // A fixed seed per index count makes a failing run repeatable.
  std::mt19937 random(index_limit);
  std::uniform_int_distribution<std::uint32_t> pick(0, index_limit - 1);
  std::uniform_int_distribution<int> when(0, 20);
  std::uniform_int_distribution<int> action(0, 9);
  double latest = 0.0;
  // In the ascending kind, a draw of 0 goes back by up to 20 x 0.25 = 5 without moving latest, 1
  // repeats latest, and 2 to 20 advance it by 0.125. These steps are exact in binary, so ties are
  // true ties.
  const auto next_deadline = [&] {
    if (kind == Deadlines::kFewValues) return when(random) * 0.5;
    const int draw = when(random);
    if (draw == 0) return latest - when(random) * 0.25;
    if (draw > 1) latest += 0.125;
    return latest;
  };
  DeadlineHeap heap;
  Model model;
  for (int step = 0; step < 4000; ++step) {
    // Out of ten choices, six set a deadline, two erase a random index that may hold none, and two
    // remove the earliest.
    const int choice = action(random);
    if (choice < 6) {
      const std::uint32_t index = pick(random);
      const double deadline = next_deadline();
      heap.set(index, deadline);
      model.set(index, deadline);
    } else if (choice < 8) {
      const std::uint32_t index = pick(random);
      heap.erase(index);
      model.erase(index);
    } else if (!heap.empty()) {
      // The heap's own choice is erased from both sides, so a tie broken differently cannot make
      // them drift apart.
      const std::uint32_t index = heap.earliest();
      heap.erase(index);
      model.erase(index);
    }
    model.expect_matches(heap, index_limit);
  }
}

INSTANTIATE_TEST_SUITE_P(IndexCounts, DeadlineHeapRandomTest,
                         testing::Combine(testing::Values(1u, 2u, 17u, 300u),
                                          testing::Values(Deadlines::kFewValues,
                                                          Deadlines::kMostlyAscending)));

}  // namespace
}  // namespace kestrin::core

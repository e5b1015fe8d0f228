// Storage that grows with what is held: a sparse sketch counts and estimates exactly as the full
// sketch does, before and after it becomes one; a key index whose direct part grows finds what
// one sized for its bound finds; and a cache built with both takes the same decisions.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cache/key_index.h"
#include "cache/recommended_settings.h"
#include "controller/kestrin.h"
#include "sketch/count_min_sketch.h"
#include "tests/cpp/test_support.h"

namespace kestrin {
namespace {

::testing::AssertionResult same_counters(const CountMinSketch& a, const CountMinSketch& b) {
  if (a.width() != b.width() || a.depth() != b.depth()) {
    return ::testing::AssertionFailure() << "dimensions differ";
  }
  for (std::uint32_t row = 0; row < a.depth(); ++row) {
    for (std::uint32_t column = 0; column < a.width(); ++column) {
      if (a.counter(row, column) != b.counter(row, column)) {
        return ::testing::AssertionFailure() << "row " << row << " column " << column;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

struct SketchCase {
  const char* name;
  std::uint32_t width;
  std::uint32_t depth;
  std::uint32_t counter_bits;
  // Distinct keys counted: few stay sparse, many make the sketch full.
  std::uint64_t keys;
  bool ends_full;
};

class SparseSketchTest : public ::testing::TestWithParam<SketchCase> {};

TEST_P(SparseSketchTest, CountsAndEstimatesAsTheFullSketchThroughAddsAndReduces) {
  const SketchCase sketch_case = GetParam();
  CountMinSketch full = CountMinSketch::with_dimensions(sketch_case.width, sketch_case.depth, 7,
                                                        sketch_case.counter_bits);
  CountMinSketch sparse = CountMinSketch::with_dimensions(sketch_case.width, sketch_case.depth, 7,
                                                          sketch_case.counter_bits, true);
  ASSERT_FALSE(full.sparse());
  ASSERT_TRUE(sparse.sparse());
  std::mt19937_64 random(3);
  for (int i = 0; i < 4000; ++i) {
    // Skewed, so that some counters saturate and halving leaves zeros among the nonzero ones.
    const std::uint64_t key = random() % 4 == 0 ? random() % 3 : random() % sketch_case.keys;
    ASSERT_EQ(sparse.add(key), full.add(key)) << i;
    ASSERT_EQ(sparse.estimate(key + 1), full.estimate(key + 1)) << i;
    if (i % 7 == 0) {
      // An entry leaving with its hits raises its key's counters.
      sparse.raise_to(key + 2, static_cast<std::uint32_t>(i % 13));
      full.raise_to(key + 2, static_cast<std::uint32_t>(i % 13));
    }
    if (i % 500 == 499) {
      sparse.reduce();
      full.reduce();
      ASSERT_TRUE(same_counters(sparse, full)) << i;
    }
  }
  EXPECT_EQ(sparse.sparse(), !sketch_case.ends_full);
  const std::vector<std::uint64_t> probes = {0, 1, 2, 99, 12345};
  std::vector<std::uint32_t> batched(probes.size());
  sparse.estimate_batch(probes.data(), probes.size(), batched.data());
  for (std::size_t i = 0; i < probes.size(); ++i) EXPECT_EQ(batched[i], full.estimate(probes[i]));
  // A copy is as independent as a full one, and doubling keeps the same counters.
  CountMinSketch copy = sparse;
  copy.add(5);
  EXPECT_TRUE(same_counters(sparse, full));
  sparse.double_width();
  full.double_width();
  EXPECT_FALSE(sparse.sparse());
  EXPECT_TRUE(same_counters(sparse, full));
}

INSTANTIATE_TEST_SUITE_P(
    Sketches, SparseSketchTest,
    ::testing::Values(SketchCase{"FourBitsFewKeys", 4096, 3, 4, 12, false},
                      SketchCase{"FourBitsManyKeys", 4096, 3, 4, 3000, true},
                      SketchCase{"EightBitsOddWidth", 3001, 4, 8, 2000, true},
                      SketchCase{"ThirtyTwoBitsFewKeys", 1024, 2, 32, 6, false},
                      SketchCase{"ThirtyTwoBitsManyKeys", 1024, 5, 32, 500, true}),
    [](const ::testing::TestParamInfo<SketchCase>& param) {
      return std::string(param.param.name);
    });

TEST(SparseSketchTest, TooSmallATableIsFullFromTheStart) {
  EXPECT_FALSE(CountMinSketch::with_dimensions(64, 3, 7, 4, true).sparse());
  EXPECT_FALSE(CountMinSketch::with_dimensions(4096, 0, 7, 4, true).sparse());
}

// The same operations on an index whose direct part is sized for its bound and on one whose
// direct part grows: tagged keys, below the bound and past it, inserted, moved, erased, cleared.
TEST(GrowingKeyIndexTest, FindsWhatAnIndexSizedForItsBoundFinds) {
  for (const bool tagged : {false, true}) {
    constexpr std::uint64_t kBound = 300;
    KeyIndex sized(kBound, tagged);
    KeyIndex growing(kBound, tagged, true);
    std::mt19937_64 random(11);
    const auto key_of = [&](std::uint64_t low) {
      return tagged ? ((random() % 5 + 1) << 32) | low : low;
    };
    std::vector<std::uint64_t> held;
    for (int i = 0; i < 3000; ++i) {
      const std::uint64_t draw = random() % 10;
      if (draw < 6 || held.empty()) {
        // Mostly below the bound, growing with i; a few hashed keys past it.
        const std::uint64_t low =
            draw == 0 ? kBound + random() % 1000 : random() % (1 + std::min<std::uint64_t>(kBound - 1, static_cast<std::uint64_t>(i) / 8));
        bool present = false;
        for (const std::uint64_t key : held) present = present || (key & 0xFFFFFFFFu) == low;
        if (present) continue;
        const std::uint64_t key = key_of(low);
        for (KeyIndex* index : {&sized, &growing}) {
          ItemLocation location{};
          std::uint64_t hint = 0;
          ASSERT_FALSE(index->find(key, location, hint));
          if (index->make_room_for(key)) hint = KeyIndex::kNotFound;
          index->insert_absent(key, static_cast<std::uint64_t>(i % 3), static_cast<std::uint64_t>(i), hint);
        }
        held.push_back(key);
      } else if (draw < 8) {
        const std::uint64_t key = held[random() % held.size()];
        for (KeyIndex* index : {&sized, &growing}) index->insert_or_assign(key, 2, 7);
      } else {
        const std::size_t at = random() % held.size();
        for (KeyIndex* index : {&sized, &growing}) ASSERT_TRUE(index->erase(held[at]));
        held.erase(held.begin() + static_cast<std::ptrdiff_t>(at));
      }
      if (i == 1500) {
        const KeyIndex copy = growing;
        growing = copy;
      }
      if (i == 2000) {
        sized.clear();
        growing.clear();
        held.clear();
      }
      ASSERT_EQ(growing.size(), sized.size()) << i;
      for (std::uint64_t low = 0; low < kBound + 8; ++low) {
        for (const std::uint64_t key : {low, (std::uint64_t{3} << 32) | low}) {
          ItemLocation a{};
          ItemLocation b{};
          ASSERT_EQ(growing.find(key, a), sized.find(key, b)) << i << " " << key;
          EXPECT_EQ(a.block_index, b.block_index);
          EXPECT_EQ(a.slot, b.slot);
        }
      }
    }
  }
}

struct LeanCase {
  const char* name;
  bool sparse_sketch;
  bool grow_key_index;
};

class LeanStorageTest : public ::testing::TestWithParam<LeanCase> {};

// The package's settings with every lean setting off, against the same with the case's on:
// cache-aside traffic over a drifting hot set, through the fill and past many decisions.
TEST_P(LeanStorageTest, HoldsAndDecidesAsTheCacheWithFullStorage) {
  const LeanCase lean = GetParam();
  CacheSettings full_settings = recommended_settings(256);
  full_settings.sparse_sketch = false;
  full_settings.grow_key_index = false;
  full_settings.decision_window_multiplier = 1;
  CacheSettings lean_settings = full_settings;
  lean_settings.sparse_sketch = lean.sparse_sketch;
  lean_settings.grow_key_index = lean.grow_key_index;
  Kestrin full(full_settings);
  Kestrin lean_cache(lean_settings);
  std::mt19937_64 random(13);
  for (int i = 0; i < 60000; ++i) {
    const std::uint64_t drift = static_cast<std::uint64_t>(i / 5000) * 100;
    // Keys below the direct bound (257) and past it, so both parts of the index are used.
    const std::uint64_t key = random() % 8 == 0 ? random() % 2000 : drift % 600 + random() % 300;
    const double cost = 1.0 + static_cast<double>(key % 5);
    for (Kestrin* cache : {&full, &lean_cache}) {
      if (!cache->get_item(key)) cache->insert_item(key, cost, 1);
      while (cache->evict_item()) {
      }
    }
    if (i % 997 == 0) {
      ASSERT_EQ(lean_cache.keys(), full.keys()) << i;
    }
  }
  EXPECT_EQ(lean_cache.keys(), full.keys());
  EXPECT_GT(full.decision_count(), 10u);
  EXPECT_EQ(lean_cache.move_count(), full.move_count());
  EXPECT_EQ(lean_cache.live_cache().block_quanta(), full.live_cache().block_quanta());
  ASSERT_EQ(lean_cache.decisions().size(), full.decisions().size());
  for (std::size_t i = 0; i < full.decisions().size(); ++i) {
    EXPECT_EQ(lean_cache.decisions()[i].operation, full.decisions()[i].operation);
    EXPECT_EQ(lean_cache.decisions()[i].candidate, full.decisions()[i].candidate);
  }
  if (lean.sparse_sketch) {
    EXPECT_FALSE(lean_cache.live_cache().sketch().sparse());
  }
}

INSTANTIATE_TEST_SUITE_P(Settings, LeanStorageTest,
                         ::testing::Values(LeanCase{"SparseSketch", true, false},
                                           LeanCase{"GrowingKeyIndex", false, true},
                                           LeanCase{"Both", true, true}),
                         [](const ::testing::TestParamInfo<LeanCase>& param) {
                           return std::string(param.param.name);
                         });

// An owner's tagged indices, taken from a free pool in any order as the package's are not, so
// that a key lands past the bits of sampled indices before lower ones: the bits that grow tell
// each index's sampling as bits for every index do: the same accesses reach the simulations.
TEST(LeanStorageTest, TaggedIndicesTakenInAnyOrderDecideAsWithEveryIndexsBits) {
  CacheSettings full_settings = recommended_settings(1024);
  full_settings.dense_keys_tagged = true;
  full_settings.sample_rate = 4;
  full_settings.decision_window_multiplier = 1;
  full_settings.grow_key_index = false;
  CacheSettings lean_settings = full_settings;
  lean_settings.grow_key_index = true;
  Kestrin full(full_settings);
  Kestrin lean(lean_settings);
  std::mt19937_64 random(17);
  std::vector<std::uint64_t> free_indices;
  for (std::uint64_t index = 0; index <= 1024; ++index) free_indices.push_back(index);
  std::vector<std::uint64_t> key_of_index(1025, 0);
  std::vector<std::uint64_t> held;
  for (int i = 0; i < 40000; ++i) {
    if (!held.empty() && random() % 3 != 0) {
      // Phases that favour the newest keys, then the oldest held ones, so that layouts differ.
      const std::size_t reach = std::min<std::size_t>(held.size(), 64);
      const std::size_t offset = static_cast<std::size_t>(random() % reach);
      const std::uint64_t key =
          (i / 5000) % 2 == 0 ? held[held.size() - 1 - offset] : held[offset];
      ASSERT_EQ(lean.get_item(key).has_value(), full.get_item(key).has_value()) << i;
      ASSERT_EQ(lean.sampled_accesses(), full.sampled_accesses()) << i;
      continue;
    }
    const std::size_t at = random() % free_indices.size();
    const std::uint64_t index = free_indices[at];
    free_indices.erase(free_indices.begin() + static_cast<std::ptrdiff_t>(at));
    const std::uint64_t key = ((random() % 3000 + 1) << 32) | index;
    const double cost = 1.0 + static_cast<double>(key % 7);
    ASSERT_EQ(lean.insert_item(key, cost, 1), full.insert_item(key, cost, 1)) << i;
    ASSERT_EQ(lean.sampled_accesses(), full.sampled_accesses()) << i;
    held.push_back(key);
    for (Kestrin* cache : {&full, &lean}) {
      while (const std::optional<CacheItem> evicted = cache->evict_item()) {
        if (cache != &full) continue;
        const std::uint64_t gone = evicted->key;
        held.erase(std::find(held.begin(), held.end(), gone));
        free_indices.push_back(gone & 0xFFFFFFFFu);
      }
    }
    if (!full.contains(key)) {
      held.erase(std::find(held.begin(), held.end(), key));
      free_indices.push_back(index);
    }
  }
  EXPECT_EQ(lean.keys(), full.keys());
  EXPECT_GT(full.decision_count(), 10u);
  EXPECT_EQ(lean.decision_count(), full.decision_count());
  EXPECT_EQ(lean.move_count(), full.move_count());
  EXPECT_EQ(lean.live_cache().block_quanta(), full.live_cache().block_quanta());
}

TEST(LeanStorageTest, ACacheHoldingAFewKeysKeepsItsSketchSparse) {
  Kestrin cache(recommended_settings(4096));
  for (std::uint64_t key = 0; key < 4; ++key) cache.insert_item(key, 1.0, 1);
  EXPECT_TRUE(cache.live_cache().sketch().sparse());
}

}  // namespace
}  // namespace kestrin

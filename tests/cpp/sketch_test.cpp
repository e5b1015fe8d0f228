/*
 * Drives CountMinSketch with fixed seeds and compares it with a second reckoning: numbers worked
 * by hand, a plain table of counters updated by the same rule, or exact counts of a stream.
 * column_of repeats the sketch's choice of cell, which lets the tests look at the very counter a
 * key lands in. The models therefore depend on that choice and on conservative update, and a
 * change to either must be made in both places. Estimates are read singly and in batches, before
 * and after halving, widening and copying. Each random engine has a fixed seed, so a failure
 * repeats.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "sketch/count_min_sketch.h"

namespace kestrin {
namespace {

// The largest 32-bit value. It is the minimum over no rows, and so the answer of a sketch without
// rows; the models also start their minimum from it.
constexpr std::uint32_t kNoCount = 4294967295U;

// The modulus is the current width, so the result for a key can change after double_width. The
// sketch must have at least one column.
std::uint32_t column_of(const CountMinSketch& sketch, std::uint64_t key, std::uint32_t row) {
  return sketch.hash(key, row) % sketch.width();
}

// Row by row through counter(), so packed and full-width counters come out in the same form. Two
// results can be compared cell by cell when the dimensions are equal.
std::vector<std::uint32_t> all_counters(const CountMinSketch& sketch) {
  std::vector<std::uint32_t> counters;
  for (std::uint32_t row = 0; row < sketch.depth(); ++row) {
    for (std::uint32_t column = 0; column < sketch.width(); ++column) {
      counters.push_back(sketch.counter(row, column));
    }
  }
  return counters;
}

struct WidthCase {
  double error;
  std::uint32_t width;
};

class SketchWidthTest : public ::testing::TestWithParam<WidthCase> {};

// The width is 2 / error rounded up: 0.3 gives 6.67 and so 7 columns, while 3.0 gives 0.67 and so
// 1. The smallest error, 1e-9, gives 2,000,000,000, which still fits in 32 bits.
TEST_P(SketchWidthTest, HasTwoOverErrorColumnsRoundedUp) {
  // Probability 0 gives no rows, so even the widest case allocates nothing.
  const CountMinSketch sketch(GetParam().error, 0.0, 1);
  EXPECT_EQ(sketch.width(), GetParam().width);
  EXPECT_EQ(CountMinSketch::width_for(GetParam().error), GetParam().width);
}

INSTANTIATE_TEST_SUITE_P(Errors, SketchWidthTest,
                         ::testing::Values(WidthCase{0.01, 200}, WidthCase{0.001, 2000},
                                           WidthCase{0.3, 7}, WidthCase{0.5, 4}, WidthCase{2.0, 1},
                                           WidthCase{3.0, 1}, WidthCase{1e-9, 2000000000}));

struct DepthCase {
  double probability;
  std::uint32_t depth;
};

class SketchDepthTest : public ::testing::TestWithParam<DepthCase> {};

// The depth is the base-2 logarithm of 1 / (1 - probability), rounded up. For 0.9 that is 3.32 and
// so 4 rows; for 0.99 it is 6.64 and so 7. Probability 0 gives the logarithm of 1, hence no rows.
// Each row has one seed.
TEST_P(SketchDepthTest, HasLogTwoOfOneOverMissRowsRoundedUp) {
  const CountMinSketch sketch(0.3, GetParam().probability, 1);
  EXPECT_EQ(sketch.depth(), GetParam().depth);
  EXPECT_EQ(sketch.seeds().size(), GetParam().depth);
}

INSTANTIATE_TEST_SUITE_P(Probabilities, SketchDepthTest,
                         ::testing::Values(DepthCase{0.0, 0}, DepthCase{0.25, 1}, DepthCase{0.5, 1},
                                           DepthCase{0.75, 2}, DepthCase{0.9, 4},
                                           DepthCase{0.99, 7}, DepthCase{0.999, 10}));

TEST(SketchWithoutRows, EstimatesTheLargestCountAndIgnoresAddAndReduce) {
  CountMinSketch default_built;
  CountMinSketch no_rows(0.01, 0.0, 7);
  // Pointers, because an initializer list of sketches would hold constant copies, and add and
  // reduce could not be called on them.
  for (CountMinSketch* sketch : {&default_built, &no_rows}) {
    EXPECT_EQ(sketch->depth(), 0U);
    EXPECT_TRUE(sketch->seeds().empty());
    for (const std::uint64_t key : {0ULL, 1ULL, 0xFFFFFFFFFFFFFFFFULL}) {
      sketch->add(key);
      EXPECT_EQ(sketch->add(key), kNoCount);
      // Comes between the two checks to show that the answer is not a stored count: halving does
      // not lower it.
      sketch->reduce();
      EXPECT_EQ(sketch->estimate(key), kNoCount);
    }
  }
}

struct BatchCase {
  const char* name;
  std::uint32_t width;
  std::uint32_t depth;
  // Keys in one estimate_batch call: more than one pass of the batch when depth x count > 256.
  std::size_t count;
};

class SketchBatchTest : public ::testing::TestWithParam<BatchCase> {};

// A small, crowded sketch, so that keys share counters and a wrong cell shows as a wrong
// minimum.
TEST_P(SketchBatchTest, EstimatesEachKeyAsEstimateDoes) {
  const BatchCase& c = GetParam();
  CountMinSketch sketch = CountMinSketch::with_dimensions(c.width, c.depth, 11);
  std::mt19937_64 random(5);
  // Keys below 300 are added but keys below 400 are looked up, so the batch also meets keys that
  // were never counted.
  for (int i = 0; i < 5000; ++i) sketch.add(random() % 300);
  std::vector<std::uint64_t> keys(c.count);
  for (std::uint64_t& key : keys) key = random() % 400;
  // A slot that the call leaves unwritten keeps this 7 and is then compared as it stands. Without
  // rows, for example, each slot must become 4294967295.
  std::vector<std::uint32_t> batched(c.count, 7);
  // In the case without keys the vectors are empty and the pointers may be null, so the call must
  // not read or write through them.
  sketch.estimate_batch(keys.data(), keys.size(), batched.data());
  for (std::size_t i = 0; i < c.count; ++i) {
    EXPECT_EQ(batched[i], sketch.estimate(keys[i])) << "key " << keys[i] << " at " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Dimensions, SketchBatchTest,
                         ::testing::Values(BatchCase{"FourRowsOnePass", 64, 4, 17},
                                           BatchCase{"FourRowsSeveralPasses", 64, 4, 200},
                                           BatchCase{"FiftyThreeRowsFourKeysAPass", 32, 53, 31},
                                           BatchCase{"OneRow", 16, 1, 300},
                                           BatchCase{"NoRows", 16, 0, 9},
                                           BatchCase{"NoKeys", 64, 4, 0}),
                         [](const ::testing::TestParamInfo<BatchCase>& row) {
                           return row.param.name;
                         });

// The tag is the high half: keys that differ only in the low half are one key, in every
// lookup, and keys of different tags are counted apart.
TEST(SketchTags, CountAndEstimateAKeyByItsHighHalfAlone) {
  CountMinSketch sketch = CountMinSketch::with_dimensions(4096, 3, 13, 4);
  // Called before the first add, so that all counts are placed by the same half of the key.
  sketch.count_tags();
  const std::uint64_t tag = std::uint64_t{0x9E3779B9} << 32;
  // Five keys with one tag and low halves 0 to 4. They must land in one set of counters and add up
  // to 5, which the 4-bit counters can hold.
  for (std::uint64_t index = 0; index < 5; ++index) sketch.add(tag | index);
  sketch.add(std::uint64_t{7} << 32);
  // The tag with an empty low half, the same tag with a low half that was never added, the tag
  // counted once, and a tag never seen. The last must give 0, so it must not share a counter in
  // every row with a counted tag.
  const std::vector<std::uint64_t> probes = {tag, tag | 0xFFFFFFFFu, std::uint64_t{7} << 32,
                                             std::uint64_t{8} << 32};
  const std::vector<std::uint32_t> expected = {5, 5, 1, 0};
  std::vector<std::uint32_t> batched(probes.size(), kNoCount);
  sketch.estimate_batch(probes.data(), probes.size(), batched.data());
  for (std::size_t i = 0; i < probes.size(); ++i) {
    EXPECT_EQ(sketch.estimate(probes[i]), expected[i]) << i;
    EXPECT_EQ(batched[i], expected[i]) << i;
  }
}

TEST(SketchCounting, FreshSketchEstimatesZero) {
  const CountMinSketch sketch(0.01, 0.99, 42);
  for (std::uint64_t key = 0; key < 1000; ++key) EXPECT_EQ(sketch.estimate(key), 0U) << key;
  EXPECT_EQ(sketch.estimate(0xFFFFFFFFFFFFFFFFULL), 0U);
}

class SketchRepeatedAddTest : public ::testing::TestWithParam<std::uint32_t> {};

// The halvings round down, and two of them equal a division by 4: 7 becomes 3 and then 1, and 7 /
// 4 is also 1. The odd counts among the cases are there for the rounding.
TEST_P(SketchRepeatedAddTest, CountsEveryAddInEveryRowAndReduceHalvesIt) {
  const std::uint32_t times = GetParam();
  CountMinSketch sketch(0.01, 0.99, 42);
  const std::uint64_t key = 123456789;
  // A single key has the sketch to itself, so no other key can raise the estimate and it must be
  // exact.
  for (std::uint32_t i = 0; i < times; ++i) sketch.add(key);
  EXPECT_EQ(sketch.estimate(key), times);
  // Conservative update raises every row's counter while they are all at the minimum.
  for (std::uint32_t row = 0; row < sketch.depth(); ++row) {
    EXPECT_EQ(sketch.counter(row, column_of(sketch, key, row)), times) << "row " << row;
  }
  sketch.reduce();
  EXPECT_EQ(sketch.estimate(key), times / 2);
  sketch.reduce();
  EXPECT_EQ(sketch.estimate(key), times / 4);
}

INSTANTIATE_TEST_SUITE_P(Counts, SketchRepeatedAddTest, ::testing::Values(1U, 2U, 3U, 7U, 100U));

TEST(SketchCounting, ReduceHalvesEveryCounterRoundingDown) {
  CountMinSketch sketch(0.3, 0.99, 5);
  std::mt19937 keys(9);
  // 40 keys in 7 columns crowd the rows, so the counters hold sums of several keys before the
  // halving.
  for (int i = 0; i < 500; ++i) sketch.add(keys() % 40);
  const std::vector<std::uint32_t> before = all_counters(sketch);
  sketch.reduce();
  const std::vector<std::uint32_t> after = all_counters(sketch);
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i], before[i] >> 1) << i;
}

TEST(SketchCounting, ConservativeUpdateLeavesCountersAboveTheMinimumAlone) {
  // Two rows of seven columns: find B sharing A's first-row counter but not its second.
  CountMinSketch sketch(0.3, 0.75, 42);
  ASSERT_EQ(sketch.depth(), 2U);
  const std::uint64_t a = 1;
  std::uint64_t b = 2;
  // Goes on until B matches A in row 0 and differs in row 1. With 7 columns about 6 keys in 49 do
  // so, so finding none among nearly a thousand would mean that the rows are tied together.
  while (b < 1000 && (column_of(sketch, b, 0) != column_of(sketch, a, 0) ||
                      column_of(sketch, b, 1) == column_of(sketch, a, 1))) {
    ++b;
  }
  ASSERT_LT(b, 1000U) << "the rows do not hash independently";
  const std::uint32_t shared = column_of(sketch, a, 0);
  const std::uint32_t own = column_of(sketch, a, 1);

  // A leaves 3 in the shared counter and 3 in its own. B then starts with 3 and 0: its first three
  // adds raise only the 0, and the last two raise both to 5. A's own counter is untouched at 3.
  for (int i = 0; i < 3; ++i) sketch.add(a);
  for (int i = 0; i < 5; ++i) sketch.add(b);
  ASSERT_EQ(sketch.counter(0, shared), 5U);
  ASSERT_EQ(sketch.counter(1, own), 3U);
  ASSERT_EQ(sketch.estimate(a), 3U);
  ASSERT_EQ(sketch.estimate(b), 5U);

  // A's counters are 5 and 3, so only the 3 is at the minimum and rises. Plain counting would have
  // made the shared counter 6 and pushed up B's estimate as well.
  sketch.add(a);
  EXPECT_EQ(sketch.counter(0, shared), 5U);
  EXPECT_EQ(sketch.counter(1, own), 4U);
  EXPECT_EQ(sketch.estimate(a), 4U);
  EXPECT_EQ(sketch.estimate(b), 5U);
}

// Each row count takes its own code path (fixed loops up to eight rows, a counted loop beyond),
// so every one is checked against a plain model of the counters: conservative update at
// column hash mod width, estimate the minimum over the rows.
class SketchDepthModelTest : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(SketchDepthModelTest, AddAndEstimateMatchAPlainModelOfTheCounters) {
  const std::uint32_t depth = GetParam();
  // 60 keys share 13 columns, so collisions are certain and the rows often disagree, which is
  // where the choice of counters to raise matters.
  CountMinSketch sketch = CountMinSketch::with_dimensions(13, depth, 21);
  std::vector<std::vector<std::uint32_t>> model(depth, std::vector<std::uint32_t>(13, 0));
  const auto model_estimate = [&](std::uint64_t key) {
    std::uint32_t minimum = kNoCount;
    for (std::uint32_t row = 0; row < depth; ++row) {
      minimum = std::min(minimum, model[row][column_of(sketch, key, row)]);
    }
    return minimum;
  };
  std::mt19937_64 keys(depth);
  for (int i = 0; i < 2000; ++i) {
    const std::uint64_t key = keys() % 60;
    // Taken before any row changes. If it were worked out again inside the loop, raising one row
    // could raise the minimum, and a later row would be judged by the wrong value.
    const std::uint32_t minimum = model_estimate(key);
    for (std::uint32_t row = 0; row < depth; ++row) {
      std::uint32_t& counter = model[row][column_of(sketch, key, row)];
      if (counter == minimum) ++counter;
    }
    // add answers the estimate after its own count.
    ASSERT_EQ(sketch.add(key), model_estimate(key)) << i;
  }
  for (std::uint32_t row = 0; row < depth; ++row) {
    for (std::uint32_t column = 0; column < 13; ++column) {
      ASSERT_EQ(sketch.counter(row, column), model[row][column]) << row << ", " << column;
    }
  }
  std::vector<std::uint64_t> probes(60);
  for (std::uint64_t key = 0; key < 60; ++key) probes[key] = key;
  // From 5 rows on, 60 keys need more than one pass of the batch (5 x 60 = 300, above 256), so the
  // deeper cases also cover the step from one pass to the next.
  std::vector<std::uint32_t> batched(60);
  sketch.estimate_batch(probes.data(), probes.size(), batched.data());
  for (std::uint64_t key = 0; key < 60; ++key) {
    EXPECT_EQ(sketch.estimate(key), model_estimate(key)) << key;
    EXPECT_EQ(batched[key], model_estimate(key)) << key;
  }
}

INSTANTIATE_TEST_SUITE_P(Depths, SketchDepthModelTest,
                         ::testing::Values(1U, 2U, 3U, 4U, 5U, 6U, 7U, 8U, 9U, 20U));

// Narrow counters: the same model, but a counter at its largest value stays there, and reduce
// halves each counter of a word without letting bits cross into its neighbour. Widths that are
// not a multiple of a word's counters leave part of each row's last word unused; a hot key
// saturates its counters while the others keep counting.
struct NarrowCase {
  const char* name;
  std::uint32_t counter_bits;
  std::uint32_t width;
  std::uint32_t depth;
};

class SketchNarrowCounterTest : public ::testing::TestWithParam<NarrowCase> {};

TEST_P(SketchNarrowCounterTest, MatchesASaturatingModelThroughAddsRaisesAndReduces) {
  const NarrowCase& c = GetParam();
  CountMinSketch sketch = CountMinSketch::with_dimensions(c.width, c.depth, 21, c.counter_bits);
  ASSERT_EQ(sketch.counter_bits(), c.counter_bits);
  // Four bits hold up to 15. The 32-bit case is kept apart because shifting a 32-bit value by 32
  // is undefined.
  const std::uint32_t largest = c.counter_bits == 32 ? kNoCount : (1U << c.counter_bits) - 1;
  std::vector<std::vector<std::uint32_t>> model(c.depth, std::vector<std::uint32_t>(c.width, 0));
  const auto model_estimate = [&](std::uint64_t key) {
    std::uint32_t minimum = kNoCount;
    for (std::uint32_t row = 0; row < c.depth; ++row) {
      minimum = std::min(minimum, model[row][column_of(sketch, key, row)]);
    }
    return minimum;
  };
  // The assertions need a function that returns void, and a failed one leaves only this lambda,
  // not the test.
  const auto expect_model = [&](int step) {
    for (std::uint32_t row = 0; row < c.depth; ++row) {
      for (std::uint32_t column = 0; column < c.width; ++column) {
        ASSERT_EQ(sketch.counter(row, column), model[row][column])
            << "step " << step << ", row " << row << ", column " << column;
      }
    }
  };
  std::mt19937_64 keys(c.counter_bits);
  // There are 9000 steps between halvings, 1800 or more of them for key 0, enough to fill 4-bit
  // and 8-bit counters. A counter rises by at most one per add and raises stop at 22, so 40000
  // steps cannot fill 16 bits.
  for (int i = 0; i < 40000; ++i) {
    // Key 0 is a fifth of the stream: far past 15 between two reductions.
    const std::uint64_t key = i % 5 == 0 ? 0 : keys() % 90;
    const std::uint32_t minimum = model_estimate(key);
    for (std::uint32_t row = 0; row < c.depth; ++row) {
      std::uint32_t& counter = model[row][column_of(sketch, key, row)];
      // At the largest value the add is dropped. One more would wrap to 0 and take the estimate
      // below the true count.
      if (counter == minimum && minimum != largest) ++counter;
    }
    ASSERT_EQ(sketch.add(key), model_estimate(key)) << i;
    if (i % 7 == 3) {
      // Raised to at least a count (up to the largest a counter holds), never lowered.
      const std::uint64_t raised = keys() % 90;
      // Runs from 0 to 22. The low values must leave higher counters alone, and those above 15
      // must stop at 15 in a 4-bit counter.
      const std::uint32_t target = static_cast<std::uint32_t>(i % 23);
      for (std::uint32_t row = 0; row < c.depth; ++row) {
        std::uint32_t& counter = model[row][column_of(sketch, raised, row)];
        counter = std::max(counter, std::min(target, largest));
      }
      sketch.raise_to(raised, target);
      ASSERT_EQ(sketch.estimate(raised), model_estimate(raised)) << i;
    }
    if (i % 9000 == 8999) {
      // Checked on both sides of the halving, so that a mismatch can be laid either to the adds
      // before it or to reduce itself.
      expect_model(i);
      for (auto& row : model) {
        for (std::uint32_t& counter : row) counter >>= 1;
      }
      sketch.reduce();
      expect_model(i);
    }
  }
  // The last halving is at step 35999, so this covers the 4000 steps that follow it.
  expect_model(40000);
  std::vector<std::uint64_t> probes(90);
  for (std::uint64_t key = 0; key < 90; ++key) probes[key] = key;
  std::vector<std::uint32_t> batched(90);
  sketch.estimate_batch(probes.data(), probes.size(), batched.data());
  for (std::uint64_t key = 0; key < 90; ++key) {
    EXPECT_EQ(sketch.estimate(key), model_estimate(key)) << key;
    EXPECT_EQ(batched[key], model_estimate(key)) << key;
  }
}

// A 32-bit word holds 8 counters of 4 bits, so a width of 64 fills 8 words, while 13 takes 2 words
// with 3 places unused and 21 takes 3 words with 3 unused. At 8 bits, 30 counters leave 2 places
// free; at 16 bits, 7 leave 1.
INSTANTIATE_TEST_SUITE_P(
    CounterBits, SketchNarrowCounterTest,
    ::testing::Values(NarrowCase{"FourBitsWholeWords", 4, 64, 3},
                      NarrowCase{"FourBitsPartWord", 4, 13, 4},
                      NarrowCase{"FourBitsManyRows", 4, 21, 11},
                      NarrowCase{"EightBits", 8, 30, 3}, NarrowCase{"SixteenBits", 16, 7, 2},
                      NarrowCase{"ThirtyTwoBits", 32, 13, 3},
                      NarrowCase{"ThirtyTwoBitsPowerOfTwoWidth", 32, 16, 3}),
    [](const ::testing::TestParamInfo<NarrowCase>& row) { return row.param.name; });

TEST(SketchNarrowCounters, UseTheColumnsAndSeedsOfThirtyTwoBitCounters) {
  CountMinSketch wide = CountMinSketch::with_dimensions(50, 3, 8);
  CountMinSketch narrow = CountMinSketch::with_dimensions(50, 3, 8, 4);
  EXPECT_EQ(narrow.seeds(), wide.seeds());
  for (std::uint64_t key = 0; key < 200; ++key) {
    wide.add(key % 37);
    narrow.add(key % 37);
  }
  // Each key counted at most six times: below 15, so the two agree everywhere.
  EXPECT_EQ(all_counters(narrow), all_counters(wide));
  // Each row is rounded up to whole 4-byte words: 50 counters of 4 bits are 200 bits, so 7 words a
  // row, over 3 rows. At 32 bits each counter is a word of its own.
  EXPECT_EQ(CountMinSketch::table_bytes(50, 3, 4), 7U * 3 * 4);
  EXPECT_EQ(CountMinSketch::table_bytes(50, 3, 32), 50U * 3 * 4);
}

// Doubling the width keeps every estimate, and counting goes on at the wider columns: each
// width (odd and even) and depth against a sketch counted the same way.
struct DoublingCase {
  std::uint32_t counter_bits;
  std::uint32_t width;
  std::uint32_t depth;
};

class SketchDoublingTest : public ::testing::TestWithParam<DoublingCase> {};

// Works because a column at twice the width, taken modulo the old width, is the old column. For
// width 13 a hash of 43 gives column 4; at width 26 it gives 17, and 17 modulo 13 is again 4. If
// both columns start with the old counter, no estimate changes.
TEST_P(SketchDoublingTest, KeepsEveryEstimateAndCountsOnAtTheWiderColumns) {
  const DoublingCase c = GetParam();
  CountMinSketch sketch = CountMinSketch::with_dimensions(c.width, c.depth, 5, c.counter_bits);
  const std::uint32_t largest = c.counter_bits == 32 ? kNoCount : (1U << c.counter_bits) - 1;
  std::mt19937_64 keys(c.width);
  std::vector<std::uint32_t> counts(200, 0);
  // About 15 adds a key in this round and 30 by the end, so 4-bit counters reach their limit of 15
  // and the last check has to cap the true count.
  for (int i = 0; i < 3000; ++i) {
    const std::uint64_t key = keys() % counts.size();
    sketch.add(key);
    ++counts[key];
  }
  std::vector<std::uint32_t> before(counts.size());
  // Estimates and not true counts are kept, because collisions may already have raised them, and
  // doubling must preserve them as they are.
  for (std::uint64_t key = 0; key < counts.size(); ++key) before[key] = sketch.estimate(key);
  sketch.double_width();
  ASSERT_EQ(sketch.width(), 2 * c.width);
  for (std::uint64_t key = 0; key < counts.size(); ++key) {
    ASSERT_EQ(sketch.estimate(key), before[key]) << key;
    // The second sketch has the same seed and the old width, so it gives the column the key had
    // before doubling.
    EXPECT_EQ(column_of(sketch, key, 0) % c.width, column_of(CountMinSketch::with_dimensions(
                                                                 c.width, c.depth, 5),
                                                             key, 0))
        << key;
  }
  for (int i = 0; i < 3000; ++i) {
    const std::uint64_t key = keys() % counts.size();
    sketch.add(key);
    ++counts[key];
  }
  for (std::uint64_t key = 0; key < counts.size(); ++key) {
    // Only a lower bound can be asked for, since keys that share counters may still raise each
    // other's estimates.
    EXPECT_GE(sketch.estimate(key), std::min(counts[key], largest)) << key;
  }
}

INSTANTIATE_TEST_SUITE_P(Dimensions, SketchDoublingTest,
                         ::testing::Values(DoublingCase{32, 1, 1}, DoublingCase{32, 13, 3},
                                           DoublingCase{32, 64, 3}, DoublingCase{32, 101, 7},
                                           DoublingCase{32, 256, 9}, DoublingCase{4, 13, 3},
                                           DoublingCase{4, 64, 3}, DoublingCase{8, 101, 7},
                                           DoublingCase{16, 7, 2}));

// The zeros must stay zeros in the new columns too, and the first add afterwards must count from
// there.
TEST(SketchDoubling, OfAnUncountedSketchLeavesItUncounted) {
  CountMinSketch sketch = CountMinSketch::with_dimensions(8, 3, 1);
  sketch.double_width();
  EXPECT_EQ(sketch.width(), 16U);
  for (std::uint64_t key = 0; key < 50; ++key) EXPECT_EQ(sketch.estimate(key), 0U);
  sketch.add(9);
  EXPECT_EQ(sketch.estimate(9), 1U);
}

// 70000 keys over 7 columns make 10000 a column. Two unrelated rows also agree for one key in 7,
// so the same 10000 serves both checks. The 5% allowance of 500 is more than five standard
// deviations of a random spread.
TEST(SketchHashing, SpreadsKeysEvenlyAndIndependentlyPerRow) {
  const CountMinSketch sketch(0.3, 0.75, 42);
  const std::uint32_t width = sketch.width();
  constexpr std::uint64_t kKeys = 70000;
  std::vector<std::uint64_t> per_column(width, 0);
  std::uint64_t same_column = 0;
  for (std::uint64_t key = 0; key < kKeys; ++key) {
    ++per_column[column_of(sketch, key, 0)];
    if (column_of(sketch, key, 0) == column_of(sketch, key, 1)) ++same_column;
  }
  const double expected = static_cast<double>(kKeys) / width;
  for (std::uint32_t column = 0; column < width; ++column) {
    EXPECT_NEAR(static_cast<double>(per_column[column]), expected, expected * 0.05) << column;
  }
  // Unrelated rows agree on a key's column about once in `width` keys.
  EXPECT_NEAR(static_cast<double>(same_column), expected, expected * 0.05);
}

TEST(SketchSeeds, AreDrawnFromTheLowHalfOfTheSeedByMersenneTwister) {
  const CountMinSketch sketch(0.01, 0.999, 42);
  ASSERT_EQ(sketch.seeds().size(), 10U);
  std::mt19937 engine(42);
  for (const std::uint32_t seed : sketch.seeds()) {
    // The two largest draws are thrown away and the rest moved up by one, which gives seeds from 1
    // to 4294967294. A seed is thus neither 0 nor the largest 32-bit value. A repeated draw uses
    // up engine output, so this loop must follow the same steps to stay level with the sketch.
    std::uint32_t drawn = static_cast<std::uint32_t>(engine());
    while (drawn >= 4294967294U) drawn = static_cast<std::uint32_t>(engine());
    EXPECT_EQ(seed, drawn + 1);
    EXPECT_GE(seed, 1U);
    EXPECT_LE(seed, 4294967294U);
  }

  EXPECT_EQ(CountMinSketch(0.01, 0.999, 42).seeds(), sketch.seeds());
  // Another error changes the width but not the seeds, since the draws depend only on the seed and
  // the number of rows.
  EXPECT_EQ(CountMinSketch(0.3, 0.999, 42).seeds(), sketch.seeds());
  EXPECT_EQ(CountMinSketch(0.01, 0.999, 42 + (std::uint64_t{1} << 32)).seeds(), sketch.seeds());
  // The low half of this value is 0x2A, which is 42, so the set high half must make no difference.
  EXPECT_EQ(CountMinSketch(0.01, 0.999, 0xFFFFFFFF0000002AULL).seeds(), sketch.seeds());
  EXPECT_NE(CountMinSketch(0.01, 0.999, 43).seeds(), sketch.seeds());
}

TEST(SketchSeeds, SameSeedsAndWidthGiveTheSameColumns) {
  const CountMinSketch first(0.01, 0.99, 7);
  // 5 shifted by 40 leaves the low 32 bits at 7, so both sketches draw the same seeds.
  const CountMinSketch second(0.01, 0.99, 7 + (std::uint64_t{5} << 40));
  for (std::uint64_t key = 0; key < 1000; ++key) {
    for (std::uint32_t row = 0; row < first.depth(); ++row) {
      ASSERT_EQ(first.hash(key, row), second.hash(key, row)) << key << " row " << row;
    }
  }
}

class SketchCopyTest : public ::testing::Test {
 protected:
  // Key k is added k % 5 + 1 times, so key 3 counts 4 and key 4 counts 5. The figures in the tests
  // below come from these two.
  SketchCopyTest() : source_(0.01, 0.99, 42) {
    for (std::uint64_t key = 0; key < 50; ++key) {
      for (std::uint64_t i = 0; i <= key % 5; ++i) source_.add(key);
    }
  }

  // Compares with the source as it is now, so it has to run before expect_independent changes that
  // source.
  void expect_same_as_source_at_copy(const CountMinSketch& copy) const {
    EXPECT_EQ(copy.width(), source_.width());
    EXPECT_EQ(copy.depth(), source_.depth());
    EXPECT_EQ(copy.seeds(), source_.seeds());
    EXPECT_EQ(all_counters(copy), all_counters(source_));
  }

  // Changes the source after the copy; a copy that shares storage would follow it.
  void expect_independent(CountMinSketch& copy) {
    const std::vector<std::uint32_t> at_copy = all_counters(copy);
    for (int i = 0; i < 10; ++i) source_.add(3);
    source_.reduce();
    EXPECT_EQ(all_counters(copy), at_copy);
    EXPECT_EQ(copy.estimate(3), 4U);
    copy.add(4);
    EXPECT_EQ(source_.estimate(4), 2U);
  }

  CountMinSketch source_;
};

TEST_F(SketchCopyTest, CopyConstructionIsDeepAndIndependent) {
  CountMinSketch copy(source_);
  expect_same_as_source_at_copy(copy);
  expect_independent(copy);
}

TEST_F(SketchCopyTest, AssignmentTakesTheSourcesDimensionsAndIsIndependent) {
  // One row of 7 columns with a count in it. The assignment must replace the dimensions, the seeds
  // and that count, and not only overwrite the cells that fit.
  CountMinSketch copy(0.3, 0.5, 1);
  copy.add(3);
  copy = source_;
  expect_same_as_source_at_copy(copy);
  expect_independent(copy);

  CountMinSketch emptied(0.3, 0.5, 1);
  // Assigning a sketch without rows must drop the old row too; if it stayed, the estimate would be
  // a count and not 4294967295.
  emptied = CountMinSketch();
  EXPECT_EQ(emptied.depth(), 0U);
  EXPECT_EQ(emptied.estimate(3), kNoCount);
}

TEST_F(SketchCopyTest, SelfAssignmentChangesNothing) {
  const std::vector<std::uint32_t> before = all_counters(source_);
  const std::vector<std::uint32_t> seeds = source_.seeds();
  CountMinSketch& alias = source_;
  // Both sides are one object. An assignment that released or cleared its storage before reading
  // from the other side would lose the counts here.
  source_ = alias;
  EXPECT_EQ(all_counters(source_), before);
  EXPECT_EQ(source_.seeds(), seeds);
  EXPECT_EQ(source_.estimate(4), 5U);
}

}  // namespace
}  // namespace kestrin

namespace kestrin {
namespace {

struct GuaranteeCase {
  double error;
  double probability;
  std::uint64_t seed;
};

class SketchGuaranteeTest : public ::testing::TestWithParam<GuaranteeCase> {};

// Against exact counts on a skewed random stream: an estimate is never below the true count,
// and exceeds it by more than error x stream length for at most a 1 - probability share of the
// keys (each row overshoots so with odds at most 1/2 by Markov's inequality, with 2 / error
// counters per row; the rows are independent). Twice that share is allowed for the sample.
TEST_P(SketchGuaranteeTest, NeverBelowTheTrueCountAndWithinTheBoundMostOfTheTime) {
  // For an error of 0.01 the bound is 2000 over the 200000 adds, and with probability 0.99 at most
  // 2% of the 20000 keys, which is 400, may go beyond it.
  const GuaranteeCase& c = GetParam();
  CountMinSketch sketch(c.error, c.probability, c.seed);
  std::mt19937_64 rng(c.seed);
  constexpr std::uint64_t kKeys = 20000;
  constexpr std::uint64_t kAdds = 200000;
  std::vector<std::uint32_t> exact(kKeys, 0);
  for (std::uint64_t i = 0; i < kAdds; ++i) {
    // Squaring a uniform draw skews the stream toward small keys.
    const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
    // A draw of 0.5 becomes key 5000, so half of the stream falls on the first quarter of the
    // keys.
    const auto key = static_cast<std::uint64_t>(u * u * static_cast<double>(kKeys));
    // The factor is odd, so multiplying modulo 2^64 keeps different keys different while spreading
    // them over all 64 bits. The lookup below must use the same factor, while exact stays indexed
    // by the plain key.
    sketch.add(key * 0x9E3779B97F4A7C15ULL);
    ++exact[key];
  }
  const double bound = c.error * static_cast<double>(kAdds);
  std::uint64_t beyond = 0;
  for (std::uint64_t key = 0; key < kKeys; ++key) {
    const std::uint32_t estimate = sketch.estimate(key * 0x9E3779B97F4A7C15ULL);
    ASSERT_GE(estimate, exact[key]) << "key " << key;
    // The subtraction is unsigned. The assertion before it ends the test if the estimate is too
    // low, so the difference cannot wrap around to a huge value.
    if (static_cast<double>(estimate - exact[key]) > bound) ++beyond;
  }
  EXPECT_LE(static_cast<double>(beyond) / kKeys, 2.0 * (1.0 - c.probability));
}

INSTANTIATE_TEST_SUITE_P(Sketches, SketchGuaranteeTest,
                         ::testing::Values(GuaranteeCase{0.01, 0.99, 1},
                                           GuaranteeCase{0.001, 0.9, 2},
                                           GuaranteeCase{0.05, 0.75, 3}));

}  // namespace
}  // namespace kestrin

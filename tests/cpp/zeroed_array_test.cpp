/*
 * Checks the values, size and written mark of a ZeroedArray through construction, indexing,
 * copying, assignment and moving. Plain tests cover single operations, while one parameterized
 * test runs copy assignment over a table of source and target states. The mark is set by writable
 * indexing, so untouched arrays are examined through const objects or references.
 */
#include "common/zeroed_array.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

namespace kestrin {
namespace {

using Array = ZeroedArray<std::uint32_t>;

// The const reference keeps the scan on read-only access, so it can be used on arrays expected to
// stay unwritten.
bool all_zero(const Array& array) {
  for (const std::uint32_t value : array) {
    if (value != 0) return false;
  }
  return true;
}

TEST(ZeroedArrayTest, StartsZeroAndUnwritten) {
  const Array array(1000, "a test array");
  EXPECT_EQ(array.size(), 1000u);
  EXPECT_FALSE(array.written());
  EXPECT_TRUE(all_zero(array));
}

TEST(ZeroedArrayTest, WritableAccessMarksItWritten) {
  Array array(8, "a test array");
  array[3] = 7;
  EXPECT_TRUE(array.written());
  EXPECT_EQ(array[3], 7u);
}

TEST(ZeroedArrayTest, CopiesKeepValuesAndTheMark) {
  Array written(8, "a test array");
  written[5] = 9;
  const Array copy(written);
  EXPECT_TRUE(copy.written());
  EXPECT_EQ(copy[5], 9u);
  EXPECT_EQ(copy.size(), 8u);

  const Array untouched(8, "a test array");
  const Array fresh(untouched);
  EXPECT_FALSE(fresh.written());
  EXPECT_TRUE(all_zero(fresh));
}

// Each assignment is of a source and target that are written or not, of the same size or not.
struct AssignmentCase {
  bool target_written;
  bool source_written;
  // The source has 16 elements, so 16 keeps the size and 4 makes the target grow.
  std::size_t target_size;
};

class ZeroedArrayAssignmentTest : public testing::TestWithParam<AssignmentCase> {};

TEST_P(ZeroedArrayAssignmentTest, TakesTheSourcesSizeValuesAndMark) {
  const AssignmentCase& c = GetParam();
  Array source(16, "a test array");
  if (c.source_written) source[15] = 4;
  Array target(c.target_size, "a test array");
  if (c.target_written) target[0] = 1;
  target = source;
  EXPECT_EQ(target.size(), 16u);
  // Read before target is indexed below, because target is not const and indexing it counts as
  // writable access.
  EXPECT_EQ(target.written(), c.source_written);
  // With {true, false, 16}, target[0] held 1 and must return to 0 while the mark is cleared.
  EXPECT_EQ(target[0], 0u);
  EXPECT_EQ(target[15], c.source_written ? 4u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ZeroedArrayAssignmentTest,
                         testing::Values(AssignmentCase{false, false, 16},
                                         AssignmentCase{false, false, 4},
                                         AssignmentCase{true, false, 16},
                                         AssignmentCase{false, true, 16},
                                         AssignmentCase{true, true, 4}));

TEST(ZeroedArrayTest, MovingLeavesTheSourceEmpty) {
  Array source(4, "a test array");
  source[1] = 2;
  Array target(std::move(source));
  EXPECT_EQ(target[1], 2u);
  EXPECT_EQ(source.size(), 0u);  // NOLINT(bugprone-use-after-move): the moved-from state
  Array other;
  other = std::move(target);
  EXPECT_EQ(other[1], 2u);
  EXPECT_TRUE(other.written());
}

TEST(ZeroedArrayTest, SelfAssignmentKeepsValues) {
  Array array(4, "a test array");
  array[2] = 5;
  // The const alias selects copy assignment from the same object; releasing the storage before
  // reading the source would lose the 5.
  const Array& same = array;
  array = same;
  EXPECT_EQ(array[2], 5u);
}

}  // namespace
}  // namespace kestrin

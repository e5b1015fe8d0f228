#include "module/core/key_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <vector>

namespace kestrin::core {
namespace {

struct HashFamily {
  const char* name;
  std::function<std::uint64_t(std::mt19937_64&, std::int32_t)> hash;
};

// Where each recorded index is found by its own hash, and nowhere else.
void expect_matches(const KeyTable& table, const std::map<std::int32_t, std::uint64_t>& held,
                    std::int32_t index_limit, const std::vector<std::uint64_t>& hashes) {
  for (std::int32_t index = 0; index < index_limit; ++index) {
    bool found = false;
    table.probe(hashes[static_cast<std::size_t>(index)], [&](std::int32_t value) {
      found = value == index;
      return found;
    });
    EXPECT_EQ(found, held.contains(index)) << index;
  }
}

class KeyTableTest : public testing::TestWithParam<HashFamily> {};

// Random inserts and erasures against a map, each probe checked after every change: erasure's
// backward shift must keep every other index reachable, across the table's end too.
TEST_P(KeyTableTest, FindsExactlyWhatIsRecorded) {
  std::mt19937_64 random(7);
  constexpr std::int32_t kIndices = 300;
  std::vector<std::uint64_t> hashes(kIndices);
  for (std::int32_t index = 0; index < kIndices; ++index) {
    hashes[static_cast<std::size_t>(index)] = GetParam().hash(random, index);
  }
  const auto hash_of = [&](std::int32_t index) { return hashes[static_cast<std::size_t>(index)]; };
  KeyTable table;
  std::map<std::int32_t, std::uint64_t> held;
  for (int step = 0; step < 3000; ++step) {
    const auto index = static_cast<std::int32_t>(random() % kIndices);
    // Fills towards all indices first, then churns around half of them.
    const bool insert = step < 600 ? random() % 4 != 0 : random() % 2 == 0;
    if (held.contains(index)) {
      if (!insert) {
        table.erase(hash_of(index), index, hash_of);
        held.erase(index);
      }
    } else if (insert) {
      table.insert(hash_of(index), index, hash_of);
      held[index] = hash_of(index);
    }
    if (step % 10 == 0) expect_matches(table, held, kIndices, hashes);
  }
  expect_matches(table, held, kIndices, hashes);
  // An index not recorded is ignored.
  for (std::int32_t index = 0; index < kIndices; ++index) {
    if (!held.contains(index)) table.erase(hash_of(index), index, hash_of);
  }
  expect_matches(table, held, kIndices, hashes);
}

INSTANTIATE_TEST_SUITE_P(
    Hashes, KeyTableTest,
    testing::Values(
        HashFamily{"random", [](std::mt19937_64& random, std::int32_t) { return random(); }},
        HashFamily{"sequential",
                   [](std::mt19937_64&, std::int32_t index) {
                     return static_cast<std::uint64_t>(index);
                   }},
        HashFamily{"multiples_of_4096",
                   [](std::mt19937_64&, std::int32_t index) {
                     return static_cast<std::uint64_t>(index) << 12;
                   }},
        HashFamily{"eight_values",
                   [](std::mt19937_64& random, std::int32_t) { return random() % 8; }},
        HashFamily{"one_value", [](std::mt19937_64&, std::int32_t) { return std::uint64_t{42}; }}),
    [](const testing::TestParamInfo<HashFamily>& row) { return row.param.name; });

}  // namespace
}  // namespace kestrin::core

#include "blocks/block_types.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "cache/pipeline_cache.h"
#include "tests/cpp/test_support.h"

namespace kestrin {
namespace {

// Every row's word and report name survive the configuration's writer and reader, a cache
// built from it and a copy of that cache, which finds its blocks' rows by report name.
TEST(BlockTypesTest, EveryRowRoundTripsThroughTheReadersAndACopy) {
  BlockTypes::for_each([](auto row) {
    SCOPED_TRACE(std::string(row.kWord));
    EXPECT_EQ(block_type_of_word(row.kWord), std::optional<BlockType>(row.kType));
    EXPECT_EQ(std::string_view(word_of_block_type(row.kType)), row.kWord);

    const auto cache = test::cache_from(test::pipeline_config(64, 8, {{row.kType, 8}}));
    const std::string report = std::string(row.kReportName) + ": 8\n";
    EXPECT_EQ(cache->get_current_config(), report);
    const PipelineCache copy(*cache);
    EXPECT_EQ(copy.get_current_config(), report);
  });
}

// A word or report name shared by two rows would send one of them to the other's class.
TEST(BlockTypesTest, NoTwoRowsShareAWordOrAReportName) {
  std::set<std::string_view> words;
  std::set<std::string_view> report_names;
  std::size_t rows = 0;
  BlockTypes::for_each([&](auto row) {
    ++rows;
    words.insert(row.kWord);
    report_names.insert(row.kReportName);
  });
  EXPECT_EQ(words.size(), rows);
  EXPECT_EQ(report_names.size(), rows);
}

TEST(BlockTypesTest, WordsAreListedInTableOrder) {
  EXPECT_EQ(block_type_words_listed(), "'fifo', 'alru' or 'cost_aware_lfu'");
  EXPECT_EQ(block_type_of_word("FIFO"), std::nullopt);
  EXPECT_EQ(block_type_of_word(""), std::nullopt);
}

}  // namespace
}  // namespace kestrin

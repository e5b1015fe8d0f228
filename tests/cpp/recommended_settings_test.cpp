#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>

#include "cache/recommended_settings.h"

// The sample rate of the recommended settings: small caches simulate most keys (a higher rate
// there lost two-touch and loop streams their layout), large ones a few thousand, so that their
// simulations cost a sliver of what the cache holds.

namespace kestrin {
namespace {

struct RateCase {
  std::uint64_t capacity;
  std::uint64_t sample_rate;
};

void PrintTo(const RateCase& row, std::ostream* out) { *out << row.capacity << " items"; }

class RecommendedSampleRateTest : public ::testing::TestWithParam<RateCase> {};

TEST_P(RecommendedSampleRateTest, SimulatesAFewThousandKeysOfALargeCache) {
  EXPECT_EQ(recommended_settings(GetParam().capacity).sample_rate, GetParam().sample_rate);
}

INSTANTIATE_TEST_SUITE_P(Capacities, RecommendedSampleRateTest,
                         ::testing::Values(RateCase{2, 1}, RateCase{64, 1}, RateCase{200, 2},
                                           RateCase{256, 1}, RateCase{511, 1}, RateCase{512, 2},
                                           RateCase{1024, 4},
                                           RateCase{65536, 16}, RateCase{262143, 16},
                                           RateCase{262144, 32}, RateCase{1 << 20, 128},
                                           RateCase{(1 << 28) - 1, 1 << 14}));

}  // namespace
}  // namespace kestrin

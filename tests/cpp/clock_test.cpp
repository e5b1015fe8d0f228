#include "cache/clock.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace kestrin {
namespace {

constexpr std::uint64_t kNsPerMs = 1'000'000;

// Time that moves only when told to: the counter runs at `ticks_per_ns`, the wall clock is the
// steady one plus an offset that a test may step.
class FakeSources {
 public:
  explicit FakeSources(bool steady_ticks = true) : steady_ticks_(steady_ticks) {}
  bool has_steady_ticks() const { return steady_ticks_; }
  std::uint64_t ticks() const { return ticks_offset_ + now_ns_ * ticks_per_ns_; }
  std::uint64_t wall_ns() const { return now_ns_ + wall_offset_ns_; }
  std::uint64_t steady_ns() const { return now_ns_; }

  void advance(std::uint64_t ns) { now_ns_ += ns; }
  void step_wall(std::int64_t ns) { wall_offset_ns_ += static_cast<std::uint64_t>(ns); }
  // The counter jumps back, as on a core whose counter lags.
  void rewind_ticks(std::uint64_t ticks) { ticks_offset_ -= ticks; }
  std::uint64_t wall_ms() const { return wall_ns() / kNsPerMs; }

 private:
  bool steady_ticks_;
  std::uint64_t now_ns_ = 5'000'000'123;
  std::uint64_t wall_offset_ns_ = 1'700'000'000'000'000'000;
  std::uint64_t ticks_per_ns_ = 3;
  std::uint64_t ticks_offset_ = 1'000'000'000'000;
};

using Gate = BasicGatedWallClock<FakeSources>;

// Walks `span_ns` in strides that fall on every phase of the millisecond, checking each stamp;
// returns the calls made.
std::uint64_t expect_exact_over(Gate& gate, FakeSources& sources, std::uint64_t span_ns,
                                std::uint64_t stride_ns) {
  std::uint64_t calls = 0;
  for (std::uint64_t walked = 0; walked < span_ns; walked += stride_ns, ++calls) {
    EXPECT_EQ(gate.now_ms(), sources.wall_ms()) << "after " << walked << " ns";
    sources.advance(stride_ns);
  }
  return calls;
}

struct StrideCase {
  const char* name;
  std::uint64_t stride_ns;
};

class GatedWallClockStrideTest : public ::testing::TestWithParam<StrideCase> {};

// Every stamp is the wall clock's exact millisecond, while the real clock is read a few times a
// millisecond, not on every call, once the counter's rate is known.
TEST_P(GatedWallClockStrideTest, StampsTheExactMillisecondReadingTheClockRarely) {
  FakeSources sources;
  Gate gate(sources);
  expect_exact_over(gate, sources, 3 * kNsPerMs, GetParam().stride_ns);
  const std::uint64_t calibrated_reads = gate.clock_reads();
  const std::uint64_t span_ms = 200;
  const std::uint64_t calls =
      expect_exact_over(gate, sources, span_ms * kNsPerMs, GetParam().stride_ns);
  const std::uint64_t reads = gate.clock_reads() - calibrated_reads;
  EXPECT_LE(reads, calls);
  EXPECT_LE(reads, 8 * span_ms) << calls << " calls";
}

INSTANTIATE_TEST_SUITE_P(Strides, GatedWallClockStrideTest,
                         ::testing::Values(StrideCase{"EveryMicrosecondAndAHalf", 1'537},
                                           StrideCase{"EveryThirtySevenMicroseconds", 37'013},
                                           StrideCase{"NearlyAMillisecond", 999'983},
                                           StrideCase{"SeveralMilliseconds", 3'100'007}),
                         [](const ::testing::TestParamInfo<StrideCase>& row) {
                           return row.param.name;
                         });

struct StepCase {
  const char* name;
  std::int64_t step_ns;
};

class GatedWallClockStepTest : public ::testing::TestWithParam<StepCase> {};

// A step of the wall clock, either way, shows within a millisecond, and stamps are exact again
// from then on.
TEST_P(GatedWallClockStepTest, PicksUpAStepWithinAMillisecond) {
  FakeSources sources;
  Gate gate(sources);
  expect_exact_over(gate, sources, 10 * kNsPerMs, 10'007);
  sources.step_wall(GetParam().step_ns);
  std::uint64_t waited = 0;
  while (gate.now_ms() != sources.wall_ms()) {
    sources.advance(10'007);
    waited += 10'007;
    ASSERT_LE(waited, kNsPerMs) << "the step has not shown";
  }
  expect_exact_over(gate, sources, 10 * kNsPerMs, 10'007);
}

INSTANTIATE_TEST_SUITE_P(Steps, GatedWallClockStepTest,
                         ::testing::Values(StepCase{"BackASecond", -1'000'000'000},
                                           StepCase{"ForwardAMinute", 60'000'000'000},
                                           StepCase{"BackHalfAMillisecond", -500'000}),
                         [](const ::testing::TestParamInfo<StepCase>& row) {
                           return row.param.name;
                         });

TEST(GatedWallClockTest, ACounterThatWentBackReadsTheClock) {
  FakeSources sources;
  Gate gate(sources);
  expect_exact_over(gate, sources, 5 * kNsPerMs, 10'007);
  // Early in a millisecond, where the gate is open.
  sources.advance(kNsPerMs - sources.wall_ns() % kNsPerMs + 1'000);
  EXPECT_EQ(gate.now_ms(), sources.wall_ms());
  const std::uint64_t reads = gate.clock_reads();
  EXPECT_EQ(gate.now_ms(), sources.wall_ms());
  EXPECT_EQ(gate.clock_reads(), reads);
  sources.rewind_ticks(1'000);
  EXPECT_EQ(gate.now_ms(), sources.wall_ms());
  EXPECT_EQ(gate.clock_reads(), reads + 1);
}

TEST(GatedWallClockTest, WithoutASteadyCounterEveryCallReadsTheClock) {
  FakeSources sources(false);
  Gate gate(sources);
  for (std::uint64_t call = 1; call <= 1000; ++call) {
    ASSERT_EQ(gate.now_ms(), sources.wall_ms());
    EXPECT_EQ(gate.clock_reads(), call);
    sources.advance(1'013);
  }
}

TEST(GatedWallClockTest, SystemGateAgreesWithTheSystemClock) {
  const GatedWallClock gate;
  for (int call = 0; call < 100000; ++call) {
    const std::uint64_t before = SystemClock::instance().now_ms();
    const std::uint64_t stamped = gate.now_ms();
    const std::uint64_t after = SystemClock::instance().now_ms();
    ASSERT_LE(before, stamped);
    ASSERT_LE(stamped, after);
  }
}

}  // namespace
}  // namespace kestrin

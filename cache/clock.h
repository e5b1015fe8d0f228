#pragma once

#include <cstdint>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace kestrin {

// Where the engine reads the time it stamps on entries. The default is each cache's own
// GatedWallClock; tests and trace replays drive a ManualClock instead.
class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since the Unix epoch.
  virtual std::uint64_t now_ms() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::uint64_t now_ms() const override;
  // The process-wide instance every cache starts with.
  static const SystemClock& instance();
};

// A clock that moves only when told to.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::uint64_t start_ms = 0) : now_(start_ms) {}
  std::uint64_t now_ms() const override { return now_; }
  void set(std::uint64_t ms) { now_ = ms; }
  void advance(std::uint64_t ms = 1) { now_ += ms; }

 private:
  std::uint64_t now_;
};

// The processor's timestamp counter, where it is invariant, and the system's clocks: what a
// GatedWallClock reads. A test gives a gate sources of its own with the same four members.
class SystemTimeSources {
 public:
  // Whether ticks() runs at one constant rate on every core; a gate trusts no other counter.
  bool has_steady_ticks() const { return steady_ticks_; }
  std::uint64_t ticks() const {
#if defined(__x86_64__)
    return __rdtsc();
#else
    return 0;
#endif
  }
  // Nanoseconds since the Unix epoch: the clock that may be stepped.
  std::uint64_t wall_ns() const;
  // Nanoseconds of a clock that never steps, to measure the ticks' rate against.
  std::uint64_t steady_ns() const;
  static const SystemTimeSources& instance();

 private:
  SystemTimeSources();
  bool steady_ticks_;
};

// The wall clock's whole milliseconds, exact, at the cost of a counter read: the real clock is
// read again only when the counter says the next millisecond boundary is near (or the counter
// went back), so a step of the wall clock shows within a millisecond. Until the counter's rate
// is measured, and without a steady counter, every call reads the real clock. The rate is
// measured low, never high: each span's counter reads are taken inside its clock reads. Each
// cache owns one: not thread-safe.
template <class Sources>
class BasicGatedWallClock final : public Clock {
 public:
  explicit BasicGatedWallClock(const Sources& sources)
      : sources_(&sources), steady_ticks_(sources.has_steady_ticks()) {}
  std::uint64_t now_ms() const override {
    if (!steady_ticks_) {
      ++clock_reads_;
      return sources_->wall_ns() / kNsPerMs;
    }
    const std::uint64_t ticks = sources_->ticks();
    if (ticks >= open_from_ && ticks < open_until_) return ms_;
    return read_clock(ticks);
  }

  // Real clock reads so far.
  std::uint64_t clock_reads() const { return clock_reads_; }

 private:
  static constexpr std::uint64_t kNsPerMs = 1'000'000;
  // The rate is measured over at least this long before the gate first opens.
  static constexpr std::uint64_t kCalibrationNs = 2 * kNsPerMs;
  // The gate closes this long before the boundary the counter predicts, and a sixteenth of
  // the span earlier still: room for the clocks' slewing, far less than that.
  static constexpr std::uint64_t kMarginNs = 2'000;

  // `ticks` was read before the clocks, so the boundary is at least `remaining` after it.
  std::uint64_t read_clock(std::uint64_t ticks) const {
    const std::uint64_t wall = sources_->wall_ns();
    const std::uint64_t steady = sources_->steady_ns();
    ++clock_reads_;
    ms_ = wall / kNsPerMs;
    open_from_ = 1;
    open_until_ = 0;
    if (clock_reads_ == 1) {
      first_steady_ns_ = steady;
      first_ticks_ = sources_->ticks();
      return ms_;
    }
    if (steady - first_steady_ns_ >= kCalibrationNs && ticks > first_ticks_) {
      __extension__ using Wide = unsigned __int128;
      ticks_per_ns_16_ = static_cast<std::uint64_t>(
          (static_cast<Wide>(ticks - first_ticks_) << 16) / (steady - first_steady_ns_));
    }
    const std::uint64_t remaining = kNsPerMs - wall % kNsPerMs;
    if (ticks_per_ns_16_ == 0 || remaining <= kMarginNs) return ms_;
    const std::uint64_t open_ns = (remaining - kMarginNs) - (remaining - kMarginNs) / 16;
    open_from_ = ticks;
    open_until_ = ticks + ((open_ns * ticks_per_ns_16_) >> 16);
    return ms_;
  }

  const Sources* sources_;
  bool steady_ticks_;
  // The millisecond last read, and the counter span in which it still holds.
  mutable std::uint64_t ms_ = 0;
  mutable std::uint64_t open_from_ = 1;
  mutable std::uint64_t open_until_ = 0;
  // The steady clock and then the counter at the first read, to measure the rate against.
  mutable std::uint64_t first_steady_ns_ = 0;
  mutable std::uint64_t first_ticks_ = 0;
  // Ticks per nanosecond, scaled by 2^16; zero until measured.
  mutable std::uint64_t ticks_per_ns_16_ = 0;
  mutable std::uint64_t clock_reads_ = 0;
};

// The gate every cache stamps wall-clock time with.
class GatedWallClock final : public Clock {
 public:
  GatedWallClock() : gate_(SystemTimeSources::instance()) {}
  std::uint64_t now_ms() const override { return gate_.now_ms(); }

 private:
  BasicGatedWallClock<SystemTimeSources> gate_;
};

}  // namespace kestrin

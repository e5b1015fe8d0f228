/*
 * Reads the system's clocks for the cache and decides, once per process, whether the processor's
 * tick counter runs at a constant rate. A gated clock asks for that answer when it is built and,
 * if it is no, reads the wall clock on every call.
 */
#include "cache/clock.h"

#include <chrono>
#include <ctime>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace kestrin {

namespace {

std::uint64_t read_ns(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000U +
         static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace

std::uint64_t SystemClock::now_ms() const {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

const SystemClock& SystemClock::instance() {
  static const SystemClock clock;
  return clock;
}

// The flag stays false on other processors, and where __get_cpuid returns 0 because the leaf is
// not supported.
SystemTimeSources::SystemTimeSources() : steady_ticks_(false) {
#if defined(__x86_64__)
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  // Invariant TSC: leaf 0x80000007, EDX bit 8.
  if (__get_cpuid(0x80000007U, &eax, &ebx, &ecx, &edx) != 0) steady_ticks_ = (edx >> 8 & 1U) != 0;
#endif
}

std::uint64_t SystemTimeSources::wall_ns() const { return read_ns(CLOCK_REALTIME); }

std::uint64_t SystemTimeSources::steady_ns() const { return read_ns(CLOCK_MONOTONIC); }

const SystemTimeSources& SystemTimeSources::instance() {
  static const SystemTimeSources sources;
  return sources;
}

}  // namespace kestrin

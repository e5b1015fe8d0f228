#pragma once

#include <cstdint>

namespace kestrin {

// Where the engine reads the time it stamps on entries. The default is the system clock; tests
// and trace replays drive a ManualClock instead.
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

}  // namespace kestrin

#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrin::bench {

// One block of a benchmark pipeline: its configuration word ("fifo", "alru", "cost_aware_lfu")
// and the quanta it starts with.
struct BlockSpec {
  std::string type;
  std::uint64_t initial_quanta;
};

// The configuration every benchmark builds its caches from. The defaults are the benchmarks'
// standard layout; `sketch_error` 0 sizes the sketch from the capacity (see sketch_error_for).
struct BenchConfig {
  std::uint64_t capacity = 4096;
  std::uint64_t num_of_quanta = 16;
  std::uint64_t sample_rate = 64;
  std::uint64_t decision_window_multiplier = 2;
  std::uint64_t aging_window_multiplier = 10;
  std::uint64_t seed = 42;
  std::uint64_t sample_size = 16;
  double sketch_error = 0.0;
  double sketch_probability = 0.9;
  std::vector<BlockSpec> blocks;
};

// A decision window no run reaches: adaptation held still.
inline constexpr std::uint64_t kHeldStillMultiplier = std::uint64_t{1} << 40;

// A one-block pipeline of `type` holding the whole capacity.
BenchConfig single_block_config(const std::string& type, std::uint64_t capacity);
// FIFO 1/4, ALRU 1/2, cost-aware LFU 1/4 of the quanta.
BenchConfig three_block_config(std::uint64_t capacity, std::uint64_t sample_rate,
                               std::uint64_t decision_window_multiplier);

// Sketch rows one-eighth of the capacity wide, and never narrower than 256 counters.
double sketch_error_for(std::uint64_t capacity);

std::string to_json(const BenchConfig& config);

// A configuration file that removes itself when the object goes: the engine reads its
// configuration from a path only. Not copyable.
class ConfigFile {
 public:
  explicit ConfigFile(const BenchConfig& config);
  ConfigFile(const ConfigFile&) = delete;
  ConfigFile& operator=(const ConfigFile&) = delete;
  ~ConfigFile();

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace kestrin::bench

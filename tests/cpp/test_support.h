#pragma once

// Helpers shared by the C++ test suites: configuration files on disk, a valid configuration to
// start from, exact matching of a death test's standard error, and a check that a cache's key
// index points at each key's own entry. Not thread-safe; tests use them from one thread.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "cache/cache_settings.h"
#include "cache/config_reader.h"
#include "cache/pipeline_cache.h"

namespace kestrin::test {

// What a cache reports as its cost per access when it has seen no access.
inline constexpr double kUnmeasuredCost = std::numeric_limits<double>::max();

// Death-test children are re-run from the start of the test, which is safe with threads.
inline void use_threadsafe_death_tests() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

// Escapes every character that a POSIX extended regular expression treats specially.
inline std::string regex_escape(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// A death-test pattern that accepts a standard error holding exactly `message` and a newline.
inline std::string exact_line(const std::string& message) {
  return "^" + regex_escape(message) + "\n$";
}

using Keys = std::vector<std::uint64_t>;

// Key lists compare regardless of the index's own order once sorted.
inline Keys sorted(Keys keys) {
  std::sort(keys.begin(), keys.end());
  return keys;
}

using BlockSpec = BlockSettings;

// A valid configuration: capacity 64 in 8 quanta, sample rate 4, sketch 200 x 7, and two FIFO
// blocks of 4 quanta. Tests change the settings they are about.
inline CacheSettings default_settings() {
  CacheSettings settings;
  settings.capacity = 64;
  settings.num_of_quanta = 8;
  settings.sample_rate = 4;
  settings.aging_window_multiplier = 10;
  settings.decision_window_multiplier = 4;
  settings.seed = 42;
  settings.sample_size = 8;
  settings.sketch_error = 0.01;
  settings.sketch_probability = 0.99;
  settings.blocks = {{BlockType::kFifo, 4}, {BlockType::kFifo, 4}};
  return settings;
}

// default_settings() with the given capacity, quanta and blocks.
inline CacheSettings pipeline_settings(std::uint64_t capacity, std::uint64_t num_of_quanta,
                                       const std::vector<BlockSettings>& blocks) {
  CacheSettings settings = default_settings();
  settings.capacity = capacity;
  settings.num_of_quanta = num_of_quanta;
  settings.blocks = blocks;
  return settings;
}

// The same settings as a configuration file's document, for tests of what a file may hold.
inline nlohmann::json as_json(const CacheSettings& settings) {
  return nlohmann::json::parse(to_config_text(settings));
}
inline nlohmann::json default_config() { return as_json(default_settings()); }
inline nlohmann::json pipeline_config(std::uint64_t capacity, std::uint64_t num_of_quanta,
                                      const std::vector<BlockSettings>& blocks) {
  return as_json(pipeline_settings(capacity, num_of_quanta, blocks));
}

// A configuration written to a fresh file under the test temporary directory and removed when
// the object goes. A death-test child ends with exit(1) and never runs that destructor, so each
// file is also removed when the process exits.
class TempConfigFile {
 public:
  explicit TempConfigFile(const nlohmann::json& config) : TempConfigFile(config.dump(2), 0) {}
  // Any text, JSON or not.
  static TempConfigFile with_text(const std::string& text) { return TempConfigFile(text, 0); }

  TempConfigFile(const TempConfigFile&) = delete;
  TempConfigFile& operator=(const TempConfigFile&) = delete;
  ~TempConfigFile() {
    std::remove(path_.c_str());
    removed_at_exit().erase(path_);
  }

  const std::string& path() const { return path_; }

 private:
  TempConfigFile(const std::string& text, int) {
    std::string pattern = ::testing::TempDir() + "kestrin-config-XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd < 0) throw std::runtime_error("cannot create a configuration file in " + pattern);
    close(fd);
    path_ = pattern;
    removed_at_exit().insert(path_);
    std::ofstream(path_, std::ios::binary) << text;
  }

  static std::set<std::string>& removed_at_exit() {
    struct Registry {
      std::set<std::string> paths;
      ~Registry() {
        for (const std::string& path : paths) std::remove(path.c_str());
      }
    };
    static Registry registry;
    return registry.paths;
  }

  std::string path_;
};

// A cache read from `config` through a file, as the engine's owners build it.
inline std::unique_ptr<PipelineCache> cache_from(const nlohmann::json& config,
                                                 bool sampled = false) {
  const TempConfigFile file(config);
  return std::make_unique<PipelineCache>(sampled, file.path());
}

// The entry the index names for a present key, read without counting an access.
inline const CacheItem& held_entry(const PipelineCache& cache, std::uint64_t key) {
  const auto location = cache.location_of(key);
  return cache.block(location->block_index).entries().in_slot(location->slot);
}

// What a cache shows without being touched (the evicted stack only as whether it is empty),
// for checks that an operation changed nothing.
struct CacheState {
  // (key, cost, size, last_access), in key order.
  std::vector<std::tuple<std::uint64_t, double, std::uint64_t, std::uint64_t>> entries;
  std::vector<std::uint64_t> block_quanta;
  std::vector<std::uint64_t> block_capacities;
  std::vector<std::uint32_t> sketch_counters;
  std::uint64_t aging_counter = 0;
  std::uint64_t timeframe_requests = 0;
  double timeframe_cost = 0.0;
  bool should_evict = false;

  bool operator==(const CacheState&) const = default;
};

inline CacheState state_of(const PipelineCache& cache) {
  CacheState state;
  for (const std::uint64_t key : cache.keys()) {
    const CacheItem& entry = held_entry(cache, key);
    state.entries.emplace_back(key, entry.cost, entry.size, entry.last_access);
  }
  std::sort(state.entries.begin(), state.entries.end());
  state.block_quanta = cache.block_quanta();
  for (std::uint64_t i = 0; i < cache.num_of_blocks(); ++i) {
    state.block_capacities.push_back(cache.block(i).capacity());
  }
  const CountMinSketch& sketch = cache.sketch();
  for (std::uint32_t row = 0; row < sketch.depth(); ++row) {
    for (std::uint32_t column = 0; column < sketch.width(); ++column) {
      state.sketch_counters.push_back(sketch.counter(row, column));
    }
  }
  state.aging_counter = cache.aging_counter();
  state.timeframe_requests = cache.timeframe_requests();
  state.timeframe_cost = cache.timeframe_cost();
  state.should_evict = cache.should_evict();
  return state;
}

// Succeeds when every key of the index names a live entry of its block holding that key, and
// the blocks hold no entry besides those.
inline ::testing::AssertionResult index_matches_blocks(const PipelineCache& cache) {
  const std::vector<std::uint64_t> keys = cache.keys();
  if (keys.size() != cache.size()) {
    return ::testing::AssertionFailure()
           << "the index has " << keys.size() << " keys, the blocks hold " << cache.size();
  }
  for (const std::uint64_t key : keys) {
    const auto location = cache.location_of(key);
    if (!location || location->key != key) {
      return ::testing::AssertionFailure() << "key " << key << " has no location of its own";
    }
    if (location->block_index >= cache.num_of_blocks()) {
      return ::testing::AssertionFailure()
             << "key " << key << " is in block " << location->block_index << " of "
             << cache.num_of_blocks();
    }
    const ItemRing& ring = cache.block(location->block_index).entries();
    const std::uint64_t slot = location->slot;
    const std::uint64_t offset =
        slot >= ring.head() ? slot - ring.head() : slot + ring.span() - ring.head();
    if (slot >= ring.span() || offset >= ring.count()) {
      return ::testing::AssertionFailure()
             << "key " << key << " points at slot " << slot << ", which holds no live entry";
    }
    if (ring.in_slot(slot).key != key) {
      return ::testing::AssertionFailure()
             << "key " << key << " points at slot " << slot << " of block " << location->block_index
             << ", which holds key " << ring.in_slot(slot).key;
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace kestrin::test

#include "bench/bench_config.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace kestrin::bench {

BenchConfig single_block_config(const std::string& type, std::uint64_t capacity) {
  BenchConfig config;
  config.capacity = capacity;
  config.num_of_quanta = std::min<std::uint64_t>(16, capacity);
  config.blocks = {{type, config.num_of_quanta}};
  return config;
}

BenchConfig three_block_config(std::uint64_t capacity, std::uint64_t sample_rate,
                               std::uint64_t decision_window_multiplier) {
  BenchConfig config;
  config.capacity = capacity;
  config.sample_rate = sample_rate;
  config.decision_window_multiplier = decision_window_multiplier;
  config.blocks = {{"fifo", 4}, {"alru", 8}, {"cost_aware_lfu", 4}};
  return config;
}

double sketch_error_for(std::uint64_t capacity) {
  const std::uint64_t width = std::max<std::uint64_t>(256, capacity / 8);
  return 2.0 / static_cast<double>(width);
}

std::string to_json(const BenchConfig& config) {
  nlohmann::json blocks = nlohmann::json::array();
  for (const BlockSpec& block : config.blocks) {
    blocks.push_back({{"type", block.type}, {"initial_quanta", block.initial_quanta}});
  }
  const nlohmann::json document = {
      {"cache",
       {{"capacity", config.capacity},
        {"num_of_quanta", config.num_of_quanta},
        {"num_of_blocks", config.blocks.size()},
        {"sample_rate", config.sample_rate},
        {"aging_window_multiplier", config.aging_window_multiplier},
        {"decision_window_multiplier", config.decision_window_multiplier},
        {"seed", config.seed},
        {"sample_size", config.sample_size}}},
      {"count_min_sketch",
       {{"error",
         config.sketch_error > 0.0 ? config.sketch_error : sketch_error_for(config.capacity)},
        {"probability", config.sketch_probability}}},
      {"blocks", blocks}};
  return document.dump(2);
}

ConfigFile::ConfigFile(const BenchConfig& config) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "kestrin-bench-XXXXXX.json").string();
  const int fd = mkstemps(pattern.data(), 5);
  if (fd < 0) throw std::runtime_error("cannot create a configuration file in " + pattern);
  close(fd);
  path_ = pattern;
  std::ofstream out(path_);
  out << to_json(config) << '\n';
  if (!out) {
    std::remove(path_.c_str());
    throw std::runtime_error("cannot write the configuration file " + path_);
  }
}

ConfigFile::~ConfigFile() { std::remove(path_.c_str()); }

}  // namespace kestrin::bench

#include "cache/config_reader.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>

namespace kestrin {

namespace {

using nlohmann::json;

void exit_if(const std::string& fault) {
  if (!fault.empty()) exit_with_config_error(fault);
}

[[noreturn]] void exit_with_count_error(const char* key) {
  exit_with_config_error(std::string(key) + " must be a number from 0 to 18446744073709551615");
}

// A configuration number as an unsigned 64-bit integer: floating values are truncated toward
// zero. Other JSON types throw the library's type_error. A negative integer, or a floating value
// that cannot be truncated into the range, is a configuration error naming `key`.
std::uint64_t read_count(json& value, const char* key) {
  // A negative count would otherwise read as a huge one, which can pass the power-of-two rules.
  if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() < 0) {
    exit_with_count_error(key);
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // Truncation toward zero is defined only for values whose integral part fits.
    if (!(number > -1.0 && number < 18446744073709551616.0)) exit_with_count_error(key);
    return static_cast<std::uint64_t>(number);
  }
  return value.get<std::uint64_t>();
}

// The seed is a bit pattern, not a count: a negative integer keeps its two's-complement bits.
std::uint64_t read_seed(json& value) {
  if (value.is_number_integer()) return value.get<std::uint64_t>();
  return read_count(value, "seed");
}

BlockType block_type_or_exit(const std::string& word) {
  if (word == "fifo") return BlockType::kFifo;
  if (word == "alru") return BlockType::kAlru;
  if (word == "cost_aware_lfu") return BlockType::kCostAwareLfu;
  exit_with_config_error("ERROR: Unknown block type: " + word);
}

const char* block_type_word(BlockType type) {
  switch (type) {
    case BlockType::kFifo:
      return "fifo";
    case BlockType::kAlru:
      return "alru";
    case BlockType::kCostAwareLfu:
      return "cost_aware_lfu";
  }
  return "";
}

[[noreturn]] void exit_with_library_error(const json::exception& error) {
  exit_with_config_error(std::string("ERROR: Failed to read cache config: ") + error.what());
}

// The cache's keys, in the order a cache has always read them. The blocks' entries are
// counted first, outside the trap, so that a top level that is not an object leaves as the
// library's exception.
CacheSettings read_cache_part(json& document) {
  // Entries of "blocks": absent or null 0, an array or object its element count, any other
  // value 1.
  const std::uint64_t block_count = document["blocks"].size();
  exit_if(block_count_fault(block_count));
  CacheSettings settings;
  settings.blocks.resize(block_count);
  try {
    json& cache = document["cache"];
    settings.num_of_quanta = read_count(cache["num_of_quanta"], "num_of_quanta");
    if (!is_power_of_two(settings.num_of_quanta)) {
      exit_with_config_error("num_of_quanta is not a power of 2");
    }
    settings.capacity = read_count(cache["capacity"], "capacity");
    if (!is_power_of_two(settings.capacity)) {
      exit_with_config_error("cache_capacity is not a power of 2");
    }
    exit_if(quanta_fault(settings.capacity, settings.num_of_quanta));
    settings.sample_rate = read_count(cache["sample_rate"], "sample_rate");
    exit_if(sample_rate_fault(settings.sample_rate));
    settings.aging_window_multiplier =
        read_count(cache["aging_window_multiplier"], "aging_window_multiplier");
    settings.seed = read_seed(cache["seed"]);
    settings.sample_size = read_count(cache["sample_size"], "sample_size");

    json& sketch = document["count_min_sketch"];
    settings.sketch_error = sketch["error"].get<double>();
    settings.sketch_probability = sketch["probability"].get<double>();
    exit_if(sketch_fault(settings.sketch_error, settings.sketch_probability));

    json& blocks = document["blocks"];
    for (std::uint64_t i = 0; i < block_count; ++i) {
      json& entry = blocks[i];
      const std::string type = entry["type"].get<std::string>();
      BlockSettings& block = settings.blocks[i];
      block.initial_quanta = read_count(entry["initial_quanta"], "initial_quanta");
      exit_if(initial_quanta_fault(i, block.initial_quanta, settings.num_of_quanta));
      block.type = block_type_or_exit(type);
    }
  } catch (const json::exception& error) {
    exit_with_library_error(error);
  }
  return settings;
}

// The controller's own keys and checks, after the cache's reading accepted the same document.
void read_controller_part(json& document, CacheSettings& settings) {
  try {
    json& cache = document["cache"];
    const std::uint64_t num_of_blocks = read_count(cache["num_of_blocks"], "num_of_blocks");
    exit_if(too_few_blocks_fault(num_of_blocks));
    if (settings.blocks.size() != num_of_blocks) {
      exit_with_config_error("mismatch between the number of blocks and their definitions");
    }
    // The cache's reading took every block's type and quanta; only their total is new here,
    // wrapping at 2^64 as a file's always has.
    std::uint64_t total_quanta = 0;
    for (const BlockSettings& block : settings.blocks) total_quanta += block.initial_quanta;
    exit_if(block_total_fault(total_quanta, settings.num_of_quanta));
    settings.decision_window_multiplier =
        read_count(cache["decision_window_multiplier"], "decision_window_multiplier");
  } catch (const json::exception& error) {
    exit_with_library_error(error);
  }
}

}  // namespace

void exit_with_config_error(const std::string& message) {
  std::cerr << message << std::endl;
  std::exit(1);
}

ConfigText read_config_or_exit(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) exit_with_config_error("ERROR: Failed to open config file: " + path);
  ConfigText config{path, {}};
  try {
    config.text.assign(std::istreambuf_iterator<char>(file), {});
  } catch (const std::ios_base::failure&) {
    // A path that opens but cannot be read, such as a directory, is no more usable than one
    // that does not open.
    exit_with_config_error("ERROR: Failed to open config file: " + path);
  }
  if (file.bad()) exit_with_config_error("ERROR: Failed to open config file: " + path);
  return config;
}

CacheSettings read_cache_settings_or_exit(const ConfigText& config) {
  json document = json::parse(config.text);
  return read_cache_part(document);
}

CacheSettings read_kestrin_settings_or_exit(const ConfigText& config) {
  json document = json::parse(config.text);
  CacheSettings settings = read_cache_part(document);
  read_controller_part(document, settings);
  return settings;
}

std::string to_config_text(const CacheSettings& settings) {
  json blocks = json::array();
  for (const BlockSettings& block : settings.blocks) {
    blocks.push_back(
        {{"type", block_type_word(block.type)}, {"initial_quanta", block.initial_quanta}});
  }
  const json document = {
      {"cache",
       {{"capacity", settings.capacity},
        {"num_of_quanta", settings.num_of_quanta},
        {"num_of_blocks", settings.blocks.size()},
        {"sample_rate", settings.sample_rate},
        {"aging_window_multiplier", settings.aging_window_multiplier},
        {"decision_window_multiplier", settings.decision_window_multiplier},
        {"seed", settings.seed},
        {"sample_size", settings.sample_size}}},
      {"count_min_sketch",
       {{"error", settings.sketch_error}, {"probability", settings.sketch_probability}}},
      {"blocks", blocks}};
  return document.dump(2);
}

}  // namespace kestrin

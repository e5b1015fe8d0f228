#include "cache/pipeline_config.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>

namespace kestrin {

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

std::uint64_t read_count(nlohmann::json& value, const char* key) {
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // Truncation toward zero is defined only for values whose integral part fits.
    if (!(number > -1.0 && number < 18446744073709551616.0)) {
      exit_with_config_error(std::string(key) + " must be a number from 0 to 18446744073709551615");
    }
    return static_cast<std::uint64_t>(number);
  }
  return value.get<std::uint64_t>();
}

std::uint64_t count_block_entries(nlohmann::json& blocks) { return blocks.size(); }

}  // namespace kestrin

#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace kestrin {

// A configuration file's path and the text read from it, so that every reader of one
// construction parses the same bytes.
struct ConfigText {
  std::string path;
  std::string text;
};

// Reads the whole file; on failure writes "ERROR: Failed to open config file: <path>" and
// ends the process with exit status 1.
ConfigText read_config_or_exit(const std::string& path);

// Writes `message` as one line on standard error and ends the process with exit status 1:
// configuration errors are not returned to the caller.
[[noreturn]] void exit_with_config_error(const std::string& message);

// A configuration number as an unsigned 64-bit integer: integers keep their two's-complement
// bits, floating values are truncated toward zero. Other JSON types throw the library's
// type_error. A floating value that cannot be truncated into the range is a configuration
// error naming `key`.
std::uint64_t read_count(nlohmann::json& value, const char* key);

// Entries of the "blocks" member: absent or null 0, an array or object its element count, any
// other value 1.
std::uint64_t count_block_entries(nlohmann::json& blocks);

inline bool is_power_of_two(std::uint64_t value) {
  return value != 0 && (value & (value - 1)) == 0;
}

}  // namespace kestrin

#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "cache/cache_settings.h"

namespace kestrin {

// A configuration file's path and the text read from it, so that every reading of one
// construction sees the same bytes.
struct ConfigText {
  std::string path;
  std::string text;
};

// Configuration files are small; a larger file is refused rather than read.
inline constexpr std::uint64_t kMaxConfigBytes = std::uint64_t{1} << 22;

// Reads the whole file without ever blocking. A path that cannot be opened or read, or that is
// not a regular file (a directory, a device, a named pipe), writes "ERROR: Failed to open
// config file: <path>"; a file above kMaxConfigBytes (room for the largest pipeline a cache
// accepts) writes "ERROR: Config file is larger than 4194304 bytes: <path>". Either ends the
// process with exit status 1.
ConfigText read_config_or_exit(const std::string& path);

// Text that is not JSON, or whose top level is neither an object nor null: the JSON library's
// description of the fault, as a printable line.
class ConfigTextError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes `message` as one line on standard error and ends the process with exit status 1:
// configuration errors in a file are not returned to the caller. The line is printable_line's.
[[noreturn]] void exit_with_config_error(const std::string& message);

// `text` as one printable line of valid UTF-8: control characters and bytes that are not UTF-8
// become \xNN, and text beyond kMaxLineBytes is cut with "...".
inline constexpr std::size_t kMaxLineBytes = 512;
std::string printable_line(std::string_view text);

// The settings of one pipeline cache. Every rule broken ends the process with its one line, in
// reading order; text that is not JSON, or a top level that is neither an object nor null,
// throws ConfigTextError. Beyond the checks of settings in code, a file requires
// the capacity, the quanta and the sample rate to be powers of two; it does not require the
// blocks' quanta to add up (a cache alone accepts fewer).
CacheSettings read_cache_settings_or_exit(const ConfigText& config);
// The settings of an adaptive cache: the cache's reading, then the controller's keys and checks
// (at least two blocks, as many definitions as num_of_blocks, quanta adding up, a power-of-two
// sample rate), in that order.
CacheSettings read_kestrin_settings_or_exit(const ConfigText& config);

// A configuration file's text for `settings`, which a reader turns back into the same settings
// (the clock and the sampled variant's choices are not part of a file).
std::string to_config_text(const CacheSettings& settings);

}  // namespace kestrin

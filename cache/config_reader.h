#pragma once

#include <cstdint>
#include <string>

#include "cache/cache_settings.h"

namespace kestrin {

// A configuration file's path and the text read from it, so that every reading of one
// construction sees the same bytes.
struct ConfigText {
  std::string path;
  std::string text;
};

// Reads the whole file; on failure writes "ERROR: Failed to open config file: <path>" and
// ends the process with exit status 1.
ConfigText read_config_or_exit(const std::string& path);

// Writes `message` as one line on standard error and ends the process with exit status 1:
// configuration errors in a file are not returned to the caller.
[[noreturn]] void exit_with_config_error(const std::string& message);

// The settings of one pipeline cache. Every rule broken ends the process with its one line, in
// reading order; text that is not JSON, or a top level that is neither an object nor null,
// leaves as the JSON library's exception. Beyond the checks of settings in code, a file requires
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

#pragma once

// What both fuzz harnesses share: the engine's configuration exit turned into an exception the
// harness catches (the harnesses link with -Wl,--wrap=exit), the line it writes, a budget that
// keeps inputs within the memory bound the fuzzers run under, and the index checks.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <sstream>
#include <streambuf>
#include <string>

#include "cache/pipeline_cache.h"
#include "tests/cpp/pipeline_cache_test_access.h"

namespace kestrin::fuzz {

// Thrown by the wrapped exit() while a ConfigExitTrap is alive.
struct ConfigExit {
  int status;
};

// While alive, exit() throws ConfigExit instead of ending the process, and std::cerr writes
// into captured(). Everywhere else exit() ends the process as usual, libFuzzer's own included.
class ConfigExitTrap {
 public:
  ConfigExitTrap();
  ConfigExitTrap(const ConfigExitTrap&) = delete;
  ConfigExitTrap& operator=(const ConfigExitTrap&) = delete;
  ~ConfigExitTrap();

  std::string captured() const { return buffer_.str(); }

 private:
  std::ostringstream buffer_;
  std::streambuf* saved_;
};

// Prints what went wrong and aborts, which libFuzzer reports as a crash with the input.
[[noreturn]] void fail(const std::string& what);
inline void require(bool condition, const std::string& what) {
  if (!condition) fail(what);
}

// Whether a configuration stays within what the fuzzers can afford: capacity, blocks and
// sketch width bounded so that construction and a short run stay far below -rss_limit_mb. Text
// that is not a JSON object, or values that the engine will refuse anyway, are within it.
bool within_budget(const std::string& text);

// Every key of the index names a live entry of its block that holds that key, every live entry
// is indexed, contains() agrees, and the blocks keep within their quanta.
void check_index(const PipelineCache& cache, const std::string& which);

}  // namespace kestrin::fuzz

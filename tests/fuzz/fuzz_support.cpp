/*
 * Gives a fuzz harness three services: it turns the engine's exit() into an exception, rejects
 * configurations too costly to build, and compares a cache's index with its blocks. A trap's
 * constructor sets one process-wide flag that the wrapped exit() reads, and its destructor clears
 * it, so traps must not be nested. The budget check only reads JSON and builds no cache. The index
 * check walks from keys to slots, then from slots back to keys, and aborts through fail() at the
 * first mismatch.
 */
#include "tests/fuzz/fuzz_support.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <vector>

namespace {

bool exit_trapped = false;

}  // namespace

extern "C" [[noreturn]] void __real_exit(int status);

// The engine reports a configuration error by calling exit(1); the link wraps every call.
extern "C" [[noreturn]] void __wrap_exit(int status) {
  // Throwing unwinds the engine's frames, so the destructors of their local objects run, which
  // exit() would not do.
  if (exit_trapped) throw kestrin::fuzz::ConfigExit{status};
  __real_exit(status);
}

namespace kestrin::fuzz {

namespace {

constexpr std::uint64_t kMaxCapacity = 4096;
constexpr std::uint64_t kMaxBlocks = 8;
constexpr double kMaxSketchWidth = 65536.0;

// A count as the engine reads it: integers keep their two's-complement bits, floating values are
// truncated; nothing for what the engine refuses.
std::optional<std::uint64_t> count_of(const nlohmann::json& value) {
  // -1 becomes 2^64 - 1 here, which within_budget() then rejects as over the 4096 limit.
  if (value.is_number_integer()) return value.get<std::uint64_t>();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // The bounds keep the cast defined: -0.5 gives 0, 4096.9 gives 4096, and NaN fails both
    // comparisons.
    if (number > -1.0 && number < 18446744073709551616.0) return static_cast<std::uint64_t>(number);
  }
  return std::nullopt;
}

std::optional<nlohmann::json> object_of(const std::string& text) {
  // With exceptions off, malformed text yields a discarded value, which is not an object.
  nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  if (!document.is_object()) return std::nullopt;
  return document;
}

const nlohmann::json& member(const nlohmann::json& object, const char* name) {
  static const nlohmann::json absent;
  if (!object.is_object()) return absent;
  const auto found = object.find(name);
  // Returns a reference into the caller's document or to a shared null, so chained lookups need no
  // checks, but the document must outlive the result.
  return found == object.end() ? absent : *found;
}

}  // namespace

ConfigExitTrap::ConfigExitTrap() : saved_(std::cerr.rdbuf(buffer_.rdbuf())) { exit_trapped = true; }

ConfigExitTrap::~ConfigExitTrap() {
  exit_trapped = false;
  // std::cerr must leave buffer_ before that member is destroyed.
  std::cerr.rdbuf(saved_);
}

void fail(const std::string& what) {
  // C stdio skips the std::cerr redirection, so the message appears even while a trap is alive.
  std::fprintf(stderr, "kestrin fuzz check failed: %s\n", what.c_str());
  std::abort();
}

bool within_budget(const std::string& text) {
  const std::optional<nlohmann::json> document = object_of(text);
  if (!document) return true;
  const nlohmann::json& cache = member(*document, "cache");
  const std::optional<std::uint64_t> capacity = count_of(member(cache, "capacity"));
  if (capacity && *capacity > kMaxCapacity) return false;
  const nlohmann::json& blocks = member(*document, "blocks");
  if (!blocks.is_null() && blocks.size() > kMaxBlocks) return false;
  const nlohmann::json& error = member(member(*document, "count_min_sketch"), "error");
  if (error.is_number()) {
    const double value = error.get<double>();
    // An error of 0.0001 gives 20000 and passes; 0.00001 gives 200000 and does not.
    if (value > 0.0 && 2.0 / value > kMaxSketchWidth) return false;
  }
  return true;
}

void check_index(const PipelineCache& cache, const std::string& which) {
  std::vector<std::uint64_t> indexed = cache.keys();
  std::sort(indexed.begin(), indexed.end());
  require(std::adjacent_find(indexed.begin(), indexed.end()) == indexed.end(),
          which + ": keys() lists a key twice");
  for (const std::uint64_t key : indexed) {
    require(cache.contains(key), which + ": keys() lists a key that contains() denies");
    const std::optional<ItemLocation> location = PipelineCacheTestAccess::location_of(cache, key);
    require(location.has_value() && location->key == key, which + ": no location for a key");
    require(location->block_index < cache.num_of_blocks(), which + ": location past the blocks");
    const ItemRing& ring = PipelineCacheTestAccess::block(cache, location->block_index).entries();
    // The bound comes first because the next line reads that slot.
    require(location->slot < ring.span(), which + ": slot outside the ring's span");
    require(ring.in_slot(location->slot).key == key, which + ": the slot holds another key");
  }
  require(indexed.size() == cache.size(), which + ": index and blocks differ in size");
  std::uint64_t live = 0;
  for (std::uint64_t b = 0; b < cache.num_of_blocks(); ++b) {
    const PipelineBlock& block = PipelineCacheTestAccess::block(cache, b);
    const ItemRing& ring = block.entries();
    require(block.size() == ring.count(), which + ": block size is not its ring's count");
    require(block.capacity() == cache.block_quanta()[b] * cache.quantum_size(),
            which + ": block capacity is not its quanta");
    require(block.size() <= block.capacity(), which + ": block over its capacity");
    for (std::uint64_t position = 0; position < ring.count(); ++position) {
      const std::uint64_t key = ring.at(position).key;
      const std::optional<ItemLocation> location = PipelineCacheTestAccess::location_of(cache, key);
      // A key living in two blocks fails here, since its one location can match only one of them.
      require(location && location->block_index == b && location->slot == ring.slot_of(position),
              which + ": a live entry is not indexed where it is");
      ++live;
    }
  }
  require(live == indexed.size(), which + ": live entries and index differ");
}

}  // namespace kestrin::fuzz

// Configuration text fuzzer. Every input must give a cache that works, a refusal of one line with
// exit status 1, or the JSON library's exception for text that is not JSON or whose top level is
// neither an object nor null; never a crash, a leak or an allocation over -malloc_limit_mb.
// A custom mutator edits parsed documents as well as bytes, so that values reach the reader's
// edges in otherwise valid configurations.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cache/pipeline_cache.h"
#include "controller/kestrin.h"
#include "tests/fuzz/fuzz_support.h"

namespace kestrin::fuzz {
namespace {

constexpr const char* kBlockTypes[] = {"fifo", "alru", "cost_aware_lfu"};

void check_refusal(const ConfigExit& exit, const std::string& line) {
  require(exit.status == 1, "a configuration exit with status " + std::to_string(exit.status));
  require(line.size() >= 2 && line.back() == '\n', "a refusal without its line: " + line);
  require(line.find('\n') == line.size() - 1, "a refusal of more than one line: " + line);
}

void check_json_exception(const std::string& text) {
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  require(document.is_discarded() || !(document.is_object() || document.is_null()),
          "the JSON library's exception for an object or null:\n" + text);
}

// A cache that was built must hold what it says and give back what it evicted.
template <typename Cache>
void check_keys(const Cache& cache, std::uint64_t bound, const char* which) {
  std::set<std::uint64_t> seen;
  for (const std::uint64_t key : cache.keys()) {
    require(seen.insert(key).second, std::string(which) + ": a key listed twice");
    require(cache.contains(key), std::string(which) + ": a listed key is not contained");
  }
  require(seen.size() == cache.size(), std::string(which) + ": keys() and size() differ");
  require(cache.size() <= bound, std::string(which) + ": more held than its capacity");
  require(cache.values().size() == cache.size(), std::string(which) + ": values() and size()");
}

void exercise(Kestrin& cache) {
  const std::uint64_t capacity = cache.capacity();
  const std::uint64_t inserts = capacity < 1024 ? 2 * capacity + 3 : 2051;
  std::uint64_t popped = 0;
  for (std::uint64_t key = 1; key <= inserts; ++key) {
    cache.insert_item(key * 0x9E3779B97F4A7C15ULL, 1.0 + static_cast<double>(key % 7), key % 5);
    // An empty cache takes its first item in whatever block comes first.
    if (key == 1)
      require(cache.size() == 1, "an accepted configuration gave a cache that holds nothing");
    if (key % 3 == 0) static_cast<void>(cache.get_item((key / 2) * 0x9E3779B97F4A7C15ULL));
    if (key % 5 == 0 && cache.popitem().second.second != ~std::uint64_t{0}) ++popped;
  }
  check_keys(cache, capacity, "Kestrin");
  check_index(cache.live_cache(), "live cache");
  check_index(cache.shadow().inner(), "shadow");
  const std::string layout = cache.get_current_config();
  require(!layout.empty() && layout.find('\n') == layout.size() - 1, "layout not one line");
  while (cache.popitem().second.second != ~std::uint64_t{0}) ++popped;
  require(cache.size() + popped <= inserts, "more keys came out than went in");
  cache.clear();
  require(cache.empty() && cache.keys().empty(), "clear() left keys");
}

void exercise(PipelineCache& cache) {
  const std::uint64_t bound = cache.quantum_size() * cache.num_of_quanta() * cache.num_of_blocks();
  for (std::uint64_t key = 1; key <= 300; ++key) {
    cache.insert_item(key, 1.0, key);
    if (cache.should_evict() && key % 2 == 0) cache.evict_item();
  }
  check_keys(cache, bound, "PipelineCache");
  check_index(cache, "PipelineCache");
  cache.clear();
  require(cache.empty() && !cache.should_evict(), "clear() left entries");
}

template <typename Build>
void try_build(const std::string& text, Build build) {
  ConfigExitTrap trap;
  try {
    build();
  } catch (const ConfigExit& exit) {
    check_refusal(exit, trap.captured());
  } catch (const ConfigTextError& error) {
    check_json_exception(text);
    const std::string what = error.what();
    require(what.size() <= kMaxLineBytes + 3, "the exception's text is not cut");
    for (const char c : what) {
      require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f,
              "the exception's text holds a control character");
    }
  }
}

// Every value of a document, containers included, for the mutator to pick from.
void collect(nlohmann::json& value, std::vector<nlohmann::json*>& values) {
  values.push_back(&value);
  if (value.is_structured()) {
    for (nlohmann::json& child : value) collect(child, values);
  }
}

// A value chosen to sit on an edge of what the reader checks.
nlohmann::json edge_value(std::minstd_rand& rng) {
  switch (rng() % 12) {
    case 0:
      return std::uint64_t{1} << (rng() % 64);
    case 1:
      return -static_cast<std::int64_t>(rng() % 3);
    case 2:
      return std::numeric_limits<std::int64_t>::min();
    case 3:
      return std::numeric_limits<std::uint64_t>::max();
    case 4:
      return std::ldexp(1.0, static_cast<int>(rng() % 130) - 65);
    case 5:
      return 1.0 - std::ldexp(1.0, -static_cast<int>(rng() % 54));
    case 6:
      return nlohmann::json::array();
    case 7:
      return nlohmann::json::object();
    case 8:
      return nullptr;
    case 9:
      return std::string(kBlockTypes[rng() % 3]);
    case 10:
      return std::string("fifo\n\0\x7f\t", 8).substr(0, rng() % 9);
    default:
      return std::string(1 + rng() % 400, 'x');
  }
}

// One structural change: a value replaced by an edge value, a member removed, or an element of
// an array repeated.
void mutate_document(nlohmann::json& document, std::minstd_rand& rng) {
  std::vector<nlohmann::json*> values;
  collect(document, values);
  nlohmann::json& target = *values[rng() % values.size()];
  const unsigned choice = rng() % 4;
  if (choice == 0 && target.is_object() && !target.empty()) {
    auto member = target.begin();
    std::advance(member, static_cast<std::ptrdiff_t>(rng() % target.size()));
    target.erase(member.key());
  } else if (choice == 1 && target.is_array() && !target.empty()) {
    const nlohmann::json copy = target[rng() % target.size()];
    for (unsigned n = 1 + rng() % 8; n > 0; --n) target.push_back(copy);
  } else {
    target = edge_value(rng);
  }
}

}  // namespace
}  // namespace kestrin::fuzz

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

// Half the mutations are libFuzzer's own on the bytes; the others change a parsed document, so
// that values reach the reader's edges without first breaking the JSON.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t max_size, unsigned int seed) {
  std::minstd_rand rng(seed);
  nlohmann::json document = nlohmann::json::parse(data, data + size, nullptr, false);
  if (document.is_discarded() || rng() % 2 == 0) return LLVMFuzzerMutate(data, size, max_size);
  kestrin::fuzz::mutate_document(document, rng);
  const std::string text = document.dump();
  if (text.size() > max_size) return LLVMFuzzerMutate(data, size, max_size);
  std::memcpy(data, text.data(), text.size());
  return text.size();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrin;
  using namespace kestrin::fuzz;
  const ConfigText config{"fuzz.json", std::string(reinterpret_cast<const char*>(data), size)};
  if (!within_budget(config.text)) return -1;
  // The caches are built inside the trap but exercised outside it, where an exit is a crash.
  std::unique_ptr<Kestrin> kestrin;
  try_build(config.text, [&] { kestrin = std::make_unique<Kestrin>(config); });
  if (kestrin) exercise(*kestrin);
  for (const bool sampled : {false, true}) {
    std::unique_ptr<PipelineCache> cache;
    try_build(config.text, [&] { cache = std::make_unique<PipelineCache>(sampled, config); });
    if (cache) exercise(*cache);
  }
  return 0;
}

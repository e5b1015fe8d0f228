// Miss ratio and miss cost of the engine's pipelines on a key stream, for the miss-ratio
// benchmarks, and the generator of their synthetic key streams.
//
//   kestrin_trace_replay generate --out FILE [--requests N] [--distinct N] [--zipf S]
//                                 [--scan N] [--scan-at F] [--shift-at F] [--seed N]
//   kestrin_trace_replay replay --keys FILE --capacities C[,C...] --policies P[,P...]
//                               [--costs unit,heavy] [--overrides JSON]
//   kestrin_trace_replay config --capacity C --policy P [--sample-rate N] [--multiplier N]
//
// config prints the configuration file that replay builds a policy from, so that other
// benchmarks (the Python ones) build the very same caches; --sample-rate and --multiplier
// override the adaptive pipeline's.
//
// Key files hold raw little-endian unsigned 64-bit keys. Policies: lru (the textbook LRU cache),
// fifo, alru, cost_aware_lfu (one-block pipelines), kestrin (the adaptive three-block pipeline),
// kestrin_wide_sketch (the same with a sketch as wide as the cache) and kestrin_package (the
// settings the kestrin package starts a cache from). --overrides is a JSON merge patch applied to
// the configuration file of every adaptive policy, so that one run compares settings side by
// side. Costs: unit (every cost and size 1) or heavy (heavy_tailed_cost of the key, size 1). The
// engine's clock advances one millisecond per request. Replay prints one JSON object per line and
// run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_config.h"
#include "bench/classic_lru.h"
#include "bench/kestrin_replay.h"
#include "bench/replay.h"
#include "bench/workload.h"
#include "cache/clock.h"
#include "cache/pipeline_cache.h"
#include "cache/recommended_settings.h"
#include "controller/kestrin.h"

namespace {

using Options = std::map<std::string, std::string, std::less<>>;

[[noreturn]] void usage(const char* message) {
  std::fprintf(stderr, "kestrin_trace_replay: %s\n", message);
  std::exit(2);
}

Options parse_options(int argc, char** argv, int first) {
  Options options;
  for (int i = first; i < argc; i += 2) {
    const std::string_view name = argv[i];
    if (!name.starts_with("--") || i + 1 >= argc) usage("options come as --name value pairs");
    options[std::string(name.substr(2))] = argv[i + 1];
  }
  return options;
}

std::string option(const Options& options, std::string_view name, const char* fallback) {
  const auto found = options.find(name);
  if (found != options.end()) return found->second;
  if (fallback == nullptr) usage(("missing --" + std::string(name)).c_str());
  return fallback;
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    const auto end = comma == std::string::npos ? text.size() : comma;
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

int generate(const Options& options) {
  kestrin::bench::WorkloadSpec spec;
  spec.requests = std::stoull(option(options, "requests", "1000000"));
  spec.distinct_keys = std::stoull(option(options, "distinct", "100000"));
  spec.zipf_exponent = std::stod(option(options, "zipf", "1.0"));
  spec.scan_length = std::stoull(option(options, "scan", "0"));
  spec.scan_at = std::stod(option(options, "scan-at", "0.5"));
  spec.shift_at = std::stod(option(options, "shift-at", "1.0"));
  spec.seed = std::stoull(option(options, "seed", "42"));
  const std::vector<std::uint64_t> keys = kestrin::bench::generate_workload(spec);
  const std::string path = option(options, "out", nullptr);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(keys.data()),
            static_cast<std::streamsize>(keys.size() * sizeof(std::uint64_t)));
  if (!out) usage(("cannot write " + path).c_str());
  return EXIT_SUCCESS;
}

std::vector<std::uint64_t> read_keys(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) usage(("cannot read " + path).c_str());
  const auto bytes = static_cast<std::size_t>(in.tellg());
  std::vector<std::uint64_t> keys(bytes / sizeof(std::uint64_t));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(keys.data()),
          static_cast<std::streamsize>(keys.size() * sizeof(std::uint64_t)));
  return keys;
}

// The adaptive pipeline's sample rate for a capacity: as high as 64, but low enough that a
// quantum of the shadow still holds eight items.
std::uint64_t sample_rate_for(std::uint64_t capacity) {
  std::uint64_t rate = 1;
  while (rate < 64 && capacity / 16 / (rate * 2) >= 8) rate *= 2;
  return rate;
}

// The textbook LRU cache through the operations replay() drives; it evicts inside insert.
class ClassicLruReplayAdapter {
 public:
  explicit ClassicLruReplayAdapter(std::uint64_t capacity) : cache_(capacity) {}

  bool contains(std::uint64_t key) const { return cache_.contains(key); }
  void get_item(std::uint64_t key) { cache_.find(key); }
  void insert_item(std::uint64_t key, double cost, std::uint64_t size) {
    cache_.insert(key, cost, size);
  }
  bool should_evict() const { return false; }
  void evict_item() {}

 private:
  kestrin::bench::ClassicLru cache_;
};

// `settings` with a JSON merge patch applied to its configuration file; the members a file
// does not hold stay as they were.
kestrin::CacheSettings with_overrides(const kestrin::CacheSettings& settings,
                                      const std::string& patch) {
  nlohmann::json document = nlohmann::json::parse(kestrin::to_config_text(settings));
  document.merge_patch(nlohmann::json::parse(patch));
  kestrin::CacheSettings patched =
      kestrin::read_kestrin_settings_or_exit({"--overrides", document.dump()});
  patched.clock = settings.clock;
  patched.scale_sampled_sketch = settings.scale_sampled_sketch;
  patched.sampled_quantum_floor = settings.sampled_quantum_floor;
  patched.dense_key_bound = settings.dense_key_bound;
  return patched;
}

kestrin::CacheSettings config_for(const std::string& policy, std::uint64_t capacity) {
  if (policy == "kestrin_package") return kestrin::recommended_settings(capacity);
  if (policy == "kestrin") {
    return kestrin::bench::three_block_config(capacity, sample_rate_for(capacity), 2);
  }
  if (policy == "kestrin_wide_sketch") {
    // The same with sketch rows as wide as the cache (the standard makes them an eighth of it).
    kestrin::CacheSettings config =
        kestrin::bench::three_block_config(capacity, sample_rate_for(capacity), 2);
    config.sketch_error = 2.0 / static_cast<double>(capacity);
    return config;
  }
  if (policy == "fifo" || policy == "alru" || policy == "cost_aware_lfu") {
    return kestrin::bench::single_block_config(kestrin::bench::block_type_named(policy), capacity);
  }
  usage(("unknown policy " + policy).c_str());
}

nlohmann::json replay_one(const std::vector<std::uint64_t>& keys, const std::string& policy,
                          std::uint64_t capacity, bool heavy, const std::string& overrides) {
  const auto cost_of = [heavy](std::uint64_t key) {
    return heavy ? kestrin::bench::heavy_tailed_cost(key) : 1.0;
  };
  nlohmann::json result = {
      {"policy", policy}, {"capacity", capacity}, {"costs", heavy ? "heavy" : "unit"}};
  kestrin::bench::ReplayStats stats;
  std::string layout;
  // The textbook LRU cache takes only the capacity.
  kestrin::CacheSettings config;
  if (policy != "lru") {
    config = config_for(policy, capacity);
    if (policy.starts_with("kestrin") && !overrides.empty()) {
      config = with_overrides(config, overrides);
    }
    result["sample_rate"] = config.sample_rate;
  }
  kestrin::ManualClock clock(1);
  if (policy.starts_with("kestrin")) {
    kestrin::Kestrin cache(config);
    cache.use_clock(clock);
    kestrin::bench::KestrinReplayAdapter adapter(cache);
    std::vector<std::uint64_t> quanta = cache.live_cache().block_quanta();
    std::uint64_t moves = 0;
    std::uint64_t request = 0;
    std::uint64_t last_move_request = 0;
    std::uint64_t second_half_moves = 0;
    // A decision returns the operation count to 0; only then can the layout have changed.
    stats = kestrin::bench::replay(adapter, keys, cost_of, [&] {
      clock.advance();
      ++request;
      if (cache.operation_count() == 0 && cache.live_cache().block_quanta() != quanta) {
        quanta = cache.live_cache().block_quanta();
        ++moves;
        last_move_request = request;
        if (2 * request > keys.size()) ++second_half_moves;
      }
    });
    result["moves"] = moves;
    // How soon the layout settles after a shift of the hot set half-way through.
    result["last_move_request"] = last_move_request;
    result["second_half_moves"] = second_half_moves;
    result["decisions"] = cache.decision_count();
    // The controller never resets the shadow's statistics: this is its miss cost per access over
    // the whole replay, the scaled-down twin of the live cache's.
    result["shadow_cost_per_access"] = cache.shadow().get_timeframe_aggregated_cost();
    layout = cache.get_current_config();
  } else if (policy == "lru") {
    ClassicLruReplayAdapter cache(capacity);
    stats = kestrin::bench::replay(cache, keys, cost_of, [] {});
    layout = "LRU";
  } else {
    kestrin::PipelineCache cache(false, config);
    cache.use_clock(clock);
    stats = kestrin::bench::replay(cache, keys, cost_of, [&clock] { clock.advance(); });
    layout = cache.get_current_config();
  }
  if (!layout.empty() && layout.back() == '\n') layout.pop_back();
  double total_cost = 0.0;
  for (const std::uint64_t key : keys) total_cost += cost_of(key);
  result["requests"] = stats.requests;
  result["hits"] = stats.hits;
  result["misses"] = stats.misses();
  result["miss_ratio"] = 1.0 - stats.hit_ratio();
  result["miss_cost"] = stats.miss_cost;
  result["total_cost"] = total_cost;
  result["layout"] = layout;
  return result;
}

int print_config(const Options& options) {
  const std::uint64_t capacity = std::stoull(option(options, "capacity", nullptr));
  kestrin::CacheSettings config = config_for(option(options, "policy", nullptr), capacity);
  config.sample_rate =
      std::stoull(option(options, "sample-rate", std::to_string(config.sample_rate).c_str()));
  config.decision_window_multiplier = std::stoull(
      option(options, "multiplier", std::to_string(config.decision_window_multiplier).c_str()));
  std::printf("%s\n", kestrin::to_config_text(config).c_str());
  return EXIT_SUCCESS;
}

int replay_all(const Options& options) {
  const std::vector<std::uint64_t> keys = read_keys(option(options, "keys", nullptr));
  const std::string overrides = option(options, "overrides", "");
  for (const std::string& costs : split(option(options, "costs", "unit,heavy"))) {
    if (costs != "unit" && costs != "heavy") usage("costs are unit or heavy");
    for (const std::string& capacity_text : split(option(options, "capacities", nullptr))) {
      const std::uint64_t capacity = std::stoull(capacity_text);
      if (!kestrin::is_power_of_two(capacity) || capacity < 16) {
        usage("capacities are powers of two of at least 16");
      }
      for (const std::string& policy : split(option(options, "policies", nullptr))) {
        std::printf("%s\n",
                    replay_one(keys, policy, capacity, costs == "heavy", overrides).dump().c_str());
        std::fflush(stdout);
      }
    }
  }
  return EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage("the first argument is generate, replay or config");
  const std::string_view command = argv[1];
  const Options options = parse_options(argc, argv, 2);
  if (command == "generate") return generate(options);
  if (command == "replay") return replay_all(options);
  if (command == "config") return print_config(options);
  usage("the first argument is generate, replay or config");
}

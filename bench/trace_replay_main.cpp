// Miss ratio and miss cost of the engine's pipelines on a key stream, for the miss-ratio
// benchmarks, and the generator of their synthetic key streams.
//
//   kestrin_trace_replay generate --out FILE [--requests N] [--distinct N] [--zipf S]
//                                 [--scan N] [--scan-at F] [--shift-at F] [--shift-every N]
//                                 [--loop N] [--two-touch-gap N] [--core-share F] [--seed N]
//   kestrin_trace_replay replay --keys FILE --capacities C[,C...] --policies P[,P...]
//                               [--costs unit,heavy] [--timeline 1] [--overrides JSON]
//   kestrin_trace_replay config --capacity C --policy P [--sample-rate N] [--multiplier N]
//
// config prints the configuration file that replay builds a policy from, so that other
// benchmarks (the Python ones) build the very same caches; --sample-rate and --multiplier
// override the adaptive pipeline's. It refuses the policies built from the package's settings,
// which a configuration file cannot hold.
//
// Key files hold raw little-endian unsigned 64-bit keys. Policies: lru (the textbook LRU cache),
// fifo, alru, cost_aware_lfu (one-block pipelines), kestrin (the adaptive three-block pipeline),
// kestrin_wide_sketch (the same with a sketch as wide as the cache), recommended (the kestrin
// package's default settings, recommended_settings, on its own operation clock), fixed_F_A_L
// (recommended_settings with F, A and L sixteenths of the quanta in FIFO, ALRU and cost-aware LFU,
// blocks without quanta left out, held still, nothing sampled) and gdsf
// (GreedyDual-Size-Frequency). Costs: unit (every cost and size 1) or heavy (heavy_tailed_cost of
// the key, size 1). Otherwise the engine's clock advances one millisecond per request. Replay
// prints one JSON object per line and run; --timeline 1 adds the request count at each decision of
// an adaptive policy and the quanta it moved.
// --overrides is a JSON merge patch applied to the configuration file of every kestrin* and the
// recommended policy, so that one run compares settings side by side.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_config.h"
#include "bench/classic_lru.h"
#include "bench/greedy_dual_size_frequency.h"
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

std::vector<std::string> split(const std::string& text, char separator = ',') {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  while (start <= text.size()) {
    const auto found = text.find(separator, start);
    const auto end = found == std::string::npos ? text.size() : found;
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
  spec.shift_every = std::stoull(option(options, "shift-every", "0"));
  spec.loop_length = std::stoull(option(options, "loop", "0"));
  spec.two_touch_gap = std::stoull(option(options, "two-touch-gap", "0"));
  spec.core_share = std::stod(option(options, "core-share", "0"));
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

// The settings a configuration file's document gives, with the members a file does not hold
// taken from `settings`.
kestrin::CacheSettings read_document(const kestrin::CacheSettings& settings,
                                     const nlohmann::json& document) {
  kestrin::CacheSettings patched =
      kestrin::read_kestrin_settings_or_exit({"--overrides", document.dump()});
  patched.clock = settings.clock;
  patched.scale_sampled_sketch = settings.scale_sampled_sketch;
  patched.sampled_quantum_floor = settings.sampled_quantum_floor;
  patched.dense_key_bound = settings.dense_key_bound;
  patched.defer_simulations = settings.defer_simulations;
  patched.min_deferred_events = settings.min_deferred_events;
  patched.grow_block_storage = settings.grow_block_storage;
  patched.share_simulation_sketch = settings.share_simulation_sketch;
  patched.grow_sketch = settings.grow_sketch;
  patched.entry_counts = settings.entry_counts;
  patched.hits_in_entries = settings.hits_in_entries;
  patched.fast_random = settings.fast_random;
  patched.dense_keys_tagged = settings.dense_keys_tagged;
  patched.sparse_sketch = settings.sparse_sketch;
  patched.grow_key_index = settings.grow_key_index;
  return patched;
}

// `settings` with a JSON merge patch applied to its configuration file; the members a file
// does not hold stay as they were.
kestrin::CacheSettings with_overrides(const kestrin::CacheSettings& settings,
                                      const std::string& patch) {
  nlohmann::json document = nlohmann::json::parse(kestrin::to_config_text(settings));
  // A member neither the file nor read_document carries would change every run with overrides.
  if (read_document(settings, document) != settings) {
    std::cerr << "--overrides: a setting without a file key is not carried over\n";
    std::exit(2);
  }
  document.merge_patch(nlohmann::json::parse(patch));
  return read_document(settings, document);
}

// fixed_F_A_L: the package's settings with F, A and L sixteenths of its quanta in FIFO, ALRU
// and cost-aware LFU, in that order, blocks of none left out, held still.
kestrin::CacheSettings fixed_layout_config(const std::string& policy, std::uint64_t capacity) {
  const std::vector<std::string> parts =
      split(policy.substr(std::string_view("fixed_").size()), '_');
  if (parts.size() != 3) usage(("a fixed layout is fixed_F_A_L, not " + policy).c_str());
  kestrin::CacheSettings config = kestrin::recommended_settings(capacity);
  const kestrin::BlockType types[] = {kestrin::BlockType::kFifo, kestrin::BlockType::kAlru,
                                      kestrin::BlockType::kCostAwareLfu};
  config.blocks.clear();
  std::uint64_t sixteenths = 0;
  for (std::size_t block = 0; block < parts.size(); ++block) {
    const std::uint64_t share = std::stoull(parts[block]);
    sixteenths += share;
    if (share != 0) config.blocks.push_back({types[block], share * config.num_of_quanta / 16});
  }
  if (sixteenths != 16 || config.num_of_quanta % 16 != 0) {
    usage(
        ("the sixteenths of " + policy + " must add up to 16, of a multiple of 16 quanta").c_str());
  }
  config.decision_window_multiplier = kestrin::bench::kHeldStillMultiplier;
  // No decision reads the shadow: sampling practically nothing leaves the live cache as it is
  // and spares the replay the shadow's work.
  config.sample_rate = kestrin::bench::kNothingSampledRate;
  return config;
}

kestrin::CacheSettings config_for(const std::string& policy, std::uint64_t capacity) {
  if (policy == "recommended") return kestrin::recommended_settings(capacity);
  if (policy.starts_with("fixed_")) return fixed_layout_config(policy, capacity);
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
  if (const std::optional<kestrin::BlockType> type = kestrin::block_type_of_word(policy)) {
    return kestrin::bench::single_block_config(*type, capacity);
  }
  usage(("unknown policy " + policy).c_str());
}

// The quanta a decision moved: what the blocks that grew gained.
std::uint64_t quanta_moved(const std::vector<std::uint64_t>& before,
                           const std::vector<std::uint64_t>& after) {
  std::uint64_t moved = 0;
  for (std::size_t block = 0; block < after.size(); ++block) {
    if (after[block] > before[block]) moved += after[block] - before[block];
  }
  return moved;
}

nlohmann::json replay_one(const std::vector<std::uint64_t>& keys, const std::string& policy,
                          std::uint64_t capacity, bool heavy, bool timeline,
                          const std::string& overrides) {
  kestrin::ManualClock clock(1);
  const auto cost_of = [heavy](std::uint64_t key) {
    return heavy ? kestrin::bench::heavy_tailed_cost(key) : 1.0;
  };
  nlohmann::json result = {
      {"policy", policy}, {"capacity", capacity}, {"costs", heavy ? "heavy" : "unit"}};
  kestrin::bench::ReplayStats stats;
  std::string layout;
  if (policy == "gdsf") {
    kestrin::bench::GreedyDualSizeFrequency cache(capacity);
    stats = kestrin::bench::replay(cache, keys, cost_of, [] {});
  } else if (policy == "lru") {
    ClassicLruReplayAdapter cache(capacity);
    stats = kestrin::bench::replay(cache, keys, cost_of, [] {});
    layout = "LRU";
  } else {
    kestrin::CacheSettings config = config_for(policy, capacity);
    if ((policy.starts_with("kestrin") || policy == "recommended") && !overrides.empty()) {
      config = with_overrides(config, overrides);
    }
    result["sample_rate"] = config.sample_rate;
    const bool manual_clock = config.clock == kestrin::ClockKind::kWallClock;
    if (config.blocks.size() >= 2) {
      kestrin::Kestrin cache(config);
      if (manual_clock) cache.use_clock(clock);
      kestrin::bench::KestrinReplayAdapter adapter(cache);
      std::vector<std::uint64_t> quanta = cache.live_cache().block_quanta();
      std::uint64_t requests_done = 0, decisions = 0, moves = 0, quantum_moves = 0;
      std::uint64_t last_move_request = 0, second_half_moves = 0, reversals = 0;
      std::vector<std::int64_t> last_change;
      nlohmann::json decision_at = nlohmann::json::array();
      nlohmann::json decision_moves = nlohmann::json::array();
      // Runs before each request and once after the last; a request ends at most one window.
      const auto observe = [&] {
        if (cache.decision_count() == decisions) return;
        decisions = cache.decision_count();
        const std::vector<std::uint64_t>& now = cache.live_cache().block_quanta();
        const std::uint64_t moved = quanta_moved(quanta, now);
        if (moved != 0) {
          // A move that undoes the one before: the layout swinging back and forth.
          std::vector<std::int64_t> change(now.size());
          bool reverses = !last_change.empty();
          for (std::size_t block = 0; block < now.size(); ++block) {
            change[block] = static_cast<std::int64_t>(now[block]) -
                            static_cast<std::int64_t>(quanta[block]);
            if (reverses && change[block] != -last_change[block]) reverses = false;
          }
          if (reverses) ++reversals;
          last_change = std::move(change);
          ++moves;
          quantum_moves += moved;
          quanta = now;
          last_move_request = requests_done;
          if (2 * requests_done > keys.size()) ++second_half_moves;
        }
        if (timeline) {
          decision_at.push_back(requests_done);
          decision_moves.push_back(moved);
        }
      };
      stats = kestrin::bench::replay(adapter, keys, cost_of, [&] {
        observe();
        ++requests_done;
        clock.advance();
      });
      observe();
      result["decisions"] = decisions;
      // Decisions that changed the layout, and the quanta they moved in all.
      result["moves"] = moves;
      result["quantum_moves"] = quantum_moves;
      result["reversals"] = reversals;
      // How soon the layout settles after a shift of the hot set half-way through.
      result["last_move_request"] = last_move_request;
      result["second_half_moves"] = second_half_moves;
      if (timeline) {
        result["decision_at"] = std::move(decision_at);
        result["decision_moves"] = std::move(decision_moves);
      }
      // The controller never resets the shadow's statistics: this is its miss cost per access
      // over the whole replay, the scaled-down twin of the live cache's.
      result["shadow_cost_per_access"] = cache.shadow().get_timeframe_aggregated_cost();
      // The policy's own memory: the live cache's sketch, per item of capacity.
      const kestrin::CountMinSketch& sketch = cache.live_cache().sketch();
      result["sketch_bytes_per_item"] =
          static_cast<double>(kestrin::CountMinSketch::table_bytes(sketch.width(), sketch.depth(),
                                                                   sketch.counter_bits())) /
          static_cast<double>(capacity);
      layout = cache.get_current_config();
    } else {
      kestrin::PipelineCache cache(false, config);
      if (manual_clock) cache.use_clock(clock);
      stats = kestrin::bench::replay(cache, keys, cost_of, [&clock] { clock.advance(); });
      layout = cache.get_current_config();
    }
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
  const std::string policy = option(options, "policy", nullptr);
  // A configuration file has no words for the package's clock, scaled sketch, quantum floor or
  // dense keys.
  if (policy == "recommended" || policy.starts_with("fixed_")) {
    usage(("a configuration file cannot hold the settings of " + policy).c_str());
  }
  kestrin::CacheSettings config = config_for(policy, capacity);
  config.sample_rate =
      std::stoull(option(options, "sample-rate", std::to_string(config.sample_rate).c_str()));
  config.decision_window_multiplier = std::stoull(
      option(options, "multiplier", std::to_string(config.decision_window_multiplier).c_str()));
  std::printf("%s\n", kestrin::to_config_text(config).c_str());
  return EXIT_SUCCESS;
}

int replay_all(const Options& options) {
  const std::vector<std::uint64_t> keys = read_keys(option(options, "keys", nullptr));
  const bool timeline = option(options, "timeline", "0") == "1";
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
                    replay_one(keys, policy, capacity, costs == "heavy", timeline, overrides)
                        .dump()
                        .c_str());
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

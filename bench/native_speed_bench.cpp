// Native speed of the engine: nanoseconds per operation for a get that hits, a set that evicts
// and a Zipf-distributed 90/10 get/set mix, for one-block pipelines of each type, the adaptive
// three-block pipeline held still and adapting, a textbook LRU as the yardstick, and beside the
// gets their floor: an open-addressing lookup plus a sketch add.
//
// Every contender sees the same operation stream for a given size, and the repetitions of all
// contenders alternate inside this one process (see register_all); each contender's cache is
// filled once per operation and size and carries on from one repetition to the next. Own flags
// (Google Benchmark's pass through, but leave --benchmark_repetitions alone):
//   --sizes=12,16,20   log2 of the cache sizes
//   --iterations=N     timed gets per run; the other operations derive their counts from it
//   --repetitions=N    runs of each contender per operation and size
#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "bench/bench_config.h"
#include "bench/classic_lru.h"
#include "bench/floor_lookup.h"
#include "bench/workload.h"
#include "cache/pipeline_cache.h"
#include "controller/kestrin.h"

namespace {

using kestrin::bench::scramble;

using BenchConfig = kestrin::CacheSettings;

constexpr std::uint64_t kDefaultMultiplier = 2;
// So large that practically no key is sampled: the three-block pipeline without its adaptive
// machinery, apart from the sampling hash on every operation.
constexpr std::uint64_t kNothingSampled = std::uint64_t{1} << 62;
constexpr std::uint64_t kHitStreamLength = std::uint64_t{1} << 22;

// Operation streams shared by every contender of one size.
struct Streams {
  std::vector<std::uint64_t> fill_keys;
  std::vector<std::uint64_t> hit_keys;
  std::vector<std::uint64_t> mix_keys;
  std::vector<double> mix_costs;
  std::vector<bool> mix_is_set;
};

const Streams& streams_for(std::uint64_t capacity) {
  static std::map<std::uint64_t, Streams> cache;
  auto [found, added] = cache.try_emplace(capacity);
  Streams& streams = found->second;
  if (!added) return streams;
  std::mt19937_64 engine(7);
  for (std::uint64_t i = 0; i < capacity; ++i) streams.fill_keys.push_back(scramble(i));
  std::uniform_int_distribution<std::uint64_t> pick(0, capacity - 1);
  streams.hit_keys.resize(kHitStreamLength);
  for (std::uint64_t& key : streams.hit_keys) key = streams.fill_keys[pick(engine)];

  kestrin::bench::WorkloadSpec spec;
  // Long enough to fill the cache and still run many decision windows past the fill.
  spec.requests = std::bit_ceil(std::max(kHitStreamLength, 16 * capacity));
  spec.distinct_keys = 4 * capacity;
  spec.zipf_exponent = 1.0;
  streams.mix_keys = kestrin::bench::generate_workload(spec);
  std::bernoulli_distribution is_set(0.1);
  for (const std::uint64_t key : streams.mix_keys) {
    streams.mix_costs.push_back(kestrin::bench::heavy_tailed_cost(key));
    streams.mix_is_set.push_back(is_set(engine));
  }
  return streams;
}

// The operations a benchmark drives, the same three for every contender: a lookup that may
// miss, a set that drains what it evicted, and the item count.
class PipelineContender {
 public:
  explicit PipelineContender(const BenchConfig& config) : cache_(false, config) {}
  bool get(std::uint64_t key) { return cache_.find_item(key) != nullptr; }
  void set(std::uint64_t key, double cost) {
    cache_.insert_item(key, cost, 1);
    if (cache_.should_evict()) cache_.evict_item();
  }
  void erase(std::uint64_t key) { cache_.erase(key); }
  void evict_one() { cache_.evict_by_policy(); }
  std::uint64_t size() const { return cache_.size(); }

 private:
  kestrin::PipelineCache cache_;
};

class KestrinContender {
 public:
  explicit KestrinContender(const BenchConfig& config) : cache_(config) {}
  bool get(std::uint64_t key) { return cache_.get_item(key).has_value(); }
  // A set evicts at most one item, so one pop keeps the evicted-items stack empty.
  void set(std::uint64_t key, double cost) {
    cache_.insert_item(key, cost, 1);
    cache_.popitem();
  }
  void erase(std::uint64_t key) { cache_.erase(key); }
  void evict_one() { cache_.evict_by_policy(); }
  std::uint64_t size() const { return cache_.size(); }

 private:
  kestrin::Kestrin cache_;
};

class LruContender {
 public:
  explicit LruContender(const BenchConfig& config) : cache_(config.capacity) {}
  bool get(std::uint64_t key) { return cache_.find(key) != nullptr; }
  void set(std::uint64_t key, double cost) { cache_.insert(key, cost, 1); }
  std::uint64_t size() const { return cache_.size(); }

 private:
  kestrin::bench::ClassicLru cache_;
};

// A contender's cache kept between the repetitions of one operation and size, with where its
// stream stands, so that every repetition carries on where the last one stopped: decision
// windows then span repetitions as they span a long run.
template <typename Contender>
struct Held {
  explicit Held(const BenchConfig& config) : cache(config) {}
  Contender cache;
  std::uint64_t cursor = 0;
};

std::map<std::string, std::shared_ptr<void>>& held_caches() {
  static std::map<std::string, std::shared_ptr<void>> caches;
  return caches;
}

// The cache for `slot`, built the first time and filled by `fill`, which returns where the
// timed operations start in their stream.
template <typename Contender, typename Fill>
Held<Contender>& held(const std::string& slot, const BenchConfig& config, Fill&& fill) {
  std::shared_ptr<void>& entry = held_caches()[slot];
  if (!entry) {
    auto made = std::make_shared<Held<Contender>>(config);
    made->cursor = fill(made->cache);
    entry = made;
  }
  return *std::static_pointer_cast<Held<Contender>>(entry);
}

struct Run {
  BenchConfig config;
  // Gets and then sets of one contender and size share a filled cache; the mix has its own.
  std::string slot;
  // The last run that uses the slot frees its cache.
  bool last;
};

// The floor under a get hit: a lookup and a sketch add, nothing else. Offers gets only.
class FloorContender {
 public:
  explicit FloorContender(const BenchConfig& config) : lookup_(config) {}
  bool get(std::uint64_t key) { return lookup_.find(key) != nullptr; }
  void set(std::uint64_t key, double cost) { lookup_.insert(key, cost, 1); }

 private:
  kestrin::bench::FloorLookup lookup_;
};

template <typename Contender>
std::uint64_t fill_keys(Contender& cache, const Streams& streams) {
  for (const std::uint64_t key : streams.fill_keys) cache.set(key, 1.0);
  return 0;
}

template <typename Contender>
void get_hit(benchmark::State& state, const Run& run) {
  const Streams& streams = streams_for(run.config.capacity);
  auto& [cache, cursor] =
      held<Contender>(run.slot, run.config, [&](Contender& c) { return fill_keys(c, streams); });
  const std::uint64_t mask = streams.hit_keys.size() - 1;
  std::uint64_t hits = 0;
  for (auto _ : state) hits += cache.get(streams.hit_keys[cursor++ & mask]);
  state.counters["hit_ratio"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}

template <typename Contender>
void set_evicting(benchmark::State& state, const Run& run) {
  const Streams& streams = streams_for(run.config.capacity);
  auto& [cache, cursor] =
      held<Contender>(run.slot, run.config, [&](Contender& c) { return fill_keys(c, streams); });
  // Keys past the filled ones are new to the cache, so every set into the full cache evicts.
  const std::uint64_t first = run.config.capacity;
  for (auto _ : state) cache.set(scramble(first + cursor++), 1.0);
  state.counters["size"] = static_cast<double>(cache.size());
}

// A held key removed and set again: the cache stays full and the set finds room without
// evicting.
template <typename Contender>
void erase_reinsert(benchmark::State& state, const Run& run) {
  const Streams& streams = streams_for(run.config.capacity);
  auto& [cache, cursor] =
      held<Contender>(run.slot, run.config, [&](Contender& c) { return fill_keys(c, streams); });
  const std::uint64_t mask = streams.hit_keys.size() - 1;
  for (auto _ : state) {
    const std::uint64_t key = streams.hit_keys[cursor++ & mask];
    cache.erase(key);
    cache.set(key, 1.0);
  }
  state.counters["size"] = static_cast<double>(cache.size());
}

// Room made by eviction on demand, then a new key set into it: weighted capacity's path.
template <typename Contender>
void evict_then_set(benchmark::State& state, const Run& run) {
  const Streams& streams = streams_for(run.config.capacity);
  auto& [cache, cursor] =
      held<Contender>(run.slot, run.config, [&](Contender& c) { return fill_keys(c, streams); });
  const std::uint64_t first = run.config.capacity;
  for (auto _ : state) {
    cache.evict_one();
    cache.set(scramble(first + cursor++), 1.0);
  }
  state.counters["size"] = static_cast<double>(cache.size());
}

template <typename Contender>
void zipf_mix(benchmark::State& state, const Run& run) {
  const Streams& streams = streams_for(run.config.capacity);
  const std::uint64_t mask = streams.mix_keys.size() - 1;
  auto& [cache, cursor] = held<Contender>(run.slot, run.config, [&](Contender& c) {
    std::uint64_t i = 0;
    for (; i <= mask && c.size() < run.config.capacity; ++i) {
      c.set(streams.mix_keys[i], streams.mix_costs[i]);
    }
    return i;
  });
  std::uint64_t hits = 0;
  std::uint64_t gets = 0;
  for (auto _ : state) {
    const std::uint64_t at = cursor++ & mask;
    if (streams.mix_is_set[at]) {
      cache.set(streams.mix_keys[at], streams.mix_costs[at]);
    } else {
      ++gets;
      hits += cache.get(streams.mix_keys[at]);
    }
  }
  state.counters["hit_ratio"] = gets ? static_cast<double>(hits) / static_cast<double>(gets) : 0.0;
}

struct Contender {
  std::string name;
  // Builds the configuration for a capacity.
  BenchConfig (*config)(std::uint64_t capacity);
  bool adaptive;
  bool classic;
  // Measured on gets only.
  bool floor;
};

BenchConfig held_still(std::uint64_t capacity) {
  return kestrin::bench::three_block_config(capacity, kNothingSampled,
                                            kestrin::bench::kHeldStillMultiplier);
}

const std::vector<Contender>& contenders() {
  static const std::vector<Contender> all = {
      {"classic_lru",
       [](std::uint64_t c) {
         return kestrin::bench::single_block_config(kestrin::BlockType::kFifo, c);
       },
       false, true, false},
      {"fifo",
       [](std::uint64_t c) {
         return kestrin::bench::single_block_config(kestrin::BlockType::kFifo, c);
       },
       false, false, false},
      {"alru",
       [](std::uint64_t c) {
         return kestrin::bench::single_block_config(kestrin::BlockType::kAlru, c);
       },
       false, false, false},
      {"cost_aware_lfu",
       [](std::uint64_t c) {
         return kestrin::bench::single_block_config(kestrin::BlockType::kCostAwareLfu, c);
       },
       false, false, false},
      {"kestrin_held_still", held_still, true, false, false},
      {"kestrin_held_still_sr64",
       [](std::uint64_t c) {
         return kestrin::bench::three_block_config(c, 64, kestrin::bench::kHeldStillMultiplier);
       },
       true, false, false},
      {"kestrin_sr1",
       [](std::uint64_t c) { return kestrin::bench::three_block_config(c, 1, kDefaultMultiplier); },
       true, false, false},
      {"kestrin_sr16",
       [](std::uint64_t c) {
         return kestrin::bench::three_block_config(c, 16, kDefaultMultiplier);
       },
       true, false, false},
      {"kestrin_sr64",
       [](std::uint64_t c) {
         return kestrin::bench::three_block_config(c, 64, kDefaultMultiplier);
       },
       true, false, false},
      {"kestrin_sr64_counted",
       [](std::uint64_t c) {
         kestrin::CacheSettings settings =
             kestrin::bench::three_block_config(c, 64, kDefaultMultiplier);
         settings.clock = kestrin::ClockKind::kOperationCount;
         settings.scale_sampled_sketch = true;
         settings.sampled_quantum_floor = true;
         return settings;
       },
       true, false, false},
      {"floor",
       [](std::uint64_t c) {
         return kestrin::bench::three_block_config(c, 64, kDefaultMultiplier);
       },
       false, false, true},
  };
  return all;
}

using BenchFn = void (*)(benchmark::State&, const Run&);

template <typename C>
BenchFn op_for(std::string_view op) {
  if (op == "get_hit") return &get_hit<C>;
  if (op == "set_evicting") return &set_evicting<C>;
  if constexpr (!std::is_same_v<C, LruContender>) {
    if (op == "erase_reinsert") return &erase_reinsert<C>;
    if (op == "evict_then_set") return &evict_then_set<C>;
  }
  return &zipf_mix<C>;
}

// Timed operations of one run. Gets never end a decision window, so a fixed count does; the
// mix covers a decision window of the adaptive pipelines at least; sets, the slowest, run a
// quarter of the gets' count (a window or more up to 2^16 items, less at 2^20). Sample rate 1
// replays every operation into seven caches and runs a quarter of the others' count.
std::uint64_t iterations_for(std::string_view op, const Contender& contender,
                             std::uint64_t capacity, std::uint64_t base) {
  std::uint64_t count = base;
  if (op == "zipf_mix") count = std::max(base, kDefaultMultiplier * capacity);
  if (op != "get_hit" && op != "zipf_mix") count = base / 4;
  if (contender.name == "kestrin_sr1") count /= 4;
  return std::max<std::uint64_t>(count, 1);
}

// Size by size and operation by operation, every repetition runs each contender once, in an
// order rotated by one per repetition.
void register_all(const std::vector<std::uint64_t>& log2_sizes, std::uint64_t base_iterations,
                  std::uint64_t repetitions) {
  const std::vector<Contender>& all = contenders();
  for (const std::uint64_t log2_size : log2_sizes) {
    const std::uint64_t capacity = std::uint64_t{1} << log2_size;
    for (const std::string_view op :
         {"get_hit", "set_evicting", "zipf_mix", "erase_reinsert", "evict_then_set"}) {
      const bool removes = op == "erase_reinsert" || op == "evict_then_set";
      for (std::uint64_t repetition = 0; repetition < repetitions; ++repetition) {
        for (std::size_t i = 0; i < all.size(); ++i) {
          const Contender& contender = all[(i + repetition) % all.size()];
          // The yardstick LRU offers no removal.
          if (removes && contender.classic) continue;
          if (contender.floor && op != "get_hit") continue;
          const BenchFn fn = contender.floor      ? &get_hit<FloorContender>
                             : contender.classic  ? op_for<LruContender>(op)
                             : contender.adaptive ? op_for<KestrinContender>(op)
                                                  : op_for<PipelineContender>(op);
          const std::string suffix = contender.name + "/" + std::to_string(log2_size);
          const Run run{contender.config(capacity),
                        (op == "zipf_mix" ? "mix/"
                         : removes        ? "removal/"
                                          : "filled/") +
                            suffix,
                        ((op != "get_hit" || contender.floor) && repetition + 1 == repetitions)};
          benchmark::RegisterBenchmark((std::string(op) + "/" + suffix).c_str(),
                                       [fn, run](benchmark::State& state) {
                                         fn(state, run);
                                         if (run.last) held_caches().erase(run.slot);
                                       })
              ->Iterations(static_cast<benchmark::IterationCount>(
                  iterations_for(op, contender, capacity, base_iterations)))
              ->Unit(benchmark::kNanosecond);
        }
      }
    }
  }
}

std::vector<std::uint64_t> parse_sizes(std::string_view text) {
  std::vector<std::uint64_t> sizes;
  while (!text.empty()) {
    const auto comma = text.find(',');
    sizes.push_back(std::strtoull(std::string(text.substr(0, comma)).c_str(), nullptr, 10));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
  }
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::uint64_t> sizes = {12, 16, 20};
  std::uint64_t iterations = std::uint64_t{1} << 20;
  std::uint64_t repetitions = 5;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--sizes=")) {
      sizes = parse_sizes(arg.substr(8));
    } else if (arg.starts_with("--iterations=")) {
      iterations = std::strtoull(argv[i] + 13, nullptr, 10);
    } else if (arg.starts_with("--repetitions=")) {
      repetitions = std::strtoull(argv[i] + 14, nullptr, 10);
    } else {
      rest.push_back(argv[i]);
    }
  }
  for (const std::uint64_t size : sizes) {
    if (size < 4 || size > 30) {
      std::fprintf(stderr, "sizes are log2 of the capacity, 4 to 30\n");
      return EXIT_FAILURE;
    }
  }
  register_all(sizes, iterations, std::max<std::uint64_t>(repetitions, 1));
  int rest_count = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_count, rest.data());
  if (benchmark::ReportUnrecognizedArguments(rest_count, rest.data())) return EXIT_FAILURE;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return EXIT_SUCCESS;
}

// What the adaptive machinery costs in time and memory: constructing a cache, filling it, and
// rebuilding the candidates from a filled shadow. Run each cache kind in a fresh process, since
// resident memory is measured for the whole process.
//
//   kestrin_adaptation_cost --cache kestrin|pipeline [--capacity N] [--sample-rate N]
//
// "pipeline" is the same three-block layout as a bare PipelineCache, without shadow and
// candidates. Prints one JSON object.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_config.h"
#include "bench/workload.h"
#include "cache/pipeline_cache.h"
#include "cache/pipeline_cache_proxy.h"
#include "controller/kestrin.h"

namespace {

using kestrin::bench::scramble;

// Resident and peak resident memory of this process in bytes, from /proc/self/status.
struct Memory {
  std::uint64_t resident = 0;
  std::uint64_t peak = 0;
};

Memory memory_now() {
  Memory memory;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    const auto kib = [&line] { return std::stoull(line.substr(line.find(':') + 1)) * 1024; };
    if (line.starts_with("VmRSS:")) memory.resident = kib();
    if (line.starts_with("VmHWM:")) memory.peak = kib();
  }
  return memory;
}

double elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since)
      .count();
}

// The candidates' rebuild, step by step as the controller takes it, on a copy of `kestrin`'s
// shadow: the controller keeps its own rebuild private.
double rebuild_ms(const kestrin::Kestrin& kestrin, kestrin::PipelineCacheProxy& shadow,
                  std::vector<kestrin::PipelineCacheProxy>& candidates) {
  const auto start = std::chrono::steady_clock::now();
  shadow.prepare_for_copy();
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const kestrin::QuantumMove move = kestrin.candidate_moves()[i];
    candidates[i] = shadow;
    if (shadow.can_adapt(move.from, false) && shadow.can_adapt(move.to, true)) {
      candidates[i].make_non_dummy();
      candidates[i].move_quantum(move.from, move.to);
    } else {
      candidates[i].make_dummy();
    }
  }
  return elapsed_ms(start);
}

template <typename Cache>
void fill(Cache& cache, std::uint64_t capacity) {
  for (std::uint64_t i = 0; i < capacity; ++i) {
    cache.insert_item(scramble(i), 1.0, 1);
    cache.popitem();
  }
}

void fill(kestrin::PipelineCache& cache, std::uint64_t capacity) {
  for (std::uint64_t i = 0; i < capacity; ++i) {
    cache.insert_item(scramble(i), 1.0, 1);
    if (cache.should_evict()) cache.evict_item();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string kind = "kestrin";
  std::uint64_t capacity = std::uint64_t{1} << 20;
  std::uint64_t sample_rate = 64;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    if (name == "--cache") kind = argv[i + 1];
    if (name == "--capacity") capacity = std::strtoull(argv[i + 1], nullptr, 10);
    if (name == "--sample-rate") sample_rate = std::strtoull(argv[i + 1], nullptr, 10);
  }
  if (kind != "kestrin" && kind != "pipeline") {
    std::fprintf(stderr, "usage: %s --cache kestrin|pipeline [--capacity N] [--sample-rate N]\n",
                 argv[0]);
    return 2;
  }
  const kestrin::CacheSettings config =
      kestrin::bench::three_block_config(capacity, sample_rate, 2);
  nlohmann::json result = {{"cache", kind}, {"capacity", capacity}, {"sample_rate", sample_rate}};

  const Memory before = memory_now();
  result["baseline_resident_bytes"] = before.resident;
  auto start = std::chrono::steady_clock::now();
  // Both kinds of cache are measured alike from the end of their construction on.
  const auto record_construction_and_fill = [&](auto& cache) {
    result["construct_ms"] = elapsed_ms(start);
    result["construct_resident_bytes"] = memory_now().resident - before.resident;
    start = std::chrono::steady_clock::now();
    fill(cache, capacity);
    result["fill_ms"] = elapsed_ms(start);
    result["size"] = cache.size();
    result["filled_peak_bytes"] = memory_now().peak - before.peak;
  };
  if (kind == "pipeline") {
    kestrin::PipelineCache cache(false, config);
    record_construction_and_fill(cache);
  } else {
    kestrin::Kestrin cache(config);
    record_construction_and_fill(cache);
    result["shadow_size"] = cache.shadow().size();

    kestrin::PipelineCacheProxy shadow(cache.shadow());
    std::vector<kestrin::PipelineCacheProxy> candidates(cache.candidate_moves().size());
    const Memory before_rebuild = memory_now();
    result["first_rebuild_ms"] = rebuild_ms(cache, shadow, candidates);
    result["candidates_resident_bytes"] = memory_now().resident - before_rebuild.resident;
    result["rebuild_ms"] = rebuild_ms(cache, shadow, candidates);
  }
  result["per_item_bytes"] = static_cast<double>(result["filled_peak_bytes"].get<std::uint64_t>()) /
                             static_cast<double>(capacity);
  std::printf("%s\n", result.dump().c_str());
  return EXIT_SUCCESS;
}

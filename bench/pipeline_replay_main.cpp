// Replays a generated workload through a PipelineCache built from a configuration file and
// prints the hit and miss-cost summary with the layout report.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/replay.h"
#include "bench/workload.h"
#include "cache/clock.h"
#include "cache/pipeline_cache.h"

// Wires a cache, a manual clock and a seeded key stream into one replay call, in which each
// request ticks the clock, then either hits or inserts its key and evicts until the cache asks for
// no more.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CONFIG.json\n", argv[0]);
    return 2;
  }
  kestrin::PipelineCache cache(argv[1]);
  kestrin::ManualClock clock(1);
  cache.use_clock(clock);

  kestrin::bench::WorkloadSpec spec;
  spec.requests = 1'000'000;
  spec.distinct_keys = 50'000;
  spec.zipf_exponent = 0.9;
  // The scan starts at the default scan_at of 0.5, so requests 500,000 to 519,999 each bring a new
  // key and must miss.
  spec.scan_length = 20'000;
  const auto keys = kestrin::bench::generate_workload(spec);

  const auto stats = kestrin::bench::replay(cache, keys, kestrin::bench::heavy_tailed_cost,
                                            [&clock] { clock.advance(); });
  // std::uint64_t may be unsigned long, so the casts make the counts match %llu.
  std::printf(
      "requests: %llu\nhits: %llu\nmisses: %llu\nhit ratio: %.4f\nmiss cost per request: %.4f\n",
      static_cast<unsigned long long>(stats.requests), static_cast<unsigned long long>(stats.hits),
      static_cast<unsigned long long>(stats.misses()), stats.hit_ratio(),
      stats.miss_cost_per_request());
  std::printf("configuration: %s", cache.get_current_config().c_str());
  return EXIT_SUCCESS;
}

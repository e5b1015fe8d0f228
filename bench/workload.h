#pragma once

#include <cstdint>
#include <vector>

namespace kestrin::bench {

// A seeded synthetic key stream: Zipf-distributed keys over a fixed universe, optionally with a
// one-off scan of never-seen keys and a shift of the hot set part-way through or every few
// requests; or a loop over a fixed set of keys; or keys requested twice, a little apart, and never
// again, beside a popular core or not.
struct WorkloadSpec {
  std::uint64_t requests = 1'000'000;
  std::uint64_t distinct_keys = 100'000;
  double zipf_exponent = 1.0;
  // Keys of the scan are requested once each, starting at `scan_at` x requests.
  std::uint64_t scan_length = 0;
  double scan_at = 0.5;
  // From `shift_at` x requests on, ranks map to a different set of keys (1.0: no shift).
  double shift_at = 1.0;
  // When non-zero, the hot set changes every `shift_every` requests instead (shift_at unused).
  std::uint64_t shift_every = 0;
  // When non-zero, the stream is keys 0 .. loop_length - 1 requested in turn, again and again
  // (scrambled, so that they are not small integers); the Zipf settings are unused.
  std::uint64_t loop_length = 0;
  // When non-zero, every key but the core's is requested twice, the second time 1 to
  // `two_touch_gap` requests after the first (uniformly), and never again; `core_share` of the
  // requests come from the Zipf universe instead (the popular core), the rest are new keys.
  std::uint64_t two_touch_gap = 0;
  double core_share = 0.0;
  std::uint64_t seed = 42;
};

std::vector<std::uint64_t> generate_workload(const WorkloadSpec& spec);

// A bijective 64-bit mix (the splitmix64 finaliser): distinct, well-spread keys from a counter.
std::uint64_t scramble(std::uint64_t value);

// A fixed, heavy-tailed miss cost per key (Pareto, shape 1.2, minimum 1), derived from the key.
double heavy_tailed_cost(std::uint64_t key);

}  // namespace kestrin::bench

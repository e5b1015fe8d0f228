#include "bench/workload.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <queue>
#include <random>
#include <utility>

namespace kestrin::bench {

namespace {

// Cumulative Zipf weights, so that a uniform draw finds its rank by binary search.
std::vector<double> zipf_cdf(std::uint64_t n, double exponent) {
  std::vector<double> cdf(n);
  double total = 0.0;
  for (std::uint64_t rank = 0; rank < n; ++rank) {
    total += 1.0 / std::pow(static_cast<double>(rank + 1), exponent);
    cdf[rank] = total;
  }
  for (double& value : cdf) value /= total;
  return cdf;
}

// Two-touch keys: a key's second request waits in a queue ordered by the request it is due at,
// and takes the first request at or after it that no earlier key's second request took.
std::vector<std::uint64_t> two_touch_workload(const WorkloadSpec& spec,
                                              const std::vector<double>& core_cdf,
                                              std::uint64_t salt) {
  std::mt19937_64 engine(spec.seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::uniform_int_distribution<std::uint64_t> gap(1, spec.two_touch_gap);
  using Due = std::pair<std::uint64_t, std::uint64_t>;  // (request, key)
  std::priority_queue<Due, std::vector<Due>, std::greater<>> second_touches;
  std::uint64_t next_key = 0;
  std::vector<std::uint64_t> keys;
  keys.reserve(spec.requests);
  while (keys.size() < spec.requests) {
    const std::uint64_t index = keys.size();
    if (!second_touches.empty() && second_touches.top().first <= index) {
      keys.push_back(second_touches.top().second);
      second_touches.pop();
      continue;
    }
    if (!core_cdf.empty() && uniform(engine) < spec.core_share) {
      const auto rank = static_cast<std::uint64_t>(
          std::lower_bound(core_cdf.begin(), core_cdf.end(), uniform(engine)) - core_cdf.begin());
      keys.push_back(scramble(std::min(rank, spec.distinct_keys - 1) ^ salt) >> 1);
      continue;
    }
    // New keys come from a range the core never maps into (top bit set).
    const std::uint64_t key = (std::uint64_t{1} << 63) | next_key++;
    keys.push_back(key);
    second_touches.push({index + gap(engine), key});
  }
  return keys;
}

}  // namespace

std::uint64_t scramble(std::uint64_t value) {
  value ^= value >> 30;
  value *= 0xBF58476D1CE4E5B9ULL;
  value ^= value >> 27;
  value *= 0x94D049BB133111EBULL;
  value ^= value >> 31;
  return value;
}

std::vector<std::uint64_t> generate_workload(const WorkloadSpec& spec) {
  const std::uint64_t salt = scramble(spec.seed);
  if (spec.loop_length != 0) {
    std::vector<std::uint64_t> keys(spec.requests);
    for (std::uint64_t index = 0; index < spec.requests; ++index) {
      keys[index] = scramble((index % spec.loop_length) ^ salt) >> 1;
    }
    return keys;
  }
  const std::vector<double> cdf = zipf_cdf(spec.distinct_keys, spec.zipf_exponent);
  if (spec.two_touch_gap != 0) {
    return two_touch_workload(spec, spec.core_share > 0.0 ? cdf : std::vector<double>{}, salt);
  }
  std::mt19937_64 engine(spec.seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  const auto scan_start =
      static_cast<std::uint64_t>(spec.scan_at * static_cast<double>(spec.requests));
  const auto shift_start =
      static_cast<std::uint64_t>(spec.shift_at * static_cast<double>(spec.requests));
  // Scrambled ranks keep hot keys from being small, adjacent integers; a shift changes the salt.
  std::uint64_t scan_key = 0;

  std::vector<std::uint64_t> keys;
  keys.reserve(spec.requests);
  while (keys.size() < spec.requests) {
    const std::uint64_t index = keys.size();
    if (index >= scan_start && index < scan_start + spec.scan_length) {
      // Scan keys come from a range the Zipf universe never maps into (top bit set).
      keys.push_back((std::uint64_t{1} << 63) | scan_key++);
      continue;
    }
    const double draw = uniform(engine);
    const auto rank =
        static_cast<std::uint64_t>(std::lower_bound(cdf.begin(), cdf.end(), draw) - cdf.begin());
    const std::uint64_t epoch =
        spec.shift_every != 0 ? index / spec.shift_every : (index >= shift_start ? 1 : 0);
    // Each epoch's salt is scrambled too: salt + 1 would differ from salt in a low bit only and
    // merely swap neighbouring ranks.
    const std::uint64_t epoch_salt = epoch == 0 ? salt : scramble(salt + epoch);
    keys.push_back(scramble(std::min(rank, spec.distinct_keys - 1) ^ epoch_salt) >> 1);
  }
  return keys;
}

double heavy_tailed_cost(std::uint64_t key) {
  // Uniform in (0, 1] from the key's hash, then the Pareto inverse CDF.
  const double unit = (static_cast<double>(scramble(key ^ 0x5DEECE66DULL) >> 11) + 1.0) * 0x1.0p-53;
  return std::pow(unit, -1.0 / 1.2);
}

}  // namespace kestrin::bench

// Native soak: drives a Kestrin with Zipf-distributed keys for a long run (gets, a set on every
// miss, the evicted stack drained after every set, a clear every so often) against a model of
// which keys are held, samples resident memory, and fails if memory grows after warm-up beyond
// a small bound or if any key that entered the cache is unaccounted for.
//
//   kestrin_soak [OPERATIONS [UNDRAINED_SETS]]
//
// UNDRAINED_SETS > 0 adds a second phase that never drains the stack, to show how it grows.

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "controller/kestrin.h"

namespace {

constexpr std::uint64_t kCapacity = 1 << 15;
// 32 times the capacity, so misses and evictions go on for the whole run.
constexpr std::uint64_t kKeySpace = 1 << 20;
constexpr double kZipfExponent = 0.9;
constexpr std::uint64_t kClearEvery = 10'000'000;
constexpr std::uint64_t kSampleEvery = 1'000'000;
// Warm-up: two clear cycles, after which every structure has reached its working size.
constexpr std::uint64_t kWarmUp = 2 * kClearEvery;
constexpr long kGrowthBoundKib = 2048;
// size_of() never exceeds 5, so this size can only mean that popitem() had nothing to give.
constexpr std::uint64_t kNoSize = ~std::uint64_t{0};

// The blocks' quanta add up to num_of_quanta, 4 + 8 + 4 = 16, which splits the capacity of 32768
// into shares of 2048.
std::string soak_config() {
  const nlohmann::json config = {{"cache",
                                  {{"capacity", kCapacity},
                                   {"num_of_quanta", 16},
                                   {"num_of_blocks", 3},
                                   {"sample_rate", 16},
                                   {"aging_window_multiplier", 10},
                                   {"decision_window_multiplier", 2},
                                   {"seed", 7},
                                   {"sample_size", 16}}},
                                 {"count_min_sketch", {{"error", 0.0001}, {"probability", 0.99}}},
                                 {"blocks",
                                  {{{"type", "fifo"}, {"initial_quanta", 4}},
                                   {{"type", "alru"}, {"initial_quanta", 8}},
                                   {{"type", "cost_aware_lfu"}, {"initial_quanta", 4}}}}};
  return config.dump();
}

// The second field of statm is the resident size in pages: 5000 pages of 4096 bytes give 20000
// KiB. Returns 0 if the file cannot be read.
long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Keys 0 .. kKeySpace - 1 drawn with probability proportional to 1 / (rank + 1)^s.
class ZipfKeys {
 public:
  // Builds the running totals once, so that each draw costs one binary search. The table takes 8
  // MiB, allocated before any memory sample.
  explicit ZipfKeys(std::uint64_t seed) : rng_(seed) {
    cumulative_.reserve(kKeySpace);
    double total = 0.0;
    for (std::uint64_t rank = 0; rank < kKeySpace; ++rank) {
      total += 1.0 / std::pow(static_cast<double>(rank + 1), kZipfExponent);
      cumulative_.push_back(total);
    }
  }
  std::uint64_t next() {
    const double point = std::uniform_real_distribution<double>(0.0, cumulative_.back())(rng_);
    // Picks the first running total above the point. The totals begin 1.0 and 1.536, so 0.4 gives
    // key 0 and 1.2 gives key 1.
    const auto found = std::upper_bound(cumulative_.begin(), cumulative_.end(), point);
    // Rounding can make the point equal the last total; upper_bound() then returns the end and the
    // result is cut to the last key.
    return static_cast<std::uint64_t>(
        std::min<std::ptrdiff_t>(found - cumulative_.begin(), kKeySpace - 1));
  }

 private:
  std::mt19937_64 rng_;
  std::vector<double> cumulative_;
};

// Every key's value follows from the key, so that whatever comes back can be checked.
double cost_of(std::uint64_t key) { return 1.0 + static_cast<double>(key % 13); }
// Key 27 has cost 2.0 and size 3. Costs are small whole numbers, exact in a double, so main() can
// compare them with !=.
std::uint64_t size_of(std::uint64_t key) { return 1 + key % 5; }

// Counts a key on each entry and each exit. There is no term for the evicted stack, because main()
// drains it after each set, before check_model() runs.
struct Accounting {
  std::uint64_t entered = 0;
  std::uint64_t refused = 0;
  std::uint64_t popped = 0;
  std::uint64_t cleared = 0;
};

[[noreturn]] void fail(const char* what, std::uint64_t key) {
  std::printf("FAIL: %s (key %llu)\n", what, static_cast<unsigned long long>(key));
  std::exit(1);
}

void check_model(const kestrin::Kestrin& cache, const std::vector<std::uint8_t>& held,
                 std::uint64_t held_count, const Accounting& a) {
  // Equal counts plus a model entry for each cached key make the two sets the same, so a lost key
  // shows up as a smaller size.
  if (cache.size() != held_count) fail("the cache's size differs from the model's", 0);
  for (const std::uint64_t key : cache.keys()) {
    if (key >= held.size() || held[key] == 0) fail("the cache holds a key the model does not", key);
  }
  if (a.entered != held_count + a.refused + a.popped + a.cleared) {
    fail("a key that entered is unaccounted for", 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Text that does not start with a number parses as 0, and the loop then runs no operations.
  const std::uint64_t operations = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000'000;
  const std::uint64_t undrained_sets = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 0;

  kestrin::Kestrin cache(kestrin::ConfigText{"soak.json", soak_config()});
  ZipfKeys keys(1);
  // One byte per possible key, allocated up front, so the model's own memory does not grow during
  // the run.
  std::vector<std::uint8_t> held(kKeySpace, 0);
  std::uint64_t held_count = 0;
  Accounting a;
  std::uint64_t hits = 0;
  long warm_kib = 0;
  // Operations are counted as they happen, several per turn of the loop.
  std::uint64_t next_clear = kClearEvery;
  std::uint64_t next_sample = kSampleEvery;
  long peak_after_warm_up_kib = 0;

  std::printf("operations,resident_kib,held,entered,refused,popped,cleared,hit_ratio\n");
  // op also advances inside the body: a miss that pushes out one key counts three, for the get,
  // the set and the pop. Thresholds are therefore tested with >=, since op can step over an exact
  // multiple.
  for (std::uint64_t op = 1; op <= operations; ++op) {
    const std::uint64_t key = keys.next();
    if (const auto value = cache.get_item(key)) {
      if (held[key] == 0) fail("a get found a key the model does not hold", key);
      if (value->first != cost_of(key) || value->second != size_of(key))
        fail("a value changed", key);
      ++hits;
    } else {
      if (held[key] != 0) fail("a get missed a key the model holds", key);
      ++op;
      cache.insert_item(key, cost_of(key), size_of(key));
      ++a.entered;
      if (cache.contains(key)) {
        held[key] = 1;
        ++held_count;
      } else {
        ++a.refused;
      }
      for (auto item = cache.popitem(); item.second.second != kNoSize; item = cache.popitem()) {
        ++op;
        const std::uint64_t out = item.first;
        // The range test guards the index; contains() catches an item that was pushed out yet is
        // still held.
        if (out >= kKeySpace || held[out] == 0 || cache.contains(out)) {
          fail("popitem gave a key the model does not hold", out);
        }
        if (item.second.first != cost_of(out) || item.second.second != size_of(out)) {
          fail("popitem gave another value", out);
        }
        held[out] = 0;
        --held_count;
        ++a.popped;
      }
    }
    // Sampling precedes the clear below, so when both fall due the sample sees the cache before it
    // is emptied.
    if (op >= next_sample) {
      next_sample += kSampleEvery;
      check_model(cache, held, held_count, a);
      const long kib = resident_kib();
      if (op <= kWarmUp) {
        warm_kib = std::max(warm_kib, kib);
      } else {
        peak_after_warm_up_kib = std::max(peak_after_warm_up_kib, kib);
      }
      // next_sample has already moved on, so this holds at every tenth sample: after the one at 10
      // million it is 11 million, and the remainder is 1 million.
      if (next_sample % (10 * kSampleEvery) == kSampleEvery) {
        std::printf(
            "%llu,%ld,%llu,%llu,%llu,%llu,%llu,%.4f\n", static_cast<unsigned long long>(op), kib,
            static_cast<unsigned long long>(held_count), static_cast<unsigned long long>(a.entered),
            static_cast<unsigned long long>(a.refused), static_cast<unsigned long long>(a.popped),
            static_cast<unsigned long long>(a.cleared),
            static_cast<double>(hits) / static_cast<double>(op));
        std::fflush(stdout);
      }
    }
    if (op >= next_clear) {
      next_clear += kClearEvery;
      a.cleared += held_count;
      cache.clear();
      std::fill(held.begin(), held.end(), 0);
      held_count = 0;
    }
  }
  check_model(cache, held, held_count, a);
  // A run too short for a sample after warm-up has a peak of 0 and counts as no growth. A negative
  // result passes as well.
  const long growth = peak_after_warm_up_kib > 0 ? peak_after_warm_up_kib - warm_kib : 0;
  std::printf(
      "drained: resident peak in warm-up %ld KiB, peak after %ld KiB, growth %ld KiB (bound %ld)\n",
      warm_kib, peak_after_warm_up_kib, growth, kGrowthBoundKib);
  std::printf("accounting: entered %llu = held %llu + refused %llu + popped %llu + cleared %llu\n",
              static_cast<unsigned long long>(a.entered),
              static_cast<unsigned long long>(held_count),
              static_cast<unsigned long long>(a.refused), static_cast<unsigned long long>(a.popped),
              static_cast<unsigned long long>(a.cleared));
  if (growth > kGrowthBoundKib) {
    std::printf("FAIL: resident memory grew after warm-up\n");
    return 1;
  }

  if (undrained_sets > 0) {
    // Never drained: every set of a new key leaves one item on the stack once the cache is full.
    const long before = resident_kib();
    std::uint64_t stacked = 0;
    for (std::uint64_t i = 0; i < undrained_sets; ++i) {
      // Keys start past the Zipf range, so each is new. The model and the accounting are no longer
      // consulted in this phase.
      const std::uint64_t key = kKeySpace + i;
      cache.insert_item(key, cost_of(key), size_of(key));
      if (i % 1'000'000 == 999'999) {
        std::printf("undrained sets %llu, resident %ld KiB\n",
                    static_cast<unsigned long long>(i + 1), resident_kib());
      }
    }
    const long after = resident_kib();
    while (cache.popitem().second.second != kNoSize) ++stacked;
    // 1000000 items and 48828 KiB of growth print as 50.0 bytes each; the guard avoids dividing by
    // zero when nothing was stacked.
    std::printf(
        "undrained: %llu items waited on the stack, resident grew %ld KiB (%.1f bytes each)\n",
        static_cast<unsigned long long>(stacked), after - before,
        stacked ? 1024.0 * static_cast<double>(after - before) / static_cast<double>(stacked)
                : 0.0);
    cache.clear();
    std::printf("undrained: after draining and clear(), resident %ld KiB\n", resident_kib());
  }
  std::printf("PASS\n");
  return 0;
}

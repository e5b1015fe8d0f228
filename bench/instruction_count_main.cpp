// Instructions per operation, counted under callgrind: the adaptive three-block cache (sample
// rate 64) filled to capacity, then `count` timed operations of one kind. Run it twice, with
// `count` and with twice `count`, and divide the difference by `count`: what filling and set-up
// cost cancels out. Both runs build the same streams, of kStreamLength keys, so COUNT may be at
// most half of that.
//
//   kestrin_instruction_count get|set|floor_get CAPACITY COUNT
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string_view>
#include <vector>

#include "bench/bench_config.h"
#include "bench/floor_lookup.h"
#include "bench/workload.h"
#include "controller/kestrin.h"

namespace {

using kestrin::bench::scramble;

constexpr std::uint64_t kDecisionWindowMultiplier = 2;
constexpr std::uint64_t kStreamLength = std::uint64_t{1} << 17;

struct Streams {
  std::vector<std::uint64_t> hit_keys;
  std::vector<std::uint64_t> new_keys;
};

Streams streams_for(std::uint64_t capacity) {
  Streams streams;
  std::mt19937_64 engine(7);
  std::uniform_int_distribution<std::uint64_t> pick(0, capacity - 1);
  for (std::uint64_t i = 0; i < kStreamLength; ++i) {
    streams.hit_keys.push_back(scramble(pick(engine)));
    streams.new_keys.push_back(scramble(capacity + i));
  }
  return streams;
}

// Keeps the compiler from dropping a result.
volatile std::uint64_t sink = 0;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s get|set|floor_get CAPACITY COUNT\n", argv[0]);
    return EXIT_FAILURE;
  }
  const std::string_view operation = argv[1];
  const std::uint64_t capacity = std::strtoull(argv[2], nullptr, 10);
  const std::uint64_t count = std::strtoull(argv[3], nullptr, 10);
  if (count > kStreamLength / 2) {
    std::fprintf(stderr, "COUNT is at most %llu\n",
                 static_cast<unsigned long long>(kStreamLength / 2));
    return EXIT_FAILURE;
  }
  const Streams streams = streams_for(capacity);
  const kestrin::CacheSettings settings =
      kestrin::bench::three_block_config(capacity, 64, kDecisionWindowMultiplier);

  if (operation == "floor_get") {
    kestrin::bench::FloorLookup floor(settings);
    for (std::uint64_t i = 0; i < capacity; ++i) floor.insert(scramble(i), 1.0, 1);
    std::uint64_t hits = 0;
    for (std::uint64_t i = 0; i < count; ++i) hits += floor.find(streams.hit_keys[i]) != nullptr;
    sink = hits;
    return EXIT_SUCCESS;
  }
  kestrin::Kestrin cache(settings);
  for (std::uint64_t i = 0; i < capacity; ++i) {
    cache.insert_item(scramble(i), 1.0, 1);
    cache.popitem();
  }
  if (operation == "get") {
    std::uint64_t hits = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
      hits += cache.get_item(streams.hit_keys[i]).has_value();
    }
    sink = hits;
  } else if (operation == "set") {
    for (std::uint64_t i = 0; i < count; ++i) {
      cache.insert_item(streams.new_keys[i], 1.0, 1);
      sink = cache.popitem().first;
    }
  } else {
    std::fprintf(stderr, "unknown operation %s\n", argv[1]);
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}

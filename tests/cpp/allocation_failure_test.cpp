// The engine after an allocation fails in the middle of an operation: every cache it holds must
// stay a consistent cache (each key's location names its entry), and adaptation must go on.
// This program replaces the global operator new so that one chosen allocation fails.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <unordered_set>

#include "controller/kestrin.h"
#include "tests/cpp/test_support.h"

namespace {

// -1: no allocation fails. n >= 0: the allocation after n more succeed fails, once.
long allocations_before_failure = -1;
std::uint64_t allocations_made = 0;

void* allocate(std::size_t size) {
  ++allocations_made;
  if (allocations_before_failure >= 0 && allocations_before_failure-- == 0) {
    throw std::bad_alloc();
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

namespace kestrin {
namespace {

using test::index_matches_blocks;

// Every block type, every key sampled, a decision every 64 operations: rebuilds, quantum moves
// and the simulations all run within a few hundred operations. The simulations are built at the
// start or, deferred, once the cache is first full.
CacheSettings adapting_settings(bool deferred) {
  CacheSettings settings = test::pipeline_settings(
      64, 8, {{BlockType::kFifo, 3}, {BlockType::kAlru, 3}, {BlockType::kCostAwareLfu, 2}});
  settings.sample_rate = 1;
  settings.decision_window_multiplier = 1;
  settings.sample_size = 4;
  settings.clock = ClockKind::kOperationCount;
  settings.defer_simulations = deferred;
  // Deferred, every storage that grows with what is held grows: block storage, a sparse
  // sketch, and the key index's direct part (keys up to 64 are direct).
  settings.grow_block_storage = deferred;
  settings.sparse_sketch = deferred;
  settings.grow_key_index = deferred;
  settings.dense_key_bound = 65;
  return settings;
}

// Cache-aside traffic whose hot set drifts, so that the layout keeps moving; a failed operation
// is skipped, as a caller that got MemoryError would go on. `held` is what the caller knows the
// cache holds: the keys it inserted less the items it was handed or found on the stack. With
// `handing_out` the inserts hand their evicted item to the caller. Returns false when a key the
// caller still counts as held is gone: an evicted item that reached neither the caller nor the
// stack.
bool serve(Kestrin& cache, std::mt19937_64& random, int operations, bool handing_out,
           std::unordered_set<std::uint64_t>& held) {
  const auto drain = [&] {
    while (const std::optional<CacheItem> item = cache.evict_item()) held.erase(item->key);
  };
  for (int i = 0; i < operations; ++i) {
    const std::uint64_t drift = static_cast<std::uint64_t>(i / 500) * 40;
    const std::uint64_t key = 1 + drift + (random() % 8 == 0 ? random() % 400 : random() % 40);
    try {
      if (!cache.get_item(key)) {
        const double cost = 1.0 + static_cast<double>(key % 3);
        std::optional<CacheItem> evicted;
        const bool stored = handing_out ? cache.insert_item(key, cost, 1, evicted)
                                        : cache.insert_item(key, cost, 1);
        if (evicted) held.erase(evicted->key);
        if (stored) held.insert(key);
        drain();
      }
    } catch (const std::bad_alloc&) {
      drain();
      if (cache.contains(key)) held.insert(key);
    }
    for (const std::uint64_t kept : held) {
      if (!cache.contains(kept)) return false;
    }
  }
  return held.size() == cache.size();
}

::testing::AssertionResult consistent(const Kestrin& cache) {
  if (cache.size() > cache.capacity()) return ::testing::AssertionFailure() << "over capacity";
  if (auto live = index_matches_blocks(cache.live_cache()); !live) return live << " (live)";
  if (auto shadow = index_matches_blocks(cache.shadow().inner()); !shadow) {
    return shadow << " (shadow)";
  }
  for (const PipelineCacheProxy& candidate : cache.candidates()) {
    if (candidate.is_dummy()) continue;
    if (auto held = index_matches_blocks(candidate.inner()); !held) return held << " (candidate)";
  }
  return ::testing::AssertionSuccess();
}

// Deferred simulations or not; inserts that hand out what they evict or leave it on the stack.
class AllocationFailureTest : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(AllocationFailureTest, EveryFailingAllocationLeavesConsistentCachesThatAdaptAgain) {
  const auto [deferred, handing_out] = GetParam();
  constexpr int kOperations = 1000;
  std::uint64_t allocations_in_run = 0;
  {
    Kestrin cache(adapting_settings(deferred));
    std::mt19937_64 random(7);
    std::unordered_set<std::uint64_t> held;
    const std::uint64_t before = allocations_made;
    ASSERT_TRUE(serve(cache, random, kOperations, handing_out, held));
    allocations_in_run = allocations_made - before;
    ASSERT_GT(cache.move_count(), 3u) << "the traffic must move the layout";
  }
  ASSERT_GT(allocations_in_run, 0u);
  // Each of the first allocations fails in turn (the caches filling, the first rebuilds), then a
  // spread over the rest of the run, where the same rebuilds and moves repeat.
  constexpr std::uint64_t kEveryOneBelow = 60;
  const std::uint64_t stride = allocations_in_run / 60 + 1;
  for (std::uint64_t failing = 0; failing < allocations_in_run;
       failing += failing < kEveryOneBelow ? 1 : stride) {
    Kestrin cache(adapting_settings(deferred));
    std::mt19937_64 random(7);
    std::unordered_set<std::uint64_t> held;
    allocations_before_failure = static_cast<long>(failing);
    const bool kept = serve(cache, random, kOperations, handing_out, held);
    allocations_before_failure = -1;
    ASSERT_TRUE(kept) << "an evicted item was lost after allocation " << failing << " failed";
    ASSERT_TRUE(consistent(cache)) << "allocation " << failing << " failed";
    const std::uint64_t moves = cache.move_count();
    ASSERT_TRUE(serve(cache, random, kOperations, handing_out, held));
    ASSERT_TRUE(consistent(cache)) << "allocation " << failing << " failed";
    EXPECT_GT(cache.move_count(), moves) << "no move after allocation " << failing << " failed";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Simulations, AllocationFailureTest, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<bool, bool>>& param) {
      return std::string(std::get<0>(param.param) ? "Deferred" : "FromTheStart") +
             (std::get<1>(param.param) ? "HandingOut" : "ThroughTheStack");
    });

}  // namespace
}  // namespace kestrin

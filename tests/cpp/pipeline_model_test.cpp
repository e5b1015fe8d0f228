// A seeded random sequence of operations on a pipeline cache, checked after every step against
// a model that knows nothing of the blocks' policies: only which keys are held, with what values,
// what waits on the evicted stack, the quanta layout and the statistics.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <numeric>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "cache/clock.h"
#include "cache/pipeline_cache.h"
#include "tests/cpp/test_support.h"

namespace kestrin {
namespace {

using test::BlockSpec;

// One pipeline layout to drive. Rows with other block types join the table below.
struct PipelineShape {
  const char* name;
  std::vector<BlockSpec> blocks;
  std::uint64_t capacity;
  std::uint64_t num_of_quanta;
  std::uint64_t sample_size;
  // The flag goes to the cache's constructor rather than into its settings. When it is false,
  // check() leaves sample_rate out of the remainder it computes.
  bool sampled = false;
  std::uint64_t sample_rate = 1;
  ClockKind clock = ClockKind::kWallClock;
  std::uint64_t dense_key_bound = 0;
};

// Rows are filled in field order: name, blocks with their quanta, capacity, number of quanta,
// sample size, then the optional fields. "QuantaOfOne" splits 16 items into 16 quanta, 5 for the
// first block and 11 for the second. A new row also has to satisfy the coverage counts that the
// test expects at the end of the run.
const PipelineShape kShapes[] = {
    {"OneBlock", {{BlockType::kFifo, 8}}, 64, 8, 8},
    {"TwoBlocks", {{BlockType::kFifo, 4}, {BlockType::kFifo, 4}}, 64, 8, 8},
    {"ThreeBlocks",
     {{BlockType::kFifo, 2}, {BlockType::kFifo, 4}, {BlockType::kFifo, 2}},
     64,
     8,
     8},
    {"BlockWithoutQuanta",
     {{BlockType::kFifo, 0}, {BlockType::kFifo, 6}, {BlockType::kFifo, 2}},
     64,
     8,
     8},
    {"QuantaOfOne", {{BlockType::kFifo, 5}, {BlockType::kFifo, 11}}, 16, 16, 4},
    {"Sampled", {{BlockType::kFifo, 3}, {BlockType::kFifo, 5}}, 64, 8, 4, true, 2},
    {"SampledWithoutRoom", {{BlockType::kFifo, 4}, {BlockType::kFifo, 4}}, 64, 8, 4, true, 16},
    {"FifoAlruLfu",
     {{BlockType::kFifo, 3}, {BlockType::kAlru, 3}, {BlockType::kCostAwareLfu, 2}},
     64,
     8,
     3},
    {"FifoLfuAlru",
     {{BlockType::kFifo, 3}, {BlockType::kCostAwareLfu, 3}, {BlockType::kAlru, 2}},
     64,
     8,
     3},
    {"AlruFifoLfu",
     {{BlockType::kAlru, 3}, {BlockType::kFifo, 3}, {BlockType::kCostAwareLfu, 2}},
     64,
     8,
     3},
    {"AlruLfuFifo",
     {{BlockType::kAlru, 3}, {BlockType::kCostAwareLfu, 3}, {BlockType::kFifo, 2}},
     64,
     8,
     3},
    {"LfuFifoAlru",
     {{BlockType::kCostAwareLfu, 3}, {BlockType::kFifo, 3}, {BlockType::kAlru, 2}},
     64,
     8,
     3},
    {"LfuAlruFifo",
     {{BlockType::kCostAwareLfu, 3}, {BlockType::kAlru, 3}, {BlockType::kFifo, 2}},
     64,
     8,
     3},
    {"SampleOfOne",
     {{BlockType::kCostAwareLfu, 3}, {BlockType::kFifo, 0}, {BlockType::kAlru, 5}},
     64,
     8,
     1},
    {"SampleAboveCapacity", {{BlockType::kAlru, 3}, {BlockType::kCostAwareLfu, 5}}, 64, 8, 100},
    {"SampledMixed",
     {{BlockType::kFifo, 2}, {BlockType::kAlru, 4}, {BlockType::kCostAwareLfu, 2}},
     64,
     8,
     3,
     true,
     2},
    // Capacities the quanta do not divide: the last block keeps the remainder.
    {"RemainderToFifo", {{BlockType::kAlru, 3}, {BlockType::kFifo, 4}}, 61, 7, 3},
    {"RemainderToLfu",
     {{BlockType::kFifo, 2}, {BlockType::kAlru, 2}, {BlockType::kCostAwareLfu, 1}},
     53,
     5,
     4},
    {"SampledRemainder", {{BlockType::kFifo, 1}, {BlockType::kCostAwareLfu, 2}}, 99, 3, 4, true, 4},
    {"TinyThreeBlocks",
     {{BlockType::kFifo, 1}, {BlockType::kAlru, 0}, {BlockType::kCostAwareLfu, 1}},
     3,
     2,
     2},
    {"OperationClock",
     {{BlockType::kFifo, 2}, {BlockType::kAlru, 4}, {BlockType::kCostAwareLfu, 2}},
     64,
     8,
     3,
     false,
     1,
     ClockKind::kOperationCount},
    // Keys below the bound are indexed directly, the others hashed.
    {"DenseKeys",
     {{BlockType::kFifo, 2}, {BlockType::kAlru, 4}, {BlockType::kCostAwareLfu, 2}},
     64,
     8,
     3,
     false,
     1,
     ClockKind::kOperationCount,
     96},
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in
// failures instead of the raw bytes of the struct.
void PrintTo(const PipelineShape& shape, std::ostream* out) { *out << shape.name; }

// Turns a row into cache settings. The sampled flag has no place here, so SetUp() hands it to the
// constructor separately.
CacheSettings settings_of(const PipelineShape& shape) {
  CacheSettings settings =
      test::pipeline_settings(shape.capacity, shape.num_of_quanta, shape.blocks);
  settings.sample_size = shape.sample_size;
  settings.sample_rate = shape.sample_rate;
  // Age the sketch within the run.
  settings.aging_window_multiplier = 1;
  settings.clock = shape.clock;
  settings.dense_key_bound = shape.dense_key_bound;
  return settings;
}

// Every key that entered is held, on the evicted stack, handed out from it, refused, cleared,
// erased or evicted on demand.
enum class Fate { kHeld, kOnStack, kHandedOut, kRefused, kCleared, kErased, kEvictedOnDemand };

// What the model expects the cache to report for one key, either while it is held or once it waits
// on the evicted stack. last_access is the stamp of the latest insert or get.
struct Entry {
  std::uint64_t key;
  double cost;
  std::uint64_t size;
  std::uint64_t last_access;
};

// The numeric values are indices: run() draws one from its weight list and uses it to pick a name.
// Adding or reordering an operation means changing the weights and kOperationNames in the same
// way.
enum Operation {
  kInsertAnyKey,
  kInsertHeldKey,
  kGet,
  kFindAbsent,
  kEvictItem,
  kMoveQuantum,
  kResetStatistics,
  kClear,
  kCopy,
  kAssign,
  kErase,
  kEraseAbsent,
  kEvictByPolicy,
};

// Indexed by Operation, for the failure trace only.
constexpr const char* kOperationNames[] = {
    "insert",           "insert held", "get",  "find absent", "evict item", "move quantum",
    "reset statistics", "clear",       "copy", "assign",      "erase",        "erase absent",
    "evict by policy"};

// Drives the cache and the model side by side. Each operation calls the cache, compares what it
// returned and updates the model; check() then compares the whole state. Where the outcome depends
// on a block's policy, such as a refusal or the choice of a victim, the model asks the cache what
// happened and tests only that the answer is consistent.
class PipelineModelTest : public ::testing::TestWithParam<PipelineShape> {
 protected:
  void SetUp() override {
    // The clock has to be set before the first operation, since the model takes its wall-clock
    // stamps from clock_. The starting quanta are read back from the cache, so later checks test
    // how they change, not how they were first dealt out.
    cache_ = std::make_unique<PipelineCache>(GetParam().sampled, settings_of(GetParam()));
    cache_->use_clock(clock_);
    quanta_ = cache_->block_quanta();
    total_quanta_ = std::accumulate(quanta_.begin(), quanta_.end(), std::uint64_t{0});
    // Three times as many keys as the full capacity, so random inserts mix new keys with returning
    // ones. With capacity 64 the inserted keys are 0 to 191.
    key_space_ = 3 * GetParam().capacity;
  }

  // Performs the given number of random steps, checking the whole state after each. The trace
  // names the step, so a failure can be found again in the sequence.
  void run(int steps) {
    // Weights of the operations, in the order of Operation.
    std::discrete_distribution<int> choose({35, 10, 20, 8, 8, 8, 2, 0.25, 1.5, 1.5, 5, 2, 4});
    for (int step = 0; step < steps; ++step) {
      // Advances by 1 to 3, so two steps never share a wall-clock stamp and a stale last_access
      // shows up as a difference.
      clock_.advance(1 + rng_() % 3);
      const int operation = choose(rng_);
      SCOPED_TRACE("step " + std::to_string(step) + ": " + kOperationNames[operation]);
      perform(static_cast<Operation>(operation));
      // A failed ASSERT returns only from the helper it stands in, so the loop has to stop by
      // itself. Going on with a model that has already diverged would bury the first failure under
      // later ones.
      if (HasFailure()) return;
      check();
      if (HasFailure()) return;
    }
  }

  // Operations that need a held key do nothing while the model is empty, because any_held_key()
  // cannot draw from an empty map.
  void perform(Operation operation) {
    switch (operation) {
      case kInsertAnyKey:
        insert(rng_() % key_space_);
        break;
      case kInsertHeldKey:
        if (!held_.empty()) insert(any_held_key());
        break;
      case kGet:
        if (!held_.empty()) get(any_held_key());
        break;
      case kFindAbsent:
        find_absent();
        break;
      case kEvictItem:
        // Takes one to three items, fewer if the stack runs out, so that the stack can both grow
        // and shrink over a run.
        for (std::uint64_t n = 1 + rng_() % 3; n > 0 && cache_->should_evict(); --n) evict_checked();
        break;
      case kMoveQuantum:
        move_quantum();
        break;
      case kResetStatistics:
        cache_->reset_timeframe_stats();
        // The aging counter and the operation time stay as they are: a statistics reset must not
        // disturb the aging of the sketch, and check() would notice if it did.
        requests_ = 0;
        miss_cost_ = 0.0;
        break;
      case kClear:
        clear();
        break;
      case kCopy:
        copy(false);
        break;
      case kAssign:
        copy(true);
        break;
      case kErase:
        if (!held_.empty()) erase(any_held_key());
        break;
      case kEraseAbsent:
        erase_absent();
        break;
      case kEvictByPolicy:
        evict_by_policy();
        break;
    }
  }

  // Records the latest fate of a key and counts how often that fate was reached. The counts never
  // go down, so they still show at the end that a state occurred, even if no key is in it any
  // more.
  void set_fate(std::uint64_t key, Fate fate) {
    fates_[key] = fate;
    ++fates_reached_[fate];
  }

  // What the cache stamps on the access being made now.
  std::uint64_t stamp_now() {
    // With the operation clock each call moves the model's time on by one, so it must be called
    // exactly once for each insert or get. An extra call would put all later stamps out of step.
    return GetParam().clock == ClockKind::kOperationCount ? ++operation_time_ : clock_.now_ms();
  }

  void erase(std::uint64_t key) {
    ASSERT_TRUE(cache_->erase(key)) << key;
    held_.erase(key);
    set_fate(key, Fate::kErased);
  }

  // Keys are drawn from twice the key space. A held key is shifted by 2 * key_space_, beyond
  // anything insert() is given: with a key space of 192, a held 10 becomes 394. A failed erase
  // must leave the state as it was.
  void erase_absent() {
    std::uint64_t key = rng_() % (2 * key_space_);
    if (held_.contains(key)) key += 2 * key_space_;
    const test::CacheState before = test::state_of(*cache_);
    EXPECT_FALSE(cache_->erase(key)) << key;
    EXPECT_TRUE(test::state_of(*cache_) == before) << "erase(" << key << ") changed the cache";
  }

  // The block policies choose the victim, so the model accepts any key it holds and checks the
  // item's values. The victim goes straight to the caller: stack_ is left alone, and check() would
  // notice a cache that had also stacked it.
  void evict_by_policy() {
    const std::optional<CacheItem> victim = cache_->evict_by_policy();
    ASSERT_EQ(victim.has_value(), !held_.empty());
    if (!victim) return;
    const auto found = held_.find(victim->key);
    ASSERT_NE(found, held_.end()) << "evicted " << victim->key << ", which the model does not hold";
    EXPECT_EQ(victim->cost, found->second.cost);
    EXPECT_EQ(victim->size, found->second.size);
    EXPECT_EQ(victim->last_access, found->second.last_access);
    held_.erase(found);
    set_fate(victim->key, Fate::kEvictedOnDemand);
  }

  // Needs a non-empty held_, or the remainder is taken by zero. Walking an ordered map makes the
  // pick depend only on the drawn number and the keys held, not on the cache's internal order.
  std::uint64_t any_held_key() {
    auto it = held_.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(rng_() % held_.size()));
    return it->first;
  }

  void count_access() {
    ++requests_;
    // The counter wraps to zero on the access that reaches the window: with a window of 64, the
    // 64th access brings it from 63 back to 0.
    if (++aging_counter_ >= cache_->aging_window()) aging_counter_ = 0;
  }

  // Covers three outcomes: a held key is updated in place, a new key is refused, or it enters and
  // may push one entry onto the evicted stack. The cache is asked which of them happened.
  void insert(std::uint64_t key) {
    // Costs are multiples of one eighth, up to 124.875. Their products with whole sizes and the
    // sums of these are exact in a double, which lets check() compare the miss cost with == and no
    // tolerance.
    const double cost = static_cast<double>(rng_() % 1000) / 8.0;
    const std::uint64_t size = rng_() % 100;
    const Entry entry{key, cost, size, stamp_now()};
    const bool was_held = held_.contains(key);
    cache_->insert_item(key, cost, size);
    count_access();
    if (was_held) {
      // Updated in place: no miss cost, nothing displaced.
      held_[key] = entry;
      return;
    }
    // A miss is charged before the refusal test, since a refused key costs as much as an admitted
    // one. A size of 4 at cost 2.5 adds 10.
    miss_cost_ += static_cast<double>(size) * cost;
    if (!cache_->contains(key)) {
      set_fate(key, Fate::kRefused);
      return;
    }
    held_[key] = entry;
    set_fate(key, Fate::kHeld);
    // At most one entry leaves the pipeline per insert, and it goes on the evicted stack.
    std::vector<std::uint64_t> gone;
    for (const auto& held : held_) {
      if (!cache_->contains(held.first)) gone.push_back(held.first);
    }
    ASSERT_LE(gone.size(), 1U) << "insert of " << key << " pushed out several entries";
    if (gone.empty()) return;
    // The entry must be copied to the stack before it is erased from held_. The model's copy is
    // used, so evict_checked() later tests that the cache kept cost, size and stamp intact while
    // the item waited.
    stack_.push_back(held_[gone.front()]);
    set_fate(gone.front(), Fate::kOnStack);
    held_.erase(gone.front());
  }

  // The stamp is taken after the call and compared with the returned item, so the item must
  // already carry the time of this very access and not the previous one.
  void get(std::uint64_t key) {
    const CacheItem& item = cache_->get_item(key);
    count_access();
    EXPECT_EQ(item.key, key);
    EXPECT_EQ(item.cost, held_[key].cost);
    EXPECT_EQ(item.size, held_[key].size);
    const std::uint64_t stamp = stamp_now();
    EXPECT_EQ(item.last_access, stamp);
    held_[key].last_access = stamp;
  }

  // A failed lookup must leave no trace. Neither count_access() nor stamp_now() is called, so a
  // cache that counted the miss as a request would also fail the next check().
  void find_absent() {
    std::uint64_t key = rng_() % (2 * key_space_);
    if (held_.contains(key)) key += 2 * key_space_;
    const test::CacheState before = test::state_of(*cache_);
    EXPECT_EQ(cache_->find_item(key), nullptr) << key;
    EXPECT_FALSE(cache_->contains(key));
    EXPECT_TRUE(test::state_of(*cache_) == before) << "find_item(" << key << ") changed the cache";
  }

  // The last entry pushed must come out first. expected refers into stack_, so the pop has to wait
  // until the comparisons and the fate update are done.
  void evict_checked() {
    ASSERT_FALSE(stack_.empty()) << "the cache has an evicted item the model does not";
    const CacheItem item = cache_->evict_item();
    const Entry& expected = stack_.back();
    EXPECT_EQ(item.key, expected.key);
    EXPECT_EQ(item.cost, expected.cost);
    EXPECT_EQ(item.size, expected.size);
    EXPECT_EQ(item.last_access, expected.last_access);
    // A key taken off the stack may be held again by now.
    if (fates_[expected.key] == Fate::kOnStack) set_fate(expected.key, Fate::kHandedOut);
    stack_.pop_back();
  }

  void move_quantum() {
    const std::uint64_t blocks = cache_->num_of_blocks();
    const std::uint64_t from = rng_() % blocks;
    const std::uint64_t to = rng_() % blocks;
    // Skips moves the cache would not allow: from a block without quanta, to a block that has them
    // all, or within one block.
    if (from == to || !cache_->can_adapt(from, false) || !cache_->can_adapt(to, true)) return;
    cache_->move_quantum(from, to);
    --quanta_[from];
    ++quanta_[to];
  }

  // Drops held and stacked entries alike. The quanta layout, the statistics and the aging counter
  // are left untouched in the model, so the cache has to keep them across a clear as well.
  void clear() {
    cache_->clear();
    for (const auto& held : held_) set_fate(held.first, Fate::kCleared);
    for (const Entry& entry : stack_) set_fate(entry.key, Fate::kCleared);
    held_.clear();
    stack_.clear();
  }

  // Continues on a copy of the prepared cache: a copy constructed, or assigned over a default
  // cache or over one of another shape. The evicted stack stays behind, so it is taken first.
  void copy(bool assign) {
    while (cache_->should_evict()) evict_checked();
    // Seeds and counters are read after the preparation, because that is the state the copy must
    // reproduce.
    cache_->prepare_for_copy();
    const std::vector<std::uint32_t> seeds = cache_->sketch().seeds();
    const std::vector<std::uint32_t> counters = test::state_of(*cache_).sketch_counters;
    std::unique_ptr<PipelineCache> next;
    if (!assign) {
      next = std::make_unique<PipelineCache>(*cache_);
    } else {
      next = (rng_() % 2 == 0) ? std::make_unique<PipelineCache>()
                               : test::cache_from(test::pipeline_config(16, 4,
                                                                        {{BlockType::kFifo, 1},
                                                                         {BlockType::kFifo, 1},
                                                                         {BlockType::kFifo, 1},
                                                                         {BlockType::kFifo, 1}}));
      // Gives the target a life of its own before the assignment. If key 1 survived in it without
      // being held by the model, check() would fail on the size or on the key.
      next->insert_item(1, 1.0, 1);
      *next = *cache_;
    }
    // Destroys the source, so the rest of the run works on the copy alone. use_clock() is not
    // called again: later stamps agree only if the copy took over the clock.
    cache_ = std::move(next);
    EXPECT_EQ(cache_->sketch().seeds(), seeds);
    EXPECT_TRUE(test::state_of(*cache_).sketch_counters == counters);
    // A copy starts with fresh statistics and a fresh aging counter, while held_, quanta_ and
    // operation_time_ carry on.
    requests_ = 0;
    miss_cost_ = 0.0;
    aging_counter_ = 0;
  }

  // Compares everything the cache exposes with the model without changing either. ASSERT guards
  // the facts that later lines rely on, such as equal lengths before values is indexed by the
  // position of a key.
  void check() {
    const PipelineCache& cache = *cache_;
    ASSERT_TRUE(test::index_matches_blocks(cache));
    ASSERT_EQ(cache.size(), held_.size());
    const std::vector<std::uint64_t> keys = cache.keys();
    const std::vector<CostSize> values = cache.values();
    ASSERT_EQ(values.size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const auto found = held_.find(keys[i]);
      ASSERT_NE(found, held_.end()) << "the cache holds " << keys[i] << ", the model does not";
      const Entry& expected = found->second;
      EXPECT_EQ(values[i], CostSize(expected.cost, expected.size)) << keys[i];
      EXPECT_EQ(test::held_entry(cache, keys[i]).last_access, expected.last_access) << keys[i];
    }
    // Goes over the keys ever inserted, not just the held ones, so an erased, cleared or evicted
    // key that turns up again is caught.
    for (const auto& [key, fate] : fates_) {
      ASSERT_EQ(cache.contains(key), fate == Fate::kHeld) << "key " << key;
    }
    EXPECT_EQ(cache.should_evict(), !stack_.empty());

    ASSERT_EQ(cache.block_quanta(), quanta_);
    std::uint64_t quanta = 0;
    const PipelineShape& shape = GetParam();
    // Only the last block gets the items left over by the division. A capacity of 61 in 7 quanta
    // leaves 5, so "RemainderToFifo" expects its last block to hold its quanta plus 5. In the
    // sampled variant the remainder is scaled down by the sample rate too.
    const std::uint64_t remainder =
        (shape.capacity % shape.num_of_quanta) / (shape.sampled ? shape.sample_rate : 1);
    for (std::uint64_t i = 0; i < cache.num_of_blocks(); ++i) {
      const PipelineBlock& block = PipelineCacheTestAccess::block(cache, i);
      const std::uint64_t fixed = i + 1 == cache.num_of_blocks() ? remainder : 0;
      EXPECT_EQ(block.capacity(), quanta_[i] * cache.quantum_size() + fixed) << "block " << i;
      EXPECT_LE(block.size(), block.capacity()) << "block " << i;
      // A block can give a quantum while it has one and take one until it holds them all.
      EXPECT_EQ(cache.can_adapt(i, false), quanta_[i] != 0) << "block " << i;
      EXPECT_EQ(cache.can_adapt(i, true), quanta_[i] < cache.num_of_quanta()) << "block " << i;
      quanta += quanta_[i];
    }
    EXPECT_EQ(quanta, total_quanta_);

    EXPECT_EQ(PipelineCacheTestAccess::timeframe_requests(cache), requests_);
    EXPECT_EQ(PipelineCacheTestAccess::timeframe_cost(cache), miss_cost_);
    EXPECT_EQ(PipelineCacheTestAccess::aging_counter(cache), aging_counter_);
  }

  // Declared ahead of cache_ and thus destroyed after it, so the cache never outlives the clock it
  // was given.
  ManualClock clock_{1'700'000'000'000};
  // A fixed seed repeats the same run with the same standard library. The algorithm of
  // std::discrete_distribution is left to the implementation, so the sequence of operations may
  // differ on another one.
  std::mt19937_64 rng_{20240601};
  std::unique_ptr<PipelineCache> cache_;
  std::uint64_t key_space_ = 0;

  std::map<std::uint64_t, Entry> held_;
  // The back is the next item evict_item() must return. A key can appear more than once if it was
  // pushed out, inserted again and pushed out again.
  std::vector<Entry> stack_;
  std::map<std::uint64_t, Fate> fates_;
  std::map<Fate, int> fates_reached_;
  std::vector<std::uint64_t> quanta_;
  std::uint64_t total_quanta_ = 0;
  std::uint64_t requests_ = 0;
  double miss_cost_ = 0.0;
  std::uint64_t aging_counter_ = 0;
  // Number of inserts and gets so far, used only with the operation clock. Neither clear nor copy
  // resets it.
  std::uint64_t operation_time_ = 0;
};

TEST_P(PipelineModelTest, RandomOperationsAgreeWithTheModel) {
  run(4000);
  // The run must have reached the states it is meant to cover.
  std::map<Fate, int>& reached = fates_reached_;
  // With a quantum size of zero the blocks have no room, as in "SampledWithoutRoom", where 8 items
  // per quantum are sampled at rate 16. Inserts are then refused and the other fates cannot be
  // reached.
  if (cache_->quantum_size() == 0) {
    EXPECT_GT(reached[Fate::kRefused], 0);
  } else {
    // Guards against a run that passes because it did too little. operator[] yields 0 for a fate
    // never reached, which fails the comparison.
    for (const Fate fate : {Fate::kHandedOut, Fate::kHeld, Fate::kErased, Fate::kEvictedOnDemand}) {
      EXPECT_GT(reached[fate], 0) << static_cast<int>(fate);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, PipelineModelTest, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<PipelineShape>& row) {
                           // GoogleTest accepts only letters and digits safely in such names, and
                           // they must be unique within the suite.
                           return std::string(row.param.name);
                         });

}  // namespace
}  // namespace kestrin

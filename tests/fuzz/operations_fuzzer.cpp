// Operation-sequence fuzzer: the first bytes choose a valid layout (block types, quanta,
// capacity, sampling) and whether to drive a PipelineCache or a Kestrin; the rest is a sequence
// of operations, each checked against a model that knows nothing of the blocks' policies:
// which keys are held with what values, what waits on the evicted stack, and where every key
// that entered went (held, evicted, taken, refused, cleared, or dropped with a copied cache's
// stack).

#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "cache/clock.h"
#include "cache/pipeline_cache.h"
#include "controller/kestrin.h"
#include "tests/fuzz/fuzz_support.h"

namespace kestrin::fuzz {
namespace {

constexpr const char* kBlockTypes[] = {"fifo", "alru", "cost_aware_lfu"};
// The size popitem() reports, with key 0 and cost 0.0, when nothing waits on the evicted stack.
constexpr std::uint64_t kNoSize = ~std::uint64_t{0};

struct Layout {
  std::string text;
  std::uint64_t capacity;
  bool kestrin;
  bool sampled;
};

Layout read_layout(FuzzedDataProvider& in) {
  const std::uint64_t capacity = std::uint64_t{1} << in.ConsumeIntegralInRange(2, 7);
  const std::uint64_t block_count = in.ConsumeIntegralInRange<std::uint64_t>(2, 4);
  // The number of quanta stays a power of two that divides the capacity: a capacity of 4 allows 2
  // or 4 quanta, and 128 allows up to 16.
  const int quanta_log = in.ConsumeIntegralInRange(1, std::min(4, std::countr_zero(capacity)));
  const std::uint64_t num_of_quanta = std::uint64_t{1} << quanta_log;
  nlohmann::json blocks = nlohmann::json::array();
  std::uint64_t left = num_of_quanta;
  for (std::uint64_t i = 0; i < block_count; ++i) {
    // The last block takes what is left, so the quanta add up to num_of_quanta and a block may get
    // none. With 16 quanta and three blocks, draws of 5 and 11 leave 0 for the third.
    const std::uint64_t quanta =
        i + 1 == block_count ? left : in.ConsumeIntegralInRange<std::uint64_t>(0, left);
    left -= quanta;
    blocks.push_back(
        {{"type", kBlockTypes[in.ConsumeIntegralInRange(0, 2)]}, {"initial_quanta", quanta}});
  }
  const nlohmann::json config = {
      {"cache",
       {{"capacity", capacity},
        {"num_of_quanta", num_of_quanta},
        {"num_of_blocks", block_count},
        {"sample_rate", std::uint64_t{1} << in.ConsumeIntegralInRange(0, 3)},
        {"aging_window_multiplier", in.ConsumeIntegralInRange(0, 3)},
        {"decision_window_multiplier", in.ConsumeIntegralInRange(0, 2)},
        {"seed", in.ConsumeIntegral<std::uint8_t>()},
        {"sample_size", in.ConsumeIntegralInRange(1, 12)}}},
      {"count_min_sketch", {{"error", 0.05}, {"probability", 0.9}}},
      {"blocks", blocks}};
  // 0 drives a plain PipelineCache, 1 a sampled one and 2 a Kestrin.
  const int target = in.ConsumeIntegralInRange(0, 2);
  return {config.dump(), capacity, target == 2, target == 1};
}

struct Value {
  double cost;
  std::uint64_t size;
  std::uint64_t last_access;
};

bool same(const Value& value, const CacheItem& item) {
  // Costs are compared as bits because value() can make a NaN, which is unequal to itself, and so
  // that 0.0 and -0.0 count as different.
  return std::bit_cast<std::uint64_t>(value.cost) == std::bit_cast<std::uint64_t>(item.cost) &&
         value.size == item.size && value.last_access == item.last_access;
}

// What the engine must show, whatever its policies chose.
struct Model {
  std::map<std::uint64_t, Value> held;
  // Newest last, as items are taken from the back. A key can appear here more than once, or be
  // held at the same time, if it was inserted again after being pushed out.
  std::vector<CacheItem> stack;
  // Filled by KestrinDriver alone, refused keys included, and never emptied; check_simulation()
  // reads it.
  std::set<std::uint64_t> ever_inserted;
  // Counts insertions of keys not held at the time, so a key that leaves and returns counts twice.
  // The counters below record the ways out.
  std::uint64_t entered = 0;
  std::uint64_t refused = 0;
  std::uint64_t taken = 0;
  std::uint64_t cleared = 0;
  std::uint64_t dropped = 0;

  void clear() {
    cleared += held.size() + stack.size();
    held.clear();
    stack.clear();
  }
  // A copy starts with an empty evicted stack.
  void drop_stack() {
    dropped += stack.size();
    stack.clear();
  }
  void check_accounting() const {
    require(entered == held.size() + stack.size() + taken + refused + cleared + dropped,
            "a key that entered is unaccounted for");
  }
};

// Checks the engine's reaction to inserting a key the model does not hold: it is held with
// nothing lost, held with one other key moved to the stack, or refused with nothing changed.
// `contains` asks the engine.
template <typename Contains>
void settle_insert(Model& model, std::uint64_t key, const Value& value, Contains contains) {
  // The engine has already done the insert while the model still shows the state before it, so the
  // difference between them reveals what was pushed out. The caller must have ruled out a held
  // key, which is not a new entry.
  ++model.entered;
  std::vector<std::uint64_t> gone;
  // With 1 and 2 held, inserting 3 may make contains(1) false: 1 then moves to the stack and 3
  // joins 2.
  for (const auto& [held_key, held_value] : model.held) {
    if (!contains(held_key)) gone.push_back(held_key);
  }
  require(gone.size() <= 1, "one insert pushed out more than one key");
  const bool taken_in = contains(key);
  require(taken_in || gone.empty(), "a refused key pushed another key out");
  if (!gone.empty()) {
    const Value& out = model.held.at(gone[0]);
    model.stack.push_back({gone[0], out.cost, out.size, out.last_access});
    model.held.erase(gone[0]);
  }
  if (taken_in) {
    model.held[key] = value;
  } else {
    ++model.refused;
  }
}

// Runs the loop shared by both targets and owns the model and the clock. Subclasses apply one
// operation to cache and model alike in step(), compare the two in check(), and drain the stack in
// finish(). The layout and the data provider are held by reference and must outlive the driver.
class Driver {
 public:
  Driver(FuzzedDataProvider& in, const Layout& layout) : in_(in), layout_(layout) {}
  virtual ~Driver() = default;

  void run() {
    // A run ends when the input's bytes are used up or after 3000 steps, which bounds its time,
    // since each step is followed by a check of the whole cache.
    while (in_.remaining_bytes() > 0 && steps_++ < 3000) {
      clock_.advance(in_.ConsumeIntegralInRange<std::uint64_t>(0, 3));
      step(in_.ConsumeIntegralInRange(0, 15));
      check();
      model_.check_accounting();
    }
    finish();
    model_.check_accounting();
  }

 protected:
  virtual void step(int operation) = 0;
  virtual void check() = 0;
  virtual void finish() = 0;

  std::uint64_t key() {
    // Mostly a small key space so that keys come back; sometimes any 64-bit key.
    if (in_.ConsumeBool())
      return in_.ConsumeIntegralInRange<std::uint64_t>(0, 3 * layout_.capacity);
    return in_.ConsumeIntegral<std::uint64_t>();
  }
  std::uint64_t absent_key() {
    // The count upwards wraps past 2^64 - 1 to 0 and still ends, as the model holds far fewer keys
    // than there are values.
    std::uint64_t candidate = in_.ConsumeIntegral<std::uint64_t>();
    while (model_.held.count(candidate) != 0) ++candidate;
    return candidate;
  }
  Value value() {
    const double cost = in_.ConsumeBool()
                            ? in_.ConsumeFloatingPointInRange(0.0, 100.0)
                            : std::bit_cast<double>(in_.ConsumeIntegral<std::uint64_t>());
    // The stamp is the current manual time, which matches the cache's only because use_clock()
    // gave it the same clock.
    return {cost, in_.ConsumeIntegral<std::uint64_t>(), clock_.now_ms()};
  }
  std::uint64_t held_key() {
    // Needs a non-empty model: with nothing held, size() - 1 would wrap and there would be no key
    // to return.
    auto it = model_.held.begin();
    std::advance(it, in_.ConsumeIntegralInRange<std::size_t>(0, model_.held.size() - 1));
    return it->first;
  }

  FuzzedDataProvider& in_;
  const Layout& layout_;
  // Declared in the base class, so it is destroyed after the cache that a subclass hands it to.
  ManualClock clock_{1000};
  Model model_;
  int steps_ = 0;
};

void check_against_model(const PipelineCache& cache, const Model& model, const char* which) {
  check_index(cache, which);
  // Equal sizes and every model key found together leave no room for an extra key in the cache.
  require(cache.size() == model.held.size(), std::string(which) + ": size differs from the model");
  for (const auto& [key, value] : model.held) {
    const std::optional<ItemLocation> location = PipelineCacheTestAccess::location_of(cache, key);
    require(location.has_value(), std::string(which) + ": a held key is missing");
    require(same(value, PipelineCacheTestAccess::block(cache, location->block_index)
                            .entries()
                            .in_slot(location->slot)),
            std::string(which) + ": a held key's value changed");
  }
  // Only emptiness is compared here; the stack's contents and order are checked as items are
  // taken.
  require(cache.should_evict() == !model.stack.empty(),
          std::string(which) + ": should_evict disagrees with the model's stack");
}

class PipelineDriver final : public Driver {
 public:
  PipelineDriver(FuzzedDataProvider& in, const Layout& layout)
      : Driver(in, layout), config_{"fuzz.json", layout.text} {
    cache_ = std::make_unique<PipelineCache>(layout.sampled, config_);
    cache_->use_clock(clock_);
  }

 private:
  enum Operation {
    kInsert,
    kInsertHeld,
    kGet,
    kFindAbsent,
    kEvictItem,
    kMoveQuantum,
    kClear,
    kCopy,
    kAssign,
    kSelfAssign,
    kPrepare,
    kResetStatistics,
  };

  void step(int operation) override {
    // Operations 12 to 15 wrap onto the first four. 13 shares the insert case but compares unequal
    // to kInsertHeld, so it draws from key().
    switch (operation % 12) {
      case kInsert:
      case kInsertHeld: {
        const std::uint64_t k =
            operation == kInsertHeld && !model_.held.empty() ? held_key() : key();
        insert(k, value());
        break;
      }
      case kGet: {
        if (model_.held.empty()) break;
        const std::uint64_t k = held_key();
        // The model is stamped before the call so that the comparison also proves that get_item()
        // set last_access to the current time.
        model_.held[k].last_access = clock_.now_ms();
        const CacheItem& item = cache_->get_item(k);
        require(same(model_.held[k], item), "get_item gave another value or did not stamp it");
        break;
      }
      case kFindAbsent: {
        const std::uint64_t k = absent_key();
        require(cache_->find_item(k) == nullptr && !cache_->contains(k), "an absent key found");
        break;
      }
      case kEvictItem: {
        const CacheItem item = cache_->evict_item();
        if (model_.stack.empty()) {
          require(item.key == 0 && item.size == 0 && item.last_access == 0, "evicted from nothing");
          break;
        }
        const CacheItem& expected = model_.stack.back();
        require(same({expected.cost, expected.size, expected.last_access}, item) &&
                    item.key == expected.key,
                "evict_item gave another item than the last one pushed out");
        model_.stack.pop_back();
        ++model_.taken;
        break;
      }
      case kMoveQuantum:
        move_quantum();
        break;
      case kClear:
        cache_->clear();
        model_.clear();
        break;
      case kCopy: {
        // prepare_for_copy() precedes every copy and assignment here. The copy is not given the
        // clock again, so the later last_access checks hold only if it carries the clock over.
        cache_->prepare_for_copy();
        auto copy = std::make_unique<PipelineCache>(*cache_);
        cache_ = std::move(copy);
        model_.drop_stack();
        break;
      }
      case kAssign: {
        // The target holds entries of its own that the assignment must replace.
        auto target = std::make_unique<PipelineCache>(layout_.sampled, config_);
        target->use_clock(clock_);
        // Keys count down from 2^64 - 1. If one survived the assignment, or an item on the
        // target's own stack did, the next check would find a size or should_evict() mismatch.
        for (std::uint64_t k = 0; k < layout_.capacity; ++k) target->insert_item(~k, 1.0, 1);
        cache_->prepare_for_copy();
        *target = *cache_;
        cache_ = std::move(target);
        model_.drop_stack();
        break;
      }
      case kSelfAssign: {
        PipelineCache& same_cache = *cache_;
        // Entries must survive self-assignment, yet the evicted stack counts as dropped, just as
        // for a copy.
        same_cache.prepare_for_copy();
        *cache_ = same_cache;
        model_.drop_stack();
        break;
      }
      case kPrepare:
        // The model is left alone: without a copy, nothing held or stacked may change.
        cache_->prepare_for_copy();
        break;
      case kResetStatistics:
        cache_->reset_timeframe_stats();
        break;
    }
  }

  void insert(std::uint64_t k, const Value& v) {
    cache_->insert_item(k, v.cost, v.size);
    // The model still shows the state before the insert. Overwriting a held key is no new entry
    // and may push nothing out, which the size check after the step confirms.
    if (model_.held.count(k) != 0) {
      model_.held[k] = v;
      return;
    }
    settle_insert(model_, k, v, [this](std::uint64_t x) { return cache_->contains(x); });
  }

  void move_quantum() {
    const std::uint64_t blocks = cache_->num_of_blocks();
    const std::uint64_t from = in_.ConsumeIntegralInRange<std::uint64_t>(0, blocks);
    const std::uint64_t to = in_.ConsumeIntegralInRange<std::uint64_t>(0, blocks);
    if (from >= blocks || to >= blocks) {
      bool thrown = false;
      try {
        cache_->move_quantum(from, to);
      } catch (const std::out_of_range&) {
        thrown = true;
      }
      require(thrown, "move_quantum past the last block did not throw");
      return;
    }
    std::vector<std::uint64_t> quanta = cache_->block_quanta();
    // The range test above comes first, so can_adapt() is asked about valid blocks only. Moving a
    // quantum to its own block must throw too.
    if (from == to || !cache_->can_adapt(from, false) || !cache_->can_adapt(to, true)) {
      bool thrown = false;
      try {
        cache_->move_quantum(from, to);
      } catch (const std::logic_error&) {
        thrown = true;
      }
      require(thrown && cache_->block_quanta() == quanta, "an impossible move_quantum went on");
      return;
    }
    // The model is not updated, so the next check also requires that the move kept every entry and
    // value.
    cache_->move_quantum(from, to);
    --quanta[from];
    ++quanta[to];
    require(cache_->block_quanta() == quanta, "move_quantum moved another quantum");
  }

  void check() override { check_against_model(*cache_, model_, "PipelineCache"); }

  void finish() override {
    while (cache_->should_evict()) {
      const CacheItem item = cache_->evict_item();
      require(item.key == model_.stack.back().key, "the stack drained out of order");
      model_.stack.pop_back();
      ++model_.taken;
    }
    require(model_.stack.empty(), "the model's stack holds items the cache lost");
  }

  ConfigText config_;
  std::unique_ptr<PipelineCache> cache_;
};

// Applies operations to a Kestrin and, after each, inspects its live cache, shadow and candidates.
// Only the live cache is compared with the model; the simulations may hold other entries, so they
// get weaker checks.
class KestrinDriver final : public Driver {
 public:
  KestrinDriver(FuzzedDataProvider& in, const Layout& layout) : Driver(in, layout) {
    cache_ = std::make_unique<Kestrin>(ConfigText{"fuzz.json", layout.text});
    cache_->use_clock(clock_);
  }

 private:
  void step(int operation) override {
    switch (operation % 8) {
      case 0:
      case 1:
      case 2: {
        const std::uint64_t k = operation == 2 && !model_.held.empty() ? held_key() : key();
        const Value v = value();
        // Recorded before the insert and whether or not the key is accepted, so a simulation may
        // keep a key that the live cache refused.
        model_.ever_inserted.insert(k);
        cache_->insert_item(k, v.cost, v.size);
        if (model_.held.count(k) != 0) {
          model_.held[k] = v;
        } else {
          settle_insert(model_, k, v, [this](std::uint64_t x) { return cache_->contains(x); });
        }
        break;
      }
      case 3: {
        if (model_.held.empty()) break;
        const std::uint64_t k = held_key();
        const std::optional<CostSize> got = cache_->get_item(k);
        const Value& expected = model_.held[k];
        // The result carries no last_access, so the stamp written below is compared by check()
        // after the step.
        require(got &&
                    std::bit_cast<std::uint64_t>(got->first) ==
                        std::bit_cast<std::uint64_t>(expected.cost) &&
                    got->second == expected.size,
                "get_item gave another value");
        model_.held[k].last_access = clock_.now_ms();
        break;
      }
      case 4: {
        const std::uint64_t k = absent_key();
        const std::uint64_t operations = cache_->operation_count();
        require(!cache_->get_item(k) && cache_->operation_count() == operations,
                "a get of an absent key changed something");
        break;
      }
      case 5:
      case 6: {
        const auto [k, value] = cache_->popitem();
        if (model_.stack.empty()) {
          require(k == 0 && value.first == 0.0 && value.second == kNoSize, "popped from nothing");
          break;
        }
        const CacheItem& expected = model_.stack.back();
        require(k == expected.key && value.second == expected.size &&
                    std::bit_cast<std::uint64_t>(value.first) ==
                        std::bit_cast<std::uint64_t>(expected.cost),
                "popitem gave another item than the last one pushed out");
        model_.stack.pop_back();
        ++model_.taken;
        break;
      }
      case 7:
        if (in_.ConsumeIntegralInRange(0, 3) == 0) {
          cache_->clear();
          model_.clear();
          require(cache_->shadow().size() == 0, "clear() left the shadow's entries");
        }
        break;
    }
  }

  void check() override {
    check_against_model(cache_->live_cache(), model_, "live cache");
    check_simulation(cache_->shadow(), "shadow");
    for (const PipelineCacheProxy& candidate : cache_->candidates()) {
      check_simulation(candidate, "candidate");
    }
  }

  // A simulation holds only sampled keys that were inserted, and its index is sound.
  void check_simulation(const PipelineCacheProxy& cache, const char* which) {
    if (cache.is_dummy()) return;
    check_index(cache.inner(), which);
    for (const std::uint64_t k : cache.inner().keys()) {
      require(cache_->is_sampled(k), std::string(which) + " holds a key that is not sampled");
      require(model_.ever_inserted.count(k) != 0, std::string(which) + " holds a key never set");
    }
  }

  void finish() override {
    // Driven by the model's stack and not by kNoSize, because value() can produce an item whose
    // size is that very number.
    while (!model_.stack.empty()) {
      const auto popped = cache_->popitem();
      require(popped.first == model_.stack.back().key, "the stack drained out of order");
      model_.stack.pop_back();
      ++model_.taken;
    }
    require(cache_->popitem().second.second == kNoSize, "the cache holds more evicted items");
  }

  std::unique_ptr<Kestrin> cache_;
};

}  // namespace
}  // namespace kestrin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrin::fuzz;
  FuzzedDataProvider in(data, size);
  // Declared before the driver, which keeps a reference to it, so that it is destroyed later.
  const Layout layout = read_layout(in);
  std::unique_ptr<Driver> driver;
  if (layout.kestrin) {
    driver = std::make_unique<KestrinDriver>(in, layout);
  } else {
    driver = std::make_unique<PipelineDriver>(in, layout);
  }
  driver->run();
  return 0;
}

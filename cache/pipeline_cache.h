#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blocks/base_pipeline_block.h"
#include "cache/cache_settings.h"
#include "cache/clock.h"
#include "cache/config_reader.h"
#include "cache/i_pipeline_cache.h"
#include "cache/key_index.h"
#include "sketch/count_min_sketch.h"

namespace kestrin {

// The cache engine: a fixed-capacity map from 64-bit keys to entries that live in a pipeline
// of eviction blocks sharing the capacity in quanta. A new item enters block 0; what a block
// pushes out is offered to the next; what leaves the last block waits on the evicted-items
// stack until the owner takes it with evict_item (the stack grows until then). A count-min
// sketch, aged every aging window, counts every get and insert.
//
// Construction from a configuration file ends the process with exit status 1 and one line on
// standard error for every configuration error, except that text which is not JSON, or a top
// level that is neither an object nor null, leaves the constructor as the JSON library's
// exception. Construction from settings throws std::invalid_argument instead (see
// check_cache_settings) and never ends the process.
//
// Not thread-safe: the owner serialises all calls. Copies must be taken from a prepared cache
// (prepare_for_copy) for their blocks to keep the source's order.
class PipelineCache : private IPipelineCache {
 public:
  PipelineCache();
  explicit PipelineCache(const std::string& path);
  PipelineCache(bool sampled, const std::string& path);
  // From configuration text already read from `config.path`.
  PipelineCache(bool sampled, const ConfigText& config);
  PipelineCache(bool sampled, const CacheSettings& settings);
  PipelineCache(const PipelineCache& other);
  // Should it throw (std::bad_alloc), the cache is left empty and without blocks: fit only to be
  // assigned again or destroyed.
  PipelineCache& operator=(const PipelineCache& other);
  ~PipelineCache() override;

  CacheItem& get_item(std::uint64_t key) override;
  // A present key is updated in place: new cost and size, a fresh access time, counted as an
  // access but not as a miss.
  void insert_item(std::uint64_t key, double cost, std::uint64_t size) override {
    store(key, cost, size);
  }
  // insert_item, answering whether the cache holds the key afterwards (false when every block
  // refused a new key). With `left`, the entry carried out of the last block, if one is, goes
  // there instead of onto the evicted-items stack (which keeps room for it: see keep_evicted).
  bool store(std::uint64_t key, double cost, std::uint64_t size,
             std::optional<CacheItem>* left = nullptr);
  // Pushes an entry that store handed out, if it handed one, back on the evicted-items stack,
  // before any other change: it cannot fail, as that store kept room for it.
  void keep_evicted(std::optional<CacheItem>& item) {
    if (!item) return;
    evicted_items_.push_back(*item);
    item.reset();
  }
  bool contains(std::uint64_t key) const override;
  // On an empty stack: an all-zero item. Taking the last item releases the stack's storage once
  // it has grown past kKeptEvictedCapacity entries.
  CacheItem evict_item() override;
  bool should_evict() const override;
  // Throws std::out_of_range for a block index past the last block and std::logic_error when
  // `from` has no quantum to give or `to` cannot take one.
  void move_quantum(std::uint64_t from, std::uint64_t to) override;
  // move_quantum of a cache that a prepare_for_copy left as it is, or a copy of one: the
  // preparation, which every move starts with, is not made again.
  void move_prepared_quantum(std::uint64_t from, std::uint64_t to);
  std::vector<std::uint64_t> keys() const override;
  std::vector<CostSize> values() const override;
  std::uint64_t capacity() const override;
  std::uint64_t size() const override;
  bool empty() const override;
  // Empties the blocks, the index and the evicted-items stack, whose storage it releases. The
  // layout, the sketch and the statistics stay.
  void clear() override;
  bool can_adapt(std::uint64_t block_index, bool receive) const override;
  double get_timeframe_aggregated_cost() const override;
  void reset_timeframe_stats() override;
  void prepare_for_copy() override;

  // get_item for any key: nullptr, and nothing changed, when the key is absent.
  CacheItem* find_item(std::uint64_t key);
  // find_item, and for an absent key insert_item with what it evicts dropped, the index probed
  // once for both: whether the key was held. For simulations, which count misses alone.
  // With `read_count`, a reader of another cache's sketch (read_sketch_of) takes a newcomer's
  // count from *read_count, estimating it in that sketch only while *read_count is empty: the
  // readers fed one access in turn, with nothing counted in between, share one estimate.
  bool find_or_insert(std::uint64_t key, double cost, std::uint64_t size,
                      std::optional<std::uint32_t>* read_count = nullptr);
  // Removes a held key from its block and the index; its room is free for the next insert.
  // Not an access. Returns whether the key was held.
  bool erase(std::uint64_t key);
  // Removes and returns the entry the pipeline would push out next: the victim, by that block's
  // own rule, of the last block that holds entries. Not an access, and not pushed on the
  // evicted-items stack. std::nullopt when the cache is empty.
  std::optional<CacheItem> evict_by_policy();
  // One line: each block's type name and quanta, then a newline.
  std::string get_current_config() const;
  // Counts with `counter`'s sketch instead of its own, which it lets go: its cost-aware LFU
  // blocks read that sketch and its own gets and inserts count nothing, for a simulation fed
  // every access right after `counter`. `counter` must outlive that use; a copy or assignment
  // of this cache has an empty sketch of its own.
  void read_sketch_of(const PipelineCache& counter);
  // For a sketch that simulations fed after this cache read too: this cache stops halving it,
  // and its owner halves it with age_sketch_after once all of them have seen each access.
  void hand_aging_to_owner() { aging_window_ = ~std::uint64_t{0}; }
  // Ages as this cache would at the end of `window` accesses; returns whether it aged, so that
  // the owner halves the entry counts of the caches that read the sketch too.
  bool age_sketch_after(std::uint64_t window) {
    if (aging_counter_ < window) return false;
    age_sketch();
    return true;
  }
  // A reader of another cache's sketch halves its entry counts when that sketch halves.
  void halve_counts_with_sketch() {
    if (entry_counts_) halve_entry_counts();
  }
  // Builds a cache constructed empty from settings, as the constructor from settings does; may
  // throw as that constructor does, leaving the cache fit only to be assigned again.
  void build(bool sampled, const CacheSettings& settings);
  // The clock must outlive the cache and every copy of it.
  void use_clock(const Clock& clock) { clock_ = &clock; }

  std::uint64_t quantum_size() const { return quantum_size_; }
  std::uint64_t num_of_quanta() const { return num_of_quanta_; }
  const std::vector<std::uint64_t>& block_quanta() const { return block_quanta_; }
  std::uint64_t num_of_blocks() const { return blocks_.size(); }
  const CountMinSketch& sketch() const { return sketch_; }
  std::uint64_t aging_window() const { return aging_window_; }

 private:
  void assign(const PipelineCache& other);
  // Tests read the blocks, the index and the counters through it.
  friend struct PipelineCacheTestAccess;
  static constexpr std::size_t kKeptEvictedCapacity = 1024;

  std::unique_ptr<BasePipelineBlock> duplicate_block(const BasePipelineBlock& source,
                                                     const char* unknown_type_message);
  CacheItem& entry_at(const ItemLocation& location) const;
  // The entry of a present key; nullptr when absent.
  CacheItem* held_entry(std::uint64_t key) const;
  void record(std::uint64_t key, std::uint64_t block_index, std::uint64_t slot);
  void reindex_block(std::uint64_t block_index);
  // Removes the entry in `slot` of a block and re-indexes the one entry the block moved.
  void remove_from_block(std::uint64_t block_index, std::uint64_t slot);
  // Inlined into store_absent: a simulated miss calls it once a block.
  [[gnu::always_inline]] inline BlockInsertResult insert_into(std::uint64_t block_index,
                                                              const CacheItem& item);
  // The access of a held key's entry, as a get counts it, in the sketch too when `in_sketch`.
  // Inlined into both lookups.
  [[gnu::always_inline]] inline void count_hit(std::uint64_t key, CacheItem& entry,
                                               bool in_sketch);
  // count_hit in the sketch too, out of line.
  [[gnu::noinline]] void count_sketched_hit(std::uint64_t key, CacheItem& entry);
  // find_or_insert's miss, out of line: the insert of a key found absent at `index_hint`.
  [[gnu::noinline]] void insert_found_absent(std::uint64_t key, double cost, std::uint64_t size,
                                             std::uint64_t index_hint,
                                             std::optional<std::uint32_t>* read_count);
  // The rest of store for a key found absent, the access already stamped (`now`) and counted in
  // the sketch (`seen`); `index_hint` is what that find left.
  // Inlined into insert_found_absent: each simulated miss of the shadow and every candidate
  // runs it.
  [[gnu::always_inline]] inline bool store_absent(std::uint64_t key, double cost,
                                                  std::uint64_t size, std::uint64_t now,
                                                  std::uint32_t seen, std::uint64_t index_hint,
                                                  std::optional<CacheItem>* left);
  // store_absent out of line, for store: inlined there, it made the live set dearer.
  [[gnu::noinline]] bool store_absent_out_of_line(std::uint64_t key, double cost,
                                                  std::uint64_t size, std::uint64_t now,
                                                  std::uint32_t seen, std::uint64_t index_hint,
                                                  std::optional<CacheItem>* left);
  void count_access();
  // Inline: every access checks it, and it ages once a window.
  void age_sketch_if_needed() {
    if (aging_counter_ >= aging_window_) [[unlikely]] age_sketch();
  }
  void age_sketch();
  // Starts a growing sketch at its narrowest width (see CacheSettings::grow_sketch).
  void narrow_sketch(std::uint64_t slots, std::uint64_t seed, bool sparse);
  // Doubles a growing sketch's width once the cache holds more than sketch_growth_at_ keys.
  void widen_sketch();
  void set_sketch_growth_point();
  // The stamp of an access now: the clock's milliseconds, or the next operation number.
  std::uint64_t stamp() {
    if (counts_operations_) return ++operation_time_;
    return clock_ == &wall_clock_ ? wall_clock_.now_ms() : clock_->now_ms();
  }
  // A stamp with an entry count below it (entry_counts), the count stopping at its largest.
  static std::uint64_t counted_stamp(std::uint64_t now, std::uint64_t count) {
    return (now << kEntryStampShift) | std::min(count, kEntryCountMask);
  }
  // What a get writes into `last_access`.
  std::uint64_t access_stamp(const CacheItem& entry) {
    return entry_counts_ ? counted_stamp(stamp(), entry_count(entry) + 1) |
                               (entry.last_access & kEntryHitBit) | hit_mark_
                         : stamp();
  }
  // An entry leaving the cache: a get's hits on it, which only it counted, go into the sketch.
  void note_leaving(const CacheItem& entry) {
    if ((entry.last_access & hit_mark_) != 0) {
      sketch_.raise_to(entry.key, static_cast<std::uint32_t>(entry_count(entry)));
    }
  }
  void halve_entry_counts();
  // Counts an access of key and returns its count: a reader's counter has counted it already.
  // Inlined into each insert: out of line, its call saved and restored the add's registers.
  [[gnu::always_inline]] std::uint32_t newcomer_count(std::uint64_t key) {
    return read_sketch_ != nullptr ? read_sketch_->estimate(key) : sketch_.add(key);
  }
  // The clock a copy takes: its own gate where the source used its gate.
  const Clock* clock_for_copy_of(const PipelineCache& other) const {
    return other.clock_ == &other.wall_clock_ ? &wall_clock_ : other.clock_;
  }

  std::uint64_t capacity_ = 0;
  std::uint64_t quantum_size_ = 0;
  // What the blocks hold when all are full; below it an insert may give a block's ring storage.
  std::uint64_t held_when_full_ = 0;
  KeyIndex key_index_;
  std::vector<std::unique_ptr<BasePipelineBlock>> blocks_;
  // Each block's concrete type, for calls on the insert path without virtual dispatch.
  std::vector<BlockType> block_types_;
  std::vector<std::uint64_t> block_quanta_;
  std::vector<CacheItem> evicted_items_;
  std::uint64_t num_of_quanta_ = 0;
  CountMinSketch sketch_;
  // The sketch of read_sketch_of, whose count of a newcomer the newcomer's entry starts from.
  const CountMinSketch* read_sketch_ = nullptr;
  std::uint64_t aging_window_ = 0;
  // A growing sketch: the width it grows to, the slots of this cache, and how many held keys
  // make it double next (all ones when it does not grow).
  std::uint32_t sketch_full_width_ = 0;
  std::uint64_t sketch_slots_ = 0;
  std::uint64_t sketch_growth_at_ = ~std::uint64_t{0};
  std::uint64_t aging_counter_ = 0;
  std::uint64_t timeframe_requests_ = 0;
  double timeframe_cost_ = 0.0;
  // The default clock: this cache's own, as its state is not shared between threads.
  GatedWallClock wall_clock_;
  const Clock* clock_;
  bool counts_operations_ = false;
  bool entry_counts_ = false;
  // kEntryHitBit when gets count in the entries alone (hits_in_entries), otherwise 0.
  std::uint64_t hit_mark_ = 0;
  std::uint64_t operation_time_ = 0;
};

}  // namespace kestrin

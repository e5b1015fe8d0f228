/*
 * Runs a cache as a chain of blocks. A new item is offered to the first block, whatever a block
 * displaces is offered on to the next, and what the last one pushes out leaves the cache. The key
 * index maps each held key to its block and slot, so any step that moves an entry must record its
 * new place. A frequency sketch, halved from time to time, supplies the counts that newcomers are
 * stored with. Capacity is dealt out in quanta, which move_quantum shifts between blocks while the
 * cache runs.
 */
#include "cache/pipeline_cache.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "blocks/alru_block.h"
#include "blocks/block_types.h"
#include "blocks/cost_aware_lfu_block.h"
#include "blocks/fifo_block.h"

namespace kestrin {

namespace {

// The largest finite double, so that a cache with no requests in its timeframe compares as dearer
// than one that was measured.
constexpr double kUnmeasuredCost = std::numeric_limits<double>::max();

// The sampled variant counts one key in `sample_rate`: its sketch needs that many fewer
// counters for the same error, down to a floor below which estimates are mostly collisions.
CountMinSketch sampled_sketch(const CacheSettings& settings) {
  // The division truncates, so a width of 1000 at a rate of 16 scales to 62. The floor is itself
  // capped at the full width: a sketch that is already narrower than kMinScaledSketchWidth keeps
  // its width rather than being widened.
  const std::uint32_t full_width = CountMinSketch::width_for(settings.sketch_error);
  const std::uint64_t scaled = full_width / settings.sample_rate;
  const std::uint32_t floor = std::min(full_width, kMinScaledSketchWidth);
  const auto width = static_cast<std::uint32_t>(std::max<std::uint64_t>(scaled, floor));
  return CountMinSketch::with_dimensions(
      width, CountMinSketch::depth_for(settings.sketch_probability), settings.seed,
      static_cast<std::uint32_t>(settings.sketch_counter_bits), settings.sparse_sketch);
}

}  // namespace

// Sets the clock and nothing else. Without build there are no blocks, so nothing can be held until
// a built cache is assigned to this one.
PipelineCache::PipelineCache() : clock_(&wall_clock_) {}

// The constructors chain from path to config text to settings, so that build runs once, in the
// last of them.
PipelineCache::PipelineCache(const std::string& path) : PipelineCache(false, path) {}

PipelineCache::PipelineCache(bool sampled, const std::string& path)
    : PipelineCache(sampled, read_config_or_exit(path)) {}

PipelineCache::PipelineCache(bool sampled, const ConfigText& config)
    : PipelineCache(sampled, read_cache_settings_or_exit(config)) {}

PipelineCache::PipelineCache(bool sampled, const CacheSettings& settings) : clock_(&wall_clock_) {
  build(sampled, settings);
}

PipelineCache::~PipelineCache() = default;

void PipelineCache::build(bool sampled, const CacheSettings& settings) {
  // Has to come before the divisions by num_of_quanta_ and sample_rate below, which need non-zero
  // values.
  check_cache_settings(settings);
  // A slot is below the capacity; a pipeline whose locations do not fit a dense cell hashes.
  const bool dense = !sampled && KeyIndex::dense_fits(settings.blocks.size(), settings.capacity);
  // A dense bound of 0 sends every key to the hashed part, as no key is below it.
  key_index_ = KeyIndex(dense ? settings.dense_key_bound : 0, settings.dense_keys_tagged,
                        settings.grow_key_index);
  const std::uint64_t block_count = settings.blocks.size();
  blocks_.resize(block_count);
  block_quanta_.resize(block_count);
  block_types_.resize(block_count);
  num_of_quanta_ = settings.num_of_quanta;
  capacity_ = settings.capacity;
  aging_window_ = settings.aging_window_multiplier * capacity_;
  counts_operations_ = settings.clock == ClockKind::kOperationCount;
  entry_counts_ = settings.entry_counts;
  // Zero means that a hit is added to the sketch at once; otherwise find_item and find_or_insert
  // leave the sketch alone on a hit. A sampled cache keeps zero whatever the settings say.
  hit_mark_ = !sampled && settings.entry_counts && settings.hits_in_entries ? kEntryHitBit : 0;

  // For a capacity of 1000 in 16 quanta, a quantum is 62 and 8 slots are left over. Sampled at a
  // rate of 4 these become 15 and 2, so the cache holds 16 * 15 + 2 = 242 entries.
  std::uint64_t quantum_size = capacity_ / num_of_quanta_;
  // What the quanta leave over stays with the last block.
  std::uint64_t fixed_capacity = capacity_ % num_of_quanta_;
  if (sampled) {
    quantum_size /= settings.sample_rate;
    fixed_capacity /= settings.sample_rate;
    // With small caches the division can reach zero: a quantum of 6 sampled at 16 would leave the
    // blocks without room, however many quanta they were given.
    if (settings.sampled_quantum_floor) quantum_size = std::max<std::uint64_t>(quantum_size, 1);
  }
  quantum_size_ = quantum_size;
  sketch_ = sampled && settings.scale_sampled_sketch
                ? sampled_sketch(settings)
                : CountMinSketch::with_dimensions(
                      CountMinSketch::width_for(settings.sketch_error),
                      CountMinSketch::depth_for(settings.sketch_probability), settings.seed,
                      static_cast<std::uint32_t>(settings.sketch_counter_bits),
                      settings.sparse_sketch);
  // Each ring holds what its cache can ever hold.
  const std::uint64_t slots = num_of_quanta_ * quantum_size_ + fixed_capacity;
  // store_absent compares the index size with this to tell when blocks may still need storage.
  held_when_full_ = slots;
  // Has to precede count_tags, since it may replace sketch_ with a new object and would drop a
  // setting made on the old one.
  if (settings.grow_sketch) narrow_sketch(slots, settings.seed, settings.sparse_sketch);
  if (!sampled && settings.dense_keys_tagged) sketch_.count_tags();

  for (std::uint64_t i = 0; i < block_count; ++i) {
    block_quanta_[i] = settings.blocks[i].initial_quanta;
    block_types_[i] = settings.blocks[i].type;
    // The blocks are given the address of this cache's own sketch_. Assigning to that member later
    // keeps the address valid, but a copied cache needs blocks bound to its own.
    const BlockMaking making{.slots = slots,
                             .quantum_size = quantum_size_,
                             .initial_quanta = block_quanta_[i],
                             .seed = settings.seed,
                             .sample_size = settings.sample_size,
                             .sketch = &sketch_,
                             .lfu_admission_margin = settings.lfu_admission_margin,
                             .entry_counts = entry_counts_,
                             .fast_random = settings.fast_random};
    blocks_[i] = make_block(settings.blocks[i].type, making);
    if (!blocks_[i]) throw std::invalid_argument("unknown block type");
    // Without this the storage is reserved as the cache fills, by reserve_insert in store_absent.
    if (!settings.grow_block_storage) blocks_[i]->reserve_all();
  }
  // These slots are not part of block_quanta_, so a last block with zero quanta still holds them,
  // and can_adapt still refuses to take a quantum from it.
  if (fixed_capacity > 0 && block_count > 0) blocks_.back()->add_fixed_capacity(fixed_capacity);
}

// Replaces the sketch by a narrower one that can double back to full width. Were the minimum 64, a
// width of 1001 would allow three doublings (1001 >> 3 is 125, >> 4 only 62), start at 126 and end
// at 1008. The replacement starts without counts, so this belongs before the first access.
void PipelineCache::narrow_sketch(std::uint64_t slots, std::uint64_t seed, bool sparse) {
  // The full width is rounded up to a power of two times the narrowest width, at most
  // 1 / kMinGrowingSketchWidth wider, so that doubling reaches it from there.
  const std::uint64_t width = sketch_.width();
  std::uint64_t doublings = 0;
  while ((width >> (doublings + 1)) >= kMinGrowingSketchWidth) ++doublings;
  // Rounds up, so that the doubled width is not below the one asked for.
  const std::uint64_t start = (width + (std::uint64_t{1} << doublings) - 1) >> doublings;
  const std::uint64_t full = start << doublings;
  sketch_slots_ = slots;
  // Either there is nothing to double, or the rounded width no longer fits 32 bits. Taking the
  // current width as the full one makes set_sketch_growth_point switch growth off.
  if (doublings == 0 || full > std::numeric_limits<std::uint32_t>::max()) {
    sketch_full_width_ = sketch_.width();
  } else {
    sketch_full_width_ = static_cast<std::uint32_t>(full);
    sketch_ = CountMinSketch::with_dimensions(static_cast<std::uint32_t>(start), sketch_.depth(),
                                              seed, sketch_.counter_bits(), sparse);
  }
  set_sketch_growth_point();
}

// The growth point must move along with the width, or the next insert would double again. If
// double_width throws, the point stays where it was and the next insert of an absent key tries
// once more.
void PipelineCache::widen_sketch() {
  sketch_.double_width();
  set_sketch_growth_point();
}

// With 800 slots and a full width of 1008, a sketch 126 wide grows when more than 126 * 800 / 1008
// = 100 keys are held, and the next point is 200. At full width the point is the largest 64-bit
// value, which the index size does not exceed.
void PipelineCache::set_sketch_growth_point() {
  // Held keys per column never above the full sketch's slots per column.
  sketch_growth_at_ = sketch_.width() < sketch_full_width_
                          ? std::uint64_t{sketch_.width()} * sketch_slots_ / sketch_full_width_
                          : ~std::uint64_t{0};
}

// Items waiting in evicted_items_ stay with the source. The index is copied as it is, so each
// duplicated block must keep its entries in the same slots.
PipelineCache::PipelineCache(const PipelineCache& other)
    : capacity_(other.capacity_),
      quantum_size_(other.quantum_size_),
      held_when_full_(other.held_when_full_),
      key_index_(other.key_index_),
      block_types_(other.block_types_),
      block_quanta_(other.block_quanta_),
      num_of_quanta_(other.num_of_quanta_),
      sketch_(other.sketch_),
      aging_window_(other.aging_window_),
      sketch_full_width_(other.sketch_full_width_),
      sketch_slots_(other.sketch_slots_),
      sketch_growth_at_(other.sketch_growth_at_),
      clock_(clock_for_copy_of(other)),
      counts_operations_(other.counts_operations_),
      entry_counts_(other.entry_counts_),
      hit_mark_(other.hit_mark_),
      operation_time_(other.operation_time_) {
  // The blocks are duplicated in the body, once sketch_ is built, because they are bound to it.
  blocks_.resize(other.blocks_.size());
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    blocks_[i] = duplicate_block(*other.blocks_[i], "Unknown block type during copy: ");
  }
}

PipelineCache& PipelineCache::operator=(const PipelineCache& other) {
  try {
    assign(other);
  } catch (...) {
    // Half assigned is no cache: it is left empty, without blocks, until assigned again.
    blocks_.clear();
    // Blocks, types and quanta are parallel vectors and must be emptied together; the index goes
    // with them, or a lookup would lead to a block that is gone.
    block_types_.clear();
    block_quanta_.clear();
    key_index_.clear();
    evicted_items_.clear();
    capacity_ = 0;
    num_of_quanta_ = 0;
    throw;
  }
  return *this;
}

void PipelineCache::assign(const PipelineCache& other) {
  capacity_ = other.capacity_;
  quantum_size_ = other.quantum_size_;
  held_when_full_ = other.held_when_full_;
  num_of_quanta_ = other.num_of_quanta_;
  // The index holds locations, not entries, so it may be copied before the blocks it refers to are
  // replaced.
  if (this != &other) key_index_ = other.key_index_;
  while (blocks_.size() > other.blocks_.size()) blocks_.pop_back();
  blocks_.resize(other.blocks_.size());
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    // The duplicate is complete before the old block goes, so self-assignment is safe.
    blocks_[i] = duplicate_block(*other.blocks_[i], "Unknown block type during copy assignment: ");
  }
  if (this != &other) {
    block_types_ = other.block_types_;
    block_quanta_ = other.block_quanta_;
  }
  evicted_items_.clear();
  evicted_items_.shrink_to_fit();
  // The duplicated blocks were bound to the address of sketch_ above; assigning its contents
  // afterwards leaves that binding valid.
  sketch_ = other.sketch_;
  // Ends an earlier read_sketch_of: from here on the cache reads its own sketch again.
  read_sketch_ = nullptr;
  // A copy ages its own sketch, so it takes the source's window too.
  aging_window_ = other.aging_window_;
  sketch_full_width_ = other.sketch_full_width_;
  sketch_slots_ = other.sketch_slots_;
  sketch_growth_at_ = other.sketch_growth_at_;
  // Ageing and the timeframe start afresh, even when a cache is assigned to itself.
  aging_counter_ = 0;
  timeframe_requests_ = 0;
  timeframe_cost_ = 0.0;
  clock_ = clock_for_copy_of(other);
  counts_operations_ = other.counts_operations_;
  entry_counts_ = other.entry_counts_;
  hit_mark_ = other.hit_mark_;
  operation_time_ = other.operation_time_;
}

// Makes this cache read the counts of `counter` and keep none of its own. Only addresses are
// stored, so `counter` must outlive this use and stay where it is.
void PipelineCache::read_sketch_of(const PipelineCache& counter) {
  sketch_ = CountMinSketch();
  read_sketch_ = &counter.sketch_;
  // Keeps store_absent from widening the empty sketch.
  sketch_growth_at_ = ~std::uint64_t{0};
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    if (block_types_[i] != BlockType::kCostAwareLfu) continue;
    // These blocks hold a sketch pointer of their own, which would otherwise still lead to the
    // emptied sketch_. The cast relies on block_types_ matching the block at the same index.
    static_cast<CostAwareLFUBlock&>(*blocks_[i]).bind_sketch(&counter.sketch_);
  }
}

std::unique_ptr<BasePipelineBlock> PipelineCache::duplicate_block(
    const BasePipelineBlock& source, const char* unknown_type_message) {
  std::unique_ptr<BasePipelineBlock> copy = kestrin::duplicate_block(source, &sketch_);
  if (!copy) throw std::runtime_error(unknown_type_message + source.type_name());
  return copy;
}

// Precondition: the location was read from the index and no entry has moved since. Nothing is
// checked here.
CacheItem& PipelineCache::entry_at(const ItemLocation& location) const {
  return blocks_[location.block_index]->item_in_slot(location.slot);
}

// Looks up without counting an access. The pointer leads into block storage, so it should not be
// kept across an insert, removal or quantum move.
CacheItem* PipelineCache::held_entry(std::uint64_t key) const {
  ItemLocation location{};
  return key_index_.find(key, location) ? &entry_at(location) : nullptr;
}

// Callers pass keys that the index already holds, so this overwrites a location and has nothing to
// allocate, even in the middle of a change.
void PipelineCache::record(std::uint64_t key, std::uint64_t block_index, std::uint64_t slot) {
  key_index_.insert_or_assign(key, block_index, slot);
}

void PipelineCache::reindex_block(std::uint64_t block_index) {
  blocks_[block_index]->for_each_entry([this, block_index](std::uint64_t key, std::uint64_t slot) {
    key_index_.insert_or_assign(key, block_index, slot);
  });
}

// A block may fill the gap with another of its entries, whose new slot is then recorded. The
// removed key itself stays in the index, and the caller must erase it.
void PipelineCache::remove_from_block(std::uint64_t block_index, std::uint64_t slot) {
  const BlockRemoval removal = blocks_[block_index]->remove(slot);
  if (removal.moved) record(removal.moved_key, block_index, removal.moved_to_slot);
}

BlockInsertResult PipelineCache::insert_into(std::uint64_t block_index, const CacheItem& item) {
  // The block classes are final, so these calls are direct and can be inlined.
  PipelineBlock& block = *blocks_[block_index];
  // The static cast is valid only while block_types_ names the block's real class. A type without
  // a row falls back to the virtual call.
  return BlockTypes::visit(
      block_types_[block_index],
      [&](auto row) { return static_cast<typename decltype(row)::Block&>(block).insert(item); },
      [&] { return block.insert(item); });
}

// Runs for hits and misses alike, while timeframe_cost_ grows on misses only; hits thus pull the
// timeframe's average cost down.
void PipelineCache::count_access() {
  ++aging_counter_;
  ++timeframe_requests_;
}

// Ageing comes last, so that a halving takes in the hit just recorded as well.
inline void PipelineCache::count_hit(std::uint64_t key, CacheItem& entry, bool in_sketch) {
  entry.last_access = access_stamp(entry);
  if (in_sketch) sketch_.add(key);
  count_access();
  age_sketch_if_needed();
}

void PipelineCache::count_sketched_hit(std::uint64_t key, CacheItem& entry) {
  count_hit(key, entry, true);
}

// A miss returns null and counts nothing, neither as an access nor in the sketch.
CacheItem* PipelineCache::find_item(std::uint64_t key) {
  CacheItem* entry = held_entry(key);
  if (entry == nullptr) return nullptr;
  // A cache that counts its hits in the entries keeps the sketch's add off its hit path.
  if (hit_mark_ == 0) [[unlikely]] {
    count_sketched_hit(key, *entry);
  } else {
    count_hit(key, *entry, false);
  }
  return entry;
}

// On a hit the entry keeps its own cost and size, and the arguments are ignored. False says only
// that the key was absent before: the blocks may have refused it. An item pushed out is discarded
// rather than put on the eviction stack.
bool PipelineCache::find_or_insert(std::uint64_t key, double cost, std::uint64_t size,
                                   std::optional<std::uint32_t>* read_count) {
  ItemLocation location{};
  std::uint64_t index_hint = 0;
  if (key_index_.find(key, location, index_hint)) {
    // A reader of another cache's sketch has an empty one of its own, to which an add does
    // nothing: its hits, most of the simulations', take neither the add nor its registers.
    if (hit_mark_ == 0 && read_sketch_ == nullptr) {
      count_sketched_hit(key, entry_at(location));
    } else {
      count_hit(key, entry_at(location), false);
    }
    return true;
  }
  insert_found_absent(key, cost, size, index_hint, read_count);
  return false;
}

void PipelineCache::insert_found_absent(std::uint64_t key, double cost, std::uint64_t size,
                                        std::uint64_t index_hint,
                                        std::optional<std::uint32_t>* read_count) {
  const std::uint64_t now = stamp();
  std::uint32_t seen = 0;
  if (read_count != nullptr && read_sketch_ != nullptr) {
    // The estimate is made once and left with the caller, who can hand it to other caches reading
    // the same sketch. It belongs to this key and must be reset for the next.
    if (!*read_count) *read_count = read_sketch_->estimate(key);
    seen = **read_count;
  } else {
    seen = newcomer_count(key);
  }
  count_access();
  // Passing a place for the leaving item keeps it off evicted_items_; it is dropped on return.
  std::optional<CacheItem> dropped;
  store_absent(key, cost, size, now, seen, index_hint, &dropped);
}

CacheItem& PipelineCache::get_item(std::uint64_t key) {
  CacheItem* entry = find_item(key);
  if (entry == nullptr) throw std::out_of_range("get_item: key not in cache");
  return *entry;
}

// Returns whether the key is held afterwards. A held key is updated where it is, without passing
// through the blocks again or adding to timeframe_cost_. An item pushed out goes to `left`, or to
// the eviction stack when `left` is null.
bool PipelineCache::store(std::uint64_t key, double cost, std::uint64_t size,
                          std::optional<CacheItem>* left) {
  const std::uint64_t now = stamp();
  const std::uint32_t seen = newcomer_count(key);
  count_access();

  ItemLocation location{};
  std::uint64_t index_hint = 0;
  if (key_index_.find(key, location, index_hint)) {
    CacheItem* entry = &entry_at(location);
    entry->cost = cost;
    entry->size = size;
    // The stamp is rebuilt with one more access, a count of 4 becoming 5, and the old hit bit is
    // put back, since a fresh stamp would lose it.
    entry->last_access = entry_counts_ ? counted_stamp(now, entry_count(*entry) + 1) |
                                             (entry->last_access & kEntryHitBit)
                                       : now;
    age_sketch_if_needed();
    return true;
  }
  return store_absent_out_of_line(key, cost, size, now, seen, index_hint, left);
}

bool PipelineCache::store_absent_out_of_line(std::uint64_t key, double cost, std::uint64_t size,
                                             std::uint64_t now, std::uint32_t seen,
                                             std::uint64_t index_hint,
                                             std::optional<CacheItem>* left) {
  return store_absent(key, cost, size, now, seen, index_hint, left);
}

// Say new key 7 enters block 0 and displaces 4, which enters block 1 and displaces 9, which no
// later block takes. The index then gains 7, has 4 moved to block 1 and loses 9. A block that
// refuses the carried item is passed over, and the next one is asked.
bool PipelineCache::store_absent(std::uint64_t key, double cost, std::uint64_t size,
                                 std::uint64_t now, std::uint32_t seen, std::uint64_t index_hint,
                                 std::optional<CacheItem>* left) {
  // What the insert may allocate comes before any block changes, so that a failed allocation
  // leaves the cache as it was.
  if (key_index_.make_room_for(key)) index_hint = KeyIndex::kNotFound;
  if (key_index_.size() < held_when_full_) [[unlikely]] {
    // A block below its capacity takes the item and pushes nothing on: the blocks after it
    // receive nothing, and need no room.
    for (const auto& block : blocks_) {
      // The first block with room is reserved for as well, as it takes the item that ends the
      // chain.
      block->reserve_insert();
      if (block->size() < block->capacity()) break;
    }
  }
  // Done even when `left` is given, because a failed widening below puts the leaving item on the
  // stack after all.
  if (evicted_items_.size() == evicted_items_.capacity()) {
    evicted_items_.reserve(std::max<std::size_t>(1, 2 * evicted_items_.capacity()));
  }
  // Each miss is charged, whether or not a block then keeps the item.
  timeframe_cost_ += static_cast<double>(size) * cost;
  CacheItem carried{key, cost, size, entry_counts_ ? counted_stamp(now, seen) : now};
  bool carrying = true;
  bool held = false;
  // Read once: the entries and counters the inserts write could otherwise alias the vector.
  const std::uint64_t block_count = blocks_.size();
  for (std::uint64_t i = 0; i < block_count && carrying; ++i) {
    // A block without room refuses everything; skipping it draws nothing from its generator.
    if (blocks_[i]->capacity() == 0) continue;
    BlockInsertResult result = insert_into(i, carried);
    if (!result.inserted) continue;
    if (carried.key == key) {
      // The new key is the first to be recorded, since something else is carried only after it
      // went in. The index is therefore unchanged since the lookup and the hint still holds.
      key_index_.insert_absent(key, i, result.slot, index_hint);
      held = true;
    } else {
      // A displaced item is still indexed at its old place until this overwrites it.
      record(carried.key, i, result.slot);
    }
    if (result.displaced) {
      carried = *result.displaced;
    } else {
      carrying = false;
    }
  }
  // A new item that no block took is dropped; anything else still carried has left the pipeline.
  if (carrying && carried.key != key) {
    // The leaving key is in the index up to this point, so for a moment the index holds one key
    // more than the blocks do; make_room_for has covered that.
    note_leaving(carried);
    key_index_.erase(carried.key);
    if (left == nullptr) {
      evicted_items_.push_back(carried);
    } else {
      *left = carried;
    }
  }
  // Checked after the erase, so that only keys still held count. In a full cache an insert that
  // pushes an item out leaves the number as it was.
  if (key_index_.size() > sketch_growth_at_) [[unlikely]] {
    try {
      widen_sketch();
    } catch (...) {
      // The entry has left all the same: it waits on the stack, as it would without `left`.
      if (left != nullptr) keep_evicted(*left);
      throw;
    }
  }
  age_sketch_if_needed();
  return held;
}

bool PipelineCache::contains(std::uint64_t key) const { return key_index_.contains(key); }

// The entry is noted while it is still in its slot, which the removal may give to another entry.
// It is not put on the eviction stack.
bool PipelineCache::erase(std::uint64_t key) {
  ItemLocation location{};
  if (!key_index_.find(key, location)) return false;
  note_leaving(entry_at(location));
  remove_from_block(location.block_index, location.slot);
  key_index_.erase(key);
  return true;
}

// Takes from the last block that holds anything, so the front of the chain is touched only when
// all blocks behind it are empty. The victim is returned directly, not by way of evicted_items_.
std::optional<CacheItem> PipelineCache::evict_by_policy() {
  for (std::uint64_t i = blocks_.size(); i-- > 0;) {
    if (blocks_[i]->size() == 0) continue;
    const std::uint64_t slot = blocks_[i]->victim_slot();
    // A copy, because the removal below may reuse the slot.
    const CacheItem victim = blocks_[i]->item_in_slot(slot);
    note_leaving(victim);
    remove_from_block(i, slot);
    key_index_.erase(victim.key);
    return victim;
  }
  return std::nullopt;
}

// Hands out the most recently evicted item first. An empty stack gives a default item, so ask
// should_evict beforehand.
CacheItem PipelineCache::evict_item() {
  if (evicted_items_.empty()) return CacheItem{};
  const CacheItem item = evicted_items_.back();
  evicted_items_.pop_back();
  // A drained stack gives back what a long wait made it grow to; a small one is kept for reuse.
  if (evicted_items_.empty() && evicted_items_.capacity() > kKeptEvictedCapacity) {
    // A new vector is needed here, as pop_back does not reduce the capacity.
    evicted_items_ = std::vector<CacheItem>();
  }
  return item;
}

bool PipelineCache::should_evict() const { return !evicted_items_.empty(); }

void PipelineCache::move_quantum(std::uint64_t from, std::uint64_t to) {
  prepare_for_copy();
  move_prepared_quantum(from, to);
}

// Precondition: prepare_for_copy has run and no block has changed since. All checks come before
// the first change, so a refused move leaves the cache as it was.
void PipelineCache::move_prepared_quantum(std::uint64_t from, std::uint64_t to) {
  if (to >= blocks_.size() || from >= blocks_.size()) {
    throw std::out_of_range("move_quantum: block index past the last block");
  }
  if (from == to || !can_adapt(from, false) || !can_adapt(to, true)) {
    throw std::logic_error("move_quantum: the blocks cannot give and take a quantum");
  }
  const QuantumTransfer transfer = blocks_[from]->move_quantum_to(*blocks_[to]);
  // Both lists are recorded, as the giving block's own entries may have changed places too.
  for (const auto& [key, position] : transfer.moved) record(key, to, position);
  for (const auto& [key, position] : transfer.remaining) record(key, from, position);
  // One quantum down and one up keeps the sum the same.
  --block_quanta_[from];
  ++block_quanta_[to];
}

std::vector<std::uint64_t> PipelineCache::keys() const {
  std::vector<std::uint64_t> result;
  result.reserve(size());
  // The entry holds the whole key, tag included.
  key_index_.for_each(
      [this, &result](const ItemLocation& location) { result.push_back(entry_at(location).key); });
  return result;
}

// Walks the index in the same order as keys, so the two results match element by element if the
// cache is unchanged in between.
std::vector<CostSize> PipelineCache::values() const {
  std::vector<CostSize> result;
  result.reserve(size());
  key_index_.for_each([this, &result](const ItemLocation& location) {
    const CacheItem& entry = entry_at(location);
    result.emplace_back(entry.cost, entry.size);
  });
  return result;
}

std::uint64_t PipelineCache::capacity() const { return capacity_; }

// Counts what the blocks hold; items waiting on the eviction stack are not included.
std::uint64_t PipelineCache::size() const {
  std::uint64_t total = 0;
  for (const auto& block : blocks_) total += block->size();
  return total;
}

bool PipelineCache::empty() const { return size() == 0; }

// Entries, index and waiting evictions go, while the blocks' quanta, the sketch and the ageing and
// timeframe counters stay.
void PipelineCache::clear() {
  if (hit_mark_ != 0) {
    // Must run before the blocks are cleared, while the entries can still be read.
    for (const auto& block : blocks_) {
      block->for_each_entry(
          [&](std::uint64_t, std::uint64_t slot) { note_leaving(block->item_in_slot(slot)); });
    }
  }
  for (auto& block : blocks_) block->clear();
  key_index_.clear();
  evicted_items_ = std::vector<CacheItem>();
}

// A giver needs at least one quantum, and a receiver must not have all of them already. An index
// past the last block throws std::out_of_range.
bool PipelineCache::can_adapt(std::uint64_t block_index, bool receive) const {
  const std::uint64_t quanta = block_quanta_.at(block_index);
  return receive ? quanta < num_of_quanta_ : quanta != 0;
}

// Mean miss cost per request, each miss weighing size times cost. Ten requests with two misses, of
// size 3 at cost 5 and size 1 at cost 10, give 25 / 10 = 2.5.
double PipelineCache::get_timeframe_aggregated_cost() const {
  if (timeframe_requests_ == 0) return kUnmeasuredCost;
  return timeframe_cost_ / static_cast<double>(timeframe_requests_);
}

void PipelineCache::reset_timeframe_stats() {
  timeframe_requests_ = 0;
  timeframe_cost_ = 0.0;
}

void PipelineCache::prepare_for_copy() {
  for (std::uint64_t i = 0; i < blocks_.size(); ++i) {
    // Reordered entries keep their keys but change slots.
    if (blocks_[i]->prepare_for_copy()) reindex_block(i);
  }
}

void PipelineCache::age_sketch() {
  aging_counter_ = 0;
  sketch_.reduce();
  // The counts in the entries are halved along with the sketch, so that old and new items stay
  // comparable.
  if (entry_counts_) halve_entry_counts();
}

void PipelineCache::halve_entry_counts() {
  for (const auto& block : blocks_) {
    block->for_each_entry([&block](std::uint64_t, std::uint64_t slot) {
      std::uint64_t& stamp = block->item_in_slot(slot).last_access;
      // Only the count changes, 5 becoming 2, and the stamp's other bits are kept. The shift
      // relies on the count being in the lowest bits; elsewhere its last bit would spill into the
      // field below.
      stamp = (stamp & ~kEntryCountMask) | ((stamp & kEntryCountMask) >> 1);
    });
  }
}

// Lists the blocks in pipeline order as type name and quanta, such as "a: 4, b: 12", ending in a
// newline.
std::string PipelineCache::get_current_config() const {
  std::string report;
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    if (i > 0) report += ", ";
    report += blocks_[i]->type_name();
    report += ": ";
    report += std::to_string(block_quanta_[i]);
  }
  report += '\n';
  return report;
}

}  // namespace kestrin

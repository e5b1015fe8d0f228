#include "cache/pipeline_cache.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "blocks/alru_block.h"
#include "blocks/cost_aware_lfu_block.h"
#include "blocks/fifo_block.h"

namespace kestrin {

namespace {

constexpr double kUnmeasuredCost = std::numeric_limits<double>::max();

// Rejects sketch parameters outside the sketch's model, where sizing it would convert an
// out-of-range double to a 32-bit count.
void check_sketch_parameters(double error, double probability) {
  if (!(std::isfinite(error) && error > 0.0 && std::ceil(2.0 / error) <= 4294967295.0)) {
    exit_with_config_error(
        "count_min_sketch error must be positive and finite, with 2 / error below 4294967296");
  }
  if (!(probability >= 0.0 && probability < 1.0)) {
    exit_with_config_error("count_min_sketch probability must be at least 0 and below 1");
  }
}

}  // namespace

PipelineCache::PipelineCache() : clock_(&SystemClock::instance()) {}

PipelineCache::PipelineCache(const std::string& path) : PipelineCache(false, path) {}

PipelineCache::PipelineCache(bool sampled, const std::string& path)
    : PipelineCache(sampled, read_config_or_exit(path)) {}

PipelineCache::PipelineCache(bool sampled, const ConfigText& config)
    : clock_(&SystemClock::instance()) {
  configure(sampled, config);
}

PipelineCache::~PipelineCache() = default;

void PipelineCache::configure(bool sampled, const ConfigText& config) {
  // Neither a parse failure nor a top level that is not an object is a configuration error
  // here: the library's exception leaves the constructor.
  nlohmann::json document = nlohmann::json::parse(config.text);
  const std::uint64_t block_count = count_block_entries(document["blocks"]);
  if (block_count > KeyIndex::kMaxBlocks) {
    exit_with_config_error("blocks must have at most " + std::to_string(KeyIndex::kMaxBlocks) +
                           " entries");
  }
  blocks_.resize(block_count);
  block_quanta_.resize(block_count);

  try {
    nlohmann::json& cache = document["cache"];
    num_of_quanta_ = read_count(cache["num_of_quanta"], "num_of_quanta");
    if (!is_power_of_two(num_of_quanta_))
      exit_with_config_error("num_of_quanta is not a power of 2");
    capacity_ = read_count(cache["capacity"], "capacity");
    if (!is_power_of_two(capacity_)) exit_with_config_error("cache_capacity is not a power of 2");
    std::uint64_t quantum_size = capacity_ / num_of_quanta_;
    const std::uint64_t sample_rate = read_count(cache["sample_rate"], "sample_rate");
    if (!is_power_of_two(sample_rate)) exit_with_config_error("sample_rate is not a power of 2");
    aging_window_ =
        read_count(cache["aging_window_multiplier"], "aging_window_multiplier") * capacity_;
    if (sampled) quantum_size /= sample_rate;
    quantum_size_ = quantum_size;
    const std::uint64_t seed = read_count(cache["seed"], "seed");
    const std::uint64_t sample_size = read_count(cache["sample_size"], "sample_size");

    nlohmann::json& sketch_section = document["count_min_sketch"];
    const double error = sketch_section["error"].get<double>();
    const double probability = sketch_section["probability"].get<double>();
    check_sketch_parameters(error, probability);
    sketch_ = CountMinSketch(error, probability, seed);

    // Each ring holds what its cache can ever hold: the capacities of all blocks add up to
    // num_of_quanta quanta.
    const std::uint64_t slots = num_of_quanta_ * quantum_size_;
    nlohmann::json& blocks = document["blocks"];
    for (std::uint64_t i = 0; i < block_count; ++i) {
      nlohmann::json& entry = blocks[i];
      const std::string type = entry["type"].get<std::string>();
      block_quanta_[i] = read_count(entry["initial_quanta"], "initial_quanta");
      if (block_quanta_[i] > num_of_quanta_) {
        exit_with_config_error("The initial quanta of " + std::to_string(i) + " is not valid");
      }
      blocks_[i] = make_block(type, slots, block_quanta_[i], seed, sample_size);
    }
  } catch (const nlohmann::json::exception& error) {
    exit_with_config_error(std::string("ERROR: Failed to read cache config: ") + error.what());
  }
}

std::unique_ptr<PipelineBlock> PipelineCache::make_block(const std::string& type,
                                                         std::uint64_t slots,
                                                         std::uint64_t initial_quanta,
                                                         std::uint64_t seed,
                                                         std::uint64_t sample_size) {
  if (type == "fifo") return std::make_unique<FIFOBlock>(slots, quantum_size_, initial_quanta);
  if (type == "alru") {
    return std::make_unique<ALRUBlock>(slots, quantum_size_, initial_quanta, seed, sample_size);
  }
  if (type == "cost_aware_lfu") {
    return std::make_unique<CostAwareLFUBlock>(slots, quantum_size_, initial_quanta, &sketch_, seed,
                                               sample_size);
  }
  exit_with_config_error("ERROR: Unknown block type: " + type);
}

PipelineCache::PipelineCache(const PipelineCache& other)
    : capacity_(other.capacity_),
      quantum_size_(other.quantum_size_),
      key_index_(other.key_index_),
      block_quanta_(other.block_quanta_),
      num_of_quanta_(other.num_of_quanta_),
      sketch_(other.sketch_),
      aging_window_(other.aging_window_),
      clock_(other.clock_) {
  blocks_.resize(other.blocks_.size());
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    blocks_[i] = duplicate_block(*other.blocks_[i], "Unknown block type during copy: ");
  }
}

PipelineCache& PipelineCache::operator=(const PipelineCache& other) {
  capacity_ = other.capacity_;
  quantum_size_ = other.quantum_size_;
  num_of_quanta_ = other.num_of_quanta_;
  if (this != &other) key_index_ = other.key_index_;
  while (blocks_.size() > other.blocks_.size()) blocks_.pop_back();
  blocks_.resize(other.blocks_.size());
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    // The duplicate is complete before the old block goes, so self-assignment is safe.
    blocks_[i] = duplicate_block(*other.blocks_[i], "Unknown block type during copy assignment: ");
  }
  if (this != &other) block_quanta_ = other.block_quanta_;
  evicted_items_.clear();
  evicted_items_.shrink_to_fit();
  sketch_ = other.sketch_;
  // A copy ages its own sketch, so it takes the source's window too.
  aging_window_ = other.aging_window_;
  aging_counter_ = 0;
  timeframe_requests_ = 0;
  timeframe_cost_ = 0.0;
  clock_ = other.clock_;
  return *this;
}

std::unique_ptr<PipelineBlock> PipelineCache::duplicate_block(const PipelineBlock& source,
                                                              const char* unknown_type_message) {
  const std::string name = source.type_name();
  if (name == "FIFO") return std::make_unique<FIFOBlock>(dynamic_cast<const FIFOBlock&>(source));
  if (name == "ALRU") return std::make_unique<ALRUBlock>(dynamic_cast<const ALRUBlock&>(source));
  if (name == "CostAwareLFU") {
    auto copy = std::make_unique<CostAwareLFUBlock>(dynamic_cast<const CostAwareLFUBlock&>(source));
    // The duplicate ranks by the sketch its new holder feeds, never by the source's, which may
    // go first.
    copy->bind_sketch(&sketch_);
    return copy;
  }
  throw std::runtime_error(unknown_type_message + name);
}

CacheItem& PipelineCache::entry_at(const ItemLocation& location) const {
  return blocks_[location.block_index]->entries().in_slot(location.slot);
}

CacheItem* PipelineCache::held_entry(std::uint64_t key) const {
  ItemLocation location{};
  return key_index_.find(key, location) ? &entry_at(location) : nullptr;
}

void PipelineCache::record(std::uint64_t key, std::uint64_t block_index, std::uint64_t position) {
  key_index_.insert_or_assign(key, block_index, blocks_[block_index]->entries().slot_of(position));
}

void PipelineCache::reindex_block(std::uint64_t block_index) {
  const ItemRing& ring = blocks_[block_index]->entries();
  for (std::uint64_t position = 0; position < ring.count(); ++position) {
    const std::uint64_t slot = ring.slot_of(position);
    key_index_.insert_or_assign(ring.in_slot(slot).key, block_index, slot);
  }
}

void PipelineCache::count_access() {
  ++aging_counter_;
  ++timeframe_requests_;
}

CacheItem* PipelineCache::find_item(std::uint64_t key) {
  CacheItem* entry = held_entry(key);
  if (entry == nullptr) return nullptr;
  entry->last_access = clock_->now_ms();
  sketch_.add(key);
  count_access();
  age_sketch_if_needed();
  return entry;
}

CacheItem& PipelineCache::get_item(std::uint64_t key) {
  CacheItem* entry = find_item(key);
  if (entry == nullptr) throw std::out_of_range("get_item: key not in cache");
  return *entry;
}

void PipelineCache::insert_item(std::uint64_t key, double cost, std::uint64_t size) {
  const std::uint64_t now = clock_->now_ms();
  sketch_.add(key);
  count_access();

  if (CacheItem* entry = held_entry(key)) {
    entry->cost = cost;
    entry->size = size;
    entry->last_access = now;
    age_sketch_if_needed();
    return;
  }

  timeframe_cost_ += static_cast<double>(size) * cost;
  CacheItem carried{key, cost, size, now};
  bool carrying = true;
  for (std::uint64_t i = 0; i < blocks_.size() && carrying; ++i) {
    if (block_quanta_[i] == 0) continue;
    BlockInsertResult result = blocks_[i]->insert(carried);
    if (!result.inserted) continue;
    record(carried.key, i, result.position);
    if (result.displaced) {
      carried = *result.displaced;
    } else {
      carrying = false;
    }
  }
  // A new item that no block took is dropped; anything else still carried has left the pipeline.
  if (carrying && carried.key != key) {
    key_index_.erase(carried.key);
    evicted_items_.push_back(carried);
  }
  age_sketch_if_needed();
}

bool PipelineCache::contains(std::uint64_t key) const { return key_index_.contains(key); }

CacheItem PipelineCache::evict_item() {
  if (evicted_items_.empty()) return CacheItem{};
  const CacheItem item = evicted_items_.back();
  evicted_items_.pop_back();
  return item;
}

bool PipelineCache::should_evict() const { return !evicted_items_.empty(); }

void PipelineCache::move_quantum(std::uint64_t from, std::uint64_t to) {
  prepare_for_copy();
  if (to >= blocks_.size() || from >= blocks_.size()) {
    throw std::out_of_range("move_quantum: block index past the last block");
  }
  if (from == to || !can_adapt(from, false) || !can_adapt(to, true)) {
    throw std::logic_error("move_quantum: the blocks cannot give and take a quantum");
  }
  const QuantumTransfer transfer = blocks_[from]->move_quantum_to(blocks_[to]);
  for (const auto& [key, position] : transfer.moved) record(key, to, position);
  for (const auto& [key, position] : transfer.remaining) record(key, from, position);
  --block_quanta_[from];
  ++block_quanta_[to];
}

std::vector<std::uint64_t> PipelineCache::keys() const {
  std::vector<std::uint64_t> result;
  result.reserve(size());
  key_index_.for_each([&result](const ItemLocation& location) { result.push_back(location.key); });
  return result;
}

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

std::uint64_t PipelineCache::size() const {
  std::uint64_t total = 0;
  for (const auto& block : blocks_) total += block->size();
  return total;
}

bool PipelineCache::empty() const { return size() == 0; }

void PipelineCache::clear() {
  for (auto& block : blocks_) block->clear();
  key_index_.clear();
  evicted_items_.clear();
}

bool PipelineCache::can_adapt(std::uint64_t block_index, bool receive) const {
  const std::uint64_t quanta = block_quanta_.at(block_index);
  return receive ? quanta < num_of_quanta_ : quanta != 0;
}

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

void PipelineCache::age_sketch_if_needed() {
  if (aging_counter_ >= aging_window_) {
    aging_counter_ = 0;
    sketch_.reduce();
  }
}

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

std::optional<ItemLocation> PipelineCache::location_of(std::uint64_t key) const {
  ItemLocation location{};
  if (!key_index_.find(key, location)) return std::nullopt;
  return location;
}

}  // namespace kestrin

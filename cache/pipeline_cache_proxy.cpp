/*
 * Puts a switch in front of a cache: each operation tests one flag, then either forwards to the
 * inner cache or returns a fixed answer. Copying and assignment are the exception, as they read
 * the source's inner cache whatever its flag says. The flag hides entries without dropping them,
 * so clearing it brings them back as they were.
 */
#include "cache/pipeline_cache_proxy.h"

#include <limits>

namespace kestrin {

namespace {

// One object serves every dummy, so a write through the reference would show up in later lookups
// of them all.
CacheItem& shared_zero_item() {
  static CacheItem zero{};
  return zero;
}

}  // namespace

PipelineCacheProxy::PipelineCacheProxy(const std::string& path) : inner_(true, path) {}

PipelineCacheProxy::PipelineCacheProxy(const ConfigText& config) : inner_(true, config) {}

PipelineCacheProxy::PipelineCacheProxy(const CacheSettings& settings) : inner_(true, settings) {}

// The flag is not copied: a copy of a dummy starts live, with the entries the dummy was hiding.
PipelineCacheProxy::PipelineCacheProxy(const PipelineCacheProxy& other) : inner_(other.inner_) {}

PipelineCacheProxy& PipelineCacheProxy::operator=(const PipelineCacheProxy& other) {
  // A failed copy leaves the inner cache without blocks: as a dummy it is never used.
  dummy_ = true;
  inner_ = other.inner_;
  dummy_ = false;
  return *this;
}

CacheItem& PipelineCacheProxy::get_item(std::uint64_t key) {
  return dummy_ ? shared_zero_item() : inner_.get_item(key);
}

void PipelineCacheProxy::insert_item(std::uint64_t key, double cost, std::uint64_t size) {
  if (!dummy_) inner_.insert_item(key, cost, size);
}

bool PipelineCacheProxy::contains(std::uint64_t key) const {
  return !dummy_ && inner_.contains(key);
}

CacheItem PipelineCacheProxy::evict_item() { return dummy_ ? CacheItem{} : inner_.evict_item(); }

bool PipelineCacheProxy::should_evict() const { return !dummy_ && inner_.should_evict(); }

// A dummy returns before the inner cache checks its arguments, so a bad block index throws only on
// a live proxy.
void PipelineCacheProxy::move_quantum(std::uint64_t from, std::uint64_t to) {
  if (!dummy_) inner_.move_quantum(from, to);
}

std::vector<std::uint64_t> PipelineCacheProxy::keys() const {
  return dummy_ ? std::vector<std::uint64_t>{} : inner_.keys();
}

std::vector<CostSize> PipelineCacheProxy::values() const {
  return dummy_ ? std::vector<CostSize>{} : inner_.values();
}

std::uint64_t PipelineCacheProxy::capacity() const { return dummy_ ? 0 : inner_.capacity(); }

std::uint64_t PipelineCacheProxy::size() const { return dummy_ ? 0 : inner_.size(); }

bool PipelineCacheProxy::empty() const { return !dummy_ && inner_.empty(); }

void PipelineCacheProxy::clear() {
  if (!dummy_) inner_.clear();
}

bool PipelineCacheProxy::can_adapt(std::uint64_t block_index, bool receive) const {
  return !dummy_ && inner_.can_adapt(block_index, receive);
}

double PipelineCacheProxy::get_timeframe_aggregated_cost() const {
  return dummy_ ? std::numeric_limits<double>::max() : inner_.get_timeframe_aggregated_cost();
}

void PipelineCacheProxy::reset_timeframe_stats() {
  if (!dummy_) inner_.reset_timeframe_stats();
}

// On a dummy nothing is prepared, so switch it live first if it is to be copied.
void PipelineCacheProxy::prepare_for_copy() {
  if (!dummy_) inner_.prepare_for_copy();
}

bool PipelineCacheProxy::erase(std::uint64_t key) { return !dummy_ && inner_.erase(key); }

}  // namespace kestrin

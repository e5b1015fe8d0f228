#pragma once

#include "cache/pipeline_cache.h"

namespace kestrin {

// A PipelineCache that can be switched into a dummy: while a dummy it ignores every access,
// leaves its inner cache exactly as it was and answers with empty or neutral values (the worst
// possible cost among them). Every constructor and every assignment leaves it non-dummy.
// Not thread-safe.
class PipelineCacheProxy : private IPipelineCache {
 public:
  PipelineCacheProxy() = default;
  // The sampled variant of the configured cache.
  explicit PipelineCacheProxy(const std::string& path);
  explicit PipelineCacheProxy(const ConfigText& config);
  explicit PipelineCacheProxy(const CacheSettings& settings);
  PipelineCacheProxy(const PipelineCacheProxy& other);
  PipelineCacheProxy& operator=(const PipelineCacheProxy& other);
  ~PipelineCacheProxy() override = default;

  // A dummy hands out a shared all-zero item; callers must not write through it.
  CacheItem& get_item(std::uint64_t key) override;
  void insert_item(std::uint64_t key, double cost, std::uint64_t size) override;
  bool contains(std::uint64_t key) const override;
  CacheItem evict_item() override;
  bool should_evict() const override;
  void move_quantum(std::uint64_t from, std::uint64_t to) override;
  std::vector<std::uint64_t> keys() const override;
  std::vector<CostSize> values() const override;
  std::uint64_t capacity() const override;
  std::uint64_t size() const override;
  // A dummy answers false although its size is 0.
  bool empty() const override;
  void clear() override;
  bool can_adapt(std::uint64_t block_index, bool receive) const override;
  double get_timeframe_aggregated_cost() const override;
  void reset_timeframe_stats() override;
  void prepare_for_copy() override;

  // A dummy holds nothing to remove.
  bool erase(std::uint64_t key);

  void make_dummy() { dummy_ = true; }
  void make_non_dummy() { dummy_ = false; }
  bool is_dummy() const { return dummy_; }
  const PipelineCache& inner() const { return inner_; }
  PipelineCache& inner() { return inner_; }

 private:
  PipelineCache inner_;
  bool dummy_ = false;
};

}  // namespace kestrin

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cache/clock.h"
#include "cache/pipeline_cache.h"
#include "cache/pipeline_cache_proxy.h"
#include "cache/pipeline_config.h"

namespace kestrin {

// A quantum move: one quantum from block `from` to block `to`.
struct QuantumMove {
  std::uint64_t from;
  std::uint64_t to;
  bool operator==(const QuantumMove&) const = default;
};

// The adaptive cache: answers every operation from the live cache, replays the accesses of
// sampled keys into a scaled-down shadow and one candidate per possible quantum move, and at
// the end of every decision window moves the live layout to the cheapest candidate's when that
// candidate is strictly cheaper.
//
// Construction reads the configuration file once; configuration errors end the process with
// exit status 1 and one line on standard error (see PipelineCache), except that text which is
// not JSON, or a top level that is neither an object nor null, leaves the constructor as the
// JSON library's exception. Not thread-safe. Not copyable: the caches it holds may be copied
// only once prepared for it.
class Kestrin {
 public:
  // Throws std::invalid_argument for a path holding a NUL byte, which no file name can.
  explicit Kestrin(const std::string& path);
  // From configuration text already read from `config.path`.
  explicit Kestrin(const ConfigText& config);
  Kestrin(const Kestrin&) = delete;
  Kestrin& operator=(const Kestrin&) = delete;
  ~Kestrin();

  // (cost, size) of a present key, counted as an access; std::nullopt, with nothing changed at
  // all, for an absent key.
  std::optional<CostSize> get_item(std::uint64_t key);
  // A held key is updated in place; either way the access is replayed if the key is sampled.
  void insert_item(std::uint64_t key, double cost, std::uint64_t size);
  bool contains(std::uint64_t key) const;
  std::uint64_t size() const;
  std::uint64_t capacity() const;
  bool empty() const;
  std::string get_current_config() const;
  // The item evicted last; (0, (0.0, 2^64 - 1)) when nothing waits.
  std::pair<std::uint64_t, CostSize> popitem();
  std::vector<std::uint64_t> keys() const;
  std::vector<CostSize> values() const;
  void clear();

  // For native tools and tests: the clock that stamps entries in every cache of this object.
  // It must outlive this object.
  void use_clock(const Clock& clock);
  bool is_sampled(std::uint64_t key) const;
  const PipelineCache& live_cache() const { return live_cache_; }
  const PipelineCacheProxy& shadow() const { return shadow_; }
  const std::vector<PipelineCacheProxy>& candidates() const { return candidates_; }
  const std::vector<QuantumMove>& candidate_moves() const { return candidate_moves_; }
  std::uint64_t operation_count() const { return operation_count_; }
  std::uint64_t decision_window() const { return decision_window_; }
  std::uint64_t sample_mask() const { return sample_mask_; }

 private:
  void replay_access(std::uint64_t key, double cost, std::uint64_t size);
  void decide();
  void rebuild_candidates();

  PipelineCache live_cache_;
  PipelineCacheProxy shadow_;
  std::vector<PipelineCacheProxy> candidates_;
  std::uint64_t operation_count_ = 0;
  std::vector<QuantumMove> candidate_moves_;
  std::uint64_t num_of_candidates_ = 0;
  std::uint64_t seed_ = 0;
  std::uint64_t decision_window_ = 0;
  std::uint64_t sample_mask_ = 0;
};

}  // namespace kestrin

#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cache/cache_settings.h"
#include "cache/clock.h"
#include "cache/config_reader.h"
#include "cache/pipeline_cache.h"
#include "cache/pipeline_cache_proxy.h"
#include "common/zeroed_array.h"

namespace kestrin {

// With grow_key_index, the bits of which dense tagged indices are sampled grow as indices are
// used when they would take at most this many words; more are allocated whole, where the
// allocation is fresh pages touched only as indices are used.
inline constexpr std::uint64_t kGrowingSampledIndexWords = 1024;

// A quantum move: one quantum from block `from` to block `to`.
struct QuantumMove {
  std::uint64_t from;
  std::uint64_t to;
  bool operator==(const QuantumMove&) const = default;
};

// One layout decision, as the controller took it.
struct Decision {
  // Gets and sets since construction when the decision was taken.
  std::uint64_t operation;
  // The index in candidate_moves() of the move made; none when the layout stayed.
  std::optional<std::size_t> candidate;
  double live_cost;
  // The cheapest candidate's cost per access, whether or not it was chosen.
  double best_cost;
  // Each block's quanta after the decision.
  std::vector<std::uint64_t> layout;
};

// The adaptive cache: answers every operation from the live cache, simulates the accesses of
// sampled keys into a scaled-down shadow and one candidate per possible quantum move, and at
// the end of every decision window moves the live layout to the cheapest candidate's when that
// candidate is strictly cheaper than the live cache; or, with the shadow as reference (see
// AdaptationSettings), to the layout of the candidate that saved most over the shadow on the
// same sampled accesses, when that saving passes the settings' test.
//
// Construction reads the configuration file once; configuration errors end the process with
// exit status 1 and one line on standard error (see PipelineCache), except that text which is
// not JSON, or a top level that is neither an object nor null, leaves the constructor as the
// JSON library's exception. Construction from settings throws std::invalid_argument instead
// (see check_kestrin_settings), and std::bad_alloc when the caches cannot be allocated.
// Not thread-safe. Not copyable: the caches it holds may be copied
// only once prepared for it.
class Kestrin {
 public:
  // Throws std::invalid_argument for a path holding a NUL byte, which no file name can.
  explicit Kestrin(const std::string& path);
  // From configuration text already read from `config.path`.
  explicit Kestrin(const ConfigText& config);
  explicit Kestrin(const CacheSettings& settings);
  Kestrin(const Kestrin&) = delete;
  Kestrin& operator=(const Kestrin&) = delete;
  ~Kestrin();

  // (cost, size) of a present key, counted as an access; std::nullopt, with nothing changed at
  // all, for an absent key.
  std::optional<CostSize> get_item(std::uint64_t key);
  // A held key is updated in place; either way the access is simulated if the key is sampled.
  // Returns whether the live cache holds the key afterwards (false when it refused a new key).
  bool insert_item(std::uint64_t key, double cost, std::uint64_t size);
  // insert_item, handing the item the live cache evicts, if it evicts one, to `evicted` instead
  // of the evicted-items stack; should the insert throw, the item waits on the stack instead.
  bool insert_item(std::uint64_t key, double cost, std::uint64_t size,
                   std::optional<CacheItem>& evicted);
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

  // Removes a held key (and a sampled key from the shadow and the candidates too). Not an
  // operation of the decision window. Returns whether the live cache held it.
  bool erase(std::uint64_t key);
  // Removes and returns the entry the live pipeline would push out next (see
  // PipelineCache::evict_by_policy); a sampled key leaves the shadow and the candidates too.
  std::optional<CacheItem> evict_by_policy();
  // The item evicted last, taken off the evicted-items stack; std::nullopt when none waits.
  std::optional<CacheItem> evict_item();

  // The last kDecisionLogLength decisions, oldest first, and counts of all of them.
  static constexpr std::size_t kDecisionLogLength = 64;
  const std::deque<Decision>& decisions() const;
  std::uint64_t decision_count() const { return decision_count_; }
  std::uint64_t move_count() const { return move_count_; }

  // For native tools and tests: the clock that stamps entries in every cache of this object.
  // It must outlive this object.
  void use_clock(const Clock& clock);
  bool is_sampled(std::uint64_t key) const;
  // What the shadow and the candidates know a live key by: the key itself, or a tagged owner's
  // tag alone, which stays with one of the owner's keys whatever index it takes.
  std::uint64_t simulated_key(std::uint64_t key) const { return key >> simulated_key_shift_; }
  const PipelineCache& live_cache() const { return live_cache_; }
  // Until the simulations start (see CacheSettings::defer_simulations) the shadow is an empty
  // cache without blocks and there are no candidates.
  const PipelineCacheProxy& shadow() const;
  const std::vector<PipelineCacheProxy>& candidates() const { return candidates_; }
  bool simulations_started() const { return deferred_settings_ == nullptr; }
  // Sampled accesses, removals and clears waiting for the simulations to start.
  std::uint64_t pending_events() const { return pending_.size(); }
  // One move per candidate; with jumps (AdaptationSettings::jump_z) every pair comes twice (or
  // only those into the first block, with jumps_into_first_block), the second time for the
  // candidate that moves all of `from`'s quanta (is_jump).
  const std::vector<QuantumMove>& candidate_moves() const { return candidate_moves_; }
  std::uint64_t operation_count() const { return operation_count_; }
  std::uint64_t decision_window() const { return decision_window_; }
  std::uint64_t sample_mask() const { return sample_mask_; }
  // Sampled accesses simulated since the last decision.
  std::uint64_t sampled_accesses() const { return sampled_accesses_; }
  // Whether candidate i moves all of its `from` block's quanta (see AdaptationSettings::jump_z).
  bool is_jump(std::size_t candidate) const { return candidate >= quantum_moves_; }

 private:
  // is_sampled of a live key, from the bit its insert left when the owner's keys are dense and
  // tagged (one bit an index, set or cleared by every insert), so that a get needs no hash.
  bool live_key_sampled(std::uint64_t key) const;
  void remember_sampling(std::uint64_t key, bool sampled);
  bool insert_handing_out(std::uint64_t key, double cost, std::uint64_t size,
                          std::optional<CacheItem>* evicted);
  // Grows the bits to cover a new key's index; may throw std::bad_alloc, changing nothing.
  void cover_sampled_index(std::uint64_t index);
  void replay_access(std::uint64_t key, double cost, std::uint64_t size);
  void simulate_access(std::uint64_t key, double cost, std::uint64_t size);
  void drop_from_simulations(std::uint64_t key);
  void clear_simulations();
  void simulate_erase(std::uint64_t key);
  void simulate_clear();
  // Deferred simulations: what waits for them, and their start, which either builds them and
  // feeds them the log or leaves them unstarted with the log kept.
  enum class PendingKind : std::uint8_t { kAccess, kErase, kClear };
  struct PendingEvent {
    std::uint64_t key;
    double cost;
    std::uint64_t size;
    PendingKind kind;
  };
  void log_pending(const PendingEvent& event);
  void start_simulations();
  void decide();
  // The candidate the rule chooses at the end of a window, with the live cache's and the
  // cheapest candidate's cost per access; std::nullopt keeps the layout. Resets the window's
  // statistics.
  std::optional<std::size_t> choose_against_live(double& live_cost, double& best_cost);
  std::optional<std::size_t> choose_against_shadow(double& live_cost, double& best_cost);
  // Whether some candidate's saving has reached early_z standard deviations (and its own
  // threshold): the decision need not wait for the window's end.
  bool evidence_is_strong() const;
  // The standard deviations of saving candidate i needs to win.
  double z_needed(std::size_t candidate) const;
  // Whether candidate i saved cost over the shadow by at least z deviations of the test.
  bool saving_passes(std::size_t candidate, double z) const;
  void reset_savings();
  // Sizes the candidates' sums for num_of_candidates_, each at zero.
  void size_savings();
  // How many times the chosen candidate's move is made (see
  // AdaptationSettings::max_quanta_per_decision), before the blocks' limits.
  std::uint64_t quanta_to_move(std::size_t candidate) const;
  // What the saving alone asks for, at least 1 and at most `most`.
  std::uint64_t quanta_by_evidence(std::size_t candidate, std::uint64_t most) const;
  void log_decision(std::optional<std::size_t> candidate, double live_cost, double best_cost);
  void rebuild_candidates();
  void make_candidates_stale();

  PipelineCache live_cache_;
  // None until the simulations start.
  std::unique_ptr<PipelineCacheProxy> shadow_;
  std::vector<PipelineCacheProxy> candidates_;
  // While the simulations wait to start: their settings, the log of what they missed, and the
  // log's length that starts them (the shadow's capacity, so that the log never costs more than
  // the simulations would, or min_deferred_events when more).
  std::unique_ptr<CacheSettings> deferred_settings_;
  std::vector<PendingEvent> pending_;
  std::uint64_t pending_limit_ = 0;
  // The events the log must hold before a full live cache starts the simulations.
  std::uint64_t min_deferred_events_ = 0;
  // The clock use_clock gave, for simulations built later.
  const Clock* clock_ = nullptr;
  // The last rebuild of the candidates failed (an allocation): they are dummies until the next
  // window's end rebuilds them.
  bool candidates_stale_ = false;
  std::uint64_t operation_count_ = 0;
  std::vector<QuantumMove> candidate_moves_;
  // The candidates below this index move one quantum; those from it on are jumps.
  std::size_t quantum_moves_ = 0;
  std::uint64_t num_of_candidates_ = 0;
  std::uint64_t seed_ = 0;
  std::uint64_t decision_window_ = 0;
  std::uint64_t sample_mask_ = 0;
  int simulated_key_shift_ = 0;
  bool share_sketch_ = false;
  // With a shared sketch: the shadow's aging window, which the controller keeps for it.
  std::uint64_t shared_aging_window_ = 0;
  // With dense tagged keys: whether the key at each index is sampled, 64 indices a word.
  ZeroedArray<std::uint64_t> sampled_indices_;
  std::uint64_t sampled_index_bound_ = 0;
  std::uint64_t sampled_index_limit_ = 0;
  std::uint64_t total_operations_ = 0;
  // Made by the first decision: an empty deque already holds a block of storage.
  std::unique_ptr<std::deque<Decision>> decisions_;
  std::uint64_t decision_count_ = 0;
  std::uint64_t move_count_ = 0;
  AdaptationSettings adaptation_;
  std::uint64_t sampled_accesses_ = 0;
  // Per candidate, over the window (sized when the simulations start): the summed per-access
  // miss cost of the shadow minus the candidate's, and the sum of its squares.
  std::vector<double> saving_;
  std::vector<double> saving_squares_;
  // Per candidate, over the same time: hits it won over the shadow minus hits it lost, and
  // the accesses on which the two differed.
  std::vector<double> count_saving_;
  std::vector<double> differing_;
  // A sampled access came since evidence_is_strong last looked.
  bool fresh_evidence_ = false;
  // The last move made, which a reversal undoes, and the quanta it moved when the decision
  // just before this one made it (0 otherwise), which an accelerated repeat doubles.
  std::optional<QuantumMove> last_move_;
  std::uint64_t streak_quanta_ = 0;
};

}  // namespace kestrin

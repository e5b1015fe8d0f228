#include "controller/kestrin.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "controller/sampling_hash.h"

namespace kestrin {

namespace {

constexpr double kUnmeasuredCost = std::numeric_limits<double>::max();
constexpr std::uint64_t kNoSize = std::numeric_limits<std::uint64_t>::max();

// The index of the one-quantum candidate of `move`'s pair: pairs come by `from`, then by `to`.
std::size_t one_quantum_candidate(const QuantumMove& move, std::uint64_t num_of_blocks) {
  return move.from * (num_of_blocks - 1) + move.to - (move.to > move.from ? 1 : 0);
}

// Every ordered pair of distinct blocks, by `from` and then by `to`; with jumps, every pair
// once more (or each pair into the first block), for the candidates that move all of `from`'s
// quanta.
std::vector<QuantumMove> all_moves(std::uint64_t num_of_blocks, const AdaptationSettings& rule) {
  const bool jumps = rule.jump_z > 0.0;
  std::vector<QuantumMove> moves;
  moves.reserve((jumps ? 2 : 1) * num_of_blocks * (num_of_blocks - 1));
  for (int round = 0; round < (jumps ? 2 : 1); ++round) {
    for (std::uint64_t from = 0; from < num_of_blocks; ++from) {
      for (std::uint64_t to = 0; to < num_of_blocks; ++to) {
        if (from != to && (round == 0 || !rule.jumps_into_first_block || to == 0)) {
          moves.push_back({from, to});
        }
      }
    }
  }
  return moves;
}

// Settings that have passed the controller's checks, so that the caches are built only then.
const CacheSettings& checked(const CacheSettings& settings) {
  check_kestrin_settings(settings);
  return settings;
}

// The items the sampled variant of these settings holds when full.
std::uint64_t sampled_capacity(const CacheSettings& settings) {
  std::uint64_t quantum_size = settings.capacity / settings.num_of_quanta / settings.sample_rate;
  if (settings.sampled_quantum_floor) quantum_size = std::max<std::uint64_t>(quantum_size, 1);
  return settings.num_of_quanta * quantum_size +
         settings.capacity % settings.num_of_quanta / settings.sample_rate;
}

// The words of one bit an index that a cache of dense tagged keys starts with: one for every
// index, or with grow_key_index, where the bits of every index take more than a word, a word
// that grows as indices are used (see Kestrin::cover_sampled_index).
std::uint64_t sampled_index_words(const CacheSettings& settings) {
  if (!settings.dense_keys_tagged) return 0;
  const std::uint64_t words = (settings.dense_key_bound + 63) / 64;
  return settings.grow_key_index && words <= kGrowingSampledIndexWords
             ? std::min<std::uint64_t>(words, 1)
             : words;
}

// A NUL byte would cut the path short where the file is opened, so a different file would be
// read.
ConfigText read_checked_config(const std::string& path) {
  if (path.find('\0') != std::string::npos) throw std::invalid_argument("embedded null byte");
  return read_config_or_exit(path);
}

}  // namespace

Kestrin::Kestrin(const std::string& path) : Kestrin(read_checked_config(path)) {}

Kestrin::Kestrin(const ConfigText& config) : Kestrin(read_kestrin_settings_or_exit(config)) {}

Kestrin::Kestrin(const CacheSettings& settings)
    : live_cache_(false, checked(settings)),
      shadow_(settings.defer_simulations ? nullptr
                                         : std::make_unique<PipelineCacheProxy>(settings)),
      candidate_moves_(all_moves(settings.blocks.size(), settings.adaptation)),
      quantum_moves_(settings.blocks.size() * (settings.blocks.size() - 1)),
      num_of_candidates_(candidate_moves_.size()),
      seed_(settings.seed),
      decision_window_(settings.capacity * settings.decision_window_multiplier),
      sample_mask_(settings.sample_rate - 1),
      simulated_key_shift_(settings.dense_keys_tagged ? 32 : 0),
      share_sketch_(settings.share_simulation_sketch),
      shared_aging_window_(settings.aging_window_multiplier * settings.capacity),
      sampled_indices_(sampled_index_words(settings),
                       "the sampling of each index (one bit an index)"),
      sampled_index_bound_(std::min(sampled_indices_.size() * 64, settings.dense_key_bound)),
      sampled_index_limit_(settings.dense_keys_tagged ? settings.dense_key_bound : 0),
      adaptation_(settings.adaptation) {
  if (settings.defer_simulations) {
    deferred_settings_ = std::make_unique<CacheSettings>(settings);
    min_deferred_events_ = settings.min_deferred_events;
    pending_limit_ = std::max<std::uint64_t>({sampled_capacity(settings), min_deferred_events_, 1});
    return;
  }
  size_savings();
  if (share_sketch_) shadow_->inner().hand_aging_to_owner();
  candidates_.resize(num_of_candidates_);
  rebuild_candidates();
}

Kestrin::~Kestrin() {
  // The candidates go in the reverse of their creation, as the members do.
  while (!candidates_.empty()) candidates_.pop_back();
}

std::optional<CostSize> Kestrin::get_item(std::uint64_t key) {
  const CacheItem* entry = live_cache_.find_item(key);
  if (entry == nullptr) return std::nullopt;
  ++operation_count_;
  ++total_operations_;
  const CostSize value{entry->cost, entry->size};
  if (live_key_sampled(key)) replay_access(simulated_key(key), value.first, value.second);
  return value;
}

bool Kestrin::insert_item(std::uint64_t key, double cost, std::uint64_t size) {
  return insert_handing_out(key, cost, size, nullptr);
}

bool Kestrin::insert_item(std::uint64_t key, double cost, std::uint64_t size,
                          std::optional<CacheItem>& evicted) {
  return insert_handing_out(key, cost, size, &evicted);
}

bool Kestrin::insert_handing_out(std::uint64_t key, double cost, std::uint64_t size,
                                 std::optional<CacheItem>* evicted) {
  const std::uint64_t index = key & 0xFFFFFFFFu;
  if (index >= sampled_index_bound_ && index < sampled_index_limit_) cover_sampled_index(index);
  ++operation_count_;
  ++total_operations_;
  const bool held = live_cache_.store(key, cost, size, evicted);
  try {
    const std::uint64_t simulated = simulated_key(key);
    const bool sampled = is_sampled(simulated);
    remember_sampling(key, sampled);
    if (sampled) replay_access(simulated, cost, size);
    // No decision comes before the cache is full, so the simulations need not exist before.
    if (!simulations_started() && live_cache_.size() == live_cache_.capacity() &&
        pending_.size() >= min_deferred_events_) {
      start_simulations();
    }
    // A quantum move keeps every entry: what the insert left held stays held.
    decide();
  } catch (...) {
    // The evicted item waits on the stack, where the owner's recovery finds it.
    if (evicted != nullptr) live_cache_.keep_evicted(*evicted);
    throw;
  }
  return held;
}

bool Kestrin::live_key_sampled(std::uint64_t key) const {
  const std::uint64_t index = key & 0xFFFFFFFFu;
  if (index >= sampled_index_bound_) return is_sampled(simulated_key(key));
  return (std::as_const(sampled_indices_)[index / 64] >> (index % 64)) & 1u;
}

void Kestrin::cover_sampled_index(std::uint64_t index) {
  std::uint64_t words = sampled_indices_.size();
  while (words * 64 <= index) words *= 2;
  words = std::min(words, (sampled_index_limit_ + 63) / 64);
  ZeroedArray<std::uint64_t> grown(words, "the sampling of each index (one bit an index)");
  const std::uint64_t* old_words = std::as_const(sampled_indices_).data();
  std::copy(old_words, old_words + sampled_indices_.size(), grown.begin());
  // No key is held past the old bound and below the limit: its insert would have grown the bits.
  sampled_indices_ = std::move(grown);
  sampled_index_bound_ = std::min(words * 64, sampled_index_limit_);
}

void Kestrin::remember_sampling(std::uint64_t key, bool sampled) {
  const std::uint64_t index = key & 0xFFFFFFFFu;
  if (index >= sampled_index_bound_) return;
  std::uint64_t& word = sampled_indices_[index / 64];
  const std::uint64_t bit = std::uint64_t{1} << (index % 64);
  word = sampled ? word | bit : word & ~bit;
}

const PipelineCacheProxy& Kestrin::shadow() const {
  static const PipelineCacheProxy kNone;
  return shadow_ ? *shadow_ : kNone;
}

const std::deque<Decision>& Kestrin::decisions() const {
  static const std::deque<Decision> kNone;
  return decisions_ ? *decisions_ : kNone;
}

bool Kestrin::contains(std::uint64_t key) const { return live_cache_.contains(key); }

std::uint64_t Kestrin::size() const { return live_cache_.size(); }

std::uint64_t Kestrin::capacity() const { return live_cache_.capacity(); }

bool Kestrin::empty() const { return live_cache_.empty(); }

std::string Kestrin::get_current_config() const { return live_cache_.get_current_config(); }

std::pair<std::uint64_t, CostSize> Kestrin::popitem() {
  if (!live_cache_.should_evict()) return {0, {0.0, kNoSize}};
  const CacheItem item = live_cache_.evict_item();
  return {item.key, {item.cost, item.size}};
}

std::vector<std::uint64_t> Kestrin::keys() const { return live_cache_.keys(); }

std::vector<CostSize> Kestrin::values() const { return live_cache_.values(); }

void Kestrin::clear() {
  live_cache_.clear();
  clear_simulations();
}

void Kestrin::clear_simulations() {
  if (!simulations_started()) {
    log_pending({0, 0.0, 0, PendingKind::kClear});
    return;
  }
  simulate_clear();
}

void Kestrin::simulate_clear() {
  shadow_->clear();
  for (PipelineCacheProxy& candidate : candidates_) candidate.clear();
}

bool Kestrin::erase(std::uint64_t key) {
  if (!live_cache_.erase(key)) return false;
  const std::uint64_t simulated = simulated_key(key);
  if (is_sampled(simulated)) drop_from_simulations(simulated);
  return true;
}

std::optional<CacheItem> Kestrin::evict_by_policy() {
  std::optional<CacheItem> victim = live_cache_.evict_by_policy();
  if (victim) {
    const std::uint64_t simulated = simulated_key(victim->key);
    if (is_sampled(simulated)) drop_from_simulations(simulated);
  }
  return victim;
}

std::optional<CacheItem> Kestrin::evict_item() {
  if (!live_cache_.should_evict()) return std::nullopt;
  return live_cache_.evict_item();
}

void Kestrin::drop_from_simulations(std::uint64_t key) {
  if (!simulations_started()) {
    log_pending({key, 0.0, 0, PendingKind::kErase});
    return;
  }
  simulate_erase(key);
}

void Kestrin::simulate_erase(std::uint64_t key) {
  shadow_->erase(key);
  for (PipelineCacheProxy& candidate : candidates_) candidate.erase(key);
}

void Kestrin::use_clock(const Clock& clock) {
  clock_ = &clock;
  live_cache_.use_clock(clock);
  if (shadow_) shadow_->inner().use_clock(clock);
  // Later rebuilds copy the shadow's clock.
  for (PipelineCacheProxy& candidate : candidates_) candidate.inner().use_clock(clock);
}

bool Kestrin::is_sampled(std::uint64_t key) const {
  return (sampling_hash(key, seed_) & sample_mask_) == 0;
}

void Kestrin::replay_access(std::uint64_t key, double cost, std::uint64_t size) {
  ++sampled_accesses_;
  if (!simulations_started()) [[unlikely]] {
    log_pending({key, cost, size, PendingKind::kAccess});
    return;
  }
  simulate_access(key, cost, size);
}

void Kestrin::log_pending(const PendingEvent& event) {
  pending_.push_back(event);
  if (pending_.size() >= pending_limit_) start_simulations();
}

void Kestrin::start_simulations() {
  try {
    size_savings();
    shadow_ = std::make_unique<PipelineCacheProxy>();
    shadow_->inner().build(true, *deferred_settings_);
    // Later rebuilds copy the shadow's clock.
    if (clock_ != nullptr) shadow_->inner().use_clock(*clock_);
    if (share_sketch_) shadow_->inner().hand_aging_to_owner();
    candidates_.resize(num_of_candidates_);
    rebuild_candidates();
    for (const PendingEvent& event : pending_) {
      switch (event.kind) {
        case PendingKind::kAccess:
          simulate_access(event.key, event.cost, event.size);
          break;
        case PendingKind::kErase:
          simulate_erase(event.key);
          break;
        case PendingKind::kClear:
          simulate_clear();
          break;
      }
    }
  } catch (...) {
    // Not started: the log stays, and the next start builds everything again from it.
    shadow_.reset();
    candidates_.clear();
    candidates_stale_ = false;
    reset_savings();
    throw;
  }
  deferred_settings_.reset();
  pending_ = std::vector<PendingEvent>();
}

void Kestrin::simulate_access(std::uint64_t key, double cost, std::uint64_t size) {
  // Whether the cache missed. A dummy misses every access and changes nothing; a hit is found
  // and counted with one lookup of the index.
  // The candidates that share the shadow's sketch find it as the shadow's access left it: the
  // first of them that misses reads the key's count there for all of them.
  std::optional<std::uint32_t> shared_count;
  std::optional<std::uint32_t>* const read_count = share_sketch_ ? &shared_count : nullptr;
  const auto simulate = [&](PipelineCacheProxy& proxy, std::optional<std::uint32_t>* count) {
    if (proxy.is_dummy()) return true;
    // The simulations only count misses; what they push out is of no use.
    return !proxy.inner().find_or_insert(key, cost, size, count);
  };
  const bool shadow_missed = simulate(*shadow_, nullptr);
  if (adaptation_.reference != DecisionReference::kShadow) {
    for (PipelineCacheProxy& candidate : candidates_) simulate(candidate, read_count);
  } else {
    // The same cost the caches' own statistics count for a miss.
    const double miss_cost = static_cast<double>(size) * cost;
    for (std::size_t i = 0; i < candidates_.size(); ++i) {
      // A dummy is never chosen, so what it would save is never read.
      if (candidates_[i].is_dummy()) continue;
      const bool candidate_missed = simulate(candidates_[i], read_count);
      if (shadow_missed == candidate_missed) continue;
      const double saving = shadow_missed ? miss_cost : -miss_cost;
      saving_[i] += saving;
      saving_squares_[i] += saving * saving;
      count_saving_[i] += shadow_missed ? 1.0 : -1.0;
      differing_[i] += 1.0;
    }
    fresh_evidence_ = adaptation_.early_z > 0.0;
  }
  // Every candidate has read the shared sketch as this access left it.
  if (share_sketch_ && shadow_->inner().age_sketch_after(shared_aging_window_)) {
    for (PipelineCacheProxy& candidate : candidates_) {
      if (!candidate.is_dummy()) candidate.inner().halve_counts_with_sketch();
    }
  }
}

void Kestrin::decide() {
  // The window stays open until the simulations have seen it.
  if (!simulations_started()) return;
  if (operation_count_ < decision_window_) {
    // Evidence changes only with a sampled access; between them there is nothing to test.
    if (!fresh_evidence_) return;
    fresh_evidence_ = false;
    if (live_cache_.size() != live_cache_.capacity() || !evidence_is_strong()) return;
  } else if (live_cache_.size() != live_cache_.capacity()) {
    // The window stays open until a set finds the cache full, so that a decision compares
    // layouts under full load.
    return;
  }
  // Too few sampled accesses say nothing yet; the window stays open for more.
  if (sampled_accesses_ < adaptation_.min_sampled_accesses) return;
  operation_count_ = 0;
  sampled_accesses_ = 0;
  if (candidates_stale_) {
    // The last rebuild failed: this window's candidates simulated nothing, so they decide
    // nothing; the next window has them again.
    live_cache_.reset_timeframe_stats();
    rebuild_candidates();
    streak_quanta_ = 0;
    reset_savings();
    return;
  }

  double live_cost = kUnmeasuredCost;
  double best_cost = kUnmeasuredCost;
  const std::optional<std::size_t> best = adaptation_.reference == DecisionReference::kShadow
                                              ? choose_against_shadow(live_cost, best_cost)
                                              : choose_against_live(live_cost, best_cost);
  if (!best) {
    streak_quanta_ = 0;
    log_decision(std::nullopt, live_cost, best_cost);
    return;
  }

  const QuantumMove move = candidate_moves_[*best];
  const std::uint64_t quanta =
      is_jump(*best) ? live_cache_.block_quanta()[move.from] : quanta_to_move(*best);
  std::uint64_t moved = 0;
  try {
    for (; moved < quanta; ++moved) {
      if (!live_cache_.can_adapt(move.from, false) || !live_cache_.can_adapt(move.to, true)) break;
      // A move either succeeds or leaves its cache as it was: the shadow moves first, and moves
      // back if the live cache cannot, so that the two keep one layout.
      shadow_->move_quantum(move.from, move.to);
      try {
        live_cache_.move_quantum(move.from, move.to);
      } catch (...) {
        shadow_->move_quantum(move.to, move.from);
        throw;
      }
    }
  } catch (...) {
    // The candidates were built for the layout before the moves.
    make_candidates_stale();
    throw;
  }
  rebuild_candidates();
  reset_savings();
  last_move_ = move;
  streak_quanta_ = moved;
  ++move_count_;
  log_decision(best, live_cost, best_cost);
}

std::optional<std::size_t> Kestrin::choose_against_live(double& live_cost, double& best_cost) {
  live_cost = live_cache_.get_timeframe_aggregated_cost();
  live_cache_.reset_timeframe_stats();
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < candidates_.size(); ++i) {
    const double cost = candidates_[i].get_timeframe_aggregated_cost();
    candidates_[i].reset_timeframe_stats();
    // Strict: the first of equally cheap candidates wins, and NaN never does.
    if (cost < best_cost) {
      best_cost = cost;
      best = i;
    }
  }
  if (!best || !(live_cost > best_cost)) return std::nullopt;
  return best;
}

std::optional<std::size_t> Kestrin::choose_against_shadow(double& live_cost, double& best_cost) {
  live_cost = live_cache_.get_timeframe_aggregated_cost();
  live_cache_.reset_timeframe_stats();
  std::optional<std::size_t> best;
  double best_saving = 0.0;
  for (std::size_t i = 0; i < candidates_.size(); ++i) {
    const double cost = candidates_[i].get_timeframe_aggregated_cost();
    candidates_[i].reset_timeframe_stats();
    if (cost < best_cost) best_cost = cost;
    const double saving = saving_[i];
    // A paired test: under no real difference, the sum of the differing accesses' savings
    // spreads by the root of the sum of their squares. NaN passes no comparison.
    const bool passes = saving_passes(i, z_needed(i));
    // Strict: the first of equal savings wins.
    if (passes && !candidates_[i].is_dummy() && saving > best_saving) {
      best_saving = saving;
      best = i;
    }
  }
  return best;
}

double Kestrin::z_needed(std::size_t candidate) const {
  const QuantumMove move = candidate_moves_[candidate];
  const bool reverses = last_move_ && move.from == last_move_->to && move.to == last_move_->from;
  const double z =
      is_jump(candidate) ? std::max(adaptation_.min_z, adaptation_.jump_z) : adaptation_.min_z;
  return reverses ? std::max(z, adaptation_.reversal_z) : z;
}

bool Kestrin::evidence_is_strong() const {
  for (std::size_t i = 0; i < candidates_.size(); ++i) {
    const double z = std::max(adaptation_.early_z, z_needed(i));
    if (saving_passes(i, z) && !candidates_[i].is_dummy()) {
      return true;
    }
  }
  return false;
}

std::uint64_t Kestrin::quanta_to_move(std::size_t candidate) const {
  const std::uint64_t most = adaptation_.max_quanta_per_decision;
  if (most <= 1) return 1;
  const QuantumMove move = candidate_moves_[candidate];
  const bool repeats =
      adaptation_.accelerate && streak_quanta_ != 0 &&
      (move == *last_move_ || (adaptation_.accelerate_by_source && move.from == last_move_->from));
  const std::uint64_t floor = repeats ? std::min(most, 2 * streak_quanta_) : 1;
  return std::max(floor, quanta_by_evidence(candidate, most));
}

bool Kestrin::saving_passes(std::size_t candidate, double z) const {
  const double saving = saving_[candidate];
  if (!(saving > 0.0)) return false;
  if (adaptation_.jump_cost_z > 0.0 && is_jump(candidate)) {
    return count_saving_[candidate] >= z * std::sqrt(differing_[candidate]) &&
           saving >= adaptation_.jump_cost_z * std::sqrt(saving_squares_[candidate]);
  }
  if (adaptation_.count_test) {
    return count_saving_[candidate] >= z * std::sqrt(differing_[candidate]);
  }
  return saving >= z * std::sqrt(saving_squares_[candidate]);
}

void Kestrin::size_savings() {
  for (std::vector<double>* sums : {&saving_, &saving_squares_, &count_saving_, &differing_}) {
    sums->assign(num_of_candidates_, 0.0);
  }
}

void Kestrin::reset_savings() {
  for (std::vector<double>* sums : {&saving_, &saving_squares_, &count_saving_, &differing_}) {
    std::fill(sums->begin(), sums->end(), 0.0);
  }
}

std::uint64_t Kestrin::quanta_by_evidence(std::size_t candidate, std::uint64_t most) const {
  const bool counted = adaptation_.count_test;
  const double spread =
      std::sqrt(counted ? differing_[candidate] : saving_squares_[candidate]);
  if (adaptation_.min_z <= 0.0 || spread <= 0.0) return most;
  // Each further quantum takes another min_z standard deviations of saving.
  const double lead = counted ? count_saving_[candidate] : saving_[candidate];
  const double steps = lead / (adaptation_.min_z * spread);
  if (!(steps < static_cast<double>(most))) return most;
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(steps));
}

void Kestrin::log_decision(std::optional<std::size_t> candidate, double live_cost,
                           double best_cost) {
  if (!decisions_) decisions_ = std::make_unique<std::deque<Decision>>();
  ++decision_count_;
  if (decisions_->size() == kDecisionLogLength) decisions_->pop_front();
  decisions_->push_back(
      {total_operations_, candidate, live_cost, best_cost, live_cache_.block_quanta()});
}

void Kestrin::rebuild_candidates() {
  shadow_->prepare_for_copy();
  try {
    // Each move prepares its cache first, and every copy of the shadow prepares to the same
    // order: one copy prepares, and the candidates copy it and move without preparing again.
    std::optional<PipelineCacheProxy> prepared;
    for (std::size_t i = 0; i < candidates_.size(); ++i) {
      PipelineCacheProxy& candidate = candidates_[i];
      const QuantumMove move = candidate_moves_[i];
      const bool movable =
          shadow_->can_adapt(move.from, false) && shadow_->can_adapt(move.to, true);
      // A jump is a candidate only where it moves more than the one quantum of its pair; where
      // it does not, it holds no copy of the shadow.
      if (is_jump(i) && !(movable && shadow_->inner().block_quanta()[move.from] > 1)) {
        candidate = PipelineCacheProxy();
        candidate.make_dummy();
        continue;
      }
      const bool jump = is_jump(i);
      if (!movable) {
        candidate = *shadow_;
      } else if (jump) {
        // Its first move is that of its pair's one-quantum candidate, built already.
        candidate = candidates_[one_quantum_candidate(move, shadow_->inner().num_of_blocks())];
      } else {
        if (!prepared) {
          prepared.emplace(*shadow_);
          prepared->inner().prepare_for_copy();
        }
        candidate = *prepared;
      }
      if (share_sketch_) candidate.inner().read_sketch_of(shadow_->inner());
      if (!movable) {
        candidate.make_dummy();
        continue;
      }
      candidate.make_non_dummy();
      if (!jump) candidate.inner().move_prepared_quantum(move.from, move.to);
      while (jump && candidate.can_adapt(move.from, false) && candidate.can_adapt(move.to, true)) {
        candidate.move_quantum(move.from, move.to);
      }
    }
  } catch (...) {
    // Candidates of two layouts compare nothing.
    make_candidates_stale();
    throw;
  }
  candidates_stale_ = false;
}

void Kestrin::make_candidates_stale() {
  // None simulates anything until a rebuild succeeds.
  for (PipelineCacheProxy& candidate : candidates_) candidate.make_dummy();
  candidates_stale_ = true;
}

}  // namespace kestrin

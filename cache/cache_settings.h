#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blocks/block_types.h"

namespace kestrin {

struct BlockSettings {
  BlockType type = BlockType::kFifo;
  std::uint64_t initial_quanta = 0;

  bool operator==(const BlockSettings&) const = default;
};

// What stamps `last_access`: the wall clock in whole milliseconds, or a count of the cache's own
// gets and sets (each advances it by one), which orders every access and costs nothing to read.
enum class ClockKind { kWallClock, kOperationCount };

// What the controller compares candidates with at the end of a decision window: the live cache
// (its cost per access against each candidate's), or the shadow, whose scale and accesses the
// candidates share, access by access.
enum class DecisionReference { kLiveCache, kShadow };

// How the controller moves the layout. The defaults are the live-cache rule: a candidate strictly
// cheaper per access than the live cache wins, at the first full set after the window.
struct AdaptationSettings {
  DecisionReference reference = DecisionReference::kLiveCache;
  // With the shadow as reference: a candidate wins only when its saving over the shadow, summed
  // over the window's sampled accesses, is at least this many standard deviations of that sum
  // (the root of the summed squared per-access differences); 0 takes any saving.
  double min_z = 0.0;
  // A decision also waits until the shadow has simulated this many accesses since the last one.
  std::uint64_t min_sampled_accesses = 0;
  // With the shadow as reference: a winning candidate's move is made up to this many times in
  // one decision, once more for every further min_z standard deviations of its saving, so that
  // strong evidence is not held back to one quantum per window.
  std::uint64_t max_quanta_per_decision = 1;
  // With the shadow as reference: above 0, a decision is also taken before the window ends, at
  // the first full set after a sampled access that brings some candidate's saving to this many
  // standard deviations, so that a layout far from the right one is left within a few windows.
  double early_z = 0.0;
  // With the shadow as reference: a candidate whose move undoes the last move made needs this
  // many standard deviations of saving instead of min_z (when more), so that the layout does
  // not swing between two near-equal choices.
  double reversal_z = 0.0;
  // With the shadow as reference: a decision that makes the same move as the decision before it
  // moves at least twice the quanta that one moved (up to max_quanta_per_decision), so that a
  // layout far from the right one gets there in a few windows, and a different move starts
  // again from what its evidence gives.
  bool accelerate = false;
  // With the shadow as reference: the deviations are counted over the accesses on which a
  // candidate and the shadow differ, each a hit won or lost whatever its cost (a sign test),
  // and the saving in cost need only be positive, so that a few heavy-tailed costs do not hide
  // a layout that misses less and no more dearly.
  bool count_test = false;
  // With the shadow as reference: above 0, each pair of blocks has a second candidate, a jump,
  // which moves all of `from`'s quanta to `to` at once and needs this many standard deviations
  // of saving (when more than min_z), so that a layout at a corner of the quanta (every quantum
  // in one block, where a quantum left elsewhere loses most of what the corner wins, so no
  // one-quantum move shows the way) is reached in one decision when the evidence is plain.
  double jump_z = 0.0;
  // With accelerate: a move out of the block the last move came from counts as a repeat,
  // wherever it goes, so that a block emptied into two others one quantum at a time (moves
  // alternating between them) is emptied in a few decisions too.
  bool accelerate_by_source = false;
  // With jumps (nothing without): above 0, a jump's jump_z deviations are counted over the
  // accesses on which it and the shadow differ, each a hit won or lost whatever its cost (a sign
  // test), and its saving in cost needs only this many deviations of the paired test. Under
  // heavy-tailed costs the few dearest accesses make most of the paired test's spread, so that
  // it grows about as fast as the saving and a jump there would wait for ever.
  double jump_cost_z = 0.0;
  // With jumps: only the jumps into the first block are candidates. The corner a one-quantum
  // move cannot show the way to is the first block's (FIFO's in the package's layout), where a
  // quantum left elsewhere loses most of what the corner wins; the others are reached one quantum
  // at a time, and their jumps cost a copy of the shadow each without winning.
  bool jumps_into_first_block = false;

  bool operator==(const AdaptationSettings&) const = default;
};

// Everything a cache and its controller are built from. A configuration file reads into this;
// code may fill it directly. The members a file has no key for default to what a file gives.
//
// Quanta: the quantum size is capacity / num_of_quanta; the remainder of that division (fewer
// than num_of_quanta items) is a fixed extra of the last block that no quantum move takes away.
// The sampled variant divides the quantum size and the remainder by sample_rate.
struct CacheSettings {
  std::uint64_t capacity = 0;
  std::uint64_t num_of_quanta = 0;
  std::vector<BlockSettings> blocks;
  std::uint64_t sample_rate = 1;
  std::uint64_t aging_window_multiplier = 0;
  std::uint64_t decision_window_multiplier = 0;
  std::uint64_t seed = 0;
  // Entries an ALRU or cost-aware LFU block examines per eviction.
  std::uint64_t sample_size = 0;
  double sketch_error = 0.0;
  double sketch_probability = 0.0;
  // Bits of each sketch counter: 32 wrap; 4, 8 and 16, packed into words, stop at their
  // largest value.
  std::uint64_t sketch_counter_bits = 32;
  ClockKind clock = ClockKind::kWallClock;
  // The sampled variant's sketch is sample_rate times narrower, never below
  // kMinScaledSketchWidth counters per row: it counts one key in sample_rate.
  bool scale_sampled_sketch = false;
  // The sampled variant keeps a quantum of at least one item, so that every block with quanta
  // holds something however high the sample rate.
  bool sampled_quantum_floor = false;
  // Keys below this bound are found by direct indexing instead of hashing, for owners whose keys
  // are small indices of their own (4 bytes of index a key, touched only as keys are used); 0
  // hashes every key. The sampled variant always hashes: it sees one key in sample_rate; so does
  // a pipeline of more than KeyIndex::kMaxDenseBlocks blocks or 2^28 items.
  std::uint64_t dense_key_bound = 0;
  // With a value, the cost-aware LFU blocks refuse a newcomer unless it is worth more than the
  // victim with that many more counts (see CostAwareLFUBlock::use_admission_margin); without,
  // only a newcomer worth strictly less.
  std::optional<std::uint64_t> lfu_admission_margin;
  AdaptationSettings adaptation;
  // The owner's keys carry a tag in their high 32 bits, its own lasting name for a key, and the
  // index it gives the key in the low bits, reused for other keys: the dense part is indexed by
  // the low bits, the live sketch and the simulations know a key by its tag, and the owner never
  // holds two keys whose low bits agree.
  bool dense_keys_tagged = false;
  // Each sketch starts at kMinGrowingSketchWidth to twice that many counters a row and doubles
  // its width as the cache fills, never with fewer counters per held item than the full sketch
  // has per item of capacity, so that a cache with a large bound costs memory as it fills. The
  // full width is rounded up to the start's width times a power of two (at most 1/4096 wider);
  // a sketch narrower than twice kMinGrowingSketchWidth starts at its full width.
  bool grow_sketch = false;
  // An adaptive cache builds its shadow and candidates only when they can matter: when the live
  // cache is first full (no decision comes before), or once the sampled accesses waiting for
  // them reach the shadow's capacity. Until then the sampled accesses, removals and clears wait
  // in a log, fed to the simulations in order when they are built, so that with the
  // operation clock they stand exactly as if built at the start.
  bool defer_simulations = false;
  // With defer_simulations: the simulations also wait, full live cache or not, until their log
  // holds this many events, and no decision comes before they start, so that a small cache
  // filled a few times over and dropped (one a request, one an instance) builds none. 0 starts
  // them when the live cache is first full.
  std::uint64_t min_deferred_events = 0;
  // Each block's entries take storage as the block fills (doubling, never past its capacity)
  // instead of all of it when the cache is built, so that a cache costs what it holds.
  bool grow_block_storage = false;
  // The candidates read the shadow's sketch instead of keeping their own copies of it: they count
  // the same sampled accesses, each right after the shadow, so their sketches differ from it
  // only in when they halve (a rebuilt candidate starts its aging window afresh). Shared, they
  // halve with the shadow.
  bool share_simulation_sketch = false;
  // Each entry keeps its own access count in the low kEntryCountBits bits of `last_access` (the
  // stamp shifted above them and the mark of hits_in_entries): a new key starts at the sketch's
  // count after its add, each access adds one (stopping at the largest), and every aging halves it
  // with the sketch. Cost-aware LFU blocks score by it, so an eviction reads no sketch; the sketch
  // still counts every access (see hits_in_entries) for the keys that come in.
  bool entry_counts = false;
  // ALRU and cost-aware LFU blocks draw the start of each sampled run from a counter-based
  // generator seeded with `seed` instead of an MT19937 (see SampledEvictionBlock::use_fast_random).
  bool fast_random = false;
  // With entry_counts: a get that hits counts in its entry alone, not in the sketch, and marks the
  // entry; a marked entry, when it leaves the cache (pushed out, removed or cleared), raises each
  // of its key's sketch counters to at least its count, so that the sketch still knows what its
  // hits made of the key when it comes back. A get hit then reads no sketch. The sampled variant
  // counts every get in its sketch still: in the shadow and the candidates, whose sketches are
  // narrower, it moved the layout decisions.
  bool hits_in_entries = false;
  // Each sketch keeps only its nonzero counters, in a small table, until that table would take a
  // quarter of the full sketch's memory (or CountMinSketch::kMaxSparseBytes), and then the full
  // table: the same counters and estimates, so that a cache holding a few keys costs no
  // full-width sketch.
  bool sparse_sketch = false;
  // The key index's direct part (dense_key_bound, when at most 2^16) starts small and doubles,
  // up to the bound, as keys past it are inserted, instead of taking 4 bytes for every key below
  // the bound at once; so do the bits of which tagged indices are sampled.
  bool grow_key_index = false;

  bool operator==(const CacheSettings&) const = default;
};

inline constexpr std::uint32_t kMinScaledSketchWidth = 256;
inline constexpr std::uint32_t kMinGrowingSketchWidth = 4096;
// A sketch of 32-bit counters holds at most this many counters (width x depth) per item of
// capacity, or kSketchCounterAllowance counters in all if that is more: beyond that the
// estimates gain nothing that could pay for the memory (4 bytes a counter, in every cache and
// candidate). Narrower counters are bounded by the same memory, so more of them fit.
inline constexpr std::uint64_t kMaxSketchCountersPerItem = 16;
inline constexpr std::uint64_t kSketchCounterAllowance = std::uint64_t{1} << 20;
// The key index addresses this many blocks at most.
inline constexpr std::uint64_t kMaxBlocks = 65535;
// An adaptive cache keeps one candidate per ordered pair of blocks, each a copy of the shadow
// with all its blocks, so its cost grows with the cube of the block count: at 8 blocks (56
// candidates) construction takes milliseconds, at 16 it took tenths of a second and every
// sampled access 10 times longer, at 64 seconds and gigabytes.
inline constexpr std::uint64_t kMaxKestrinBlocks = 8;

inline bool is_power_of_two(std::uint64_t value) {
  return value != 0 && (value & (value - 1)) == 0;
}

// The checks of settings built in code. Each throws std::invalid_argument whose message is the
// configuration line that a file with the same fault gets; only a file requires powers of two
// for the capacity and the quanta.
//
// A cache: at most kMaxBlocks blocks, 1 <= num_of_quanta <= capacity, sample_rate a power of
// two, sketch parameters inside the sketch's model and its size within the bound above, a dense
// key bound of at most 4 x capacity + 1024, each block's quanta at most num_of_quanta
// (a cache alone may start with fewer quanta in its blocks than num_of_quanta).
void check_cache_settings(const CacheSettings& settings);
// An adaptive cache: the cache's checks, then 2 to kMaxKestrinBlocks blocks whose quanta add
// up to num_of_quanta, then the adaptation's rules.
void check_kestrin_settings(const CacheSettings& settings);

// The rules both ways of building share: each gives the configuration line of the broken rule,
// or an empty string.
std::string block_count_fault(std::uint64_t block_count);
std::string quanta_fault(std::uint64_t capacity, std::uint64_t num_of_quanta);
std::string sample_rate_fault(std::uint64_t sample_rate);
std::string sketch_fault(double error, double probability);
std::string sketch_counter_bits_fault(std::uint64_t counter_bits);
// Precondition: sketch_fault(error, probability) and sketch_counter_bits_fault(counter_bits) are
// empty.
std::string sketch_size_fault(std::uint64_t capacity, double error, double probability,
                              std::uint64_t counter_bits = 32);
std::string initial_quanta_fault(std::uint64_t index, std::uint64_t quanta,
                                 std::uint64_t num_of_quanta);
std::string block_total_fault(std::uint64_t total_quanta, std::uint64_t num_of_quanta);
std::string too_few_blocks_fault(std::uint64_t block_count);
std::string too_many_blocks_fault(std::uint64_t block_count);
std::string dense_key_bound_fault(std::uint64_t capacity, std::uint64_t dense_key_bound);
// A finite min_z, early_z, reversal_z, jump_z and jump_cost_z of at least 0, each above 0 only
// with the shadow as reference, and so are accelerate and count_test; accelerate_by_source only
// with accelerate; jumps_into_first_block only with jumps; at least one quantum per decision,
// and more only with the shadow as reference.
std::string adaptation_fault(const AdaptationSettings& adaptation);
// The configuration word of a decision reference ("live", "shadow") and back.
std::optional<DecisionReference> decision_reference_of_word(std::string_view word);
const char* word_of_decision_reference(DecisionReference reference);

}  // namespace kestrin

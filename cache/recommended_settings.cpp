#include "cache/recommended_settings.h"

#include <algorithm>
#include <bit>

namespace kestrin {

namespace {

// Keys the simulations of a large cache hold, at least.
constexpr std::uint64_t kSimulatedKeys = 8192;

}  // namespace

CacheSettings recommended_settings(std::uint64_t capacity) {
  CacheSettings settings;
  settings.capacity = capacity;
  settings.num_of_quanta = std::min<std::uint64_t>(16, capacity);
  // One quantum in FIFO, one in ALRU, the rest in the cost-aware LFU block: near the best layout
  // held still on most shared traces, which the adaptation reached only late from an even start,
  // one quantum a window. The FIFO quantum takes every new item, so a key just set is held.
  const std::uint64_t fifo = 1;
  const std::uint64_t alru = std::min<std::uint64_t>(1, settings.num_of_quanta - fifo);
  settings.blocks = {{BlockType::kFifo, fifo},
                     {BlockType::kAlru, alru},
                     {BlockType::kCostAwareLfu, settings.num_of_quanta - fifo - alru}};
  // From 128 items one key in two is simulated: a shadow and its candidates of every key took
  // three quarters of a full cache's memory, and one in two decided as well on the shared traces
  // there (at 256 items it moved fewer two-touch streams to FIFO).
  // Below 128 items and from 256 to 511 every key is, though it is most of a set's cost there:
  // one in two (set 9650 -> 5800 instructions) missed up to 12 points more on two-touch and loop
  // streams at 64 and 256 items, at three seeds, and one in four up to 22; doubling the window
  // for the evidence lost did not win it back.
  // From 2^18 items the rate rises with the capacity, so that the simulations hold 8192 to
  // 16383 keys and decide on as many sampled accesses a window as at 2^17 items: at 2^20 items
  // a rate of 16 spends near a quarter of the cache's memory on them. At 2^17 items, 4096 keys
  // missed 2 points more on a Zipf 0.8 stream than 8192 did.
  settings.sample_rate = capacity >= 128 && capacity < 256
                             ? 2
                             : std::max(std::clamp<std::uint64_t>(
                                            std::bit_floor(capacity / 256), 1, 16),
                                        std::bit_floor(capacity / kSimulatedKeys));
  // With counters that stop at 15 the sketch can count twice as long before it halves them.
  settings.aging_window_multiplier = 20;
  settings.decision_window_multiplier = 2;
  settings.seed = 0x6b657374;
  settings.sample_size = 5;
  // Sixteen 4-bit counters per item in each of three rows, in the memory of two 32-bit ones: the
  // newcomer's estimate decides its admission, and a narrow sketch overstated it through
  // collisions. On the shared traces width buys more than rows do. A row holds below 2^32
  // counters: a capacity of 2^28 or more shares the widest sketch.
  const std::uint64_t sketched =
      std::clamp<std::uint64_t>(capacity, 64, (std::uint64_t{1} << 28) - 1);
  settings.sketch_error = 1.0 / static_cast<double>(8 * sketched);
  settings.sketch_probability = 0.87;
  settings.sketch_counter_bits = 4;
  settings.clock = ClockKind::kOperationCount;
  settings.scale_sampled_sketch = true;
  settings.sampled_quantum_floor = true;
  // The package's keys are entry indices: at most one more than the capacity is in use at once.
  settings.dense_key_bound = capacity + 1;
  // Candidates against the shadow with a paired test: the layout moves at well under 1 % of
  // decisions on a stationary stream instead of most of them, and misses less.
  // Up to four quanta per decision on strong evidence, so that a large cache, which decides
  // rarely, still reaches the layout a trace wants before the trace is over.
  // A move that undoes the last one needs three: on the shared traces the layout swung back
  // and forth at up to one move in eight, and steadier layouts missed no more.
  // Jumps that empty a block on plain evidence (16 deviations): a stream whose keys each come
  // twice wants every quantum in FIFO, and a quantum left in ALRU loses most of that, so no
  // one-quantum move led there; 12 deviations or fewer let noisy windows jump on the shared
  // traces (arc/P6 at 32768 items). With them, accelerated repeats no longer cost the shared
  // traces (cache2k/orm-busy at 512 items had missed more with them alone).
  settings.adaptation = {DecisionReference::kShadow, 2.0, 0, 4, 0.0, 3.0, true};
  settings.adaptation.jump_z = 16.0;
  // Only the jumps into FIFO: the others decided next to nothing. Without them, at three seeds,
  // 1 to 2 of the 142 cells of the shared traces and generated streams moved, by at most 0.3
  // points, and a set at 64 and 256 items costs 770 instructions less of 9650 (one copy of the
  // shadow fewer replays each sampled key).
  settings.adaptation.jumps_into_first_block = true;
  // A moving hot set empties the LFU block into FIFO and ALRU by turns: counted as one streak,
  // those moves reach a recency layout in fewer windows (at 16384 items the LFU block kept 5 of
  // 16 quanta through 14 decisions, 3 with them), and the shared traces miss no more.
  settings.adaptation.accelerate_by_source = true;
  // A jump counts hits won and lost, and asks its saving in cost for 8 deviations: with
  // heavy-tailed costs two-touch streams reached all-FIFO at few seeds, the cost test alone
  // hardly ever passing 16, and missed 6 to 11 points of cost more than GDSF at 1024 and 4096
  // items. Of the shared traces only cache2k/orm-busy moved (at 64 and 512 items, either way).
  settings.adaptation.jump_cost_z = 8.0;
  // Ties and near ties refused: loops longer than the cache keep hits, and stationary streams
  // miss less too.
  settings.lfu_admission_margin = 1;
  // A generous bound costs memory as the cache fills, not up front: above 2^20 items the
  // sketches grow with what is held (at or below, they are full-sized from the start).
  settings.grow_sketch = capacity > (std::uint64_t{1} << 20);
  // Many small caches (one an instance, one a request) never fill: they cost no simulations.
  settings.defer_simulations = true;
  // So do caches of a few items filled a few times over (at maxsize 2 the simulations cost four
  // times the live cache): 64 events wait, at 32 bytes each, and the first decision with them.
  settings.min_deferred_events = 64;
  settings.grow_block_storage = true;
  // The candidates count what the shadow counts: one sketch for all of them.
  settings.share_simulation_sketch = true;
  // Entries ranked by their own counts: an eviction reads no sketch, and a count that collisions
  // inflated stays with the newcomer alone.
  settings.entry_counts = true;
  settings.fast_random = true;
  // A get hit of the live cache counts in its entry alone, so that it reads no sketch; an entry
  // takes its hits into the sketch as it leaves.
  settings.hits_in_entries = true;
  // A cache holding a few keys costs no full-width sketch and no index for keys it never had.
  settings.sparse_sketch = true;
  settings.grow_key_index = true;
  return settings;
}

}  // namespace kestrin

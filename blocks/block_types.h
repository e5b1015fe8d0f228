#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin {

class BasePipelineBlock;
class FIFOBlock;
class ALRUBlock;
class CostAwareLFUBlock;
class CountMinSketch;

enum class BlockType { kFifo, kAlru, kCostAwareLfu };

// What a cache hands every block it makes; each type takes the parts it uses.
struct BlockMaking {
  std::uint64_t slots = 0;
  std::uint64_t quantum_size = 0;
  std::uint64_t initial_quanta = 0;
  std::uint64_t seed = 0;
  std::uint64_t sample_size = 0;
  // The sketch the cache feeds; it must outlive the block.
  const CountMinSketch* sketch = nullptr;
  std::optional<std::uint64_t> lfu_admission_margin;
  // Cost-aware LFU blocks score by the entries' own counts (CacheSettings::entry_counts).
  bool entry_counts = false;
  // ALRU and cost-aware LFU blocks draw from the fast generator (CacheSettings::fast_random).
  bool fast_random = false;
};

// One row per block type: its class, its word in a configuration and a layout, the name the
// layout report shows, how a cache makes one and how it copies one so that the copy reads the
// copying cache's sketch. A new block type is a new row here and in BlockTypes.
struct FifoRow {
  using Block = FIFOBlock;
  static constexpr BlockType kType = BlockType::kFifo;
  static constexpr std::string_view kWord = "fifo";
  static constexpr const char* kReportName = "FIFO";
  static std::unique_ptr<BasePipelineBlock> make(const BlockMaking& making);
  static std::unique_ptr<BasePipelineBlock> duplicate(const BasePipelineBlock& source,
                                                      const CountMinSketch* sketch);
};

struct AlruRow {
  using Block = ALRUBlock;
  static constexpr BlockType kType = BlockType::kAlru;
  static constexpr std::string_view kWord = "alru";
  static constexpr const char* kReportName = "ALRU";
  static std::unique_ptr<BasePipelineBlock> make(const BlockMaking& making);
  static std::unique_ptr<BasePipelineBlock> duplicate(const BasePipelineBlock& source,
                                                      const CountMinSketch* sketch);
};

struct CostAwareLfuRow {
  using Block = CostAwareLFUBlock;
  static constexpr BlockType kType = BlockType::kCostAwareLfu;
  static constexpr std::string_view kWord = "cost_aware_lfu";
  static constexpr const char* kReportName = "CostAwareLFU";
  static std::unique_ptr<BasePipelineBlock> make(const BlockMaking& making);
  static std::unique_ptr<BasePipelineBlock> duplicate(const BasePipelineBlock& source,
                                                      const CountMinSketch* sketch);
};

template <typename... Rows>
struct BlockTypeTable {
  // visit(row) with the row of `type`, a value whose type names the row, or otherwise() for a
  // value no row has: a switch over the rows, so that calls through the row's class are direct.
  template <typename Visit, typename Otherwise>
  static auto visit(BlockType type, Visit&& visit, Otherwise&& otherwise) {
    return visit_from<Rows...>(type, visit, otherwise);
  }

  // visit(row) for every row, in table order.
  template <typename Visit>
  static void for_each(Visit&& visit) {
    (visit(Rows{}), ...);
  }

 private:
  template <typename Row, typename... Rest, typename Visit, typename Otherwise>
  static auto visit_from(BlockType type, Visit& visit, Otherwise& otherwise) {
    if (type == Row::kType) return visit(Row{});
    if constexpr (sizeof...(Rest) == 0) {
      return otherwise();
    } else {
      return visit_from<Rest...>(type, visit, otherwise);
    }
  }
};

using BlockTypes = BlockTypeTable<FifoRow, AlruRow, CostAwareLfuRow>;

// A block type's configuration word and back.
std::optional<BlockType> block_type_of_word(std::string_view word);
const char* word_of_block_type(BlockType type);
// Every configuration word, quoted, as a list in prose: "'fifo', 'alru' or 'cost_aware_lfu'".
std::string block_type_words_listed();

// A new block of `type`; nullptr for a value no row has.
std::unique_ptr<BasePipelineBlock> make_block(BlockType type, const BlockMaking& making);
// A copy of `source`, found by its type name, reading `sketch`; nullptr for a name no row has.
std::unique_ptr<BasePipelineBlock> duplicate_block(const BasePipelineBlock& source,
                                                   const CountMinSketch* sketch);

}  // namespace kestrin

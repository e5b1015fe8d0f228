/*
 * Makes, copies and names blocks by looking through the rows of BlockTypes. make_block visits the
 * row of a type, whose make builds the concrete class and then switches on the options asked for.
 * A copy has only a base reference to start from, so duplicate_block matches type_name() against
 * the report names, and the matching row casts to its own class.
 */
#include "blocks/block_types.h"

#include "blocks/alru_block.h"
#include "blocks/cost_aware_lfu_block.h"
#include "blocks/fifo_block.h"

namespace kestrin {

std::unique_ptr<BasePipelineBlock> FifoRow::make(const BlockMaking& making) {
  return std::make_unique<FIFOBlock>(making.slots, making.quantum_size, making.initial_quanta);
}

std::unique_ptr<BasePipelineBlock> FifoRow::duplicate(const BasePipelineBlock& source,
                                                      const CountMinSketch*) {
  // The cast is unchecked: it relies on duplicate_block having matched the report name, which
  // FIFOBlock's constructor takes from this same row.
  return std::make_unique<FIFOBlock>(static_cast<const FIFOBlock&>(source));
}

std::unique_ptr<BasePipelineBlock> AlruRow::make(const BlockMaking& making) {
  auto block = std::make_unique<ALRUBlock>(making.slots, making.quantum_size,
                                           making.initial_quanta, making.seed, making.sample_size);
  if (making.fast_random) block->use_fast_random(making.seed);
  return block;
}

std::unique_ptr<BasePipelineBlock> AlruRow::duplicate(const BasePipelineBlock& source,
                                                      const CountMinSketch*) {
  return std::make_unique<ALRUBlock>(static_cast<const ALRUBlock&>(source));
}

std::unique_ptr<BasePipelineBlock> CostAwareLfuRow::make(const BlockMaking& making) {
  auto block = std::make_unique<CostAwareLFUBlock>(making.slots, making.quantum_size,
                                                   making.initial_quanta, making.sketch,
                                                   making.seed, making.sample_size);
  // A margin of 0 still differs from none: a newcomer scoring 6 against a victim's 6 enters
  // without a margin but is refused with 0.
  if (making.lfu_admission_margin) block->use_admission_margin(*making.lfu_admission_margin);
  if (making.entry_counts) block->use_entry_counts();
  if (making.fast_random) block->use_fast_random(making.seed);
  return block;
}

std::unique_ptr<BasePipelineBlock> CostAwareLfuRow::duplicate(const BasePipelineBlock& source,
                                                              const CountMinSketch* sketch) {
  // Copying carries over the margin and entry-count modes, so only the sketch needs setting
  // afterwards.
  auto copy = std::make_unique<CostAwareLFUBlock>(static_cast<const CostAwareLFUBlock&>(source));
  // The duplicate ranks by the sketch its new holder feeds, never by the source's, which may
  // go first.
  copy->bind_sketch(sketch);
  return copy;
}

std::optional<BlockType> block_type_of_word(std::string_view word) {
  std::optional<BlockType> found;
  BlockTypes::for_each([&](auto row) {
    if (word == row.kWord) found = row.kType;
  });
  return found;
}

const char* word_of_block_type(BlockType type) {
  // data() is null-terminated here only because each kWord views a whole string literal.
  return BlockTypes::visit(
      type, [](auto row) { return row.kWord.data(); }, [] { return ""; });
}

std::string block_type_words_listed() {
  std::string listed;
  std::size_t left = 0;
  BlockTypes::for_each([&](auto) { ++left; });
  // `left` counts the rows still to come: with three rows it reads 2 (comma), 1 ("or"), then 0
  // (nothing).
  BlockTypes::for_each([&](auto row) {
    --left;
    listed += '\'';
    listed += row.kWord;
    listed += '\'';
    if (left > 1) listed += ", ";
    if (left == 1) listed += " or ";
  });
  return listed;
}

std::unique_ptr<BasePipelineBlock> make_block(BlockType type, const BlockMaking& making) {
  // Both lambdas must return the same type, as visit deduces one; a bare nullptr would not
  // compile.
  return BlockTypes::visit(
      type, [&](auto row) { return row.make(making); },
      [] { return std::unique_ptr<BasePipelineBlock>(); });
}

std::unique_ptr<BasePipelineBlock> duplicate_block(const BasePipelineBlock& source,
                                                   const CountMinSketch* sketch) {
  const std::string name = source.type_name();
  std::unique_ptr<BasePipelineBlock> copy;
  BlockTypes::for_each([&](auto row) {
    if (name == row.kReportName) copy = row.duplicate(source, sketch);
  });
  return copy;
}

}  // namespace kestrin

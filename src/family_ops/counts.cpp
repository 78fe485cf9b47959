/*
 * Looks a metadata key up in a fixed table and compares a count with the largest value listed for
 * it. check_family_count gets the bound from family_count_bound and turns an excess into an error,
 * while a key without a row passes with whatever value it has. A new count is therefore unchecked
 * until its key gets a row here. The table is constant and the functions keep no state, so calls
 * need no order and may run on several threads.
 */
#include "family_ops/counts.hpp"

#include <utility>

#include <fmt/format.h>

namespace torvex {
namespace {

// One row of the table. Keys that share a limit name the same constant, so changing that constant
// moves the limit for the whole group.
struct CountBound {
  // The key without its architecture prefix, matched whole and by exact case:
  // "attention.key_length" does not cover "attention.key_length_swa", which needs its own row. The
  // view points at a string literal and so stays valid for the whole run.
  std::string_view key;
  // The largest accepted value, itself included: a block_count of 4096 passes, 4097 fails.
  std::uint64_t bound;
};

// Every count key a family reads, by what it counts.
constexpr CountBound kBounds[] = {
    {"block_count", kMaxFamilyLayers},
    {"leading_dense_block_count", kMaxFamilyLayers},
    {"nextn_predict_layers", kMaxFamilyLayers},
    {"attention.shared_kv_layers", kMaxFamilyLayers},
    {"attention.kv_source_map", kMaxFamilyLayers},
    {"attention.kv_source_layers", kMaxFamilyLayers},
    {"attention.indexer.source_layers", kMaxFamilyLayers},
    {"loop.core_start", kMaxFamilyLayers},
    {"loop.core_end", kMaxFamilyLayers},
    {"loop.start", kMaxFamilyLayers},
    {"loop.end", kMaxFamilyLayers},
    {"ple.layers", kMaxFamilyLayers},
    {"reasoning_effort.layers", kMaxFamilyLayers},

    {"attention.head_count", kMaxFamilyHeads},
    {"attention.head_count_kv", kMaxFamilyHeads},
    {"attention.indexer.head_count", kMaxFamilyHeads},
    {"attention.output_group_count", kMaxFamilyHeads},
    {"ssm.group_count", kMaxFamilyHeads},
    {"ssm.time_step_rank", kMaxFamilyHeads},
    {"ple.heads_per_ngram", kMaxFamilyHeads},

    {"attention.key_length", kMaxFamilyHeadWidth},
    {"attention.value_length", kMaxFamilyHeadWidth},
    {"attention.key_length_swa", kMaxFamilyHeadWidth},
    {"attention.key_length_mla", kMaxFamilyHeadWidth},
    {"attention.value_length_mla", kMaxFamilyHeadWidth},
    {"attention.indexer.key_length", kMaxFamilyHeadWidth},
    {"rope.dimension_count", kMaxFamilyHeadWidth},
    {"kda.head_dim", kMaxFamilyHeadWidth},
    {"ssm.state_size", kMaxFamilyHeadWidth},

    {"embedding_length", kMaxFamilyWidth},
    {"embedding_length_per_layer_input", kMaxFamilyWidth},
    {"feed_forward_length", kMaxFamilyWidth},
    {"expert_feed_forward_length", kMaxFamilyWidth},
    {"expert_shared_feed_forward_length", kMaxFamilyWidth},
    {"attention.q_lora_rank", kMaxFamilyWidth},
    {"attention.kv_lora_rank", kMaxFamilyWidth},
    {"attention.output_lora_rank", kMaxFamilyWidth},
    {"ssm.inner_size", kMaxFamilyWidth},

    {"vocab_size", kMaxFamilyVocab},
    {"vocab_size_unpadded", kMaxFamilyVocab},

    {"expert_count", kMaxFamilyExperts},
    {"expert_used_count", kMaxFamilyExperts},
    {"expert_shared_count", kMaxFamilyExperts},

    {"context_length", kMaxFamilyPositions},
    {"rope.scaling.original_context_length", kMaxFamilyPositions},
    {"attention.sliding_window", kMaxFamilyPositions},
    {"attention.indexer.top_k", kMaxFamilyPositions},
    {"attention.indexer.kpool", kMaxFamilyPositions},
    {"attention.indexer.candidate_block_size", kMaxFamilyPositions},
    {"attention.indexer.candidate_top_k_blocks", kMaxFamilyPositions},
    {"attention.compress_ratios", kMaxFamilyPositions},
    {"attention.relative_length", kMaxFamilyPositions},
    {"attention.relative_extent", kMaxFamilyPositions},
    {"attn_res.block_size", kMaxFamilyPositions},

    {"hyper_connection.sinkhorn_iterations", kMaxFamilyRounds},
    {"num_loops", kMaxFamilyRounds},
    {"loop.count", kMaxFamilyRounds},

    {"hyper_connection.count", kMaxFamilySmall},
    {"ssm.conv_kernel", kMaxFamilySmall},
    {"ple.ngram_size", kMaxFamilySmall},
    {"shortconv.l_cache", kMaxFamilySmall},

    {"ple.head_vocab_sizes", kMaxFamilyTableRows},
};

}  // namespace

// Scans from the top and stops at the first match, so if a key were listed twice its upper row
// would win.
std::optional<std::uint64_t> family_count_bound(std::string_view key) {
  for (const CountBound& b : kBounds)
    if (b.key == key) return b.bound;
  // An empty result means that no limit is known, which differs from a bound of 0.
  return std::nullopt;
}

// The value is unsigned: a caller that converts -1 to this type passes 2^64 - 1, which exceeds the
// bound of every row.
Result<void> check_family_count(std::string_view arch, std::string_view key, std::uint64_t value) {
  const std::optional<std::uint64_t> bound = family_count_bound(key);
  // The test for a bound comes first because reading an empty optional is undefined.
  if (bound && value > *bound)
    return fail("{}.{} is {}; the largest this build reads is {}", arch, key, value, *bound);
  return {};
}

}  // namespace torvex

// The GPU prefill: prompts appended to the current sequence in chunks (every
// launch covers all rows of a chunk, one pass per layer) or, for short
// prompts and models without chunk buffers, through the decode step.
//
//   std::vector<float> logits = TRY(gpu_prefill(model, ids, no_between_chunks()));
//
// Used by the thread that owns the model.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "gpu_model/gpu_model.hpp"

namespace torvex {

// Work the caller runs between two chunks of one prefill (the server steps
// its other slots there).
using BetweenChunks = std::function<Result<void>(GpuModel&)>;
BetweenChunks no_between_chunks();

// Rows to start a chunk from instead of token embeddings: n x W floats
// (W = max(hc_n, 1) x n_embd), the previous shard's rows or image rows.
struct ChunkInput {
  std::vector<float> rows;
};

// The chunk buffers of a shard for chunks of up to `capacity` rows; none
// when the shard's products or attention cannot take whole chunks (a matrix
// whose rows are not a multiple of 64 values, heads other than 64, 128 or
// 256 wide, a rotated file, hyper-connections). An allocation that fails
// halves the capacity, down to 32 rows.
Result<std::optional<PrefillPlan>> make_prefill_plan(Backend& b, const Model& model, std::uint64_t first,
                                                     std::uint64_t end, std::uint64_t capacity);

// The logits of the last of the tokens, appended to the current sequence.
// Fewer tokens than the first shard's short_prefill_threshold, or no plan:
// prefill_stepwise, without between_chunks. Otherwise in chunks of the
// plan's capacity with `between` before every chunk but the first.
// "context full ({} tokens; raise --ctx)" before any work.
Result<std::vector<float>> gpu_prefill(GpuModel& model, std::span<const std::uint32_t> tokens,
                                       const BetweenChunks& between);
// Through the decode step: one token at a time, or passes of the back end's
// most rows on hyper-connection models. Empty tokens: empty logits.
Result<std::vector<float>> prefill_stepwise(GpuModel& model, std::span<const std::uint32_t> tokens);
// One chunk of n = tokens.size() rows through every layer of the shard and
// the shards after it: caches and recurrent state of the current slot hold
// the chunk's positions, every shard's position advances by n, and row 0 of
// the last shard's hidden_rows holds the last row's final hidden state.
Result<void> prefill_chunk(GpuModel& shard, std::span<const std::uint32_t> tokens, const ChunkInput* input);

// TORVEX_PF_ADAPT: an unsigned decimal with an optional leading "+"; unset,
// empty, negative, unparsable or overflowing text counts as 0.
std::uint64_t pf_adapt_interval(std::optional<std::string_view> text);
// Whether the expert cache adapts after chunk i (1-based) of k, for the
// interval a (the adaptation after the last chunk always runs).
bool adapt_after_chunk(std::uint64_t i, std::uint64_t k, std::uint64_t a);
// Lets the expert caches of the shards follow the prompt; nothing to do
// while no shard holds an expert cache.
Result<void> adapt_experts_after_prefill(GpuModel& model);

}  // namespace torvex

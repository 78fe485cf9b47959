// The GPU prefill: prompts appended to the current sequence in chunks (every
// launch covers all rows of a chunk, one pass per layer) or, for short
// prompts and models without chunk buffers, through the decode step.
//
//   std::vector<float> logits = TRY(gpu_prefill(model, ids, no_between_chunks()));
//
// Used by the thread that owns the model.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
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
  std::vector<float> ple_rows;  // n x n_embd per-layer-embedding rows, or none
};

// The chunk buffers of a shard for chunks of up to `capacity` rows; none
// when the shard's products or attention cannot take whole chunks (a matrix
// whose rows are not a multiple of 64 values, heads other than 64, 128 or
// 256 wide, a rotated file, or hyper-connection streams with a draft head
// that captures single target rows: an EAGLE3 head). An allocation that fails
// halves the capacity, down to 32 rows. `eagle3_rows`: the shard carries an
// EAGLE3 head, whose three captured target rows per chunk row get a region.
Result<std::optional<PrefillPlan>> make_prefill_plan(Backend& b, const Model& model, std::uint64_t first,
                                                     std::uint64_t end, std::uint64_t capacity, bool eagle3_rows);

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
// A prompt through prefill_stepwise where the chunk pass cannot take it (no
// plan): the routes its steps read back count as the prompt's, not as
// decode routes, and nothing is re-placed during it; the caller folds them
// in afterwards with adapt_experts_after_prefill.
Result<std::vector<float>> prefill_prompt_stepwise(GpuModel& model, std::span<const std::uint32_t> tokens);
// The rows of a chunk of the batched decode of many slots: each row's slot
// (the rows of one slot consecutive) and the attention split count. The
// rows' positions and slot buffer addresses are in each shard's batched-row
// buffers.
struct RowSlots {
  std::vector<std::uint64_t> slots;
  std::uint64_t splits = 1;
};

// One chunk of n = tokens.size() rows through every layer of the shard and
// the shards after it: caches and recurrent state of the current slot hold
// the chunk's positions, every shard's position advances by n, and row 0 of
// the last shard's hidden_rows holds the last row's final hidden state.
// With `slots` (every shard then has batched-row buffers) each row runs
// against its own slot's buffers at its own position; no position changes
// and the rows' final hidden states stay in the last shard's chunk rows.
Result<void> prefill_chunk(GpuModel& shard, std::span<const std::uint32_t> tokens, const ChunkInput* input,
                           const RowSlots* slots = nullptr);
// The runs of equal consecutive slots of a row list: (first row, end row).
std::vector<std::pair<std::uint64_t, std::uint64_t>> slot_runs(std::span<const std::uint64_t> slots);

// The rows' four-component rotary positions coalesced into segments in
// which each component steps by 0 or 1 per row (a row that steps otherwise
// from its neighbour starts a new segment), with their position words.
PositionPlan plan_positions(std::span<const std::array<std::int32_t, 4>> positions);
// The rotary pair bounds of the four sections: 0, then the cumulative sizes
// of the first three sections, then n_rot / 2, each clipped to n_rot / 2.
std::array<std::uint64_t, 5> section_bounds(const std::array<std::uint64_t, 4>& sections, std::uint64_t n_rot);

// The diagnostic trace of a chunk (TORVEX_NAN_TRACE): probes of the
// intermediate rows, collected per layer into one "nan-trace" line.
struct ChunkTrace {
  bool on = false;
  std::string text;
  // When on: downloads `rows` rows of `cols` floats at `offset` bytes of the
  // region and appends its probe text.
  Result<void> probe(Backend& b, std::string_view name, const GpuBuffer& region, std::uint64_t cols,
                     std::uint64_t rows, std::uint64_t offset = 0);
  // When on: writes "nan-trace pos {} layer {}:{}" and clears the text.
  void end_layer(std::uint64_t position, std::uint64_t layer);
};
// Whether a chunk from `position` is traced: the variable set and either
// not an unsigned decimal (optional "+", digits, 64 bits) or a number at
// most the position.
bool nan_trace_on(std::optional<std::string_view> text, std::uint64_t position);
// " {name} {largest finite magnitude:.2f}", then " (non-finite row {})" with
// the row of the first infinite or NaN value, if any.
std::string probe_text(std::string_view name, std::span<const float> values, std::uint64_t cols);

// TORVEX_PF_ADAPT: an unsigned decimal with an optional leading "+"; unset,
// empty, negative, unparsable or overflowing text counts as 0.
std::uint64_t pf_adapt_interval(std::optional<std::string_view> text);
// Whether the expert cache adapts after chunk i (1-based) of k, for the
// interval a (the adaptation after the last chunk always runs).
bool adapt_after_chunk(std::uint64_t i, std::uint64_t k, std::uint64_t a);
// Folds the prompt's route counts into the expert caches and re-places
// (replace_after_prefill with the shard's prefill_protect, which empties
// the counts) on every shard that does not hold all its experts, unless the
// first shard's adapt_every is 0.
Result<void> adapt_experts_after_prefill(GpuModel& model);

}  // namespace torvex

// The hy_v4_flash forward pass on the loaded model's one sequence: the
// prompt driver (batched chunks, then the last token through the decode
// step), the decode step, the batched chunk, and the pieces both share.
//
//   TRY(hy4_check_tokens(model, ids));                 // ids past the table refused
//   std::vector<float> logits = hy4_forward(model, ids);
//   logits = hy4_forward_step(model, next, true);
//   hy4_reset_state(model);                            // a new sequence
//
// Both paths leave the same state (token history, cache rows, indexer pool)
// up to rounding, so they mix freely. The forward reports no errors; the
// callers check token ids and the context before it runs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "families/hy4/hy4.hpp"
#include "family_ops/routing.hpp"

namespace torvex {

// The logits after the last token (empty for no tokens). All tokens but the
// last go through hy4_prefill_chunk in chunks of TORVEX_DS_CHUNK (1024 when
// unset or not a number) when that is above 1 and neither the trace nor
// TORVEX_DS_DUMP is on; else one decode step each.
std::vector<float> hy4_forward(Hy4Model& model, std::span<const std::uint32_t> tokens);
// One token at the next position; the vocabulary's logits when asked, else
// an empty list.
std::vector<float> hy4_forward_step(Hy4Model& model, std::uint32_t token, bool want_logits);
// The same step as separate pool passes, the road of dumps, the trace and a
// device; the same bits and state as hy4_forward_step.
std::vector<float> hy4_forward_step_passes(Hy4Model& model, std::uint32_t token, bool want_logits);
// A chunk of prompt tokens through every layer at once; no logits.
void hy4_prefill_chunk(Hy4Model& model, std::span<const std::uint32_t> tokens);

// Empties the sequence: history, cache rows, indexer pools (cpu_share stays).
void hy4_reset_state(Hy4Model& model);
// Keeps the first n positions and the state they computed; false, with
// nothing changed, for n past the history.
bool hy4_keep_positions(Hy4Model& model, std::size_t n);
// "token id {} is past the {} rows of token_embd.weight" for an id the
// embedding table has no row for.
Result<void> hy4_check_tokens(const Hy4Model& model, std::span<const std::uint32_t> tokens);

// The router of one token: the logistic of each logit ranked by it plus the
// bias (the IEEE total order, equal keys by the lower index), the first
// min(expert_used_count, logits) kept, each weighted by expert_weights_scale
// times its logistic, over max(sum of the kept ones, 2^-14) when
// expert_weights_norm is set.
std::vector<RoutedExpert> hy4_route_experts(std::span<const float> logits, std::span<const float> bias,
                                            const Hy4Hparams& hparams);
// The cache rows a token attends to (views into `cache`, rows of w values):
// without a selection rows start .. pos clipped to the cache; with one each
// listed block of g rows in list order, then pos - pos % g .. pos.
std::vector<std::span<const float>> hy4_attention_rows(std::span<const float> cache,
                                                       const std::vector<std::uint64_t>* selected, std::uint64_t pos,
                                                       std::uint64_t start, std::uint64_t g, std::uint64_t w);
// One head over the rows with a sink logit: out += softmax-weighted latent
// parts (the first q_latent.size() values of each row).
void hy4_attend_head(std::span<const std::span<const float>> rows, std::span<const float> q_latent,
                     std::span<const float> q_rope, float sink, float scale, std::span<float> out);
// Every head of a token over the same rows, each row read once for all of
// them: head h takes q_latent's h-th part, the rope part at h * rope_stride
// of q_rope, sinks[h] and out's h-th part; the bits of hy4_attend_head per head.
void hy4_attend_heads(std::span<const std::span<const float>> rows, std::span<const float> q_latent,
                      std::span<const float> q_rope, std::uint64_t rope_stride, std::span<const float> sinks,
                      float scale, std::span<float> out);
// The engram of block `layer` (place k in ple.layers) for the token at pos
// of the history: adds its gated value into the token's four streams.
void hy4_engram(const Hy4Model& model, std::uint64_t layer, std::uint64_t k, std::uint64_t pos,
                std::span<float> streams);
// The tensor dump: with a TORVEX_DS_DUMP folder in the model's switches (as
// the current step read them), "{folder}/{name}-{layer}.f32"
// ("{folder}/{name}.f32" for layer -1); with the trace flag, the TRACE line.
void hy4_dump_tensor(const Hy4Model& model, std::string_view name, std::int32_t layer, std::span<const float> values);

}  // namespace torvex

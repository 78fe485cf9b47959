// The zodudozu4 forward pass on the model's one sequence: the prompt driver
// in chunks, the step over every layer, the output head, and the mixers and
// feed-forward blocks a layer is made of.
//
//   gigachat4_reset_state(m);
//   std::vector<float> logits = gigachat4_forward(m, prompt_ids);   // last position's logits
//   logits = gigachat4_forward_step(m, {next}, true);               // one more token
//
// Hidden states and mixer inputs are token-major: n rows of n_embd values
// laid end to end. The forward reports no errors: token ids come from the
// tokenizer or the logits and must lie inside the vocabulary.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "families/gigachat4/gigachat4.hpp"
#include "family_ops/top_k.hpp"

namespace torvex {

// The prompt: every token but the last in runs of the chunk size (1024; 1
// with TORVEX_DS_TRACE or TORVEX_DS_DUMP; TORVEX_DS_CHUNK replaces it), the
// last alone. The last position's logits; none for an empty list.
std::vector<float> gigachat4_forward(Gigachat4Model& model, std::span<const std::uint32_t> ids);
// One run through every layer; the last position's logits when asked. A
// one-token run on the host runs its layers as one region of phases where
// the model's shapes allow, with the bits of the general passes.
std::vector<float> gigachat4_forward_step(Gigachat4Model& model, std::span<const std::uint32_t> ids, bool want_logits);
// The same through the general passes alone.
std::vector<float> gigachat4_forward_step_passes(Gigachat4Model& model, std::span<const std::uint32_t> ids,
                                                 bool want_logits);
// The run's hidden states after the main layers (the run joins the history).
std::vector<float> gigachat4_forward_layers(Gigachat4Model& model, std::span<const std::uint32_t> ids);
// Logits of an output-normalised hidden vector (soft-capped when the model says so).
std::vector<float> gigachat4_output_logits(const Gigachat4Model& model, std::span<const float> normed);

struct Gigachat4LayerTimes {
  double mixer = 0, mla = 0, ffn = 0;
};
// One layer over n hidden rows at first position p, in place.
Gigachat4LayerTimes gigachat4_forward_layer(Gigachat4Model& model, std::uint64_t l, std::span<float> hidden,
                                            std::uint64_t n, std::uint64_t p);

// The mixers and the expert block of layer l over n normalised rows.
std::vector<float> gigachat4_attention(Gigachat4Model& model, std::uint64_t l, std::span<const float> rows,
                                       std::uint64_t n, std::uint64_t start);
std::vector<float> gigachat4_deltanet(Gigachat4Model& model, std::uint64_t l, std::span<const float> rows,
                                      std::uint64_t n);
std::vector<float> gigachat4_moe_ffn(Gigachat4Model& model, std::uint64_t l, std::span<const float> rows,
                                     std::uint64_t n);

// The prediction block over k (hidden vector, token) pairs from base_pos on;
// the last pair's logits when asked (never soft-capped). Nothing without a head.
std::vector<float> gigachat4_mtp_head(Gigachat4Model& model, std::span<const std::vector<float>> hidden,
                                      std::span<const std::uint32_t> ids, bool want_logits);

// Drafting with the prediction block (the model must have it): the draft
// for the token d just emitted. The history is handed to the block, which
// then stands one position ahead of the main model.
std::uint32_t gigachat4_mtp_draft(Gigachat4Model& model, std::uint32_t d);
struct Gigachat4Verified {
  bool accepted = false;
  std::vector<float> logits;  // to pick the next token from
};
// Feeds d and the draft f as one two-position run; keeps f when the main
// model's greedy pick after d is f, else rolls f's position back (or, when
// that cannot be done, drops the block and replays the history).
Gigachat4Verified gigachat4_mtp_verify_step(Gigachat4Model& model, std::uint32_t d, std::uint32_t f);
// Warns, drops the prediction block and recomputes the first n tokens of the
// history from a reset; the logits after the n-th.
std::vector<float> gigachat4_mtp_fallback(Gigachat4Model& model, std::uint64_t n);
// Whether the decode loops may draft: a prediction block, and every
// recurrent layer's five mixer matrices resident on device 0 (so its state
// can be rolled back there). A model without recurrent layers drafts on any
// road.
bool gigachat4_mtp_gate(const Gigachat4Model& model);

// The keys under which the device keeps a layer state's copies: the latent
// rows, the indexer keys (keyed rows) and the recurrent state (keyed
// states). Each is an address inside the state record, so it is stable for
// the model's life and differs between layers.
std::uint64_t gigachat4_latent_key(const Gigachat4LayerState& st);
std::uint64_t gigachat4_indexer_key(const Gigachat4LayerState& st);
std::uint64_t gigachat4_state_key(const Gigachat4LayerState& st);

// The run's selections as the device attention takes them: n rows of a
// common width (the whole window 0 .. start + t for a token without a
// selection, then zeros), one count per token; `selected` tells whether any
// token has a selection (without one the device reads no table).
struct Gigachat4Packed {
  std::vector<std::uint32_t> table;
  std::uint64_t width = 0;
  std::vector<std::int32_t> counts;
  bool selected = false;
};
Gigachat4Packed gigachat4_pack_selections(std::span<const std::optional<std::vector<std::uint32_t>>> sel,
                                          std::uint64_t start, std::uint64_t n);
// The k best of each selected token's window (keys 0 .. start + t of its
// row of a score matrix whose rows are `stride` apart), ascending.
std::vector<std::vector<std::uint32_t>> gigachat4_select_from_scores(std::span<const float> scores,
                                                                     std::uint64_t stride,
                                                                     std::span<const std::uint64_t> selected,
                                                                     std::uint64_t start, std::uint64_t k);

// Kernels with fixed arithmetic, exposed for their tests.
// The rotation of the first n_rot values in split-head pairs (j, j + n_rot/2).
void gigachat4_rope_split(const RopeYarn& rope, std::span<float> head, std::uint64_t position);
// Σ_h w_h max(0, q_h · key) over the heads (a NaN dot counts as 0).
float gigachat4_indexer_score(std::span<const float> key, std::span<const float> q, std::span<const float> w,
                              std::uint64_t head_dim);
// The scored positions of keys [b, e) of a cache of rows of head_dim values
// into pairs[b .. e), eight keys at a time: each score the bits of
// gigachat4_indexer_score on its row.
void gigachat4_indexer_score_range(std::span<const float> keys, std::span<const float> q, std::span<const float> w,
                                   std::uint64_t head_dim, std::size_t b, std::size_t e,
                                   std::span<ScoredPosition> pairs);

}  // namespace torvex

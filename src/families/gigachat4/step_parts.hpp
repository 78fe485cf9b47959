// The pieces of a layer that the general passes and the one-token region
// share, so that both compute every value with the same code.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "families/gigachat4/gigachat4.hpp"
#include "family_ops/top_k.hpp"

namespace torvex {

// The heads a pool item of the short-run attention takes for n tokens of H
// heads on `threads` threads (1 to 3).
std::uint64_t gigachat4_per_head_group(std::uint64_t n, std::uint64_t H, std::uint64_t threads);

struct Gigachat4HeadsShape {
  std::uint64_t H = 0, Dq = 0, Rkv = 0, P = 0, Dv = 0;
  float scale = 0.0f;
};
// Heads [h0, h0 + g) of token t (first position start) of the CPU
// attention: each head's query absorbed by its attn_k_b into qabs (tokens x
// H x (Rkv + P)), the group's scores over the token's keys (its selection,
// else its whole window), softmax, weighted latent rows, and each head's
// attn_v_b product into O (tokens x H x Dv). `scores` and `lat` are the
// caller's reusable buffers.
void gigachat4_attend_heads(const Gigachat4Attention& a, const Gigachat4HeadsShape& s, std::span<const float> Q,
                            std::span<const std::uint16_t> cache, const std::optional<std::vector<std::uint32_t>>& sel,
                            std::uint64_t start, std::uint64_t t, std::uint64_t h0, std::uint64_t g,
                            std::span<float> qabs, std::span<float> O, std::vector<float>& scores,
                            std::vector<float>& lat);

// The two halves of gigachat4_attend_heads: head hd's query absorbed into
// qabs, and the attention of heads [h0, h0 + g) from their absorbed queries.
void gigachat4_absorb_head(const Gigachat4Attention& a, const Gigachat4HeadsShape& s, std::span<const float> Q,
                           std::uint64_t t, std::uint64_t hd, std::span<float> qabs);
void gigachat4_attend_absorbed(const Gigachat4Attention& a, const Gigachat4HeadsShape& s,
                               std::span<const std::uint16_t> cache,
                               const std::optional<std::vector<std::uint32_t>>& sel, std::uint64_t start,
                               std::uint64_t t, std::uint64_t h0, std::uint64_t g, std::span<const float> qabs,
                               std::span<float> O, std::vector<float>& scores, std::vector<float>& lat);

// Softmax of one score row in place, as the attention takes it.
void gigachat4_softmax_row(std::span<float> s);

// Columns [c0, c1) of the weighted latent rows of `heads` heads: out[h *
// stride + c] is, from zero, the sum in key order of probs[h * n + k] times
// column c of key row k (the cache's row k, or its row at[k] when `at` is
// not empty; rows of d values), each product and sum rounded on its own:
// the bits of those columns of attn_values_f16 (attn_values_f16_at) over
// the whole rows.
void gigachat4_weighted_columns(std::span<float> out, std::size_t stride, std::span<const float> probs,
                                std::size_t heads, std::span<const std::uint16_t> cache, std::size_t d,
                                std::span<const std::uint32_t> at, std::size_t n, std::size_t c0, std::size_t c1);

// The positions of the k best pairs in ascending order: the set
// select_top_k keeps (the greater score under the total order, equal scores
// by the lower position), sorted. Positions must be distinct.
std::vector<std::uint32_t> gigachat4_top_k_sorted(std::span<const ScoredPosition> pairs, std::size_t k);

// One indexer key (x, y.size() values) normalised, weighted and rotated at
// `position`, into y.
void gigachat4_indexer_key_row(const RopeYarn& rope, const Gigachat4Indexer& ix, const float* x, std::span<float> y,
                               std::uint64_t position);
// One latent cache row (Rkv + P half-precision values) from the kv
// projection x: the normalised, scaled latent, then the rotated part.
void gigachat4_latent_row(const RopeYarn& rope, const Gigachat4Norm& kv_norm, const float* x, std::uint64_t Rkv,
                          std::uint64_t P, float eps, float s_kv, std::uint64_t position, std::uint16_t* row);
// The attention's score scale.
float gigachat4_attention_scale(const Gigachat4Hparams& h);

// The delta-net projections of a run of n tokens and, unless each head
// convolves its own channels (one token), the convolved and normalised rows Y.
struct Gigachat4DeltaRun {
  std::span<const float> X, Z, B, A, Y;
  std::uint64_t n = 0;
};
// Heads [hb, he) through every token of the run: state updated, the gated
// read-outs into O (n x H x d_v).
void gigachat4_deltanet_heads(const Gigachat4Hparams& h, const Gigachat4DeltaNet& d, Gigachat4LayerState& st,
                              const Gigachat4DeltaRun& run, std::size_t hb, std::size_t he, std::span<float> O);
// The convolution window after the run's n rows of X.
void gigachat4_deltanet_advance_window(const Gigachat4Hparams& h, Gigachat4LayerState& st, std::span<const float> X,
                                       std::uint64_t n);
// A head's gated output norm of its read-out r (d_v values) with gate z.
void gigachat4_deltanet_gated_norm(const Gigachat4DeltaNet& d, std::uint64_t dv, float eps, std::span<float> r,
                                   const float* z, float* out);

// Whether the one-token region can run the step whose token was just
// appended to the model's tokens: no device context, dump, trace or
// timing, the CPU roads' fast kernels, and every layer of the shapes the
// region splits (the experts as the passes' joint host pass takes them).
bool gigachat4_region_fits(const Gigachat4Model& m);
// The main layers over the step's hidden row (n_embd values, in place) as
// one region of phases, with the bits of the general passes.
void gigachat4_region_layers(Gigachat4Model& m, std::span<float> hidden);

}  // namespace torvex

// The numeric kernels of the inkling2 host path, on flat f32 buffers and f16
// rows: the attention-residual mix, the causal short convolution, attention
// of one (token, K/V head) pair with sink and relative terms, the loop
// controllers of the looped core, the SiTU activation and the logit soft-cap.
// The f16 score and value passes are the kit's (family_ops/attention_f16).
//
//   std::vector<float> mixed = attn_res_mix(blocks, cur, query);
//   std::vector<std::vector<float>> y = short_conv_run(xs, w, dyns, hist, L);
//
// All arithmetic is f32; the kernels report no errors (their callers keep
// the shapes the loader checked).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "families/inkling2/inkling2.hpp"

namespace torvex {

// x * 1 / sqrt(sum x^2 / len + eps), the mean over x's own length.
std::vector<float> ink_rms(std::span<const float> x, float eps);

// The learned query (rows of b values) attends over the normalised blocks
// (last appended first) and cur; Q = query.size() outputs, the tail past
// whole rows zero.
// rows_on_pool: the query's rows on the pool (a token's step; same values).
std::vector<float> attn_res_mix(std::span<const std::vector<float>> blocks, std::span<const float> cur,
                                std::span<const float> query, bool rows_on_pool = false);
// The mix's candidates: newest block first and the current row last, each
// through ink_rms (eps 1e-6) and cut or padded to cur.size() values.
std::vector<std::vector<float>> ink_mix_candidates(std::span<const std::vector<float>> blocks,
                                                   std::span<const float> cur);
// Row j of the query (b values a row) over the candidates, added into
// out[j b, (j + 1) b): the pieces attn_res_mix is made of.
void ink_mix_row(const std::vector<std::vector<float>>& cand, std::span<const float> query, std::size_t b, std::size_t j,
                 std::span<float> out);

// The same blocks and cur under several queries: out[q] is
// attn_res_mix(blocks, cur, queries[q]), every query's rows in one pool pass.
std::vector<std::vector<float>> attn_res_mix_each(std::span<const std::vector<float>> blocks,
                                                  std::span<const float> cur,
                                                  std::span<const std::span<const float>> queries);

// One step of the causal short convolution of n channels over L taps: w
// holds n x L static taps (channel-major, oldest first), dyn optional tap
// rows of L values (current input first). hist (L - 1 rows, oldest first) is
// resized as needed and advanced.
std::vector<float> short_conv_step(std::span<const float> x, std::span<const float> w,
                                   std::span<const float> dyn, std::vector<float>& hist, std::uint64_t L);
// Channels [c0, c1) of one such step, y and the history (already of L - 1
// rows of x.size() values) taken as whole rows: the step's values and
// history for those channels, whatever the range.
void short_conv_range(std::span<const float> x, std::span<const float> w, std::span<const float> dyn,
                      std::span<float> hist, std::uint64_t L, std::size_t c0, std::size_t c1, std::span<float> y);
// T steps at once (T tokens in parallel, each on its own history copy);
// dyns is empty or one tap-row vector per token.
std::vector<std::vector<float>> short_conv_run(std::span<const std::vector<float>> xs, std::span<const float> w,
                                               std::span<const std::vector<float>> dyns, std::vector<float>& hist,
                                               std::uint64_t L);

// The shared inputs of one layer run's attention.
struct InkAttention {
  std::span<const float> q;     // T x H x hd
  std::span<const std::vector<std::uint16_t>> k_rows, v_rows;  // per K/V head
  std::uint64_t r0 = 0;         // rows before the run
  std::span<const float> sink;  // T x H
  std::span<const float> coef;  // T x H x R
  std::span<const float> table; // R x X, distance order reversed
  bool sliding = false;
  std::uint64_t window = 0, R = 0, X = 0, H = 0, G = 0, hd = 0;
  float scale = 1.0f;
};
// Attention of token t over K/V head v into out (g x hd values, zeroed by
// the caller): sink and relative terms, the window, a softmax with a
// virtual zero logit.
void attend_head_group(const InkAttention& a, std::uint64_t t, std::uint64_t v, std::span<float> out);
// The same for the g query heads first, first + 1, ... of K/V head v alone
// (out: g x hd values); each head's values are those of the whole group.
void attend_heads(const InkAttention& a, std::uint64_t t, std::uint64_t v, std::uint64_t first, std::uint64_t g,
                  std::span<float> out);

// The gated update of controller j for each (cur, msg) pair: one new
// vector of E values per item, in item order.
struct LoopItem {
  std::span<const float> cur, msg;
};
std::vector<std::vector<float>> loop_controllers(std::span<const LoopItem> items, const Inkling2LoopBlock& block,
                                                 std::size_t j);
// The controller's gate for items [i0, i0 + k) (k <= 3): k rows of M values.
std::vector<float> ink_loop_gate(std::span<const LoopItem> items, std::size_t i0, std::size_t k,
                                 const Inkling2LoopBlock& block, std::size_t j);
// Values [c0, c1) of one item's gated update from its gain and forget sums
// (gv, fv: E values each) into o.
void ink_loop_update(const LoopItem& it, const float* gv, const float* fv, std::size_t c0, std::size_t c1, float* o);
// Several controllers at once, each over its own items: out[q] is
// loop_controllers(jobs[q].items, block, jobs[q].j), in one or two pool
// passes for all of them (a token's few items split their values over the
// threads).
struct LoopJob {
  std::span<const LoopItem> items;
  std::size_t j = 0;
};
std::vector<std::vector<std::vector<float>>> loop_controllers_each(std::span<const LoopJob> jobs,
                                                                   const Inkling2LoopBlock& block);

// One SiTU value from a gate and an up value before the row scale s.
float situ_value(float gate, float up, float s, float beta, float lambda);
// SiTU over one 2F-value row (gate part, then up part) with row scale s.
std::vector<float> situ_row(std::span<const float> row, float s, const Inkling2Hparams& hp);
// Whole 2F rows paired with the scales: min(rows, scales) x F values.
std::vector<float> situ_rows(std::span<const float> rows, std::span<const float> scales, const Inkling2Hparams& hp);

// x = c tanh(x / c) for every logit.
void softcap_logits(std::span<float> logits, float c);

// exp in f32 by the Cephes single-precision polynomial (the router's).
float cephes_expf(float x);

}  // namespace torvex

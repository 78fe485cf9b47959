// The raon1 family engine: a hybrid stack of recurrent RDA blocks (a gated
// delta rule over a per-head state matrix, fed by short convolutions) and
// latent-attention MLA blocks, joined by hyper-connection streams, with
// SiTU feed-forward networks and mixture-of-experts blocks that a
// reasoning-effort strength steers.
//
//   RaonModel m = TRY(raon_load_model(file));
//   std::vector<float> logits = raon_forward(m, prompt_ids);
//   logits = raon_forward_step(m, next, true);
//   raon_reset_state(m);                          // a new sequence
//
// The model is the sequence: every forward call appends its tokens. One
// thread uses a model at a time; the forward passes run their parallel parts
// on the process-wide pool.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "gguf/reader.hpp"
#include "cpu_moe/q8k.hpp"
#include "mat/mat.hpp"
#include "mat/q8_lanes.hpp"

namespace torvex {

struct RaonHparams {
  std::uint64_t n_layer = 0;
  std::vector<bool> is_rda;  // per block: RDA (else MLA)
  std::uint64_t n_embd = 0;
  std::uint64_t n_head = 0;
  std::uint64_t ssm_conv = 0;
  std::uint64_t ssm_dt_rank = 0;
  std::uint64_t kda_head_dim = 0;
  std::optional<float> kda_gate_lower_bound;
  std::uint64_t q_lora_rank = 0;
  std::uint64_t kv_lora_rank = 0;
  std::uint64_t n_rot = 0;
  std::uint64_t mla_key_len = 0;
  std::uint64_t mla_value_len = 0;
  std::uint64_t hc_n = 0;
  float hc_eps = 0;
  float hc_magnitude = 0;
  std::uint64_t n_dense = 0;
  std::uint64_t n_ff = 0;
  std::uint64_t n_ff_exp = 0;
  std::uint64_t n_expert = 0;
  std::uint64_t n_expert_used = 0;
  std::uint64_t n_expert_shared = 0;
  float expert_weights_scale = 1.0f;
  bool expert_weights_norm = false;
  float eps = 0;
  float latent_eps = 0;
  float situ_beta = 0;
  float situ_linear_beta = 0;
  std::uint64_t n_ctx = 0;
  std::uint64_t n_vocab = 0;
  std::vector<float> effort_alphas;
  std::vector<std::string> effort_names;
  std::optional<std::size_t> effort_default;
  std::vector<bool> effort_layers;  // per block: carries a steering vector
};

// One hyper-connection site: the logit projection (m rows of hc_n x n_embd),
// m base values and at least 4 scales.
struct RaonHcSite {
  Mat fn_weight;
  std::vector<float> base;
  std::vector<float> scale;
  // The projection's first rows / 8 * 8 rows side by side, when they take
  // the reference road of Q8_0 rows.
  std::optional<Q8Lanes> lanes;
};

struct RdaAttention {
  std::vector<float> conv_q, conv_k, conv_v, ssm_a, dt_bias, ssm_norm;
  Mat attn_q, attn_k, attn_v, ssm_g, attn_output;
  Mat ssm_f_a, ssm_f_b, ssm_beta, ssm_rda;  // host only
};

struct MlaAttention {
  std::vector<float> q_a_norm, kv_a_norm;
  std::vector<Mat> k_b_heads, v_b_heads;  // one per head
  std::vector<std::optional<Q8Lanes>> v_b_lanes;  // per head: its value rows side by side, when they have lanes
  Mat attn_q_a, attn_q_b, attn_kv_a_mqa, attn_gate, attn_output;
};

struct RaonDenseFfn {
  Mat ffn_gate, ffn_up, ffn_down;
};

struct RaonSharedExpert {
  Mat ffn_gate_shexp, ffn_up_shexp, ffn_down_shexp;
};

struct RaonMoeFfn {
  std::vector<float> exp_probs_b;
  std::optional<std::vector<float>> effort_steer;
  Mat ffn_gate_inp;  // host only
  Mat ffn_gate_exps, ffn_up_exps, ffn_down_exps;
  std::optional<RaonSharedExpert> shared;
};

using RaonFfn = std::variant<RaonDenseFfn, RaonMoeFfn>;

struct RaonLayer {
  RaonHcSite hc_attn, hc_ffn;
  std::vector<float> attn_norm, ffn_norm;
  std::variant<RdaAttention, MlaAttention> attn;
  RaonFfn ffn;
};

// The recurrent state of one RDA block: the three most recent projected
// inputs of each convolution (slot 0 oldest; channel c of slot b at b W + c)
// and one d x d matrix per head (row = value index, column = key index).
struct RdaState {
  std::vector<float> conv_q, conv_k, conv_v, recurrent;
};

struct RaonModel {
  RaonHparams hparams;
  std::vector<RaonLayer> layers;
  Mat token_embd;  // host only; one row decoded per token
  std::vector<float> output_norm;
  Mat output;
  std::vector<float> hc_basis;     // hc_n x (hc_n - 1), row-major
  std::vector<float> hc_base_mix;  // hc_n x hc_n, row-major
  std::vector<std::optional<RdaState>> rda_states;
  std::vector<std::vector<float>> mla_cache;  // per block: rows of kv_lora_rank + n_rot
  std::vector<std::uint32_t> tokens;
  std::vector<std::uint64_t> capture_layers;
  std::vector<std::vector<float>> captured;
  std::vector<std::vector<std::optional<RdaState>>> snapshots;
  float effort_alpha = 0;
  bool trace = false;
};

// ---- configuration and load

// Reads and checks the "raon1." keys and the vocabulary size of
// token_embd.weight; --ctx (explicit_ctx) replaces the context length.
Result<RaonHparams> raon_read_hparams(const GgufFile& file);
// The steering strength of a request: its effort name (trimmed, matched byte
// for byte), else the default (thinking) or the entry named "none".
float raon_effort_alpha(const RaonHparams& h, std::optional<std::string_view> effort, bool thinking);
// Loads every tensor of the forward with its shape checked against the
// configuration ("tensor {} has shape {}, expected {}"; "missing tensor {}").
Result<RaonModel> raon_load_model(const GgufFile& file);
// Starts a new, empty sequence; weights, capture_layers, snapshots and
// effort_alpha stay.
void raon_reset_state(RaonModel& model);
// The orthonormal zero-sum basis and the base mixing matrix of n streams.
std::vector<float> raon_hc_basis(std::uint64_t n);
std::vector<float> raon_hc_base_mix(std::uint64_t n);

// ---- pieces of the forward

struct RaonHcWeights {
  std::vector<float> pre, post, res;  // n, n, n x n (res[i][k]: old stream k in new stream i)
};
RaonHcWeights raon_hc_weights(std::span<const float> logits, std::span<const float> base,
                              std::span<const float> scale, std::uint64_t n, float magnitude,
                              std::span<const float> basis, std::span<const float> base_mix);
// A token's site logits: fn_weight times its streams (the bits of mat_vec)
// into logits, and the streams' sum of squares in order from +0 returned. A
// host matrix on the reference road runs its rows a few to an item (about
// one item a thread, each row dequantised whole) with the sum beside the
// last item's rows, in one pool pass.
float raon_site_logits(const Mat& fn_weight, std::span<const float> streams, std::span<float> logits);
// new_i = post[i] y + sum_k res[i][k] old_k, in place, on the calling
// thread (eight columns a vector, each lane the plain loop's order).
void raon_hc_post(std::uint64_t n_embd, std::uint64_t n, std::span<float> streams, std::span<const float> y,
                  std::span<const float> post, std::span<const float> res);
// raon_hc_post of several tokens at once: token t's n streams at
// [t n n_embd, (t + 1) n n_embd), its branch output at [t n_embd, (t + 1)
// n_embd) and its weights[t]; (token, block of columns) pairs on the pool,
// each the bits of raon_hc_post.
void raon_hc_post_rows(std::uint64_t n_embd, std::uint64_t n, std::span<float> streams, std::span<const float> y,
                       std::span<const RaonHcWeights> weights);

struct RaonRoute {
  std::uint64_t expert = 0;
  float weight = 0;
};
// Sigmoid scores ranked by score + bias (IEEE total order, ties to the lower
// index); weights from the score, normalised and scaled as configured.
std::vector<RaonRoute> raon_select_experts(std::span<const float> logits, std::span<const float> bias,
                                           std::uint64_t k, bool norm, float scale);
// (beta tanh(g / beta) sigmoid(g)) (beta_l tanh(u / beta_l)).
float raon_situ(float g, float u, float beta, float beta_l);

// The short convolution of one token over its carried history (3 W values,
// shifted in place) with 4 taps per channel.
std::vector<float> raon_conv_step(std::span<const float> x, std::span<float> history, std::span<const float> taps,
                                  std::uint64_t W);

// One RDA block's projections of n tokens: P the four blocks of n rows in
// the order q, k, v (W values each) and the gate (the rest of P over n rows),
// X and R n rows of n_head values (the head logits and shifts), F n rows of
// W decay inputs. Token t's row of each block at index t.
struct RaonRdaRows {
  std::uint64_t n = 0;
  std::span<const float> P, X, R, F;
};
// Token t of the rows through an RDA block's heads after its projections
// (the convolutions, the head preparation and the delta-rule update, the
// heads in parallel on the pool): its W gated, normalised head outputs into
// out.
void raon_rda_token(const RaonModel& model, const RdaAttention& attn, RdaState& state, const RaonRdaRows& rows,
                    std::uint64_t t, std::span<float> out);
// All n tokens of the rows, in token order within every head and one pool
// item per head (heads share nothing): the bits of raon_rda_token for
// t = 0 ... n - 1, token t's outputs at out[t W, (t + 1) W). When given,
// after[t] (t < after.size()) receives the state right after token t.
void raon_rda_tokens(const RaonModel& model, const RdaAttention& attn, RdaState& state, const RaonRdaRows& rows,
                     std::span<float> out, std::span<RdaState* const> after);

// The latent attention of one token's H heads over the first T rows of an
// MLA cache (rows of L latent values and R shared key values): head h's
// latent query at qt[h L, (h + 1) L) and its shared key query at qr[h K,
// h K + R); score = (latent dot + shared dot) lambda, each sum in order; a
// softmax over the T scores (the largest subtracted, the sum in position
// order); head h's weighted latent rows summed in position order into
// out[h L, (h + 1) L). Every row is read once for all heads; with `pool`
// the rows' scores and then the result's values go over the pool in blocks,
// which gives the same bits.
struct RaonMlaQuery {
  std::span<const float> cache;
  std::uint64_t T = 0, L = 0, R = 0, H = 0, K = 0;
  const float* qt = nullptr;
  const float* qr = nullptr;
  float lambda = 0;
};
void raon_mla_attend(const RaonMlaQuery& query, bool pool, std::span<float> out);

// One used expert of a chunk: its slices and its (token index, weight)
// routes, tokens ascending.
struct RaonChunkExpert {
  Mat gate, up, down;
  std::vector<std::pair<std::uint64_t, float>> routes;
};
// Row t of the result: the sum over the items' routes of token t of weight x
// the expert's output for row t (n x E values). The device half runs grouped
// products (on a device where the slices are resident); the CPU half takes
// the quantised kernels for 4 or more items whose types have kernels for
// their widths (each slice once over the item's rows through the matrix
// layer's batched products where the slices take its fast road, else
// raon_expert_rows_q8k: every token's row quantised once, four routes per
// weight row where a four-column kernel exists; the same bits), else the
// grouped products;
// TORVEX_CPU_REF (any value) keeps it on them.
std::vector<float> raon_chunk_experts_device(std::span<const RaonChunkExpert> items, std::span<const float> rows,
                                             std::uint64_t n, std::uint64_t E, std::uint64_t F, float beta, float lb);
// One item of the quantised path: its routes and the expert's output
// (without the routing weight) for each route's token, one row of E each.
struct RaonExpertRows {
  std::vector<std::pair<std::uint64_t, float>> routes;
  std::vector<float> y;
};
RaonExpertRows raon_expert_rows_q8k(const RaonChunkExpert& item, std::span<const std::vector<BlockQ8K>> Q,
                                    std::uint64_t F, std::uint64_t E, float beta, float lb);
std::vector<float> raon_chunk_experts_cpu(std::span<const RaonChunkExpert> items, std::span<const float> rows,
                                          std::uint64_t n, std::uint64_t E, std::uint64_t F, float beta, float lb);

// ---- the forward

// One token; the logits after it when asked (else an empty list). Where
// every layer's products take the CPU's fast road (as the passes below
// would take them) the layers run as one parallel region of phases, else
// (and under TORVEX_RAON_PROF) as raon_forward_step_passes; the same bits.
std::vector<float> raon_forward_step(RaonModel& model, std::uint32_t token, bool logits);
// The token step in pool passes of its own per product.
std::vector<float> raon_forward_step_passes(RaonModel& model, std::uint32_t token, bool logits);
// A chunk of n >= 1 tokens; with logits, the n rows of logits (and the RDA
// states after every position kept in `snapshots`).
std::optional<std::vector<std::vector<float>>> raon_forward_batch(RaonModel& model,
                                                                  std::span<const std::uint32_t> ids,
                                                                  bool logits);
// A list of tokens (all but the last in chunks, TORVEX_DS_CHUNK, default
// 256); the logits after the last one, empty for an empty list.
std::vector<float> raon_forward(RaonModel& model, std::span<const std::uint32_t> ids);
// Cuts the sequence back to its first `keep` positions, which must lie
// within the last chunk run with logits (the RDA states come from its
// snapshots): keep = s + t + 1 restores the state after chunk position t.
// False (nothing changed) when the snapshots do not cover that position.
bool raon_rollback(RaonModel& model, std::size_t chunk_start, std::size_t keep);

// Runs the last picked token and its drafts as one chunk with logits and
// keeps the drafts the model's own greedy picks confirm, in order, up to the
// first of `stops` (never kept): the state then holds the token and the
// accepted drafts, and `logits` are the logits after the last of them.
// Without drafts it is one token step.
struct RaonVerified {
  std::size_t accepted = 0;
  std::vector<float> logits;
};
RaonVerified raon_verify_draft(RaonModel& model, std::uint32_t token, std::span<const std::uint32_t> drafts,
                               std::span<const std::uint32_t> stops);

}  // namespace torvex

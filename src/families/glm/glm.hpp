// The glm5-next family engine: the configuration, the loaded model with the
// one token sequence it works on, and the forward pass (sparse latent
// attention blocks, gated linear attention blocks, dense or routed
// feed-forward, four hyper-connection streams around both).
//
//   GlmModel m = TRY(glm_load_model(file));
//   std::vector<float> logits = TRY(glm_forward(m, prompt_ids));
//   logits = TRY(glm_forward_step(m, next, true));
//   glm_reset_state(m);                                 // a new sequence
//
// The model is the sequence: every forward call appends its tokens. One
// thread uses a model at a time; the parallel parts run on the process-wide
// pool.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "family_ops/hyper_connection.hpp"
#include "family_ops/routing.hpp"
#include "family_ops/switches.hpp"
#include "gguf/reader.hpp"
#include "mat/mat.hpp"
#include "mat/q8_lanes.hpp"

namespace torvex {

inline constexpr std::string_view kGlmArch = "glm5-next";

struct GlmHparams {
  std::vector<bool> dsa_layers;  // per block: sparse latent attention (else gated linear attention)
  std::vector<float> swiglu_clamp_exp;
  std::vector<float> swiglu_clamp_shexp;
  std::uint64_t block_count = 0;
  std::uint64_t layer_count = 0;  // blocks run: block_count - nextn_predict_layers
  std::uint64_t embedding_length = 0;
  std::uint64_t head_count = 0;
  std::uint64_t vocab_size = 0;
  std::uint64_t feed_forward_length = 0;
  std::uint64_t leading_dense_block_count = 0;
  std::uint64_t conv_kernel = 0;
  std::uint64_t kda_head_dim = 0;
  std::uint64_t q_lora_rank = 0;
  std::uint64_t kv_lora_rank = 0;
  std::uint64_t key_length_mla = 0;
  std::uint64_t value_length_mla = 0;
  std::uint64_t indexer_head_count = 0;
  std::uint64_t indexer_key_length = 0;
  std::uint64_t indexer_top_k = 0;
  std::uint64_t context_length = 0;
  std::uint64_t indexer_kpool = 0;
  std::uint64_t hc_count = 0;
  std::uint64_t hc_sinkhorn_iterations = 0;
  std::uint64_t expert_count = 0;
  std::uint64_t expert_used_count = 0;
  std::uint64_t expert_feed_forward_length = 0;
  std::uint64_t expert_shared_feed_forward_length = 0;
  std::uint64_t expert_shared_count = 0;
  std::uint64_t nextn_predict_layers = 0;
  float rms_norm_eps = 0;
  float layer_norm_eps = 0;
  float kda_gate_lower_bound = 0;
  float hc_epsilon = 0;
  float expert_weights_scale = 0;
  bool expert_weights_norm = false;
};


struct GlmDsa {
  Mat attn_q_a;
  std::vector<float> attn_q_a_norm;
  Mat attn_q_b, attn_kv_a_mqa;
  std::vector<float> attn_kv_a_norm;
  Mat attn_k_b, attn_v_b, attn_output;
  Mat indexer_attn_k, indexer_attn_q_b, indexer_proj, indexer_compressor_gate;
  std::vector<float> indexer_k_norm, indexer_k_norm_bias, indexer_compressor_ape;
  std::vector<Q8Lanes> v_lanes;  // each head's value expansion, where it takes that form
};

struct GlmKda {
  Mat attn_q, attn_k, attn_v, attn_output;
  std::array<std::vector<float>, 3> ssm_conv1d;  // q, k, v taps, channel-major
  // The same taps tap-major (tap r of channel c at r H·D + c), made at load;
  // empty where the file's taps do not fill K channels' rows.
  std::array<std::vector<float>, 3> ssm_conv_taps;
  std::vector<float> ssm_dt_bias, ssm_a;
  Mat ssm_beta, ssm_f_a, ssm_f_b, ssm_g_a, ssm_g_b;
  std::vector<float> ssm_norm;
};

struct GlmDense {
  Mat ffn_gate, ffn_up, ffn_down;
};

struct GlmMoe {
  std::vector<float> exp_probs_b;
  Mat ffn_gate_inp;
  Mat ffn_gate_exps, ffn_up_exps, ffn_down_exps;
  Mat ffn_gate_shexp, ffn_up_shexp, ffn_down_shexp;
};

using GlmAttention = std::variant<GlmDsa, GlmKda>;
using GlmFfn = std::variant<GlmDense, GlmMoe>;

struct GlmLayer {
  std::vector<float> attn_norm, ffn_norm;
  HcBlock hc_attn, hc_ffn;
  std::optional<Q8Lanes> hc_attn_lanes, hc_ffn_lanes;  // the sites' rows, where they take that form
  GlmAttention attn;
  GlmFfn ffn;
};

// One block's attention state: the first two for a gated linear attention
// block, the other four for a sparse latent attention block.
struct GlmLayerState {
  std::vector<float> conv_history;
  std::vector<float> delta_state;
  std::vector<std::vector<float>> latent_rows;
  std::vector<float> index_keys;
  std::vector<float> pool_gates;
  std::vector<float> pooled_keys;
  // Pooled keys a device already holds unchanged (its copy for the block
  // scores); 0 after a reset.
  std::uint64_t device_pooled = 0;
};

struct GlmModel {
  GlmHparams hparams;
  std::vector<GlmLayer> layers;
  std::vector<GlmLayerState> states;
  std::vector<std::uint32_t> tokens;
  Mat token_embd;
  std::vector<float> output_norm;
  Mat output;
  std::vector<std::vector<std::uint64_t>> last_routes;
  std::vector<std::uint32_t> expert_usage;  // layer * expert_count + expert
  bool trace = false;
  // A prompt chunk's latent attention outputs (tokens x heads x latent
  // width), kept from chunk to chunk so that each chunk writes into memory
  // that is already there.
  std::vector<float> chunk_latent_out;
  // TORVEX_GLM_DUMP / _PROF as the current forward step or chunk reads them,
  // once at its start.
  FamilySwitches switches;
};

// ---- configuration and tensor table (load.cpp) ----

// Reads and checks the "glm5-next." keys and the vocabulary size (the rows
// of token_embd.weight); the first problem met is the error.
Result<GlmHparams> glm_read_hparams(const GgufFile& file);

// The configurations the forward cannot run although the reader takes
// them: a key pool of 0, a convolution of fewer than 2 taps, a positive
// decay-gate bound, a routed clamp limit that is negative or not a number
// (on a block with routed experts). The message names the key and why.
Result<void> glm_check_runnable(const GlmHparams& hp);

struct GlmTensorEntry {
  std::string name;
  std::vector<std::uint64_t> dims;
};
// Every tensor a file of this configuration holds, in table order (the
// next-token prediction blocks included).
std::vector<GlmTensorEntry> glm_tensor_names(const GlmHparams& hp);
// The file's tensor directory against the table: "{} tensor problems:\n{}"
// listing at most 40 problem lines. A one-value "{stem}.scale" companion of
// a table's ".weight" tensor, which the matrix layer reads as its scale, is
// not unexpected.
Result<void> glm_check_tensors(const GlmHparams& hp, const GgufFile& file);
std::uint64_t glm_count_dsa_layers(const GlmHparams& hp);
std::uint64_t glm_count_kda_layers(const GlmHparams& hp);

// The weights of one hyper-connection site of block i, kind "attn" or "ffn".
Result<HcBlock> load_hyper_connection(const GgufFile& file, std::uint64_t i, std::string_view kind);

// The configuration, the runnable check, the run blocks' tensor shapes
// against the table ("{}: dims {}, expected {}"), then every tensor of the run blocks and the three global
// ones in load order ("missing tensor {}" for an absent one).
Result<GlmModel> glm_load_model(const GgufFile& file);

// ---- sequence state, limit, dump (load.cpp) ----

void glm_reset_state(GlmModel& model);
// --ctx when given, else TORVEX_GLM_CTX when it parses, else context_length.
std::uint64_t glm_context_limit(const GlmModel& model);
// "GLM context is limited to {} tokens " when `more` tokens do not fit after
// the history, whichever source set the limit.
Result<void> glm_check_room(const GlmModel& model, std::uint64_t more);
void glm_dump_tensor(const GlmModel& model, std::string_view name, std::int32_t layer, std::span<const float> values);
// The GLM engine's unsigned switches: "+"? digits that fit 64 bits.
std::optional<std::uint64_t> glm_env_u64(std::string_view name);

// ---- forward (forward.cpp) ----

HcMix glm_hc_mix(const GlmModel& model, const HcBlock& site, std::span<const float> streams);
// The routed experts' activation: silu(min(g, L)) * clamp(u, -L, L), a NaN
// gate counting as L.
float glm_expert_act(float g, float u, float limit);
std::vector<float> glm_moe_ffn(GlmModel& model, std::size_t layer, std::span<const float> x);
std::vector<std::vector<float>> glm_forward_batch(GlmModel& model, std::size_t layer,
                                                  std::span<const std::vector<float>> inputs);
std::vector<float> glm_mla_attention(GlmModel& model, std::size_t layer, std::span<const float> x);
std::vector<float> glm_kda_attention(GlmModel& model, std::size_t layer, std::span<const float> x);
// One token: "GLM context is limited to {} tokens " at a full history; an id
// past the vocabulary is refused before anything changes.
Result<std::vector<float>> glm_forward_step(GlmModel& model, std::uint32_t token, bool logits_wanted);
// glm_forward_step through the general passes alone (the road it takes for
// the dumps, traces and timings), with the same bits.
Result<std::vector<float>> glm_forward_step_passes(GlmModel& model, std::uint32_t token, bool logits_wanted);
// The prompt (chunks of TORVEX_GLM_CHUNK, default 512, then the last token
// through the step); empty ids give empty logits.
Result<std::vector<float>> glm_forward(GlmModel& model, std::span<const std::uint32_t> ids);

}  // namespace torvex

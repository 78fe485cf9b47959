// The zodudozu4 (GigaChat 4) family engine: its configuration, the loaded
// model with the one token sequence it works on, and the small routines every
// layer shares (gated RMS norm, dumps, multi-matrix projection, SwiGLU).
//
//   Gigachat4Model m = TRY(gigachat4_load_model(file, {.mtp = false}));
//   gigachat4_reset_state(m);                     // a new sequence
//
// The model is the sequence: every forward call appends its tokens. One
// thread uses a model at a time; the parallel parts of a call run on the
// process-wide pool.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/run_env.hpp"
#include "family_ops/rope_yarn.hpp"
#include "family_ops/switches.hpp"
#include "gguf/reader.hpp"
#include "mat/experts.hpp"
#include "mat/mat.hpp"
#include "mat/q8_lanes.hpp"

namespace torvex {

struct Gigachat4Hparams {
  std::uint64_t n_layers = 0;  // main layers; the prediction block is not counted
  std::vector<bool> recurrent;  // per layer (at least n_layers): a gated delta-net layer
  std::uint64_t n_ctx = 0;
  std::uint64_t n_embd = 0;
  std::uint64_t n_vocab = 0;
  float rms_eps = 0;
  std::uint64_t n_head = 0;
  std::uint64_t q_lora_rank = 0;
  std::uint64_t kv_lora_rank = 0;
  std::uint64_t key_length_mla = 0;
  std::uint64_t value_length_mla = 0;
  std::uint64_t n_rot = 0;
  float rope_freq_base = 0;
  float rope_scaling_factor = 1.0f;
  std::uint32_t rope_orig_ctx = 0;
  float yarn_beta_fast = 32.0f;
  float yarn_beta_slow = 1.0f;
  float mscale_all_dim = 0.0f;
  std::uint64_t indexer_n_head = 0;
  std::uint64_t indexer_head_dim = 0;
  std::uint64_t indexer_top_k = 0;
  std::uint64_t ssm_conv_kernel = 0;
  std::uint64_t ssm_state_size = 0;
  std::uint64_t ssm_group_count = 0;
  std::uint64_t ssm_time_step_rank = 0;
  std::uint64_t ssm_inner_size = 0;
  std::uint64_t n_expert = 0;
  std::uint64_t n_expert_used = 0;
  std::uint64_t n_leading_dense = 0;
  float expert_weights_scale = 0;
  bool expert_weights_norm = false;
  std::vector<float> swiglu_clamp_exp;
  std::vector<float> swiglu_clamp_shexp;
  float final_logit_softcapping = 0.0f;
};

// One gated RMS-norm weight set: n weights, r rows of n gate-up values and
// the gate-down values regrouped into rows of n.
struct Gigachat4Norm {
  std::vector<float> weight;
  std::vector<float> gate_up;
  std::vector<float> gate_down;
};

struct Gigachat4Indexer {
  Mat attn_q_b, attn_k;
  std::vector<float> k_norm;
  Mat proj;
};

struct Gigachat4Attention {
  Mat attn_q_a;
  Gigachat4Norm attn_q_a_norm;
  Mat attn_q_b, attn_kv_a_mqa;
  Gigachat4Norm attn_kv_a_norm;
  std::vector<Mat> attn_k_b, attn_v_b;  // one view per head
  std::vector<Q8Lanes> v_b_lanes;         // attn_v_b's views in lanes, where every one takes that form
  Mat attn_gate, attn_output;
  std::optional<Gigachat4Indexer> indexer;
};

struct Gigachat4DeltaNet {
  Mat attn_qkv, attn_gate, ssm_alpha, ssm_beta;
  std::vector<float> ssm_a, ssm_dt_bias, ssm_conv1d, ssm_norm;
  Mat ssm_out;
};

using Gigachat4Mixer = std::variant<Gigachat4Attention, Gigachat4DeltaNet>;

struct Gigachat4Dense {
  Mat ffn_gate, ffn_up, ffn_down;
};

struct Gigachat4Moe {
  Mat ffn_gate_inp;
  std::vector<float> exp_probs_b;
  Mat ffn_gate_exps, ffn_up_exps, ffn_down_exps;
  Mat ffn_gate_shexp, ffn_up_shexp, ffn_down_shexp;
};

using Gigachat4Ffn = std::variant<Gigachat4Dense, Gigachat4Moe>;

struct Gigachat4Layer {
  Gigachat4Norm attn_norm, post_attention_norm, ffn_norm, post_ffw_norm;
  Gigachat4Mixer mixer;
  Gigachat4Ffn ffn;
};

struct Gigachat4LayerState {
  std::vector<float> conv_window;        // recurrent: K - 1 rows of C inputs, oldest first
  std::vector<float> ssm_state;          // recurrent: per value head d_v rows of d_k
  std::vector<std::uint16_t> latent_cache;  // attention: one half-precision row per position
  std::vector<float> indexer_keys;       // attention with an indexer: one key per position
  bool on_device = false;
};

struct Gigachat4MtpHead {
  Gigachat4Norm enorm, hnorm, shared_head_norm;
  Mat eh_proj;
  Mat embed_tokens;  // host only
  Mat shared_head_head;
  std::vector<std::vector<float>> hidden_history;
  std::uint64_t base_pos = 0;
};

// Buffers the attention reuses across layers and calls (the engine's own
// scratch; their contents carry nothing from one use to the next).
struct Gigachat4Scratch {
  std::vector<float> gathered, qabs, latent_out, values;
  std::vector<float> normed;  // a layer's normalised rows, its mixer's or its feed-forward block's input
};

struct Gigachat4Model {
  Gigachat4Hparams hparams;
  Gigachat4Norm output_norm;
  std::vector<Gigachat4Layer> layers;  // the main layers, then the prediction block when loaded
  std::vector<Gigachat4LayerState> states;
  std::vector<float> cpu_share;
  // The user's fixed expert split (TORVEX_DS_CPU_SHARE, TORVEX_FIXED_EXPERTS),
  // read at the first expert layer the model runs and kept.
  std::optional<ExpertSplit> expert_split;
  std::vector<std::uint32_t> tokens;
  std::optional<Gigachat4MtpHead> mtp;
  Mat token_embd;  // host only
  Mat output;
  RopeYarn rope;
  std::uint64_t mtp_drafted = 0, mtp_accepted = 0;
  bool trace = false;
  // TORVEX_DS_DUMP / _PROF as the current forward step reads them, once at
  // its start.
  FamilySwitches switches;
  // The device-share default ("0.8,0.95") while the model lives, unless the
  // environment or the run sets TORVEX_DS_GPU_FRACTION itself.
  RunSwitchDefaults gpu_fraction_default;
  Gigachat4Scratch scratch;
};

struct Gigachat4LoadOptions {
  bool mtp = false;  // the command asked for MTP drafts (--mtp of at least 1)
};

// Reads and checks the configuration ("zodudozu4." keys and the vocabulary
// size of token_embd.weight); --ctx (explicit_ctx) replaces the context
// length. Errors: "missing GGUF key {}", the full key of a value that does
// not convert, "attention.recurrent_layers does not cover {} layers",
// "unsupported GigaChat 4 variant", "unsupported GigaChat 4 attention shape",
// "missing token_embd.weight", and the refusals of sizes the forward cannot
// run (each names its key).
Result<Gigachat4Hparams> gigachat4_read_hparams(const GgufFile& file);

// The refusal of a configuration value: "{full key} {why}", the key under
// the "zodudozu4." prefix; the reader's and the loader's.
Error gigachat4_key_refusal(std::string_view key, std::string_view why);

// Loads every tensor of the forward, checking each one's shape against the
// configuration ("tensor {} has shape {}, expected {}"; "missing tensor {}"
// for an absent one), derives the rotary settings, raises the VRAM margin
// for the caches and resets the sequence. The prediction block and head are
// loaded only when asked for, without TORVEX_DS_TRACE and TORVEX_DS_DUMP,
// and when the file has the block's eh_proj.weight.
Result<Gigachat4Model> gigachat4_load_model(const GgufFile& file, const Gigachat4LoadOptions& options);

// The rotary settings of a configuration.
RopeYarn gigachat4_rope(const Gigachat4Hparams& h);
// The device 0 margin the caches need (bytes), saturating.
std::uint64_t gigachat4_cache_margin(const Gigachat4Hparams& h);

// Starts a new, empty sequence: caches emptied, recurrent states zeroed,
// the prediction history one zero vector. Weights, cpu_share and the draft
// counters stay.
void gigachat4_reset_state(Gigachat4Model& model);

// The gated RMS norm of x (at least one value).
std::vector<float> gigachat4_rms_norm(const Gigachat4Norm& norm, std::span<const float> x, float eps);
// The same into y (as many values as x).
void gigachat4_rms_norm_into(const Gigachat4Norm& norm, std::span<const float> x, float eps, std::span<float> y);

// The dump and trace exits of the engine (the model's switches and trace).
void gigachat4_dump_tensor(const Gigachat4Model& model, std::string_view name, std::int64_t layer,
                           std::span<const float> values);

// n rows (each `cols` of the matrices wide, laid end to end) through every
// matrix: one token-major output per matrix, in matrix order.
std::vector<std::vector<float>> gigachat4_project_multi(std::span<const Mat> mats, std::span<const float> rows,
                                                        std::uint64_t n);

// SwiGLU over n rows: down(act(gate x, up x)), clamped at c when c > 1e-6.
std::vector<float> gigachat4_swiglu_ffn(const Mat& gate, const Mat& up, const Mat& down, std::span<const float> rows,
                                        std::uint64_t n, float c);

}  // namespace torvex

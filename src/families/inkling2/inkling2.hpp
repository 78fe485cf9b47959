// The Inkling 2 family engine ("inkling2", and files that describe their
// looped core under "inkling2_loop"): its configuration, the loaded model
// with the one token sequence it works on, and the order in which the looped
// stack runs.
//
//   Inkling2Model m = TRY(inkling2_load_model(file, 0));
//   std::vector<float> logits = TRY(inkling2_prefill(m, prompt_ids));  // forward.hpp
//   reset_inkling2_session(m);                                        // a new sequence
//
// The model is the sequence: every forward call appends its tokens. One
// thread uses a model at a time; its forward calls run their parallel parts
// on the process-wide pool.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "drafters/dspark.hpp"
#include "gguf/reader.hpp"
#include "mat/experts.hpp"
#include "mat/mat.hpp"
#include "ngram/drafter.hpp"

namespace torvex {

struct Inkling2Hparams {
  std::vector<bool> swa;  // per physical layer: sliding-window attention
  std::uint64_t n_layer = 0;
  std::uint64_t n_ctx = 0;        // context size the engine uses (--ctx replaces the file's)
  std::uint64_t n_ctx_train = 0;  // the file's own context length
  std::uint64_t n_embd = 0;
  std::uint64_t n_head = 0;
  std::uint64_t n_head_kv = 0;
  std::uint64_t head_dim = 0;
  std::uint64_t n_expert = 0;
  std::uint64_t n_expert_used = 0;
  std::uint64_t n_ff_exp = 0;
  std::uint64_t n_vocab = 0;
  float eps = 0;
  std::uint64_t n_swa = 0;
  std::uint64_t conv_l_cache = 0;
  std::uint64_t attn_res_block = 0;
  std::uint64_t rel_length = 0;
  std::uint64_t rel_extent = 0;
  std::uint64_t core_start = 0;
  std::uint64_t core_end = 0;
  std::uint64_t n_loops = 0;
  float expert_weights_scale = 0;
  float situ_beta = 0;
  float situ_linear_beta = 0;
  float final_logit_softcap = 0;
  float qk_clip = 0;
  float rel_clip = 0;
  float log_scale_floor = 0;
  float log_scale_alpha = 0;
  // The architecture's own name ("inkling2" or the other dialect's prefix).
  std::string prefix;

  // Layer runs one token executes: the physical layers plus the repeated
  // runs of the core.
  std::uint64_t runs() const { return n_layer + (n_loops - 1) * (core_end - core_start); }
};

struct Inkling2Layer {
  // Sliding layers: [attn_norm]; full layers: [q, k, v input norms].
  std::vector<std::vector<float>> attn_norms;
  std::vector<float> attn_q_clip;
  std::vector<float> attn_rel_bias;  // rel_length rows of rel_extent values, distance order reversed
  std::vector<float> attn_rel_clip;
  std::vector<float> attn_k_conv, attn_v_conv, attn_post_conv, ffn_post_conv;
  std::vector<float> ffn_res_query;
  std::vector<float> ffn_norm;
  std::vector<float> ffn_gate_inp;  // router: n_expert rows of n_embd values
  std::vector<float> exp_probs_b;   // n_expert (zeros when the file has none)
  std::vector<float> gate_up_scale; // n_expert (ones when absent)
  std::vector<float> down_scale;    // n_expert (ones when absent)
  std::optional<std::vector<float>> attn_res_query;
  Mat attn_q, attn_k, attn_v, attn_output, attn_gate;
  Mat attn_rel, attn_sink_proj;
  Mat ffn_gate_up_exps, ffn_down_exps;
  std::optional<Mat> attn_k_conv_proj, attn_v_conv_proj;  // full-attention layers only
  bool sliding = false;
};

// The loop tensors of one core layer: four streams (q, k, v, ffn) each.
struct Inkling2LoopBlock {
  std::vector<float> msg_query;  // 4 rows of n_embd values
  std::array<std::vector<std::uint16_t>, 4> down;    // M rows of 2E f16 values
  std::array<std::vector<std::uint16_t>, 4> gain;    // M rows of E
  std::array<std::vector<std::uint16_t>, 4> forget;  // M rows of E
};

// The host state of one layer run: f16 key and value rows per K/V head
// (head_dim values per position, newest last) and four short-convolution
// histories (conv_l_cache - 1 rows each, oldest first).
struct Inkling2RunCache {
  std::vector<std::vector<std::uint16_t>> k_rows, v_rows;
  std::vector<float> k_conv_hist, v_conv_hist, attn_post_hist, ffn_post_hist;
};

// The section timers' names, in order.
inline constexpr std::array<const char*, 8> kInkling2Timers = {
    "mix", "proj", "scores", "out-proj", "route", "experts-gpu", "experts-cpu", "logits"};

// What the routing sent where since the profile line last printed it: the
// weight bytes and count of experts run on the CPU, the device-side experts
// whose gate/up slice had no device copy, and all device-side experts.
struct Inkling2RouteCounts {
  std::uint64_t cpu_expert_bytes = 0;
  std::uint64_t cpu_expert_count = 0;
  std::uint64_t copied_expert_count = 0;
  std::uint64_t device_expert_count = 0;
};

struct Inkling2DeviceState;  // device.hpp

struct Inkling2Model {
  Inkling2Hparams hparams;
  std::vector<float> token_embd_norm;
  std::vector<Inkling2Layer> layers;
  std::vector<Inkling2LoopBlock> loop_blocks;  // one per core layer, core_start first
  std::vector<float> output_res_query;
  std::vector<float> output_norm;
  std::vector<Inkling2RunCache> run_caches;  // indexed by run (key/value slot)
  std::vector<std::uint32_t> tokens;         // the sequence; its length is the position
  Mat token_embd;  // host only; one row decoded per token
  Mat output;
  std::uint64_t n_ctx_limit = 0;
  std::uint64_t route_cpu_n = 0;
  std::array<double, 8> timers{};  // seconds, named by kInkling2Timers
  Inkling2RouteCounts route_counts;
  std::uint64_t draft_max = 3;
  std::uint64_t spec_offered = 0, spec_accepted = 0;
  // The n-gram drafter (--spec-type), fed every token of the sequence.
  std::optional<NgramDrafter> ngram;
  // The DSpark drafter (--draft-model) and its adaptive draft length and
  // cool-down; the session reset empties its context and zeroes both.
  std::optional<DSparkDrafter> dspark;
  std::uint64_t dspark_len = 0, dspark_cooldown = 0;
  float cpu_share_chunk = 0.3f;
  // The user's fixed expert split (TORVEX_DS_CPU_SHARE, TORVEX_FIXED_EXPERTS),
  // read at the first expert layer the model runs and kept.
  std::optional<ExpertSplit> expert_split;
  float expert_cpu_secs = 0;
  float expert_copy_secs = 0;
  bool trace = false;
  // The decode state in video memory (device.hpp), opened by the first
  // step that wants it; once `device_unavailable` is set the host path runs
  // every step for the rest of the model's life.
  std::shared_ptr<Inkling2DeviceState> device;
  bool device_unavailable = false;
};

// Reads and checks the configuration. An "inkling2" file counts every layer
// run in block_count and names its core loop.core_start/loop.core_end/
// num_loops; any other file is read under "inkling2_loop" with loop.start/
// loop.end/loop.count and physical layers only.
Result<Inkling2Hparams> inkling2_read_hparams(const GgufFile& file);

// Loads every tensor of the forward with its shape checked; `ctx` is a
// requested context size (0: none), clamped to the model's.
Result<Inkling2Model> inkling2_load_model(const GgufFile& file, std::uint64_t ctx);

// Makes the model ready for a new sequence (position 0); weights, timers and
// the adaptive knobs stay.
void reset_inkling2_session(Inkling2Model& model);

// (slot, physical layer) of every layer run in execution order.
struct Inkling2Run {
  std::uint64_t slot = 0;
  std::uint64_t layer = 0;
};
std::vector<Inkling2Run> inkling2_layer_run_map(const Inkling2Hparams& hp);

// The decoded token_embd row of a token (n_embd values); the normed form
// also applies the RMS norm with token_embd_norm. Error: "token {} is
// outside the vocabulary".
Result<void> inkling2_embed_token(const Inkling2Model& model, std::uint32_t token, std::span<float> out);
Result<void> inkling2_embed_token_normed(const Inkling2Model& model, std::uint32_t token, std::span<float> out);

}  // namespace torvex

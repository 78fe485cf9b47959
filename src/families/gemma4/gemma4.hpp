// The gemma4 family engine: hyper-parameters, the loaded model with its
// sequence state, and the forward passes (one position, prompt chunks).
//
//   GgufFile file = ...;                       // kept open as long as the model
//   Gemma4Model m = TRY(gemma4_load_model(file));
//   std::vector<float> logits = TRY(gemma4_forward(m, ids));   // of the last id
//   std::vector<float> row = TRY(embed_row_scaled(m.token_embd, width, next));
//   logits = TRY(gemma4_forward_step(m, next, std::move(row), true));
//
// Every product goes through the matrix layer (`Mat`); norms, rotation and
// attention run on the CPU on the process-wide pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "family_chat/prompt_inputs.hpp"
#include "family_ops/routing.hpp"
#include "family_ops/switches.hpp"
#include "gguf/reader.hpp"
#include "mat/mat.hpp"

namespace torvex {

struct Gemma4Hparams {
  std::vector<bool> sliding_window_pattern;  // per block: true = sliding window
  std::vector<std::uint64_t> head_count_kv;  // per block
  std::uint64_t block_count = 0;
  std::uint64_t embedding_length = 0;
  std::uint64_t head_count = 0;
  std::uint64_t vocab_size = 0;
  std::uint64_t feed_forward_length = 0;
  std::uint64_t expert_count = 0;
  std::uint64_t expert_used_count = 0;
  std::uint64_t expert_feed_forward_length = 0;
  float rms_epsilon = 0;
  float final_logit_softcapping = 0;
  std::uint64_t sliding_window = 0;
  std::uint64_t context_length = 0;
  std::uint64_t key_length_swa = 0;
  std::uint64_t key_length = 0;
  float rope_freq_base_swa = 0;
  float rope_freq_base = 0;
};

// "gemma4.{key}" as an integer, a real or a list of integers. Errors:
// "missing GGUF key {}", else the full key alone for a value of another kind.
Result<std::uint64_t> gemma4_meta_u64(const GgufFile& file, std::string_view key);
Result<float> gemma4_meta_f32(const GgufFile& file, std::string_view key);
Result<std::vector<std::uint64_t>> gemma4_meta_u64_list(const GgufFile& file, std::string_view key);
Result<Gemma4Hparams> gemma4_read_hparams(const GgufFile& file);

struct Gemma4Layer {
  std::vector<float> attn_norm;
  Mat attn_q, attn_k;
  std::optional<Mat> attn_v;
  Mat attn_output;
  std::vector<float> attn_q_norm, attn_k_norm, post_attention_norm, ffn_norm;
  Mat ffn_gate, ffn_up, ffn_down;
  std::vector<float> post_ffw_norm;
  std::optional<std::vector<float>> post_ffw_norm_1, pre_ffw_norm_2, post_ffw_norm_2;
  std::optional<Mat> ffn_gate_inp;
  std::optional<std::vector<float>> ffn_gate_inp_scale;
  std::optional<Mat> ffn_gate_up_exps, ffn_down_exps;
  std::optional<std::vector<float>> ffn_down_exps_scale;
  float layer_output_scale = 1.0f;
};

struct Gemma4KvPair {
  std::vector<float> keys;
  std::vector<float> values;
};

struct Gemma4Model {
  Gemma4Hparams hparams;
  std::vector<Gemma4Layer> layers;
  Mat token_embd;
  std::vector<float> output_norm;
  std::vector<float> rope_freqs;
  std::vector<Gemma4KvPair> kv_store;
  std::vector<std::uint32_t> tokens;
  bool trace = false;
  // TORVEX_G4_DUMP / _PROF as the current forward step or chunk reads them,
  // once at its start.
  FamilySwitches switches;
};

// The model over the file's mapped bytes (the file outlives it). Besides the
// configuration and missing-tensor errors it refuses, naming the tensor or
// key, the shapes the forward passes would read past: key/value heads of 0
// or not dividing the query heads, projections and norms of other sizes than
// the configuration gives, a zero window, a "rope_freqs.weight" shorter than
// half the global head width, an expert scale shorter than the expert count
// and an empty "layer_output_scale.weight".
Result<Gemma4Model> gemma4_load_model(const GgufFile& file);

// Empties every layer's key/value rows and the token history.
void gemma4_reset_sequence(Gemma4Model& model);
// Keeps the first `n` positions of every layer's key/value rows and of the
// token history (no change for n at or past its length).
void gemma4_keep_positions(Gemma4Model& model, std::size_t n);

// ---- forward ---------------------------------------------------------------------

// The profile counters (nanoseconds), process-wide.
struct Gemma4Profile {
  std::atomic<std::uint64_t> attn{0}, prep{0}, qkv{0}, core{0}, wo{0}, ffn{0}, router{0}, card{0}, cpu_exp{0}, head{0};
};
Gemma4Profile& gemma4_profile();
void gemma4_profile_reset();

// Writes a named intermediate to the TORVEX_G4_DUMP folder of the model's
// switches and, with the model's trace, its trace line; block -1 for
// whole-model values.
void gemma4_dump_tensor(const Gemma4Model& model, std::string_view name, std::int64_t block,
                        std::span<const float> values);

// rms(v) * w over the shorter length (w empty: no weight).
void gemma4_norm(std::span<float> v, std::span<const float> w, float eps);

// The attention block of one layer over n consecutive positions from
// `start` (x: n rows of the width); n rows of the width back.
std::vector<float> gemma4_attention(Gemma4Model& model, std::size_t layer, std::span<const float> x,
                                    std::uint64_t start, std::uint64_t n);

// One attention task: the G query heads at q (G x d values, head after
// head) of key/value head g (of Hkv) over the stored rows lo..hi - 1 of keys
// and values (rows of Hkv x d), added to out (G x d values, zero on entry).
// Scores are plain dot products (scale 1), the softmax skips NaN scores for
// its maximum, and the value sums run over the rows in ascending order;
// eight rows' scores and eight output values at a time in vectors, each the
// bits of the plain loop. `scores` is the task's buffer, reused.
void gemma4_attend_group(const float* q, const float* keys, const float* values, std::uint64_t Hkv,
                         std::uint64_t g, std::uint64_t d, std::uint64_t G, std::uint64_t lo, std::uint64_t hi,
                         float* out, std::vector<float>& scores);

// Softmax over all experts, the min(k, E) most probable in rank order (ties
// to the lower index, NaN probabilities last), weights p / max(sum, 2^-14).
std::vector<RoutedExpert> gemma4_route_experts(std::span<const float> logits, std::uint64_t k);

// The feed-forward block of one position and of several rows.
Result<std::vector<float>> gemma4_ffn(const Gemma4Model& model, std::size_t layer, std::span<const float> h);
Result<std::vector<float>> gemma4_ffn_rows(const Gemma4Model& model, std::size_t layer, std::span<const float> h,
                                           std::uint64_t rows);

// One position: appends it and, with want_logits, returns the soft-capped
// logits (empty otherwise). x is the scaled input embedding.
Result<std::vector<float>> gemma4_forward_step(Gemma4Model& model, std::uint32_t token, std::vector<float> x,
                                               bool want_logits);

// The chunk size of step_embed (TORVEX_G4_CHUNK, 256; 1 when tracing or
// dumping).
std::uint64_t gemma4_chunk_size(const Gemma4Model& model);

// Every entry through the model; the logits of the last (empty for none).
// Errors: an entry's embedding of another width than the model's ("step_embed:
// embedding width {} differs from the model's {}"), a token id past the
// embedding table, the feed-forward block's errors.
Result<std::vector<float>> step_embed(Gemma4Model& model, std::span<const Gemma4Input> entries);
Result<std::vector<float>> gemma4_forward(Gemma4Model& model, std::span<const std::uint32_t> ids);

}  // namespace torvex

// The zuzuzur1 (Kolibri) family engine: its configuration, the loaded model
// with the one token sequence it works on, and the NVFP4 grid its full
// attention layers keep keys and values on.
//
//   KolibriModel m = TRY(kolibri_load_model(file));
//   std::vector<float> logits = kolibri_forward(m, prompt_ids);   // forward.hpp
//   logits = kolibri_forward_step(m, {next}, true);
//   kolibri_reset_state(m);                                     // a new sequence
//
// The model is the sequence: every forward call appends its tokens. One
// thread uses a model at a time; its forward calls run their parallel parts
// on the process-wide pool.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "family_ops/switches.hpp"
#include "gguf/reader.hpp"
#include "mat/experts.hpp"
#include "mat/mat.hpp"

namespace torvex {

struct KolibriHparams {
  std::vector<bool> sliding;      // per layer: sliding-window layer (else full attention)
  std::vector<bool> has_indexer;  // per layer: narrows its candidates with the indexer
  std::vector<std::uint64_t> kv_source;  // per layer: the layer whose keys and values it reads
  std::uint64_t block_count = 0;
  std::uint64_t context_length = 0;
  std::uint64_t embedding_length = 0;
  std::uint64_t vocab_size = 0;
  std::uint64_t head_count = 0;
  std::uint64_t head_count_kv = 0;
  std::uint64_t key_length = 0;
  std::uint64_t expert_count = 0;
  std::uint64_t expert_used_count = 0;
  std::uint64_t leading_dense_block_count = 0;
  std::uint64_t sliding_window = 0;
  std::uint64_t indexer_top_k = 0;
  std::uint64_t indexer_candidate_block_size = 0;
  std::uint64_t indexer_candidate_top_k_blocks = 0;
  float rope_freq_base = 0;
  float rms_epsilon = 0;
};

struct KolibriDenseFfn {
  Mat ffn_gate, ffn_up, ffn_down;
};

struct KolibriMoeFfn {
  Mat ffn_gate_inp;
  std::vector<float> exp_probs_b;
  Mat ffn_gate_exps, ffn_up_exps, ffn_down_exps;
  Mat ffn_gate_shexp, ffn_up_shexp, ffn_down_shexp;
};

struct KolibriLayer {
  std::vector<float> attn_norm;
  Mat attn_q;
  std::vector<float> attn_q_norm;
  std::optional<Mat> attn_k, attn_v;        // only on a layer with its own keys and values
  std::vector<float> attn_k_norm;           // empty on a layer that shares them
  Mat attn_output;
  std::vector<float> post_attention_norm, ffn_norm, post_ffw_norm;
  std::optional<KolibriDenseFfn> dense;     // the first leading_dense_block_count layers
  std::optional<KolibriMoeFfn> moe;         // the others
};

struct KolibriModel {
  KolibriHparams hparams;
  std::vector<float> output_norm;
  std::vector<KolibriLayer> layers;
  // Per layer, per K/V head: key_length f16 values per cached position; the
  // row of absolute position p is row p - cache_base[layer].
  std::vector<std::vector<std::vector<std::uint16_t>>> k_cache, v_cache;
  std::vector<std::uint64_t> cache_base;
  // Per layer: key_length values per complete candidate block (indexer).
  std::vector<std::vector<float>> block_keys;
  std::vector<std::uint32_t> token_history;
  Mat token_embd;  // host only; one row decoded per token
  Mat output;
  float cpu_share = 0.5f;
  // The user's fixed expert split (TORVEX_DS_CPU_SHARE, TORVEX_FIXED_EXPERTS),
  // read at the first expert layer the model runs and kept.
  std::optional<ExpertSplit> expert_split;
  bool trace = false;
  // TORVEX_DS_DUMP / _PROF as the current forward step reads them, once at
  // its start.
  FamilySwitches switches;
};

// Reads and checks the configuration ("zuzuzur1." keys and the vocabulary
// size of token_embd.weight); --ctx (explicit_ctx) replaces the context
// length. Errors: "missing GGUF key {}", the full key of a value that does
// not convert, "per-layer metadata does not cover {} layers", "unsupported
// Kolibri MoE variant", "unsupported Kolibri attention shape", "layer {}:
// invalid indexer or K/V source", "missing token_embd.weight", and the
// refusal of a zero that a later division or selection would need.
Result<KolibriHparams> kolibri_read_hparams(const GgufFile& file);

// Loads every tensor of the forward, checking each one's shape against the
// configuration ("tensor {} has shape {}, expected {}"); "missing tensor {}"
// for an absent one. Nothing is computed.
Result<KolibriModel> kolibri_load_model(const GgufFile& file);

// Starts a new, empty sequence; weights, cpu_share and trace stay.
void kolibri_reset_state(KolibriModel& model);
// Keeps the first `n` positions of the state and the history (n below the
// history's length); false, with nothing changed, when a sliding layer has
// already dropped rows that the positions after n would attend to.
bool kolibri_keep_positions(KolibriModel& model, std::size_t n);

// Rounds every whole block of 16 values to the NVFP4 grid (E2M1 values under
// a shared E4M3 scale) and back, in place; a tail of fewer than 16 stays.
void nvfp4_round_trip(std::span<float> values);
// The scalar form, which nvfp4_round_trip matches bit for bit.
void nvfp4_round_trip_scalar(std::span<float> values);

}  // namespace torvex

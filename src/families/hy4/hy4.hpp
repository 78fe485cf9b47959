// The hy_v4_flash (HY4) family engine: its configuration, the loaded model
// with the one token sequence it works on.
//
//   GgufFile& file = ...;                         // opened, mapped
//   Hy4Model m = TRY(hy4_load_model(file));       // every tensor's shape checked
//   m.hparams.layer_count;                        // the blocks this engine runs
//
// The model is the sequence: the forward routines append to `tokens`,
// `kv_rows`, `pool_pending` and `pooled_keys`. One thread uses a model at a
// time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "family_ops/hyper_connection.hpp"
#include "family_ops/rope_yarn.hpp"
#include "family_ops/switches.hpp"
#include "gguf/reader.hpp"
#include "mat/experts.hpp"
#include "mat/mat.hpp"
#include "mat/q8_lanes.hpp"

namespace torvex {

// The n-gram memory of the engram blocks ("ple." and "engram." keys).
struct Hy4EngramParams {
  std::vector<std::uint64_t> layers;             // blocks that own an engram; the place is the engram index
  std::vector<std::uint64_t> layer_multipliers;  // ngram_size hash multipliers per engram index
  std::vector<std::uint64_t> head_offsets;       // first table row of each hash head
  std::vector<std::uint64_t> head_vocab_sizes;   // rows of each hash head (none is 0)
  std::vector<std::int32_t> token_map;           // engram id per token id; negative: none
  std::uint64_t ngram_size = 0;                  // at least 2
  std::uint64_t heads_per_ngram = 0;
  std::uint64_t width = 0;                       // values in one row of per_layer_token_embd
  std::uint64_t pad_token_id = 0;                // its token_map entry is not negative
};

struct Hy4Hparams {
  std::vector<std::uint64_t> head_count;      // per block run
  std::vector<bool> sliding_window_pattern;   // per block run
  std::vector<float> swiglu_clamp_exp;        // per block run
  std::optional<Hy4EngramParams> engram;
  std::uint64_t block_count = 0;              // of the file, prediction blocks included
  std::uint64_t layer_count = 0;              // block_count - nextn_predict_layers
  std::uint64_t context_length = 0;
  std::uint64_t embedding_length = 0;
  std::uint64_t vocab_size = 0;
  std::uint64_t sliding_window = 0;
  std::uint64_t key_length_mla = 0;
  std::uint64_t value_length_mla = 0;
  std::uint64_t kv_lora_rank = 0;
  std::uint64_t rope_dimension_count = 0;
  std::uint64_t expert_count = 0;
  std::uint64_t expert_used_count = 0;
  std::uint64_t leading_dense_block_count = 0;
  std::uint64_t indexer_pool = 0;             // 0: no indexer
  // Blocks chosen by score besides the tail block, in prefill and decode
  // alike: top_k / kpool - 1.
  std::uint64_t indexer_pools_by_score = 0;
  float rope_freq_base = 0;
  float rope_freq_base_swa = 0;
  float rms_epsilon = 0;
  float hc_epsilon = 0;
  float hc_magnitude = 0;
  float expert_weights_scale = 0;
  bool expert_weights_norm = false;
};

struct Hy4Indexer {
  Mat attn_k;                              // P rows over E
  std::vector<float> k_norm;               // P
  Mat compressor_value, compressor_gate;   // P rows over P
  std::vector<float> compressor_ape;       // M x P
  std::vector<float> compressor_norm;      // P
  Mat attn_q_b;                            // Hi x P rows over Q
  Mat proj;                                // Hi rows over E
};

struct Hy4DenseFfn {
  Mat gate, up, down;
};

struct Hy4ExpertFfn {
  std::vector<float> exp_probs_b;          // X
  Mat gate_inp;                            // X rows over E
  Mat gate_exps, up_exps;                  // X x F rows over r
  Mat down_exps;                           // X x r rows over F
  Mat routed_down;                         // r rows over E
  Mat routed_up;                           // E rows over r
  Mat gate_shexp, up_shexp, down_shexp;
};

struct Hy4LayerEngram {
  std::vector<float> gate, hc_scale;       // 4E each
  Mat kv;                                  // at least 4E rows over (N - 1) H c
  std::vector<float> kv_b, lookup_norm, pre_gamma;
};

// One hyper-connection site of HY4: `fn.rows` >= 8 logits (4 pre, 4 post),
// 8 `base` values and 2 `scale` values (pre, post) in the kit's record.
using Hy4HcBlock = HcBlock;


struct Hy4Layer {
  Hy4HcBlock hc_attn, hc_ffn;
  std::optional<Q8Lanes> hc_attn_lanes, hc_ffn_lanes;  // the sites' rows, where they take that form
  std::vector<float> attn_norm;
  Mat attn_q_a;
  std::vector<float> attn_q_a_norm;
  Mat attn_q_b;
  Mat attn_kv_a_mqa;
  std::vector<float> attn_kv_a_norm;
  Mat attn_k_b;  // H row blocks of L rows over D - R
  Mat attn_v_b;  // H row blocks of Dv rows over L
  std::vector<Q8Lanes> v_lanes;  // each head's block, where every one takes that form
  std::vector<float> attn_sinks;
  Mat attn_gate, attn_output;
  std::vector<float> post_attention_norm, ffn_norm, post_ffw_norm;
  std::optional<Hy4Indexer> indexer;
  std::optional<Hy4DenseFfn> dense;    // blocks below leading_dense_block_count
  std::optional<Hy4ExpertFfn> experts; // the others
  std::optional<Hy4LayerEngram> engram;
  RopeYarn rope;
  std::uint64_t head_count = 0;
  bool sliding = false;
};

struct Hy4Model {
  Hy4Hparams hparams;
  Hy4HcBlock output_hc;
  std::vector<float> output_norm;
  std::vector<Hy4Layer> layers;
  // Per block: one cache row of L + R values per position.
  std::vector<std::vector<float>> kv_rows;
  // Per indexer block: 2P values per pending position; P per pooled block.
  std::vector<std::vector<float>> pool_pending, pooled_keys;
  // Per indexer block: the 2P compressor values of every position, so that
  // a kept prefix can refill the pending positions of a cut block.
  std::vector<std::vector<float>> pool_inputs;
  // Per indexer block: the leading pooled keys the device copy still holds
  // as they are (a cut sequence lowers it).
  std::vector<std::uint64_t> pooled_synced;
  std::vector<std::uint32_t> tokens;
  // The one-token step's attention buffers, kept from step to step so that
  // they keep their room.
  struct StepBuffers {
    std::vector<const float*> rowp;
    std::vector<float> z, heads, heads_round;
  } step_buffers;
  Mat token_embd;                           // host rows
  Mat output;
  std::optional<Mat> per_layer_token_embd;  // host rows; with an engram
  float cpu_share = 0.5f;
  // The user's fixed expert split (TORVEX_DS_CPU_SHARE, TORVEX_FIXED_EXPERTS),
  // read at the first expert layer the model runs and kept.
  std::optional<ExpertSplit> expert_split;
  bool trace = false;
  // TORVEX_DS_DUMP / _PROF as the current step or chunk reads them, once at
  // its start (its trace is the model's).
  FamilySwitches switches;
};

// The configuration ("hy_v4_flash." keys, the vocabulary size of
// token_embd.weight; --ctx replaces the context length). Errors, first met
// first: "missing GGUF key {}", the full key of a value of another kind,
// "nextn_predict_layers {} is not below block_count {}", "swiglu_clamp_exp",
// "per-layer metadata does not cover {} blocks", "only 4 hyper-connection
// streams are supported", "unsupported Hy4 variant", "engram metadata is
// inconsistent", "engram.token_map", "token_map", "engram pad token is not
// mapped", "unsupported indexer pool size", "only the tail-selecting indexer
// is supported", "missing token_embd.weight", then the refusals of values the
// forward would divide by or read past (each naming its key).
Result<Hy4Hparams> hy4_read_hparams(const GgufFile& file);

// The engram ids of the "engram.token_map" elements: unsigned kinds and Bool
// as they are (U64 keeps its low 32 bits), I32 with any sign, I8, I16, I64
// only when not negative; anything else fails with "token_map".
Result<std::vector<std::int32_t>> collect_token_map(std::span<const GgufValue> elements);

// Loads every tensor of the forward with its shape checked against the
// configuration ("tensor {} has shape {}, expected {}", "missing tensor {}",
// "layer {}: a sliding-window layer cannot own an indexer", and refusals of
// inconsistent widths naming the tensor). An empty sequence, cpu_share 0.5,
// trace from TORVEX_DS_TRACE.
Result<Hy4Model> hy4_load_model(const GgufFile& file);


}  // namespace torvex

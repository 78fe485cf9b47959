// The deepseek41 configuration: every "deepseek41." key the engine reads, the
// per-layer key/value and indexer sources resolved, the optional n-gram
// memory description, and the table of tensors a file must hold.
//
//   DeepseekHparams h = TRY(deepseek_read_hparams(file));
//   TRY(deepseek_check_tensors(h, file));       // every problem at once
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "gguf/reader.hpp"

namespace torvex {

// The n-gram memory ("ple.*" and "engram.*" keys).
struct EngramConfig {
  std::vector<std::uint64_t> ple_layers;  // strictly increasing layer indices
  std::uint64_t ngram_size = 0;           // orders 2 .. ngram_size
  std::uint64_t heads_per_ngram = 0;
  std::vector<std::uint64_t> multipliers;       // ngram_size per listed layer
  std::vector<std::uint64_t> head_offsets;      // per (layer, order, head): first table row
  std::vector<std::uint64_t> head_vocab_sizes;  // per (layer, order, head): table rows
  std::vector<std::int32_t> token_map;          // memory id per token id; negative: unmapped
  std::uint64_t pad_token_id = 0;
  std::uint64_t n_embd_ple = 0;  // values of one table row
};

struct DeepseekHparams {
  std::uint64_t n_layer = 0, n_embd = 0, n_head = 0, head_dim = 0, n_rot = 0;
  std::uint64_t q_lora_rank = 0, n_groups = 0, out_lora_rank = 0, n_vocab = 0;
  float rms_eps = 0;
  std::uint64_t window = 0;
  std::vector<std::uint8_t> compress_codes;  // 0, 1 or 2 per layer
  std::vector<std::int32_t> kv_src, index_src;  // per layer; -1: none
  std::int32_t idx_candidate_source = -1;
  std::uint64_t hc_n = 0;
  float hc_eps = 0;
  std::uint64_t hc_sinkhorn_iters = 0;
  std::uint64_t n_expert = 0, n_expert_used = 0, n_ff_exp = 0, n_expert_shared = 0;
  std::uint32_t gating_func = 0;
  bool weights_norm = false;
  float expert_weights_scale = 0;
  std::vector<float> swiglu_clamp_exp, swiglu_clamp_shexp;
  float rope_freq_base = 0, compress_rope_freq_base = 0, rope_scaling_factor = 0;
  std::uint64_t rope_orig_ctx = 0;
  float yarn_beta_fast = 0, yarn_beta_slow = 0;
  std::uint64_t idx_n_head = 0, idx_head_dim = 0, idx_top_k = 0, idx_block_size = 0, idx_top_k_blocks = 0;
  std::optional<EngramConfig> engram;
};

// Reads and checks the configuration. Errors, each alone: "missing GGUF key
// {}", "architecture '{}' is not deepseek41", the bare full key for a value
// of the wrong kind, "compress_ratios has {} entries for {} layers",
// "kv/index source layer out of range", "source layer {} has compress ratio
// 0", "layer {}: compress ratio code {}", "layer {}: ratio {} without a
// matching kv/index source", "engram metadata is inconsistent",
// "engram.token_map", "engram layers or pad token out of range", "missing
// token_embd.weight", "only 4 hyper-connection streams are supported",
// "swiglu clamp arrays too short", "bad attention dimensions", "rope dims
// must be even and at most the head width"; and the refusals of values the
// forward pass would divide by or index with (an n-gram order below 2, a
// head vocabulary of 0, no experts), each naming its key.
Result<DeepseekHparams> deepseek_read_hparams(const GgufFile& file);

// One entry of the tensor table: its name and dimensions, row length first.
struct DeepseekTensor {
  std::string name;
  std::vector<std::uint64_t> dims;
};

// The tensors a file with this configuration must hold, in table order.
std::vector<DeepseekTensor> deepseek_tensor_names(const DeepseekHparams& h);

// Every entry of the table against the file's tensor directory (names,
// dimensions, encodings; no data is read): "{} tensor problems:\n{}" with
// one line per problem ("missing tensor {}", "{}: dims [..], expected
// [..]", "{}: {encoding refusal}").
Result<void> deepseek_check_tensors(const DeepseekHparams& h, const GgufFile& file);

// The check command's line (without its newline).
std::string deepseek_check_line(const DeepseekHparams& h, const GgufFile& file);

}  // namespace torvex

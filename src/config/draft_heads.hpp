// The settings records of draft heads that a model configuration can carry.
// The configuration reader always leaves them absent; the model loader fills
// them in when a companion file holds an EAGLE3 head or a DFlash draft.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace torvex {

// Settings of an EAGLE3 draft head (one layer past the target's last one).
struct Eagle3Config {
  std::vector<std::int32_t> d2t;  // target token id per draft token id
  std::array<std::uint64_t, 3> extract_layers{};
  std::uint64_t n_ff = 0;
  std::uint64_t n_head = 0;
  std::uint64_t n_head_kv = 0;
  std::uint64_t head_dim = 0;
  std::uint64_t n_rot = 0;
  std::uint64_t draft_vocab = 0;
  float rope_base = 0.0f;
  float eps = 0.0f;
  bool norm_before_residual = false;
  bool rope_neox = true;
  bool operator==(const Eagle3Config&) const = default;
};

// Settings of a DFlash draft model.
struct DFlashConfig {
  std::vector<std::uint64_t> target_layer_ids;  // 0-based target layers
  std::vector<bool> layer_swa;                   // per draft layer
  std::uint64_t block_size = 16;
  std::uint64_t n_layer = 0;
  std::uint64_t n_embd = 0;
  std::uint64_t n_ff = 0;
  std::uint64_t n_head = 0;
  std::uint64_t n_head_kv = 0;
  std::uint64_t head_dim = 0;
  std::uint64_t n_rot = 0;
  std::uint64_t sliding_window = 0;
  std::uint64_t conv_kernel_size = 0;
  std::uint64_t conv_group_size = 0;
  std::uint64_t selector_rank = 0;
  std::uint64_t selector_top_k = 0;
  std::uint32_t mask_token_id = 0;
  float rope_base = 0.0f;
  float eps = 0.0f;
  float input_embedding_scale = 1.0f;
  float output_multiplier = 1.0f;
  bool operator==(const DFlashConfig&) const = default;
};

}  // namespace torvex

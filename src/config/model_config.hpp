// The configuration of the main architecture, read from a model file's
// metadata and tensor directory before any tensor is touched.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "config/draft_heads.hpp"
#include "config/hadamard.hpp"

namespace torvex {

struct GgufFile;

// The kind of one main layer.
enum class LayerKind : std::uint8_t {
  Delta = 0,  // recurrent delta-rule layer
  Attn = 1,   // full attention
};

// "Attn" or "Delta".
const char* layer_kind_name(LayerKind kind);

// A tensor-name alias: a name ending in `suffix` may be found under the
// same name with the suffix replaced by `replacement`.
struct TensorAlias {
  std::string_view suffix;
  std::string_view replacement;
  bool operator==(const TensorAlias&) const = default;
};

// Fields in declaration order; the debug text follows this order.
struct ModelConfig {
  std::string arch;
  std::uint64_t n_layer = 0;   // main layers: block_count - n_nextn
  std::uint64_t n_nextn = 0;   // next-token-prediction blocks after the main stack
  std::uint64_t n_embd = 0;
  std::uint64_t n_head = 0;
  std::uint64_t n_head_kv = 0;
  std::uint64_t head_dim = 0;
  std::uint64_t n_rot = 0;
  std::optional<std::array<std::uint64_t, 4>> mrope_sections;
  float rope_base = 10000.0f;
  float eps = 0.0f;
  std::uint64_t n_vocab = 0;
  std::uint64_t n_ff = 0;
  std::uint64_t n_expert = 0;
  std::uint64_t n_expert_used = 0;
  std::uint64_t n_ff_exp = 0;
  std::uint64_t n_ff_shexp = 0;
  std::uint64_t n_dense = 0;
  float expert_weights_scale = 0.0f;
  bool router_sigmoid = false;
  std::optional<Hadamard> hadamard;
  std::uint64_t n_swa = 0;
  std::vector<bool> swa;         // one flag per main layer
  std::vector<bool> rope_layer;  // one flag per main layer
  bool attn_sinks = false;
  std::uint64_t ssm_d_inner = 0;
  std::uint64_t ssm_d_state = 0;
  std::uint64_t ssm_n_group = 0;  // key heads of a delta layer
  std::uint64_t ssm_dt_rank = 0;  // value heads of a delta layer
  std::uint64_t ssm_conv = 0;
  std::uint64_t hc_n = 0;
  std::uint64_t hc_rank = 0;
  std::uint64_t mhc_streams = 0;              // 0, 2 or 4
  std::vector<std::uint8_t> mhc_layer_kinds;  // one code per main layer, or empty
  std::vector<std::uint64_t> phys_layer;      // block whose weights each main layer uses
  std::uint64_t n_embd_ple = 0;
  std::uint64_t idx_n_head = 0;
  std::uint64_t idx_head_dim = 0;
  std::uint64_t idx_top_k = 0;
  std::vector<LayerKind> layers;  // kind of each main layer
  // The query projection also yields an output gate (2 x head_dim per head).
  bool q_gate = false;
  // Set: value head h uses key head h / (ssm_dt_rank / ssm_n_group);
  // clear: key head h mod ssm_n_group.
  bool k_interleave = false;
  std::vector<TensorAlias> aliases;  // a fixed table per architecture
  std::optional<Eagle3Config> eagle3;
  std::optional<DFlashConfig> dflash;

  bool operator==(const ModelConfig&) const = default;
};

// Bits of a mhc_layer_kinds code.
inline constexpr std::uint8_t kMhcLoopStart = 1;
inline constexpr std::uint8_t kMhcLoopEnd = 2;
inline constexpr std::uint8_t kMhcLoopInner = 4;

// Reads the configuration from the metadata and tensor directory; reads no
// tensor data and changes nothing. Each refusal is one error message naming
// the key or tensor (see the implementation for the list).
Result<ModelConfig> read_model_config(const GgufFile& file);

// The multi-line debug text that the model-information command prints.
std::string model_config_debug(const ModelConfig& config);

// A 32-bit float in its shortest round-trip decimal form with at least one
// digit after the point ("10000.0"), or in exponent form ("1e-6", "1.5e16")
// when its magnitude is at least 1e16 or non-zero and below 1e-4.
std::string debug_real(float value);

}  // namespace torvex

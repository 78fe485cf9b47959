// Weight tensors of a generic model by name and layer.
//
// ModelWeights sits on an opened model file and an optional companion draft
// file. Lookups go to the override map first (split fused tensors, imported
// draft tensors, repacked and LoRA-merged copies), then to the model file and
// the companion, trying the architecture's name aliases. A weight "x.weight"
// may carry a one-element F32 tensor "x.scale" whose value becomes the view's
// scale. The GgufFile objects must outlive the ModelWeights, and views must
// not outlive either.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "base/platform.hpp"
#include "config/model_config.hpp"
#include "weights/view.hpp"

namespace torvex {

struct GgufFile;

namespace weights_detail {
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
struct NameEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};
}  // namespace weights_detail

template <class V>
using NameMap = std::unordered_map<std::string, V, weights_detail::NameHash, weights_detail::NameEq>;
using NameSet = std::unordered_set<std::string, weights_detail::NameHash, weights_detail::NameEq>;

struct ModelWeights {
  // Block index of each logical layer; a layer past the end is its own block.
  std::vector<std::uint64_t> phys_layer;
  // Repacked copies (PTQ1_0 -> PTQ1_0R); kept as long as the weights.
  std::vector<std::vector<std::uint8_t>> owned;
  // The CPU products' repacked rows on large pages (pack_rows_for_cpu); a
  // copy of the weights shares them.
  std::vector<std::shared_ptr<const LargePageRoom>> rooms;
  const GgufFile* file = nullptr;
  // Tried in table order when a name is absent.
  std::vector<TensorAlias> aliases;
  // Consulted before the files.
  NameMap<TensorView> overrides;
  // F32 data of LoRA-merged tensors; each entry owns what its override views.
  NameMap<std::vector<float>> merged;
  NameSet merged_names;
  const GgufFile* companion = nullptr;
  // The de-interleaved halves of grouped beta/alpha tensors.
  std::vector<std::vector<std::uint8_t>> split_copies;
  // Routed experts per stacked expert tensor (the configuration's count).
  std::uint64_t n_expert = 0;
};

// Reads the configuration (its errors come back unchanged), then splits the
// fused tensors and imports a companion draft file. Errors name the tensor:
// "blk.{}.hc_{}_down_inject: {} rows, expected {}", "blk.{}.attn_qkv_gate: {}
// rows, expected {}", "blk.{}.ssm_beta_alpha: {} rows for {}", "blk.{}.ssm_ba:
// {} rows, {} bytes for group_count {}, time_step_rank {}", and "tensor {}: {}
// rows for {} experts" for a stacked expert tensor whose rows do not divide
// into the configured experts.
Result<ModelWeights> load_model_weights(const GgufFile& file, const GgufFile* companion = nullptr);
// The same with a configuration already read from `file`.
Result<ModelWeights> build_model_weights(const GgufFile& file, const GgufFile* companion, const ModelConfig& config);

// A tensor by full name. Errors: "missing tensor {}"; a refused encoding with
// the context "tensor {}"; "tensor {} has no dimensions".
Result<TensorView> weights_tensor(const ModelWeights& w, std::string_view name);
// "blk.{layer}.{name}" if the layer has that tensor itself, else the tensor
// of the layer's block "blk.{block}.{name}" (whose error is returned).
Result<TensorView> layer_tensor(const ModelWeights& w, std::uint64_t layer, std::string_view name);

// Whether every tensor of the model file and the companion has an encoding
// this build reads. Refused tensors of layers numbered first_mtp_layer or
// above give false (the model loads without those layers); any other refusal
// is the error with the context "tensor {}".
Result<bool> check_tensor_types(const ModelWeights& w, std::uint64_t first_mtp_layer);

// The distinct encodings GPU pipelines must serve for a file, in order of
// first appearance by tensor name (F16 counts as F32 except for stacked
// expert and "dflash." tensors, which are left out).
std::vector<QuantType> weight_types_in_use(const GgufFile& file);

// An address range inside a mapping or an owned copy.
struct ByteRange {
  const std::uint8_t* addr = nullptr;
  std::uint64_t len = 0;
};

// The bytes of expert e of a stacked expert tensor: [e * b, (e + 1) * b) with
// b = row_bytes(quant, ne0) * (ne1 / n_expert). A range past the data (or an
// expert id outside the count) is a broken invariant.
ByteRange expert_slice(const TensorView& view, std::uint64_t n_expert, std::uint64_t expert);

// The expert ranges of one layer, name after name (names not found are
// passed over), each name's experts in list order.
struct ExpertSliceIter {
  const ModelWeights* weights = nullptr;
  std::uint64_t layer = 0;
  std::span<const std::string> names;
  std::span<const std::uint32_t> experts;
  std::size_t name_index = 0;
  std::size_t expert_index = 0;
  std::optional<TensorView> current;
};
ExpertSliceIter expert_slices(const ModelWeights& w, std::uint64_t layer, std::span<const std::string> names,
                              std::span<const std::uint32_t> experts);
std::optional<ByteRange> expert_slice_iter_next(ExpertSliceIter& it);

}  // namespace torvex

#include "model/tensors.hpp"

#include <fmt/core.h>

namespace torvex {

bool has_weight(const ModelWeights& w, std::string_view name) { return weights_tensor(w, name).has_value(); }

bool has_layer_weight(const ModelWeights& w, std::uint64_t layer, std::string_view name) {
  return layer_tensor(w, layer, name).has_value();
}

std::span<const float> weight_floats(std::vector<std::vector<float>>& owned, const TensorView& v) {
  const std::uint64_t n = v.ne0 * v.ne1;
  if (v.quant == QuantType::F32 && v.scale == 1.0f && reinterpret_cast<std::uintptr_t>(v.data) % 4 == 0 &&
      v.len >= n * 4)
    return {reinterpret_cast<const float*>(v.data), n};
  owned.push_back(dequantize_tensor(v));
  return owned.back();
}

TensorView expert_view(const TensorView& stacked, std::uint64_t n_expert, std::uint64_t e) {
  TensorView v = stacked;
  v.ne1 = stacked.ne1 / n_expert;
  v.len = v.ne1 * row_bytes(stacked.quant, stacked.ne0);
  v.data = stacked.data + e * v.len;
  v.x8 = nullptr;
  v.x8_len = 0;
  return v;
}

}  // namespace torvex

/*
 * Finds named tensors, reads short ones as floats and cuts single experts out of stacked ones. The
 * spans and views only borrow memory, from the tensor data or the caller's `owned`, so those must
 * outlive them.
 */
#include "model/tensors.hpp"

#include <fmt/core.h>

#include "cpu_moe/gemm_rows.hpp"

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
  // Spans handed out earlier stay valid when `owned` grows: its inner vectors are moved and keep
  // their buffers.
  owned.push_back(dequantize_tensor(v));
  return owned.back();
}

TensorView expert_view(const TensorView& stacked, std::uint64_t n_expert, std::uint64_t e) {
  TensorView v = stacked;
  v.ne1 = stacked.ne1 / n_expert;
  v.len = v.ne1 * row_bytes(stacked.quant, stacked.ne0);
  v.data = stacked.data + e * v.len;
  // The copied pointer covers the whole stack, so it stays cleared unless this expert's groups are
  // found below.
  v.x8 = nullptr;
  v.x8_len = 0;
  // Experts repacked whole at load: expert e's groups follow those of the
  // experts before it.
  const std::uint8_t code = quant_code(stacked.quant);
  const std::size_t group_bytes = x8_group_bytes(code), block_bytes = x8_block_bytes(code);
  if (stacked.x8 != nullptr && v.ne1 % 8 == 0 && group_bytes != 0 && block_bytes != 0) {
    // Groups of eight rows, times blocks in a row, times bytes per group: 64 rows make 8 groups.
    const std::uint64_t per = v.ne1 / 8 * (row_bytes(stacked.quant, stacked.ne0) / block_bytes) * group_bytes;
    if ((e + 1) * per <= stacked.x8_len) {
      v.x8 = stacked.x8 + e * per;
      v.x8_len = per;
    }
  }
  return v;
}

}  // namespace torvex

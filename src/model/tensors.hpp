// Helpers over the weight tensors the model reads: presence tests, short
// vectors as floats, and the views of single experts in stacked tensors.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "weights/products.hpp"
#include "weights/view.hpp"
#include "weights/weights.hpp"

namespace torvex {

bool has_weight(const ModelWeights& w, std::string_view name);
bool has_layer_weight(const ModelWeights& w, std::uint64_t layer, std::string_view name);

// The values of a short tensor as floats: in place for an aligned F32 tensor
// with scale 1, else decoded into a copy appended to `owned`.
std::span<const float> weight_floats(std::vector<std::vector<float>>& owned, const TensorView& v);

// Expert e's rows of a stacked tensor of n experts (whole experts checked at
// load), with the expert's eight-row groups when the stacked tensor was
// repacked at load (pack_rows_for_cpu).
TensorView expert_view(const TensorView& stacked, std::uint64_t n_expert, std::uint64_t e);

}  // namespace torvex

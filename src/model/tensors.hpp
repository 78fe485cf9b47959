// Weight tensors of the model by name: the narrow lookup the model code
// reads its tensors through, and the plain float products over dequantised
// rows. A view never owns its bytes; the GgufFile (and, for owned copies,
// the WeightSet) must outlive it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/model_config.hpp"
#include "quant/quant_type.hpp"

namespace torvex {

struct GgufFile;

// One weight tensor: rows of ne0 values, ne1 rows (the product of the further
// dimensions), every decoded value times `scale`.
struct WeightView {
  const std::uint8_t* data = nullptr;
  std::uint64_t len = 0;
  std::uint64_t ne0 = 0;
  std::uint64_t ne1 = 0;
  float scale = 1.0f;
  QuantType quant = QuantType::F32;

  std::uint64_t row_len() const { return row_bytes(quant, ne0); }
  const std::uint8_t* row(std::uint64_t r) const { return data + r * row_len(); }
};

// The tensors of one model file.
struct WeightSet {
  const GgufFile* file = nullptr;
  std::vector<TensorAlias> aliases;
  std::vector<std::uint64_t> phys_layer;
  // Decoded copies of short vectors that are not stored as aligned F32.
  std::vector<std::vector<float>> owned_floats;
};

WeightSet weight_set(const GgufFile& file, const ModelConfig& config);

// A tensor by whole name (aliases tried when absent). The scale comes from a
// one-element F32 "{stem}.scale" when the name ends in ".weight". Errors:
// "missing tensor {}"; a refused encoding or bad extent with "tensor {}".
Result<WeightView> find_weight(const WeightSet& w, std::string_view name);
bool has_weight(const WeightSet& w, std::string_view name);
// "blk.{layer}.{name}", then the name in the layer's shared block.
Result<WeightView> find_layer_weight(const WeightSet& w, std::uint64_t layer, std::string_view name);
bool has_layer_weight(const WeightSet& w, std::uint64_t layer, std::string_view name);

// The values of a short tensor as floats: in place for an aligned F32 tensor
// with scale 1, else decoded into a copy kept in `w`.
std::span<const float> weight_floats(WeightSet& w, const WeightView& v);

// Row r of a view decoded into out (ne0 values) and scaled.
void decode_weight_row(const WeightView& v, std::uint64_t r, std::span<float> out);

// Expert e's rows of a stacked tensor of n experts.
WeightView expert_view(const WeightView& stacked, std::uint64_t n_expert, std::uint64_t e);

// The float dot products of the dequantising products: `dot_sequential`
// sums in index order from -0.0; `dot_grouped` keeps two 8-lane partial sums
// over each group of 16 and adds the leftover elements in index order.
float dot_sequential(const float* a, const float* b, std::size_t n);
float dot_grouped(const float* a, const float* b, std::size_t n);

// y[r] = dot_sequential(row r, x), rows in chunks of 16 on the worker pool.
void float_matvec(const WeightView& w, std::span<const float> x, std::span<float> y);
// Y[j][r] = dot_grouped(row r, X[j]); each row decoded once for all inputs.
void float_matmul(const WeightView& w, std::span<const float> x, std::size_t b, std::span<float> y);

}  // namespace torvex

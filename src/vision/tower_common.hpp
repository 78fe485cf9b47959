// Lookups and small helpers shared by the vision towers (for the module's
// own sources): tensors checked against the widths a tower needs, products
// into new vectors, bias adds from a named tensor.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "quant/dequant.hpp"
#include "vision/products.hpp"
#include "vision/projector.hpp"
#include "vision/tensor_ops.hpp"

namespace torvex::tower {

inline float dot(const float* a, const float* b, std::size_t n) {
  float s = 0.0f;
  for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

// The first row of a bias tensor, n values times its scale.
inline Result<std::vector<float>> bias_row(const VisionProjector& p, std::string_view name, std::uint64_t n) {
  const TensorView t = TRY(mmproj_tensor(p, name));
  if (t.ne0 < n) return fail("tensor {} has {} values, the tower needs {}", name, t.ne0, n);
  std::vector<float> out(n);
  dequantize_row(t.quant, t.data, row_bytes(t.quant, t.ne0), out.data(), n);
  if (t.scale != 1.0f)
    for (float& f : out) f *= t.scale;
  return out;
}

inline Result<std::vector<float>> vector_of(const VisionProjector& p, std::string_view name, std::uint64_t n) {
  std::vector<float> v = TRY(mmproj_tensor_f32(p, name));
  if (v.size() < n) return fail("tensor {} has {} values, the tower needs {}", name, v.size(), n);
  return v;
}

inline Result<TensorView> matrix_of(const VisionProjector& p, std::string_view name, std::uint64_t cols,
                             std::uint64_t rows) {
  const TensorView t = TRY(mmproj_tensor(p, name));
  if (t.ne0 != cols || t.ne1 != rows)
    return fail("tensor {} is {}x{}, the tower needs {}x{}", name, t.ne0, t.ne1, cols, rows);
  return t;
}

inline Result<std::vector<float>> product(const TensorView& w, std::span<const float> x, std::uint64_t n) {
  std::vector<float> out(n * w.ne1);
  TRY(vision_matmul(w, x, n, out));
  return out;
}

// Adds the named bias tensor's first row to every row of x.
inline Result<void> add_bias(const VisionProjector& p, std::string_view name, std::vector<float>& x,
                             std::uint64_t width) {
  const TensorView t = TRY(mmproj_tensor(p, name));
  if (t.ne0 < width) return fail("tensor {} has {} values, the tower needs {}", name, t.ne0, width);
  vision_add_bias(x, width, t);
  return {};
}

}  // namespace torvex::tower

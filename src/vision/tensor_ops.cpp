/*
 * Implements the row arithmetic of the towers on the CPU and prepares weights for a device. The
 * norms and the bias add cut a flat vector into rows with row_count and share the rows among pool
 * threads; each range writes only its own rows, so no locking is needed. A last row shorter than
 * the width is processed with the values it has.
 */
#include "vision/tensor_ops.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/pool.hpp"
#include "quant/dequant.hpp"
#include "quant/quant_type.hpp"

namespace torvex {
namespace {

// Rounds up so that a partial last row counts: 10 values at width 4 make 3 rows, the last with 2
// values. Width 0 gives no rows instead of dividing by zero.
std::uint64_t row_count(std::size_t len, std::uint64_t width) { return width == 0 ? 0 : (len + width - 1) / width; }

// Needs n of at least 1, which holds because row_count yields no empty rows. A positive eps inside
// the root keeps the factor finite for a row of zeros.
float rms_factor(const float* x, std::size_t n, float eps) {
  float s = 0.0f;
  for (std::size_t i = 0; i < n; ++i) s += x[i] * x[i];
  return 1.0f / std::sqrt(s / static_cast<float>(n) + eps);
}

}  // namespace

std::vector<float> vision_rms_norm(std::span<const float> x, std::uint64_t width, std::span<const float> w, float eps) {
  const std::uint64_t rows = row_count(x.size(), width);
  // The output is padded to whole rows. Columns past the end of w, or past a short last row, keep
  // this zero.
  std::vector<float> out(rows * width, 0.0f);
  parallel_for(rows, 0, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) {
      const float* row = x.data() + r * width;
      const std::size_t n = std::min<std::size_t>(width, x.size() - r * width);
      const float f = rms_factor(row, n, eps);
      const std::size_t m = std::min<std::size_t>(n, w.size());
      float* o = out.data() + r * width;
      for (std::size_t i = 0; i < m; ++i) o[i] = (f * row[i]) * w[i];
    }
  });
  return out;
}

std::vector<float> vision_rms_norm_plain(std::span<const float> x, std::uint64_t width, float eps) {
  const std::uint64_t rows = row_count(x.size(), width);
  // Unlike the weighted version, the output has exactly the length of x, without padding of a
  // short last row.
  std::vector<float> out(x.size());
  parallel_for(rows, 0, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) {
      const float* row = x.data() + r * width;
      const std::size_t n = std::min<std::size_t>(width, x.size() - r * width);
      const float f = rms_factor(row, n, eps);
      for (std::size_t i = 0; i < n; ++i) out[r * width + i] = f * row[i];
    }
  });
  return out;
}

std::vector<float> vision_layer_norm(std::span<const float> x, std::uint64_t width, std::span<const float> w,
                                     std::span<const float> b, float eps) {
  const std::uint64_t rows = row_count(x.size(), width);
  std::vector<float> out(rows * width, 0.0f);
  parallel_for(rows, 0, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t r = lo; r < hi; ++r) {
      const float* row = x.data() + r * width;
      const std::size_t n = std::min<std::size_t>(width, x.size() - r * width);
      float sum = 0.0f;
      for (std::size_t i = 0; i < n; ++i) sum += row[i];
      // The mean must be complete before the variance pass. Both divide by n, the values present:
      // a row of 1 and 3 has mean 2 and variance 1, and so becomes about -1 and 1 before weight
      // and bias.
      const float mean = sum / static_cast<float>(n);
      float var = 0.0f;
      for (std::size_t i = 0; i < n; ++i) {
        const float d = row[i] - mean;
        var += d * d;
      }
      var = var / static_cast<float>(n);
      const float f = 1.0f / std::sqrt(var + eps);
      // Columns lacking either a weight or a bias stay zero in the output.
      const std::size_t m = std::min({n, w.size(), b.size()});
      float* o = out.data() + r * width;
      for (std::size_t i = 0; i < m; ++i) o[i] = ((row[i] - mean) * f) * w[i] + b[i];
    }
  });
  return out;
}

void vision_add_bias(std::vector<float>& x, std::uint64_t width, const TensorView& bias) {
  // Starts at zero so that a bias shorter than the width leaves the remaining columns of x
  // unchanged.
  std::vector<float> v(width, 0.0f);
  dequantize_row(bias.quant, bias.data, std::min<std::uint64_t>(bias.len, row_bytes(bias.quant, bias.ne0)), v.data(),
                 std::min<std::uint64_t>(width, bias.ne0));
  if (bias.scale != 1.0f)
    for (float& f : v) f *= bias.scale;
  const std::uint64_t rows = row_count(x.size(), width);
  parallel_for(rows, 0, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) {
      const std::size_t n = std::min<std::size_t>(width, x.size() - r * width);
      float* row = x.data() + r * width;
      for (std::size_t i = 0; i < n; ++i) row[i] = v[i] + row[i];
    }
  });
}

std::vector<float> vision_tensor_f32(const TensorView& t) {
  std::vector<float> out(t.ne0 * t.ne1, 0.0f);
  const std::uint64_t rb = row_bytes(t.quant, t.ne0);
  parallel_for(t.ne1, 0, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) {
      float* o = out.data() + r * t.ne0;
      // Each row is decoded on its own from byte offset r * rb, which requires rows made of whole
      // quant blocks, as mmproj_tensor checks.
      dequantize_row(t.quant, t.data + r * rb, rb, o, t.ne0);
      if (t.scale != 1.0f)
        for (std::uint64_t i = 0; i < t.ne0; ++i) o[i] *= t.scale;
    }
  });
  return out;
}

Result<std::vector<std::vector<float>>> split_encoder_rows(std::vector<float> flat, std::uint64_t rows,
                                                           std::uint64_t width) {
  // The exact size check keeps the iterator ranges below within flat.
  if (flat.size() != rows * width) return fail("encoder output {} is not {}x{}", flat.size(), rows, width);
  std::vector<std::vector<float>> out(rows);
  for (std::uint64_t j = 0; j < rows; ++j)
    out[j].assign(flat.begin() + static_cast<std::ptrdiff_t>(j * width),
                  flat.begin() + static_cast<std::ptrdiff_t>((j + 1) * width));
  return out;
}

float vision_activation(float x, VisionActivation kind) {
  switch (kind) {
    case VisionActivation::GeluTanh: {
      const float u = (x * 0.7978846f) * (1.0f + x * (x * 0.044715f));
      return (x * 0.5f) * (1.0f + std::tanh(u));
    }
    case VisionActivation::GeluErf: {
      // Approximates erf with a polynomial in t times exp(-y * y). It is evaluated for |y| and the
      // sign is put back afterwards, since erf is odd. At x = 0, t is 1 and p sums to about 1, so
      // erf and the result are about 0.
      const float y = x / 1.4142135f;
      const float t = 1.0f / (1.0f + std::fabs(y) * 0.3275911f);
      const float p =
          t * (0.2548296f + t * (-0.28449672f + t * (1.4214138f + t * (-1.4531521f + t * 1.0614054f))));
      const float e = 1.0f - p * std::exp(-y * y);
      const float erf = y >= 0.0f ? e : -e;
      return (x * 0.5f) * (1.0f + erf);
    }
    // x times a sigmoid of 1.702 x; for x = 1 that is about 0.846.
    case VisionActivation::QuickGelu: return x * (1.0f / (1.0f + std::exp(x * -1.702f)));
    case VisionActivation::Silu: return x / (1.0f + std::exp(-x));
  }
  // A kind without a case above passes the value through unchanged.
  return x;
}

void vision_activate_all(std::vector<float>& x, VisionActivation kind) {
  parallel_for(x.size(), 0, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) x[i] = vision_activation(x[i], kind);
  });
}

Result<std::pair<DeviceMatrix, std::uint64_t>> upload_vision_matrix(Backend& backend, const TensorView& t) {
  // A row length that is already a multiple of 64 needs no host copy. The rounding further down
  // relies on this return, as it would widen 64 to 128.
  if (t.ne0 % 64 == 0) {
    DeviceMatrix m = TRY(backend.upload_matrix(t));
    return std::pair{std::move(m), t.ne0};
  }
  // Rounds up to the next multiple: 100 becomes 64 + 64 = 128. The added columns are zero, so they
  // add nothing to a product.
  const std::uint64_t cols = t.ne0 / 64 * 64 + 64;
  DeviceMatrix m;
  m.rows = t.ne1;
  m.cols = cols;
  std::vector<std::uint8_t> host;
  // These types have a fixed size per value, so rows can be copied as stored and padded with zero
  // bytes, which read as 0.0 in both. The scale is not applied and travels with the matrix.
  if (t.quant == QuantType::F32 || t.quant == QuantType::BF16) {
    const std::uint64_t row = t.len / t.ne1;
    const std::uint64_t per_value = row / t.ne0;
    host.assign(t.ne1 * cols * per_value, 0);
    for (std::uint64_t r = 0; r < t.ne1; ++r) std::memcpy(host.data() + r * cols * per_value, t.data + r * row, row);
    m.type = t.quant;
    m.scale = t.scale;
  } else {
    // Block-quantized rows cannot be widened value by value, so other types are decoded to f32
    // first.
    host.assign(t.ne1 * cols * sizeof(float), 0);
    const std::uint64_t rb = row_bytes(t.quant, t.ne0);
    for (std::uint64_t r = 0; r < t.ne1; ++r) {
      float* o = reinterpret_cast<float*>(host.data()) + r * cols;
      dequantize_row(t.quant, t.data + r * rb, rb, o, t.ne0);
      if (t.scale != 1.0f)
        for (std::uint64_t i = 0; i < t.ne0; ++i) o[i] *= t.scale;
    }
    m.type = QuantType::F32;
    // The scale is already multiplied into the values above; passing it on would apply it twice.
    m.scale = 1.0f;
  }
  m.buffer = TRY(backend.alloc(host.size()));
  TRY(backend.upload(host.data(), host.size(), m.buffer, 0));
  // The address exists only once the buffer has been allocated, so it is set last.
  m.data = m.buffer.addr;
  return std::pair{std::move(m), cols};
}

}  // namespace torvex

#include "model/tensors.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "base/pool.hpp"
#include "gguf/model_file.hpp"
#include "gguf/reader.hpp"
#include "quant/dequant.hpp"

namespace torvex {

WeightSet weight_set(const GgufFile& file, const ModelConfig& config) {
  WeightSet w;
  w.file = &file;
  w.aliases = config.aliases;
  w.phys_layer = config.phys_layer;
  return w;
}

namespace {

const TensorInfo* lookup(const WeightSet& w, std::string_view name) {
  auto it = w.file->tensors.find(std::string(name));
  if (it != w.file->tensors.end()) return &it->second;
  for (const TensorAlias& a : w.aliases) {
    if (!name.ends_with(a.suffix)) continue;
    std::string other(name.substr(0, name.size() - a.suffix.size()));
    other += a.replacement;
    it = w.file->tensors.find(other);
    if (it != w.file->tensors.end()) return &it->second;
  }
  return nullptr;
}

float companion_scale(const WeightSet& w, std::string_view name) {
  constexpr std::string_view kSuffix = ".weight";
  if (!name.ends_with(kSuffix)) return 1.0f;
  std::string stem(name.substr(0, name.size() - kSuffix.size()));
  auto it = w.file->tensors.find(stem + ".scale");
  if (it == w.file->tensors.end() || it->second.ggml_type != 0) return 1.0f;
  auto bytes = tensor_bytes_checked(*w.file, it->second, 4);
  if (!bytes) return 1.0f;
  float s;
  std::memcpy(&s, bytes->data(), 4);
  return s;
}

std::uint64_t block_of(const WeightSet& w, std::uint64_t layer) {
  return layer < w.phys_layer.size() ? w.phys_layer[layer] : layer;
}

}  // namespace

Result<WeightView> find_weight(const WeightSet& w, std::string_view name) {
  const TensorInfo* t = lookup(w, name);
  if (!t) return fail("missing tensor {}", name);
  const std::string ctx = fmt::format("tensor {}", name);
  const QuantType q = TRY_CTX(quant_type_from_ggml(t->ggml_type), ctx);
  TRY_CTX(require_decodable(q), ctx);
  if (t->dims.empty()) return fail("tensor {} has no dimensions", name);
  WeightView v;
  v.quant = q;
  v.ne0 = t->dims[0];
  v.ne1 = 1;
  for (std::size_t i = 1; i < t->dims.size(); ++i)
    if (__builtin_mul_overflow(v.ne1, t->dims[i], &v.ne1)) return fail("tensor {}: too many rows", name);
  if (v.ne0 % block_size(q) != 0)
    return fail("tensor {}: row length {} is not a whole number of {} blocks", name, v.ne0, quant_type_name(q));
  std::uint64_t len = 0;
  if (__builtin_mul_overflow(row_bytes(q, v.ne0), v.ne1, &len)) return fail("tensor {}: too large", name);
  auto bytes = TRY_CTX(tensor_bytes_checked(*w.file, *t, len), ctx);
  v.data = bytes.data();
  v.len = len;
  v.scale = companion_scale(w, name);
  return v;
}

bool has_weight(const WeightSet& w, std::string_view name) { return lookup(w, name) != nullptr; }

Result<WeightView> find_layer_weight(const WeightSet& w, std::uint64_t layer, std::string_view name) {
  const std::uint64_t b = block_of(w, layer);
  if (b != layer) {
    std::string own = fmt::format("blk.{}.{}", layer, name);
    if (has_weight(w, own)) return find_weight(w, own);
  }
  return find_weight(w, fmt::format("blk.{}.{}", b, name));
}

bool has_layer_weight(const WeightSet& w, std::uint64_t layer, std::string_view name) {
  const std::uint64_t b = block_of(w, layer);
  if (b != layer && has_weight(w, fmt::format("blk.{}.{}", layer, name))) return true;
  return has_weight(w, fmt::format("blk.{}.{}", b, name));
}

std::span<const float> weight_floats(WeightSet& w, const WeightView& v) {
  const std::uint64_t n = v.ne0 * v.ne1;
  if (v.quant == QuantType::F32 && v.scale == 1.0f && reinterpret_cast<std::uintptr_t>(v.data) % 4 == 0 &&
      v.len >= n * 4)
    return {reinterpret_cast<const float*>(v.data), n};
  std::vector<float> copy(n);
  for (std::uint64_t r = 0; r < v.ne1; ++r) decode_weight_row(v, r, std::span<float>(copy).subspan(r * v.ne0, v.ne0));
  w.owned_floats.push_back(std::move(copy));
  return w.owned_floats.back();
}

void decode_weight_row(const WeightView& v, std::uint64_t r, std::span<float> out) {
  const std::uint64_t rb = v.row_len();
  dequantize_row(v.quant, v.data + r * rb, rb, out.data(), std::min<std::size_t>(out.size(), v.ne0));
  if (v.scale != 1.0f)
    for (float& x : out) x *= v.scale;
}

WeightView expert_view(const WeightView& stacked, std::uint64_t n_expert, std::uint64_t e) {
  WeightView v = stacked;
  v.ne1 = stacked.ne1 / n_expert;
  v.len = v.ne1 * stacked.row_len();
  v.data = stacked.data + e * v.len;
  return v;
}

float dot_sequential(const float* a, const float* b, std::size_t n) {
  float s = -0.0f;
  for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

float dot_grouped(const float* a, const float* b, std::size_t n) {
  const std::size_t g = n / 16;
  float tail = -0.0f;
  for (std::size_t i = 16 * g; i < n; ++i) tail += a[i] * b[i];
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
  for (std::size_t i = 0; i < g; ++i) {
    s0 = _mm256_add_ps(s0, _mm256_mul_ps(_mm256_loadu_ps(a + 16 * i), _mm256_loadu_ps(b + 16 * i)));
    s1 = _mm256_add_ps(s1, _mm256_mul_ps(_mm256_loadu_ps(a + 16 * i + 8), _mm256_loadu_ps(b + 16 * i + 8)));
  }
  alignas(32) float l0[8], l1[8];
  _mm256_store_ps(l0, s0);
  _mm256_store_ps(l1, s1);
  float s = l0[0];
  for (int i = 1; i < 8; ++i) s += l0[i];
  for (int i = 0; i < 8; ++i) s += l1[i];
  return tail + s;
}

namespace {

// Four sequential dot products at once (independent chains run in parallel
// in the processor; each sum keeps its own index order).
void dot4_sequential(const float* r0, const float* r1, const float* r2, const float* r3, const float* x,
                     std::size_t n, float* out) {
  float s0 = -0.0f, s1 = -0.0f, s2 = -0.0f, s3 = -0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float xi = x[i];
    s0 += r0[i] * xi;
    s1 += r1[i] * xi;
    s2 += r2[i] * xi;
    s3 += r3[i] * xi;
  }
  out[0] = s0;
  out[1] = s1;
  out[2] = s2;
  out[3] = s3;
}

std::vector<float>& row_buffer(std::size_t n) {
  thread_local std::vector<float> buf;
  if (buf.size() < n) buf.resize(n);
  return buf;
}

}  // namespace

void float_matvec(const WeightView& w, std::span<const float> x, std::span<float> y) {
  const std::size_t ne0 = w.ne0;
  parallel_for(w.ne1, 16, [&](std::size_t begin, std::size_t end) {
    std::vector<float>& buf = row_buffer(4 * ne0);
    std::size_t r = begin;
    for (; r + 4 <= end; r += 4) {
      for (std::size_t j = 0; j < 4; ++j) decode_weight_row(w, r + j, std::span<float>(buf).subspan(j * ne0, ne0));
      dot4_sequential(buf.data(), buf.data() + ne0, buf.data() + 2 * ne0, buf.data() + 3 * ne0, x.data(), ne0,
                      y.data() + r);
    }
    for (; r < end; ++r) {
      decode_weight_row(w, r, std::span<float>(buf).first(ne0));
      y[r] = dot_sequential(buf.data(), x.data(), ne0);
    }
  });
}

void float_matmul(const WeightView& w, std::span<const float> x, std::size_t b, std::span<float> y) {
  if (b == 0) return;
  const std::size_t ne0 = w.ne0;
  const std::size_t ne1 = w.ne1;
  const std::size_t rows_per_task = ne0 > 65536 ? 1 : 65536 / std::max<std::size_t>(ne0, 1) + 1;
  const std::size_t tasks = (ne1 + rows_per_task - 1) / rows_per_task;
  parallel_for(tasks, 1, [&](std::size_t tb, std::size_t te) {
    std::vector<float>& buf = row_buffer(ne0);
    for (std::size_t t = tb; t < te; ++t) {
      const std::size_t r_end = std::min(ne1, (t + 1) * rows_per_task);
      for (std::size_t r = t * rows_per_task; r < r_end; ++r) {
        decode_weight_row(w, r, std::span<float>(buf).first(ne0));
        for (std::size_t j = 0; j < b; ++j) y[j * ne1 + r] = dot_grouped(buf.data(), x.data() + j * ne0, ne0);
      }
    }
  });
}

}  // namespace torvex

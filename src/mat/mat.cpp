#include "mat/mat.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "gguf/model_file.hpp"
#include "mat/context.hpp"
#include "mat/device.hpp"
#include "quant/dequant.hpp"

namespace torvex {

TensorView mat_view(const Mat& m) {
  return TensorView{.data = m.data, .len = m.len, .ne0 = m.cols, .ne1 = m.rows, .scale = m.scale, .quant = m.quant};
}

namespace {

constexpr std::uint32_t kGgmlF32 = 0;

// The scale from the companion "{stem}.scale" of a matrix named
// "{stem}.weight": a single little-endian F32 value; 1.0 otherwise.
float companion_scale(const GgufFile& file, std::string_view name) {
  constexpr std::string_view suffix = ".weight";
  if (name.size() < suffix.size() || !name.ends_with(suffix)) return 1.0f;
  const std::string companion = fmt::format("{}.scale", name.substr(0, name.size() - suffix.size()));
  const auto it = file.tensors.find(companion);
  if (it == file.tensors.end()) return 1.0f;
  const TensorInfo& t = it->second;
  if (t.ggml_type != kGgmlF32 || t.dims.empty()) return 1.0f;
  std::uint64_t count = 1;
  for (std::uint64_t d : t.dims) {
    if (__builtin_mul_overflow(count, d, &count)) return 1.0f;
  }
  if (count != 1) return 1.0f;
  const auto bytes = tensor_bytes_checked(file, t, 4);
  if (!bytes || bytes->size() != 4) return 1.0f;
  float s;
  std::memcpy(&s, bytes->data(), 4);
  return s;
}

// The host view of a tensor: dims[0] values a row; with `plain` dims[1]
// rows and scale 1, else the product of the higher dimensions and the
// companion scale.
Result<Mat> host_view(const GgufFile& file, std::string_view name, const TensorInfo& t, bool plain) {
  Mat m;
  m.name = name;  // the tensor map's own key, alive as long as the file
  m.quant = TRY(quant_type_from_ggml(t.ggml_type));
  if (t.dims.empty()) return fail("tensor {} has no dimensions", name);
  if (plain && t.dims.size() < 2) return fail("tensor {} has {} dimension(s); a plain matrix has two", name, t.dims.size());
  m.cols = t.dims[0];
  const std::uint32_t bs = block_size(m.quant);
  if (m.cols % bs != 0)
    return fail("tensor {}: row length {} is not a whole number of {} blocks ({} values)", name, m.cols,
                quant_type_name(m.quant), bs);
  m.rows = 1;
  if (plain) {
    m.rows = t.dims[1];
  } else {
    for (std::size_t d = 1; d < t.dims.size(); ++d) {
      if (__builtin_mul_overflow(m.rows, t.dims[d], &m.rows)) return fail("tensor {}: shape too large", name);
    }
    m.experts = name.find("_exps") != std::string_view::npos;
  }
  const auto bytes = TRY(tensor_bytes(file, t));
  m.data = bytes.data();
  m.len = bytes.size();
  m.scale = plain ? 1.0f : companion_scale(file, name);
  return m;
}

}  // namespace

Result<Mat> load_mat_host(const GgufFile& file, std::string_view name) {
  const auto it = file.tensors.find(std::string(name));
  if (it == file.tensors.end()) return fail("missing tensor {}", name);
  return host_view(file, it->first, it->second, false);
}

Result<Mat> plain_mat_from_tensor(const GgufFile& file, std::string_view name) {
  const auto it = file.tensors.find(std::string(name));
  if (it == file.tensors.end()) return fail("missing tensor {}", name);
  return host_view(file, it->first, it->second, true);
}

Result<Mat> load_mat(const GgufFile& file, std::string_view name) {
  Mat m = TRY(load_mat_host(file, name));
  const std::size_t dims = file.tensors.find(std::string(name))->second.dims.size();
  if (dims == 2 && !m.experts) {
    if (HybridGpuContext* ctx = hybrid_gpu_context()) m.handle = place_resident(*ctx, m);
  }
  return m;
}

Result<Mat> load_mat_split(const GgufFile& file, std::string_view name, std::uint64_t n) {
  Mat m = TRY(load_mat_host(file, name));
  if (n == 0 || m.rows % n != 0)
    return fail("tensor {}: {} rows do not split into {} equal blocks", name, m.rows, n);
  if (HybridGpuContext* ctx = hybrid_gpu_context()) m.handle = place_resident_blocks(*ctx, m, n);
  return m;
}

Result<std::vector<float>> load_f32_tensor(const GgufFile& file, std::string_view name) {
  return decode_mat_f32(TRY(load_mat(file, name)));
}

Result<std::vector<float>> decode_mat_f32(const Mat& m) {
  std::uint64_t total = 0;
  if (__builtin_mul_overflow(m.rows, m.cols, &total)) return fail("tensor {}: shape too large", m.name);
  std::vector<float> out(total);
  const std::uint64_t rb = row_bytes(m.quant, m.cols);
  for (std::uint64_t r = 0; r < m.rows; ++r) {
    float* row = out.data() + r * m.cols;
    dequantize_row(m.quant, m.data + r * rb, rb, row, m.cols);
    if (m.scale != 1.0f) {
      for (std::uint64_t c = 0; c < m.cols; ++c) row[c] *= m.scale;
    }
  }
  return out;
}

Result<std::vector<float>> embed_row_scaled(const Mat& embedding, std::uint64_t n, std::uint64_t i) {
  if (i >= embedding.rows)
    return fail("{}: row {} is past the {} rows of the table", embedding.name, i, embedding.rows);
  if (n != embedding.cols)
    return fail("{}: width {} differs from the table's row length {}", embedding.name, n, embedding.cols);
  std::vector<float> out(n);
  const std::uint64_t rb = row_bytes(embedding.quant, embedding.cols);
  dequantize_row(embedding.quant, embedding.data + i * rb, rb, out.data(), n);
  if (!(embedding.scale == 1.0f)) {
    for (float& v : out) v *= embedding.scale;
  }
  const float root = std::sqrt(static_cast<float>(n));
  for (float& v : out) v *= root;
  return out;
}

namespace {

// Rows and bytes of one of n equal row blocks; stops on a count that does not
// describe such blocks.
std::pair<std::uint64_t, std::uint64_t> block_shape(const Mat& m, std::uint64_t g, std::uint64_t n,
                                                    const char* what) {
  if (n == 0 || g >= n || m.rows % n != 0)
    invariant_broken(fmt::format("{} of {}: block {} of {} does not exist ({} rows)", what, m.name, g, n, m.rows));
  const std::uint64_t r = m.rows / n;
  return {r, r * row_bytes(m.quant, m.cols)};
}

}  // namespace

Mat mat_block(const Mat& m, std::uint64_t g, std::uint64_t n) {
  const auto [r, b] = block_shape(m, g, n, "row block");
  Mat out = m;
  out.rows = r;
  out.data = m.data + g * b;
  out.len = b;
  if (m.handle) out.handle = *m.handle + static_cast<std::uint32_t>(g);
  return out;
}

Mat cache_expert_slice(const Mat& stacked, std::uint64_t i, std::uint64_t n, bool may_evict, const Mat& anchor,
                       std::uint64_t extra) {
  const auto [r, b] = block_shape(stacked, i, n, "expert slice");
  Mat out = stacked;
  out.handle.reset();
  out.rows = r;
  out.data = stacked.data + i * b;
  out.len = b;
  if (HybridGpuContext* ctx = hybrid_gpu_context(); ctx && device_takes_rows(out.quant, out.cols)) {
    HybridLock held(*ctx);
    out.handle = lookup_expert_slice(*ctx, out, may_evict, anchor, extra);
  }
  return out;
}

}  // namespace torvex

// Reference bodies of the compute operations, in plain scalar C++: double
// sums where the device fixes no order, the device's own rounding where it
// fixes the bits (int8 copies, cache formats, arg-max and routing ties).
#include "support/host_backend.hpp"
#include "support/host_reference_util.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "backend/kernel_names.hpp"
#include "backend/kv_format.hpp"
#include "base/half.hpp"
#include "base/run_env.hpp"
#include "quant/dequant.hpp"

namespace torvex::fixture {

using namespace ref;

namespace {

// Above 20 the exact result rounds to v in single precision, and the shortcut keeps exp from
// overflowing for large inputs.
float softplusf(float v) { return v > 20.0f ? v : std::log1p(std::exp(v)); }

// Only the presence of the switch counts, not its value. It is looked up at each call, so a test
// can change it between operations.
bool llama_q8() { return run_switch("TORVEX_LLAMA_NUMERICS").has_value(); }

// Writes rows of the int8 activation layout: R rows of n values, codes first,
// then one float scale per 32 values (per 256 under reference numerics).
void quantize_xq_row(const float* v, std::int64_t n, std::int64_t row, std::int64_t rows, DevAddr out) {
  // The codes of all rows come first, then the scales of all rows, so the offsets depend on the
  // total row count. With n = 64 and two rows, row 1 has its codes at byte 64 and its two scales
  // at byte 136. n has to be a multiple of 32 for every value to get a code.
  std::int8_t* codes = reinterpret_cast<std::int8_t*>(B(out)) + row * n;
  float* scales = reinterpret_cast<float*>(B(out) + rows * n) + row * (n / 32);
  if (!llama_q8()) {
    for (std::int64_t g = 0; g < n / 32; ++g) {
      // The largest magnitude of the 32 values maps to 127. With a maximum of 2.0 the factor is
      // 63.5, so -1.0 becomes -63.5 and rounds to the even -64 in the default rounding mode. An
      // all-zero block gets zero codes and a zero scale, with no division by zero.
      float mx = 0;
      for (int i = 0; i < 32; ++i) mx = std::max(mx, std::fabs(v[32 * g + i]));
      const float inv = mx == 0 ? 0.0f : 127.0f / mx;
      for (int i = 0; i < 32; ++i) codes[32 * g + i] = static_cast<std::int8_t>(std::nearbyint(v[32 * g + i] * inv));
      scales[g] = mx / 127.0f;
    }
    return;
  }
  for (std::int64_t r0 = 0; r0 < n; r0 += 256) {
    const std::int64_t len = std::min<std::int64_t>(256, n - r0);
    // Here the extreme value keeps its sign and maps to -127, so a positive extreme gives a
    // negative scale. With an extreme of 2.0 the factor is -63.5 and 2.0 is stored as -127.
    float ext = 0;
    for (std::int64_t i = 0; i < len; ++i)
      if (std::fabs(v[r0 + i]) > std::fabs(ext)) ext = v[r0 + i];
    const float inv = ext == 0 ? 0.0f : -127.0f / ext;
    const float scale = inv == 0 ? 0.0f : 1.0f / inv;
    for (std::int64_t i = 0; i < len; ++i) codes[r0 + i] = static_cast<std::int8_t>(std::nearbyint(v[r0 + i] * inv));
    // The one scale is repeated for each 32 values of the group, eight times for a full 256, so
    // readers can index scales by c / 32 in both modes.
    for (std::int64_t g = r0 / 32; g < (r0 + len) / 32; ++g) scales[g] = scale;
  }
}

// The rotary angle's sine and cosine as the kernels form them.
void rope_sc(double pos, double base, std::uint64_t i, std::uint64_t n_rot, float& s, float& c) {
  // The angle is formed in double and only its sine and cosine are narrowed. With base 10000 and
  // n_rot = 4, i = 0 turns by pos and i = 1 by pos / 100.
  const double theta = pos * std::pow(base, (-2.0 * static_cast<double>(i)) / static_cast<double>(n_rot));
  s = static_cast<float>(std::sin(theta));
  c = static_cast<float>(std::cos(theta));
}

// One row of W decoded to floats, into the caller's buffer (kept across rows:
// a fresh vector per row made allocation most of a sanitizer run's time).
const std::vector<float>& weight_row(std::vector<float>& out, QuantType t, DevAddr base, std::uint64_t cols,
                                     std::uint64_t r) {
  // The returned reference is to the caller's buffer, so the next call with the same buffer
  // overwrites the row. Callers finish with one row before they decode another.
  out.resize(cols);
  const std::uint64_t rb = row_bytes(t, cols);
  dequantize_row(t, B(base) + r * rb, rb, out.data(), cols);
  return out;
}

// Σ W[r][c]·x[c] in double.
double dot_row(const std::vector<float>& w, const float* x) {
  // Accumulates in double so that the order of the additions hardly matters; callers apply the
  // matrix scale and narrow once at the end.
  double s = 0;
  for (std::size_t c = 0; c < w.size(); ++c) s += static_cast<double>(w[c]) * x[c];
  return s;
}

// The input of a GEMV: given floats, or the int8 copy decoded.
std::vector<float> gemv_input(QuantType t, DevAddr x, std::uint64_t cols, DevAddr xq, std::uint64_t row,
                              std::uint64_t rows) {
  std::vector<float> in(cols);
  // Only these types read the int8 copy. For any other type xq is ignored and the floats are used,
  // even when a copy is passed.
  const bool integer = mmq_for_type(t) || t == QuantType::IQ2XS || t == QuantType::IQ2S;
  if (xq && integer) {
    // Mirrors the layout quantize_xq_row writes. `rows` must be the row count the copy was made
    // with, because the scales start after rows * cols codes.
    const std::int8_t* codes = reinterpret_cast<const std::int8_t*>(B(xq)) + row * cols;
    const float* scales = reinterpret_cast<const float*>(B(xq) + rows * cols) + row * (cols / 32);
    for (std::uint64_t c = 0; c < cols; ++c) in[c] = static_cast<float>(codes[c]) * scales[c / 32];
  } else {
    std::memcpy(in.data(), F(x), cols * 4);
  }
  return in;
}

// Only the low two bits choose the action: 1 multiplies v by the SiLU of what y already holds, 2
// adds to it, and 0 and 3 overwrite it. For 1 and 2 the output must therefore have been filled by
// an earlier operation.
void store_act(float* y, float v, std::uint32_t act) {
  switch (act & 3) {
    case 1: *y = siluf(*y) * v; break;
    case 2: *y += v; break;
    default: *y = v; break;
  }
}

}  // namespace

// Computes only the listed rows of w. The count is read from device memory when the call runs, so
// an earlier operation may produce it.
Result<void> HostBackend::ref_gemv_rows_n(const DeviceMatrix& w, DevAddr x, std::int32_t x_stride, DevAddr xq,
                                          DevAddr rows, DevAddr count, DevAddr y, std::uint64_t n) {
  const std::uint32_t cnt = *U32(count);
  std::vector<float> buf;
  for (std::uint64_t t = 0; t < n; ++t) {
    // The stride is in floats while addresses are in bytes, hence the factor 4. All n inputs share
    // one row list.
    auto in = gemv_input(w.type, x + 4 * t * x_stride, w.cols, xq, t, n);
    for (std::uint32_t k = 0; k < cnt; ++k) {
      const auto& row = weight_row(buf, w.type, w.data, w.cols, U32(rows)[k]);
      // Results are packed by the run-time count, not by w.rows: with 3 listed rows, input 2
      // starts at element 6.
      F(y)[t * cnt + k] = static_cast<float>(dot_row(row, in.data()) * w.scale);
    }
  }
  return {};
}

Result<void> HostBackend::ref_gemv(const DeviceMatrix& w, DevAddr x, DevAddr y) {
  // Called for its error alone: a type and width without a device kernel are refused here as well.
  TRY(gemv_kernel_name("gemv", w.type, w.cols));
  std::vector<float> buf;
  for (std::uint64_t r = 0; r < w.rows; ++r)
    F(y)[r] = static_cast<float>(dot_row(weight_row(buf, w.type, w.data, w.cols, r), F(x)) * w.scale);
  return {};
}

// Passing no int8 copy makes every input come from the floats.
Result<void> HostBackend::ref_gemvn(const DeviceMatrix& w, DevAddr x, std::int32_t x_stride, DevAddr y,
                                    std::int32_t y_stride, std::uint64_t n) {
  return ref_gemvn_qx(w, x, x_stride, 0, y, y_stride, n);
}

Result<void> HostBackend::ref_gemvn_qx(const DeviceMatrix& w, DevAddr x, std::int32_t x_stride, DevAddr xq, DevAddr y,
                                       std::int32_t y_stride, std::uint64_t n) {
  // An empty batch is an error here, not a successful no-op.
  if (n == 0) return fail("gemvn: no inputs");
  TRY(gemv_kernel_name("gemv", w.type, w.cols));
  // Each row is decoded once for all n inputs; every sum is the same.
  std::vector<std::vector<float>> ins;
  ins.reserve(n);
  // Inputs are decoded up front so that the row loop can be the outer one. This holds n * cols
  // floats for the length of the call.
  for (std::uint64_t t = 0; t < n; ++t)
    ins.push_back(gemv_input(w.type, x + 4 * t * static_cast<std::uint64_t>(x_stride), w.cols, xq, t, n));
  std::vector<float> buf;
  for (std::uint64_t r = 0; r < w.rows; ++r) {
    const auto& row = weight_row(buf, w.type, w.data, w.cols, r);
    // Each input owns a stretch of y_stride floats, and row r writes element r of it; gaps between
    // w.rows and the stride are left as they were.
    for (std::uint64_t t = 0; t < n; ++t)
      F(y)[t * static_cast<std::uint64_t>(y_stride) + r] = static_cast<float>(dot_row(row, ins[t].data()) * w.scale);
  }
  return {};
}

// The same inputs, and the same int8 copy if given, go through two matrices. Each output is packed
// by its own matrix's row count.
Result<void> HostBackend::ref_gemv_pair(const DeviceMatrix& w1, const DeviceMatrix& w2, DevAddr x,
                                        std::int32_t x_stride, DevAddr xq, DevAddr y1, DevAddr y2, std::uint64_t n) {
  TRY(ref_gemvn_qx(w1, x, x_stride, xq, y1, static_cast<std::int32_t>(w1.rows), n));
  return ref_gemvn_qx(w2, x, x_stride, xq, y2, static_cast<std::int32_t>(w2.rows), n);
}

// The one-input case of ref_gemv_rows_n, always from floats.
Result<void> HostBackend::ref_gemv_rows(const DeviceMatrix& w, DevAddr x, DevAddr rows, DevAddr count, DevAddr y) {
  return ref_gemv_rows_n(w, x, static_cast<std::int32_t>(w.cols), 0, rows, count, y, 1);
}

// Takes float inputs only; the flags say how each product meets the value already in y, as
// store_act defines.
Result<void> HostBackend::ref_gemm(const DeviceMatrix& w, std::uint64_t n, DevAddr x, std::int32_t x_stride,
                                   DevAddr y, std::int32_t y_stride, std::uint32_t flags) {
  if (w.cols % 64 != 0) return fail("{} matrix with {} columns: GEMM needs a multiple of 64", quant_type_name(w.type), w.cols);
  std::vector<float> buf;
  for (std::uint64_t r = 0; r < w.rows; ++r) {
    const auto& row = weight_row(buf, w.type, w.data, w.cols, r);
    for (std::uint64_t m = 0; m < n; ++m)
      store_act(F(y) + m * static_cast<std::uint64_t>(y_stride) + r,
                static_cast<float>(dot_row(row, F(x) + m * static_cast<std::uint64_t>(x_stride)) * w.scale), flags);
  }
  return {};
}

// Multiplies batches that are described by tiles, each pairing one weight matrix with a run of row
// numbers. Unlike ref_gemm there is no DeviceMatrix, so no matrix scale is applied.
Result<void> HostBackend::ref_gemm_view(QuantType type, std::uint64_t rows, std::uint64_t cols, DevAddr tiles,
                                        std::uint64_t ntiles, DevAddr x, std::int32_t x_stride, std::uint64_t,
                                        DevAddr xrow, DevAddr y, std::int32_t y_stride, std::uint32_t flags) {
  if (cols % 64 != 0) return fail("{} matrix with {} columns: GEMM needs a multiple of 64", quant_type_name(type), cols);
  std::vector<float> buf;
  for (std::uint64_t t = 0; t < ntiles; ++t) {
    // A tile record is 16 bytes: an 8-byte weight address, the first row as int32 and the row
    // count as int32. The fields are copied out with memcpy, which needs no alignment.
    const std::uint8_t* rec = B(tiles) + 16 * t;
    DevAddr wa;
    std::int32_t m0, cnt;
    std::memcpy(&wa, rec, 8);
    std::memcpy(&m0, rec + 8, 4);
    std::memcpy(&cnt, rec + 12, 4);
    for (std::uint64_t r = 0; r < rows; ++r) {
      const auto& row = weight_row(buf, type, wa, cols, r);
      for (std::int32_t i = 0; i < cnt; ++i) {
        const std::uint64_t m = static_cast<std::uint64_t>(m0 + i);
        // xrow redirects only the input. For a tile with first row 4 and count 2, outputs go to
        // rows 4 and 5, while xrow[4] = 0 makes row 4 read input 0. Without xrow, input and output
        // rows are the same.
        const std::uint64_t src = xrow ? static_cast<std::uint64_t>(I32(xrow)[m]) : m;
        store_act(F(y) + m * static_cast<std::uint64_t>(y_stride) + r,
                  static_cast<float>(dot_row(row, F(x) + src * static_cast<std::uint64_t>(x_stride))), flags);
      }
    }
  }
  return {};
}

// Multiplies each chosen expert's matrix with its token's input, one output row per entry of ids.
Result<void> HostBackend::ref_moe_gemv(QuantType type, std::uint64_t rows, std::uint64_t cols, DevAddr w,
                                       std::uint64_t stride, DevAddr ids, std::uint64_t count, DevAddr x,
                                       std::int32_t x_stride, std::int32_t xg, DevAddr y, std::optional<MoePair> pair,
                                       DevAddr xq) {
  TRY(gemv_kernel_name("moe_gemv", type, cols));
  std::vector<float> buf;
  for (std::uint64_t kk = 0; kk < count; ++kk) {
    const std::int32_t e = I32(ids)[kk];
    // A negative id marks an entry with no expert. Its output keeps whatever was there before, so
    // a reader must skip it or give it zero weight.
    if (e < 0) continue;
    // Each run of xg entries shares one input: with xg = 4, entry 6 reads input 1. The number of
    // inputs, count / xg, is what locates the scales in the int8 copy.
    const std::uint64_t in_row = kk / static_cast<std::uint64_t>(xg);
    auto in = gemv_input(type, x + 4 * in_row * static_cast<std::uint64_t>(x_stride), cols, xq, in_row,
                         count / static_cast<std::uint64_t>(xg));
    for (int z = 0; z < (pair ? 2 : 1); ++z) {
      // Expert e starts e * stride bytes into w. For a pair the second matrix lies w2 bytes
      // further on and its result goes y2 bytes after the first, both from the same input.
      const DevAddr m = w + static_cast<std::uint64_t>(e) * stride + (z ? pair->w2 : 0);
      float* out = reinterpret_cast<float*>(B(y + kk * rows * 4) + (z ? pair->y2 : 0));
      for (std::uint64_t r = 0; r < rows; ++r) out[r] = static_cast<float>(dot_row(weight_row(buf, type, m, cols, r), in.data()));
    }
  }
  return {};
}

// Decodes the first `rows` rows, which need not be all of w, and unlike weight_row it applies the
// matrix scale.
Result<void> HostBackend::ref_dequant(const DeviceMatrix& w, std::uint64_t rows, DevAddr out) {
  TRY(gemv_kernel_name("dequant", w.type, w.cols));
  std::vector<float> buf;
  for (std::uint64_t r = 0; r < rows; ++r) {
    const auto& row = weight_row(buf, w.type, w.data, w.cols, r);
    for (std::uint64_t c = 0; c < w.cols; ++c) F(out)[r * w.cols + c] = row[c] * w.scale;
  }
  return {};
}

// Input rows may be spaced by xs, but the copy is packed: row r of n codes, then the scales as
// quantize_xq_row lays them out.
Result<void> HostBackend::ref_quant_xq(DevAddr x, std::int32_t xs, std::int32_t n, std::uint64_t rows, DevAddr out) {
  for (std::uint64_t r = 0; r < rows; ++r)
    quantize_xq_row(F(x) + r * static_cast<std::uint64_t>(xs), n, static_cast<std::int64_t>(r),
                    static_cast<std::int64_t>(rows), out);
  return {};
}

Result<void> HostBackend::ref_rms_norm(DevAddr x, std::int32_t x_stride, DevAddr w, DevAddr out,
                                       std::int32_t out_stride, std::int32_t n, std::uint64_t rows, float eps) {
  return ref_rms_norm_ex(x, x_stride, w, out, out_stride, n, rows, eps, 0, 0);
}

// Normalises each row by its root mean square and multiplies by the weights w, with two optional
// extras: a residual added first and an int8 copy of the result.
Result<void> HostBackend::ref_rms_norm_ex(DevAddr x, std::int32_t x_stride, DevAddr w, DevAddr out,
                                          std::int32_t out_stride, std::int32_t n, std::uint64_t rows, float eps,
                                          DevAddr xq, DevAddr res) {
  // The row is built aside and copied at the end, so out may be the same memory as x.
  std::vector<float> row(static_cast<std::size_t>(n));
  for (std::uint64_t r = 0; r < rows; ++r) {
    float* xr = F(x) + r * static_cast<std::uint64_t>(x_stride);
    double ss = 0;
    for (std::int32_t i = 0; i < n; ++i) {
      // The residual is added into x itself, so x holds the sum afterwards even when out is
      // elsewhere. The residual uses the stride of x.
      if (res) xr[i] += F(res)[r * static_cast<std::uint64_t>(x_stride) + i];
      ss += static_cast<double>(xr[i]) * xr[i];
    }
    // The sum is kept in double but the mean is narrowed before eps is added. For the row 3, 4 the
    // mean square is 12.5 and the factor about 0.283, ignoring eps. A positive eps keeps an
    // all-zero row finite.
    const float sc = 1.0f / std::sqrt(static_cast<float>(ss / n) + eps);
    for (std::int32_t i = 0; i < n; ++i) row[i] = xr[i] * sc * F(w)[i];
    std::memcpy(F(out) + r * static_cast<std::uint64_t>(out_stride), row.data(), row.size() * 4);
    // The copy is made from the finished row, after the weights.
    if (xq) quantize_xq_row(row.data(), n, static_cast<std::int64_t>(r), static_cast<std::int64_t>(rows), xq);
  }
  return {};
}

Result<void> HostBackend::ref_argmax(DevAddr x, std::int32_t n, std::uint64_t rows, DevAddr out) {
  // Vulkan passes 512 bytes a row through its 4 MiB scratch; the others take 128 rows.
  const std::uint64_t most = profile == RefProfile::Vulkan ? 8192 : 128;
  if (rows > most) return fail("argmax_rows: {} rows", rows);
  for (std::uint64_t r = 0; r < rows; ++r) {
    const float* v = F(x) + r * static_cast<std::uint64_t>(n);
    std::int32_t best = 0;
    // The strict comparison leaves a tie with the lowest index. Starting from 0 assumes at least
    // one value per row.
    for (std::int32_t i = 1; i < n; ++i)
      if (v[i] > v[best]) best = i;
    I32(out)[r] = best;
  }
  return {};
}

// Scales vectors to unit length in place.
Result<void> HostBackend::ref_l2_norm(DevAddr x, std::int32_t n, std::int32_t per, std::int32_t stride,
                                      std::uint64_t rows, float eps) {
  for (std::uint64_t r = 0; r < rows; ++r) {
    // Vectors come in groups of `per` that lie side by side, and the groups are `stride` floats
    // apart. With per = 2, n = 64 and stride = 256, vector 3 starts at 256 + 64 = 320.
    float* v = F(x) + (r / static_cast<std::uint64_t>(per)) * static_cast<std::uint64_t>(stride) +
               (r % static_cast<std::uint64_t>(per)) * static_cast<std::uint64_t>(n);
    double ss = 0;
    for (std::int32_t i = 0; i < n; ++i) ss += static_cast<double>(v[i]) * v[i];
    // Here eps is a floor on the length, not a term added to it, so vectors longer than eps are
    // scaled exactly and a zero vector stays zero.
    const float sc = 1.0f / std::max(static_cast<float>(std::sqrt(ss)), eps);
    for (std::int32_t i = 0; i < n; ++i) v[i] *= sc;
  }
  return {};
}

// Rotates only the pairs lo to hi - 1, so the rotation of one head can be divided among several
// calls as long as the ranges do not overlap.
Result<void> HostBackend::ref_rope_range(DevAddr x, std::int32_t stride, std::uint64_t rows, std::uint64_t per,
                                         std::uint64_t n_rot, DevAddr step, float base, std::uint64_t lo,
                                         std::uint64_t hi) {
  const std::uint64_t half = n_rot / 2;
  for (std::uint64_t k = 0; k < rows / per; ++k) {
    // The `per` rows of one token share a position, and tokens follow on from step[0]. Rows beyond
    // a whole multiple of `per` are not touched.
    const double pos = static_cast<double>(I32(step)[0]) + static_cast<double>(k);
    for (std::uint64_t i = lo; i < hi && i < half; ++i) {
      float s, c;
      rope_sc(pos, base, i, n_rot, s, c);
      for (std::uint64_t h = 0; h < per; ++h) {
        float* v = F(x) + (k * per + h) * static_cast<std::uint64_t>(stride);
        // Value i pairs with value i + half, not with its neighbour. Both are read before either
        // is written, since the rotation is done in place.
        const float a = v[i], b = v[i + half];
        v[i] = a * c - b * s;
        v[i + half] = a * s + b * c;
      }
    }
  }
  return {};
}

Result<void> HostBackend::ref_add(DevAddr x, DevAddr y, std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i) F(x)[i] += F(y)[i];
  return {};
}

// The result replaces the gate input g; u is only read.
Result<void> HostBackend::ref_swiglu(DevAddr g, DevAddr u, std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i) F(g)[i] = siluf(F(g)[i]) * F(u)[i];
  return {};
}

Result<void> HostBackend::ref_swiglu_clamp(DevAddr g, DevAddr u, std::uint64_t n, float lim) {
  // The gate input is limited from above only, as SiLU is already bounded on the negative side,
  // while u is limited on both sides.
  for (std::uint64_t i = 0; i < n; ++i) F(g)[i] = siluf(std::min(F(g)[i], lim)) * std::clamp(F(u)[i], -lim, lim);
  return {};
}

Result<void> HostBackend::ref_softcap(DevAddr x, std::uint64_t n, float cap) {
  // Squeezes values smoothly into -cap to cap and leaves small ones nearly unchanged: with cap =
  // 30, an input of 30 becomes about 22.85.
  for (std::uint64_t i = 0; i < n; ++i) F(x)[i] = cap * std::tanh(F(x)[i] / cap);
  return {};
}

namespace {
// The scale s goes on both inputs before any limit. A positive lb bounds u within -lb to lb, and
// lb = 0 leaves it free; the gate term is bounded by beta, which must not be 0.
float situ_one(float gv, float u, float s, float beta, float lb) {
  gv *= s;
  u *= s;
  if (lb > 0) u = lb * std::tanh(u / lb);
  return beta * std::tanh(gv / beta) * sigmoidf(gv) * u;
}
}  // namespace

Result<void> HostBackend::ref_situ(DevAddr y, std::uint64_t n, std::uint64_t rows, DevAddr sc, float beta, float lb) {
  for (std::uint64_t r = 0; r < rows; ++r) {
    // A row is 2n floats, the gate half first and the other factor second. Results replace the
    // first half only, so they stay 2n apart and the second half keeps its input.
    float* row = F(y) + r * 2 * n;
    const float s = sc ? F(sc)[r] : 1.0f;
    for (std::uint64_t j = 0; j < n; ++j) row[j] = situ_one(row[j], row[n + j], s, beta, lb);
  }
  return {};
}

// The values of ref_situ, written only as an int8 copy: y stays unchanged and the copy's rows are
// n wide, not 2n.
Result<void> HostBackend::ref_situ_q(DevAddr y, std::uint64_t n, std::uint64_t rows, DevAddr sc, float beta, float lb,
                                     DevAddr out) {
  // The copy has one scale per 32 values, so a partial block could not be represented.
  if (n % 32 != 0) return fail("situ_q: n ({}) must be a multiple of 32", n);
  std::vector<float> v(n);
  for (std::uint64_t r = 0; r < rows; ++r) {
    const float* row = F(y) + r * 2 * n;
    const float s = sc ? F(sc)[r] : 1.0f;
    for (std::uint64_t j = 0; j < n; ++j) v[j] = situ_one(row[j], row[n + j], s, beta, lb);
    quantize_xq_row(v.data(), static_cast<std::int64_t>(n), static_cast<std::int64_t>(r), static_cast<std::int64_t>(rows), out);
  }
  return {};
}

// The product of ref_swiglu with rows quantised straight into out; g and u are left as they were.
Result<void> HostBackend::ref_swiglu_q(DevAddr g, DevAddr u, std::uint64_t n, std::uint64_t rows, DevAddr out) {
  std::vector<float> v(n);
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint64_t j = 0; j < n; ++j) v[j] = siluf(F(g)[r * n + j]) * F(u)[r * n + j];
    quantize_xq_row(v.data(), static_cast<std::int64_t>(n), static_cast<std::int64_t>(r), static_cast<std::int64_t>(rows), out);
  }
  return {};
}

namespace {
// The body of the three gated norms: normalises each head of o in place, then multiplies by the
// weights and by a gate made from z.
Result<void> norm_gate_body(DevAddr o, DevAddr w, DevAddr z, std::uint32_t n, std::uint64_t heads, float eps,
                            DevAddr xq, bool sig) {
  for (std::uint64_t h = 0; h < heads; ++h) {
    float* v = F(o) + h * n;
    const float* zz = F(z) + h * n;
    double ss = 0;
    for (std::uint32_t i = 0; i < n; ++i) ss += static_cast<double>(v[i]) * v[i];
    const float sc = 1.0f / std::sqrt(static_cast<float>(ss / n) + eps);
    // The weights w are one set of n shared by all heads, while the gate input z has its own n
    // values per head.
    for (std::uint32_t i = 0; i < n; ++i) v[i] = v[i] * sc * F(w)[i] * (sig ? sigmoidf(zz[i]) : siluf(zz[i]));
    // Runs after the head has been rewritten, so the copy and the floats describe the same values.
    if (xq) quantize_xq_row(v, n, static_cast<std::int64_t>(h), static_cast<std::int64_t>(heads), xq);
  }
  return {};
}
}  // namespace

// Without an int8 target only the floats in o are produced.
Result<void> HostBackend::ref_norm_gate(DevAddr o, DevAddr w, DevAddr z, std::uint32_t n, std::uint64_t heads, float eps) {
  return norm_gate_body(o, w, z, n, heads, eps, 0, false);
}

Result<void> HostBackend::ref_norm_gate_xq(DevAddr o, DevAddr w, DevAddr z, std::uint32_t n, std::uint64_t heads,
                                           float eps, DevAddr xq) {
  return norm_gate_body(o, w, z, n, heads, eps, xq, false);
}

Result<void> HostBackend::ref_norm_gate_sigmoid_xq(DevAddr o, DevAddr w, DevAddr z, std::uint32_t n,
                                                   std::uint64_t heads, float eps, DevAddr xq) {
  return norm_gate_body(o, w, z, n, heads, eps, xq, true);
}

// Applies an optional permutation, an optional gate and a sign or scale vector, then a
// Walsh-Hadamard transform to each block of bs values.
Result<void> HostBackend::ref_hadamard(DevAddr x, DevAddr u, DevAddr s, DevAddr perm, DevAddr out, std::uint64_t n,
                                       std::uint64_t bs, std::uint64_t rows) {
  if (bs < 2 || bs > 4096)
    return fail("zodiv.hadamard.block_size {}: 2 to 4096 on {}", bs, profile == RefProfile::Vulkan ? "Vulkan" : "the GPU");
  // Dividing by the square root of the block size makes the transform keep lengths, and applying
  // it twice gives the input back.
  const float scale = 1.0f / std::sqrt(static_cast<float>(bs));
  // Results are collected aside because a permuted read may reach any column of the row, including
  // blocks already transformed; this also lets out be the same memory as x.
  std::vector<float> result(rows * n);
  std::vector<float> sh(bs);
  for (std::uint64_t b0 = 0; b0 < rows * n; b0 += bs) {
    // The start of the row that holds this block. With n = 8 and bs = 4, block start 12 belongs to
    // the row at 8, so its columns are 4 to 7. The permutation and s are indexed by column, u by
    // absolute position.
    const std::uint64_t r0 = (b0 / n) * n;
    for (std::uint64_t j = 0; j < bs; ++j) {
      const std::uint64_t i = b0 + j, c = i - r0;
      float v = perm ? F(x)[r0 + U32(perm)[c]] : F(x)[i];
      if (u) v = siluf(v) * F(u)[i];
      sh[j] = v * F(s)[c];
    }
    for (std::uint64_t len = 1; len < bs; len *= 2)
      for (std::uint64_t q = 0; q < bs / 2; ++q) {
        // Maps butterfly q of a pass to its lower index. For bs = 4, the pass with len = 1 pairs
        // (0,1) and (2,3), and the pass with len = 2 pairs (0,2) and (1,3).
        const std::uint64_t a = (q / len) * 2 * len + q % len;
        const float p = sh[a], m = sh[a + len];
        sh[a] = p + m;
        sh[a + len] = p - m;
      }
    for (std::uint64_t j = 0; j < bs; ++j) result[b0 + j] = sh[j] * scale;
  }
  std::memcpy(F(out), result.data(), result.size() * 4);
  return {};
}

// Turns raw gate outputs into their final values in place. Calling it twice on the same data would
// apply the functions twice.
Result<void> HostBackend::ref_ssm_gates(DevAddr beta, DevAddr g, DevAddr dt_bias, DevAddr a, std::uint64_t n,
                                        std::int32_t nv) {
  for (std::uint64_t i = 0; i < n; ++i) {
    // dt_bias and a hold one value per head and repeat for every token, while beta and g run over
    // tokens times heads.
    const std::uint64_t h = i % static_cast<std::uint64_t>(nv);
    F(beta)[i] = sigmoidf(F(beta)[i]);
    F(g)[i] = softplusf(F(g)[i] + F(dt_bias)[h]) * F(a)[h];
  }
  return {};
}

// Runs a gated delta-rule memory over t tokens in order. Each head owns a dv by dk matrix in s
// that carries over from token to token and from call to call.
Result<void> HostBackend::ref_deltanet_seq(DevAddr y, DevAddr s, DevAddr beta, DevAddr g, DevAddr dtb, DevAddr ga,
                                           DevAddr o, std::int32_t nk, std::int32_t nv, bool ilv, std::int32_t dk,
                                           std::int32_t dv, float scale, std::int32_t t, std::int32_t ych, DevAddr snap,
                                           std::int32_t nsnap) {
  // dk must be 32, 64, 128 or 256, and dv a multiple of 512 / dk; for dk = 64 that means a
  // multiple of 8.
  const bool pow2 = dk >= 32 && dk <= 256 && (dk & (dk - 1)) == 0;
  if (!pow2 || dv % (512 / dk) != 0) return fail("deltanet: head dims {}/{} unsupported", dk, dv);
  const std::uint64_t state = static_cast<std::uint64_t>(nv) * dv * dk;
  for (std::int32_t tok = 0; tok < t; ++tok) {
    const float* in = F(y) + static_cast<std::uint64_t>(tok) * ych;
    for (std::int32_t h = 0; h < nv; ++h) {
      // There may be more value heads than key heads. With nv = 8 and nk = 4, head 5 uses key head
      // 2 when interleaved (5 / 2) and key head 1 otherwise (5 % 4).
      const std::int32_t kh = ilv ? h / (nv / nk) : h % nk;
      // A token's input holds all queries, then all keys, nk * dk floats each, then nv * dv
      // values. ych is the distance between tokens.
      const float* q = in + static_cast<std::uint64_t>(kh) * dk;
      const float* k = in + static_cast<std::uint64_t>(nk + kh) * dk;
      const float* v = in + 2 * static_cast<std::uint64_t>(nk) * dk + static_cast<std::uint64_t>(h) * dv;
      float ng = F(g)[static_cast<std::uint64_t>(tok) * nv + h], bt = F(beta)[static_cast<std::uint64_t>(tok) * nv + h];
      // With dtb the raw gates are finished here, by the formulas of ref_ssm_gates but without
      // writing them back. Without it, g and beta are taken as finished, so ref_ssm_gates must
      // have run before.
      if (dtb) {
        ng = softplusf(ng + F(dtb)[h]) * F(ga)[h];
        bt = sigmoidf(bt);
      }
      const float decay = std::exp(ng);
      for (std::int32_t j = 0; j < dv; ++j) {
        float* row = F(s) + (static_cast<std::uint64_t>(h) * dv + j) * dk;
        double sk = 0;
        for (std::int32_t i = 0; i < dk; ++i) {
          // The order matters: the row decays first, and the prediction is taken from the decayed
          // row.
          row[i] *= decay;
          sk += static_cast<double>(row[i]) * k[i];
        }
        // The correction is the gap between the wanted value and the one the memory recalls for k,
        // scaled by beta. With beta = 0 the memory only decays.
        const float d = bt * (v[j] - static_cast<float>(sk));
        double out = 0;
        for (std::int32_t i = 0; i < dk; ++i) {
          row[i] += d * k[i];
          // The output reads the row after its update, so a token sees what it has just written.
          out += static_cast<double>(row[i]) * q[i];
        }
        // Without o the call only advances the state.
        if (o) F(o)[static_cast<std::uint64_t>(tok) * nv * dv + static_cast<std::uint64_t>(h) * dv + j] = static_cast<float>(out) * scale;
        // Snapshot tok is the state after that token, for going back to a shorter prefix. The last
        // token gets none, because s itself holds that state: with t = 4 at most three are
        // written.
        if (snap && tok < std::min(nsnap, t - 1))
          std::memcpy(F(snap) + static_cast<std::uint64_t>(tok) * state + (static_cast<std::uint64_t>(h) * dv + j) * dk, row,
                      static_cast<std::size_t>(dk) * 4);
      }
    }
  }
  return {};
}

// One token of a causal convolution per channel, followed by SiLU and a length normalisation in
// groups of 128 channels.
Result<void> HostBackend::ref_conv_silu(DevAddr qkv, DevAddr state, DevAddr w, DevAddr y, std::int32_t ch,
                                        std::int32_t kw, std::int32_t nn, float eps) {
  std::vector<float> out(static_cast<std::size_t>(ch));
  for (std::int32_t c = 0; c < ch; ++c) {
    double acc = 0;
    // The state holds the kw - 1 previous inputs, oldest first, so weight s meets state row s and
    // the last weight meets the current input.
    for (std::int32_t s = 0; s < kw - 1; ++s)
      acc += static_cast<double>(F(state)[static_cast<std::uint64_t>(s) * ch + c]) * F(w)[static_cast<std::uint64_t>(c) * kw + s];
    acc += static_cast<double>(F(qkv)[c]) * F(w)[static_cast<std::uint64_t>(c) * kw + kw - 1];
    out[c] = siluf(static_cast<float>(acc));
    // Moves the history up by one and puts the current input last. With kw = 4, rows 0 and 1 take
    // rows 1 and 2, and row 2 takes qkv. With kw = 1 there is no history to touch.
    for (std::int32_t s = 0; s + 1 < kw - 1; ++s)
      F(state)[static_cast<std::uint64_t>(s) * ch + c] = F(state)[static_cast<std::uint64_t>(s + 1) * ch + c];
    if (kw >= 2) F(state)[static_cast<std::uint64_t>(kw - 2) * ch + c] = F(qkv)[c];
  }
  // Only the first nn groups are normalised, and the last may be shorter than 128 when ch runs
  // out. eps is a floor on the length, so a zero group is not divided by zero.
  for (std::int32_t b = 0; b < nn; ++b) {
    double ss = 0;
    for (std::int32_t c = 128 * b; c < std::min(ch, 128 * b + 128); ++c) ss += static_cast<double>(out[c]) * out[c];
    const float d = std::max(static_cast<float>(std::sqrt(ss)), eps);
    for (std::int32_t c = 128 * b; c < std::min(ch, 128 * b + 128); ++c) out[c] /= d;
  }
  std::memcpy(F(y), out.data(), out.size() * 4);
  return {};
}

// The convolution of ref_conv_silu for a chunk of t tokens, without the length normalisation, and
// with an optional snapshot of the history after each token but the last.
Result<void> HostBackend::ref_conv_state(DevAddr qkv, DevAddr state, DevAddr w, DevAddr y, std::int32_t ch,
                                         std::int32_t kw, std::int32_t t, DevAddr snap, std::int32_t nsnap) {
  // Convolution of every token over the stored state and the chunk's inputs.
  const std::int32_t hist = kw - 1;
  // Position -1 is the newest stored row, hist - 1, and position -hist the oldest, row 0.
  auto input = [&](std::int32_t pos, std::int32_t c) -> float {  // pos relative to the chunk, may be negative
    if (pos >= 0) return F(qkv)[static_cast<std::uint64_t>(pos) * ch + c];
    return F(state)[static_cast<std::uint64_t>(hist + pos) * ch + c];
  };
  std::vector<float> out(static_cast<std::size_t>(t) * ch);
  for (std::int32_t tok = 0; tok < t; ++tok)
    for (std::int32_t c = 0; c < ch; ++c) {
      double acc = 0;
      // Tap s reads position tok - hist + s, so the last tap is the token itself and the earlier
      // taps reach into the state near the start of the chunk.
      for (std::int32_t s = 0; s < kw; ++s) acc += static_cast<double>(input(tok - hist + s, c)) * F(w)[static_cast<std::uint64_t>(c) * kw + s];
      out[static_cast<std::size_t>(tok) * ch + c] = siluf(static_cast<float>(acc));
    }
  // A copy of the state is needed because the refill below overwrites rows that it may still have
  // to read when the chunk is shorter than the history.
  std::vector<float> old(F(state), F(state) + static_cast<std::size_t>(hist) * ch);
  auto in_old = [&](std::int32_t pos, std::int32_t c) -> float {
    if (pos >= 0) return F(qkv)[static_cast<std::uint64_t>(pos) * ch + c];
    return old[static_cast<std::size_t>(hist + pos) * ch + c];
  };
  // Snapshot i is the history as it stands after token i: the hist inputs that end at position i.
  // The state after the last token is the one stored below.
  for (std::int32_t i = 0; i < std::min(nsnap, t - 1) && snap; ++i)
    for (std::int32_t s = 0; s < hist; ++s)
      for (std::int32_t c = 0; c < ch; ++c)
        F(snap)[(static_cast<std::uint64_t>(i) * hist + s) * ch + c] = in_old(i + 1 - hist + s, c);
  // The new history is the last hist inputs up to the end of the chunk. With hist = 3 and t = 1 it
  // is old row 1, old row 2 and the new token.
  for (std::int32_t s = 0; s < hist; ++s)
    for (std::int32_t c = 0; c < ch; ++c) F(state)[static_cast<std::uint64_t>(s) * ch + c] = in_old(t - hist + s, c);
  // Written after every read of qkv, so y may be the same memory.
  std::memcpy(F(y), out.data(), out.size() * 4);
  return {};
}

namespace {

// The k best experts of one token's n logits (softmax or sigmoid scores),
// ties to the lower index, weights renormalised over the chosen scores.
void topk_token(const float* l, std::uint64_t n, std::uint64_t k, float extra_scale, bool sigmoid,
                std::int32_t* ids, float* wts) {
  std::vector<float> score(n);
  if (sigmoid) {
    for (std::uint64_t i = 0; i < n; ++i) score[i] = 1.0f / (1.0f + std::exp(-l[i]));
  } else {
    // Subtracting the largest logit keeps each exponential at 1 or below, so large logits cannot
    // overflow; the ratio is unchanged.
    const float m = *std::max_element(l, l + n);
    double sum = 0;
    for (std::uint64_t i = 0; i < n; ++i) sum += std::exp(static_cast<double>(l[i]) - m);
    for (std::uint64_t i = 0; i < n; ++i) score[i] = static_cast<float>(std::exp(static_cast<double>(l[i]) - m) / sum);
  }
  std::vector<bool> taken(n, false);
  double total = 0;
  std::vector<float> chosen(k);
  for (std::uint64_t j = 0; j < k; ++j) {
    std::uint64_t best = n;
    // Each pass takes the best score not yet taken. The strict comparison gives ties to the lower
    // index, and best == n accepts the first free one. k must not exceed n, which the callers
    // check.
    for (std::uint64_t i = 0; i < n; ++i)
      if (!taken[i] && (best == n || score[i] > score[best])) best = i;
    taken[best] = true;
    ids[j] = static_cast<std::int32_t>(best);
    chosen[j] = score[best];
    total += score[best];
  }
  for (std::uint64_t j = 0; j < k; ++j) {
    // The floor keeps the division finite when the chosen scores sum to almost nothing. Chosen
    // scores of 0.5 and 0.3 become weights of 0.625 and 0.375.
    float wv = chosen[j] * (1.0f / std::max(static_cast<float>(total), 6.103515625e-5f));
    // An extra_scale of 0 means no scaling, not zero weights.
    if (extra_scale != 0) wv *= extra_scale;
    wts[j] = wv;
  }
}

}  // namespace

Result<void> HostBackend::ref_router_topk(DevAddr p, std::uint64_t n, std::uint64_t k, float extra_scale, DevAddr ids,
                                          DevAddr wts, std::uint64_t tokens, bool sigmoid) {
  // Besides the size limits, this keeps k between 1 and n, which topk_token relies on.
  if (n > 512 || k > 32 || k > n || k == 0) return fail("router_topk: {} experts, top {}", n, k);
  for (std::uint64_t t = 0; t < tokens; ++t)
    topk_token(F(p) + t * n, n, k, extra_scale, sigmoid, I32(ids) + t * k, F(wts) + t * k);
  return {};
}

// Adds each token's weighted expert outputs to x, for outputs stored in an order of their own.
Result<void> HostBackend::ref_moe_combine_seq(DevAddr x, DevAddr ye, DevAddr wts, DevAddr inv, std::int32_t k,
                                              DevAddr sh, DevAddr sg, std::uint64_t n, std::uint64_t t) {
  for (std::uint64_t tok = 0; tok < t; ++tok)
    for (std::uint64_t d = 0; d < n; ++d) {
      double v = 0;
      for (std::int32_t j = 0; j < k; ++j)
        v += static_cast<double>(F(wts)[tok * k + j]) * F(ye)[static_cast<std::uint64_t>(I32(inv)[tok * k + j]) * n + d];
      // The shared expert is optional. Its gate sg is one value per token, and without it the
      // output counts with weight 1.
      if (sh) v += static_cast<double>(sg ? sigmoidf(F(sg)[tok]) : 1.0f) * F(sh)[tok * n + d];
      F(x)[tok * n + d] += static_cast<float>(v);
    }
  return {};
}

// Adds the expert outputs of each token to x and, for tokens with an expert that has no slot on
// the device, waits for the host's share in the mailbox first.
Result<void> HostBackend::ref_moe_combine(DevAddr x, DevAddr ye, DevAddr w, std::uint64_t k, DevAddr sh, DevAddr sg,
                                          DevAddr mb, std::uint64_t y_off, DevAddr step, DevAddr slots,
                                          std::uint64_t n, std::uint64_t t) {
  // The sequence number of this step. ref_moe_route reads the same word, which ties the answer in
  // the mailbox to the request.
  const std::uint32_t seq = U32(step)[1];
  for (std::uint64_t tok = 0; tok < t; ++tok) {
    bool miss = false;
    // One negative slot is enough to make the token wait. Without a mailbox nothing is waited for,
    // whatever the slots say.
    for (std::uint64_t j = 0; j < k; ++j) miss = miss || (mb && I32(slots)[tok * k + j] < 0);
    if (miss) {
      // The answer counts only when this word equals the current sequence number, so the mark of
      // an earlier step does not end the wait. Volatile makes each poll read memory again.
      volatile std::uint32_t* done = U32(mb) + 16;
      std::uint64_t polls = 0;
      while (*done != seq) {
        if (++polls >= mailbox_polls) {
          // The profiles part here. Vulkan leaves a mark, sets combine_miss and finishes the
          // combine with what the mailbox holds; CUDA reports the device as lost and leaves x
          // without this token.
          if (profile == RefProfile::Vulkan) {
            U32(mb)[8] = 2;  // this layer's combine stopped waiting
            combine_miss = true;
            break;
          }
          return fail(gpu_lost_error());
        }
        std::this_thread::yield();
      }
      // Keeps the reads of the result words after the read of the done mark, so they are the
      // values written before it.
      std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    for (std::uint64_t d = 0; d < n; ++d) {
      double v = 0;
      for (std::uint64_t j = 0; j < k; ++j) {
        const float wj = F(w)[tok * k + j];
        // Zero weights are skipped, not multiplied: the output row of an absent expert may never
        // have been written, and zero times a NaN or infinity would still spoil the sum.
        if (wj != 0) v += static_cast<double>(wj) * F(ye)[(tok * k + j) * n + d];
      }
      if (miss) {
        // The mailbox holds one vector of n values per token, stored as float bits and added with
        // weight 1.
        const volatile std::uint32_t* word = U32(mb) + y_off + tok * n + d;
        v += std::bit_cast<float>(static_cast<std::uint32_t>(*word));
      }
      if (sh) v += static_cast<double>(sg ? sigmoidf(F(sg)[tok]) : 1.0f) * F(sh)[tok * n + d];
      F(x)[tok * n + d] += static_cast<float>(v);
    }
  }
  return {};
}

Result<void> HostBackend::ref_hc_silu(DevAddr x, float sc, std::uint64_t n) {
  // The scale applies before SiLU, so it changes the shape of the curve and not only its height.
  for (std::uint64_t i = 0; i < n; ++i) F(x)[i] = siluf(F(x)[i] * sc);
  return {};
}

// Gates one value vector per token for each stream, by how well the stream's key and query agree.
Result<void> HostBackend::ref_ple_gate(DevAddr key, DevAddr query, DevAddr value, DevAddr gated, std::uint64_t n,
                                       std::uint64_t streams, std::uint64_t tokens) {
  for (std::uint64_t t = 0; t < tokens; ++t)
    for (std::uint64_t c = 0; c < streams; ++c) {
      const std::uint64_t b = (t * streams + c) * n;
      double dot = 0;
      for (std::uint64_t i = 0; i < n; ++i) dot += static_cast<double>(F(key)[b + i]) * F(query)[b + i];
      // Dividing by the root of n keeps the dot product in the same range for any width.
      const float s = static_cast<float>(dot) / std::sqrt(static_cast<float>(n));
      const float sign = s > 0 ? 1.0f : s < 0 ? -1.0f : 0.0f;
      // The gate takes the signed square root of the score: a score of 4 gives sigmoid(2), about
      // 0.88, and a score of 0 gives exactly 0.5. The floor of 1e-6 applies to any other score, so
      // tiny ones still move the gate slightly.
      const float gate = sigmoidf(sign * std::sqrt(std::max(std::fabs(s), 1e-6f)));
      // The value is indexed by token only, so all streams gate the same vector, each into its own
      // output.
      for (std::uint64_t i = 0; i < n; ++i) F(gated)[b + i] = F(value)[t * n + i] * gate;
    }
  return {};
}

// A causal convolution with four taps spaced three positions apart, over a ring of 16 positions;
// its SiLU and the gated values are added to r.
Result<void> HostBackend::ref_ple_conv(DevAddr r, DevAddr gated, DevAddr norm, DevAddr kw, DevAddr ring, DevAddr step,
                                       std::uint64_t d, std::uint64_t nt) {
  for (std::uint64_t i = 0; i < d; ++i)
    for (std::uint64_t t = 0; t < nt; ++t) {
      const std::int64_t p = static_cast<std::int64_t>(I32(step)[0]) + static_cast<std::int64_t>(t);
      // The last tap takes the current position straight from norm; the other three come from the
      // ring.
      double acc = static_cast<double>(F(kw)[4 * i + 3]) * F(norm)[t * d + i];
      for (int kk = 0; kk < 3; ++kk) {
        // The taps look 9, 6 and 3 positions back. Position 20 reads ring rows 11, 14 and 1 and
        // later writes row 4. Positions before the start of the sequence are left out.
        const std::int64_t q = p - 9 + 3 * kk;
        if (q >= 0) acc += static_cast<double>(F(kw)[4 * i + kk]) * F(ring)[static_cast<std::uint64_t>(q % 16) * d + i];
      }
      F(r)[t * d + i] = F(r)[t * d + i] + F(gated)[t * d + i] + siluf(static_cast<float>(acc));
      // Stored as soon as the token is done, so later tokens of the same call find it in the ring.
      // The farthest tap is 9 back, well inside the 16 rows.
      F(ring)[static_cast<std::uint64_t>(p % 16) * d + i] = F(norm)[t * d + i];
    }
  return {};
}

Result<void> HostBackend::ref_moe_prefetch(DevAddr, std::uint64_t, DevAddr, DevAddr, std::uint64_t, std::uint64_t) {
  return {};  // a cache hint: no result to compute
}

namespace {

// Row r of a cache of this mode.
std::uint8_t* cache_row(DevAddr c, KvMode mode, std::uint64_t hd, std::uint64_t r) {
  return B(c) + r * kv_row_bytes(mode, hd);
}

// Stores one head (hd values) at cache row r.
void store_head(DevAddr c, KvMode mode, std::uint64_t hd, std::uint64_t r, const float* x) {
  kv_store_row(mode, cache_row(c, mode, hd, r), x, hd);
}


// What attend needs for one query head. Cache row p * nkv + kvh holds the head for position p, and
// cells lists the positions that may be seen.
struct AttnRow {
  const float* q;
  DevAddr kc, vc;
  std::uint64_t kvh, nkv, hd;
  float scale;
  std::vector<std::uint64_t> cells;
  // The sink is an extra logit without a value: it takes a share of the softmax but adds nothing
  // to the output.
  bool has_sink;
  float sink;
};

// Softmax attention of one query head over the listed cells, in double.
std::vector<float> attend(const AttnRow& a, KvMode km, KvMode vm) {
  std::vector<float> q(a.q, a.q + a.hd);
  // Turbo caches hold heads in a rotated space, so the query is turned the same way before the dot
  // products.
  if (kv_mode_is_turbo(km)) rotate_head(q.data(), a.hd, false);
  std::vector<double> logits;
  logits.reserve(a.cells.size());
  // The maximum includes the sink, so each exponential below stays at 1 or less.
  double mx = a.has_sink ? a.sink : -INFINITY;
  for (std::uint64_t p : a.cells) {
    auto k = load_head(a.kc, km, a.hd, p * a.nkv + a.kvh);
    double d = 0;
    for (std::uint64_t i = 0; i < a.hd; ++i) d += static_cast<double>(q[i]) * k[i];
    logits.push_back(d * a.scale);
    mx = std::max(mx, logits.back());
  }
  // The sink enters the denominator only. With one cell whose logit equals the sink's, the output
  // is half of that cell's value.
  double den = a.has_sink ? std::exp(a.sink - mx) : 0.0;
  std::vector<double> acc(a.hd, 0.0);
  for (std::size_t j = 0; j < a.cells.size(); ++j) {
    const double e = std::exp(logits[j] - mx);
    den += e;
    auto v = load_head(a.vc, vm, a.hd, a.cells[j] * a.nkv + a.kvh);
    for (std::uint64_t i = 0; i < a.hd; ++i) acc[i] += e * v[i];
  }
  std::vector<float> out(a.hd, 0.0f);
  // With no cells and no sink the denominator is 0 and the head's output stays all zero.
  if (den > 0)
    for (std::uint64_t i = 0; i < a.hd; ++i) out[i] = static_cast<float>(acc[i] / den);
  // The sum was formed from rotated values, so it is turned back once at the end, not per cell.
  if (kv_mode_is_turbo(vm)) rotate_head(out.data(), a.hd, true);
  return out;
}

}  // namespace

Result<void> HostBackend::ref_kv_store(DevAddr k, DevAddr v, DevAddr kc, DevAddr vc, std::uint64_t n,
                                       std::uint64_t ntok, DevAddr step, std::uint64_t hd) {
  // If either cache is quantised, both go through the row path, and then whole heads of a multiple
  // of 32 values are required.
  const bool quantised = k_mode != KvMode::F16 || v_mode != KvMode::F16;
  if (quantised && (hd == 0 || hd % 32 != 0 || n % hd != 0))
    return fail("quantized KV cache: head_dim {} is not a multiple of 32", hd);
  // Turbo rows need a multiple of 128. The refusal is the same for both profiles and only the
  // message differs.
  if ((kv_mode_is_turbo(k_mode) || kv_mode_is_turbo(v_mode)) && hd % 128 != 0) {
    if (profile == RefProfile::Vulkan) return fail("turbo KV cache: head_dim {} is not a multiple of 128", hd);
    return fail("TurboQuant KV needs head_dim divisible by 128, got {}", hd);
  }
  // An element index: step[0] is the first position and n the number of values per token over all
  // heads.
  const std::uint64_t base = static_cast<std::uint64_t>(I32(step)[0]) * n;
  if (!quantised) {
    for (std::uint64_t i = 0; i < n * ntok; ++i) {
      const std::uint64_t e = base + i;
      kv_store_f16(B(kc), e, F(k)[i]);
      kv_store_f16(B(vc), e, F(v)[i]);
    }
    return {};
  }
  for (std::uint64_t i = 0; i < n * ntok; i += hd) {
    // Rows count heads. With n = 256, hd = 64 and first position 3, base is 768 and the first head
    // goes to row 12.
    const std::uint64_t row = (base + i) / hd;
    store_head(kc, k_mode, hd, row, F(k) + i);
    store_head(vc, v_mode, hd, row, F(v) + i);
  }
  return {};
}

namespace {

// The fused norm-rotate(-store) of one head: returns the rotated head.
void norm_rope_head(const float* x, const float* w, float* out, std::uint64_t n, float eps, std::uint64_t n_rot,
                    double pos, float base) {
  double ss = 0;
  for (std::uint64_t i = 0; i < n; ++i) ss += static_cast<double>(x[i]) * x[i];
  const float sc = 1.0f / std::sqrt(static_cast<float>(ss / static_cast<double>(n)) + eps);
  // Works on a copy, so out may be the same memory as x.
  std::vector<float> o(n);
  for (std::uint64_t i = 0; i < n; ++i) o[i] = x[i] * sc * w[i];
  const std::uint64_t half = n_rot / 2;
  // Rotates the first n_rot values as pairs half apart; values from n_rot on are only normalised.
  for (std::uint64_t t = 0; t < half; ++t) {
    float s, c;
    rope_sc(pos, base, t, n_rot, s, c);
    const float a = o[t], b = o[t + half];
    o[t] = a * c - b * s;
    o[t + half] = a * s + b * c;
  }
  std::memcpy(out, o.data(), n * 4);
}

// The device's shape rule (`strict`, CUDA and HIP); a rotation wider than
// the head is refused in every profile, as it would read past the head.
Result<void> check_norm_rope(std::uint64_t n, std::uint64_t n_rot, bool strict) {
  if ((strict && (n % 32 != 0 || n_rot > 512)) || n_rot > n) return fail("rms_norm_rope: head of {}, n_rot {}", n, n_rot);
  return {};
}

}  // namespace

Result<void> HostBackend::ref_rms_norm_rope(DevAddr x, std::int32_t x_stride, DevAddr w, DevAddr out, std::uint64_t n,
                                           std::uint64_t rows, float eps, std::uint64_t per, std::uint64_t n_rot,
                                           DevAddr step, float base) {
  // Without cache addresses the shared routine skips the store and never reads v.
  return ref_rms_norm_rope_kv(x, x_stride, w, out, n, rows, eps, per, n_rot, step, base, 0, 0, 0);
}

Result<void> HostBackend::ref_rms_norm_rope_kv(DevAddr x, std::int32_t x_stride, DevAddr w, DevAddr out,
                                              std::uint64_t n, std::uint64_t rows, float eps, std::uint64_t per,
                                              std::uint64_t n_rot, DevAddr step, float base, DevAddr v, DevAddr kc,
                                              DevAddr vc) {
  TRY(check_norm_rope(n, n_rot, profile == RefProfile::Cuda));
  for (std::uint64_t h = 0; h < rows; ++h) {
    // Each `per` consecutive heads belong to one token, and each token is one position further
    // than the last.
    const std::uint64_t tok = h / per;
    const double pos = static_cast<double>(I32(step)[0]) + static_cast<double>(tok);
    float* o = F(out) + h * n;
    norm_rope_head(F(x) + h * static_cast<std::uint64_t>(x_stride), F(w), o, n, eps, n_rot, pos, base);
    // kc alone decides whether to store; when it is set, v and vc must be valid too.
    if (kc) {
      // Must match the row attend reads, p * nkv + kvh, so `per` has to be the number of key/value
      // heads. With step[0] = 5 and per = 8, head 10 is token 1 at position 6 and goes to row 50.
      const std::uint64_t row = static_cast<std::uint64_t>(pos) * per + h % per;
      store_head(kc, k_mode, n, row, o);
      store_head(vc, v_mode, n, row, F(v) + h * n);
    }
  }
  return {};
}

// Normalises and rotates the queries and keys of nt independent tokens, then stores each token's
// keys and values in that token's own caches.
Result<void> HostBackend::ref_rms_norm_rope_batch(DevAddr qx, std::int32_t q_stride, DevAddr qw, DevAddr qo,
                                                 std::uint64_t qper, DevAddr x, DevAddr w, DevAddr out,
                                                 std::uint64_t per, std::uint64_t n, float eps, std::uint64_t n_rot,
                                                 DevAddr step, float base, DevAddr v, DevAddr kvt, std::uint64_t nt) {
  TRY(check_norm_rope(n, n_rot, profile == RefProfile::Cuda));
  for (std::uint64_t tok = 0; tok < nt; ++tok) {
    // step holds two words per token with the position first, so tokens need not be consecutive.
    const double pos = static_cast<double>(I32(step)[2 * tok]);
    for (std::uint64_t h = tok * qper; h < (tok + 1) * qper; ++h)
      norm_rope_head(F(qx) + h * static_cast<std::uint64_t>(q_stride), F(qw), F(qo) + h * n, n, eps, n_rot, pos, base);
    for (std::uint64_t h = tok * per; h < (tok + 1) * per; ++h) {
      float* o = F(out) + h * n;
      norm_rope_head(F(x) + h * n, F(w), o, n, eps, n_rot, pos, base);
      const std::uint64_t row = static_cast<std::uint64_t>(pos) * per + h % per;
      // kvt holds two addresses per token, the key cache and then the value cache. Queries are not
      // stored.
      store_head(A64(kvt)[2 * tok], k_mode, n, row, o);
      store_head(A64(kvt)[2 * tok + 1], v_mode, n, row, F(v) + h * n);
    }
  }
  return {};
}

namespace {

Result<void> check_decode_hd(std::uint64_t hd) {
  if (hd != 64 && hd != 128 && hd != 256 && hd != 512)
    return fail("attention head_dim {} unsupported (64, 128, 256 or 512)", hd);
  return {};
}

}  // namespace

// Decode attention, the one routine behind the four entry points.
Result<void> HostBackend::ref_attn_decode_any(DevAddr q, DevAddr kc, DevAddr vc, DevAddr qg, DevAddr out, DevAddr step,
                                              std::uint64_t nh, std::uint64_t nkv, std::uint64_t hd, float scale,
                                              std::uint64_t nt, DevAddr xq, DevAddr sel, std::int32_t sst, DevAddr sink,
                                              std::int32_t win, DevAddr kvt) {
  TRY(check_decode_hd(hd));
  for (std::uint64_t t = 0; t < nt; ++t) {
    const std::int64_t p = I32(step)[2 * t];
    std::vector<std::uint64_t> cells;
    // A selection row is a count followed by that many positions, the layout ref_qsa_select
    // writes. A negative count means no selection, and the token falls back to the window.
    const std::int32_t* list = sel ? I32(sel) + t * static_cast<std::uint64_t>(sst) : nullptr;
    if (list && list[0] >= 0) {
      for (std::int32_t i = 0; i < list[0]; ++i) cells.push_back(static_cast<std::uint64_t>(list[1 + i]));
    } else {
      // The window counts the current position: at p = 10 with win = 4 the cells are 7 to 10. A
      // window of 0 or less sees everything from position 0.
      const std::int64_t from = win > 0 ? std::max<std::int64_t>(p + 1 - win, 0) : 0;
      for (std::int64_t c = from; c <= p; ++c) cells.push_back(static_cast<std::uint64_t>(c));
    }
    for (std::uint64_t h = 0; h < nh; ++h) {
      // Query heads share key/value heads in equal groups: with nh = 32 and nkv = 8, head 13 reads
      // head 3. With kvt each token brings its own caches; otherwise all use kc and vc.
      AttnRow a{F(q) + (t * nh + h) * hd, kvt ? A64(kvt)[2 * t] : kc, kvt ? A64(kvt)[2 * t + 1] : vc,
                h / (nh / nkv), nkv, hd, scale, cells, sink != 0, sink ? F(sink)[h] : 0.0f};
      auto o = attend(a, k_mode, v_mode);
      for (std::uint64_t d = 0; d < hd; ++d) {
        float v = o[d];
        // The gate input has 2 * hd floats per head, and the gate is the second half.
        if (qg) v *= sigmoidf(F(qg)[(t * nh + h) * 2 * hd + hd + d]);
        F(out)[(t * nh + h) * hd + d] = v;
      }
    }
    // All heads of a token form one row of the int8 copy, made after the gate has been applied.
    if (xq) quantize_xq_row(F(out) + t * nh * hd, static_cast<std::int64_t>(nh * hd), static_cast<std::int64_t>(t),
                            static_cast<std::int64_t>(nt), xq);
  }
  return {};
}

Result<void> HostBackend::ref_attn_decode_ex(DevAddr q, DevAddr kc, DevAddr vc, DevAddr qg, DevAddr out, DevAddr,
                                             DevAddr step, std::uint64_t nh, std::uint64_t nkv, std::uint64_t hd,
                                             float scale, std::int32_t, std::uint64_t nt, DevAddr sink,
                                             std::int32_t win) {
  // This entry takes neither a selection list, an int8 copy nor per-token caches, so all of those
  // go in as 0; the unnamed parameters do not affect the result.
  return ref_attn_decode_any(q, kc, vc, qg, out, step, nh, nkv, hd, scale, nt, 0, 0, 0, sink, win, 0);
}

Result<void> HostBackend::ref_attn_decode_xq(DevAddr q, DevAddr kc, DevAddr vc, DevAddr qg, DevAddr out, DevAddr,
                                             DevAddr step, std::uint64_t nh, std::uint64_t nkv, std::uint64_t hd,
                                             float scale, std::int32_t, std::uint64_t nt, DevAddr xq, DevAddr sel,
                                             std::int32_t sst, DevAddr sink, std::int32_t win) {
  return ref_attn_decode_any(q, kc, vc, qg, out, step, nh, nkv, hd, scale, nt, xq, sel, sst, sink, win, 0);
}

Result<void> HostBackend::ref_attn_decode_kvt(DevAddr q, DevAddr qg, DevAddr out, DevAddr, DevAddr step,
                                              std::uint64_t nh, std::uint64_t nkv, std::uint64_t hd, float scale,
                                              std::uint64_t nt, DevAddr sink, std::int32_t win, DevAddr kvt,
                                              std::uint64_t) {
  // The cache addresses are 0 because each token takes its pair from kvt.
  return ref_attn_decode_any(q, 0, 0, qg, out, step, nh, nkv, hd, scale, nt, 0, 0, 0, sink, win, kvt);
}

// Attention for t consecutive positions starting at step[0]. The keys and values of the whole
// chunk must be in the caches already, as each row reads up to its own position.
Result<void> HostBackend::ref_attn_prefill_ex(DevAddr q, DevAddr kc, DevAddr vc, DevAddr qg, DevAddr out, DevAddr step,
                                              std::uint64_t t, std::uint64_t nh, std::int32_t nkv, std::uint64_t hd,
                                              float scale, DevAddr qm, std::int32_t mw, DevAddr sink,
                                              std::int32_t win) {
  if (hd != 64 && hd != 128 && hd != 256)
    return fail("attention prefill: head_dim {} unsupported (64, 128 or 256)", hd);
  const std::uint64_t kvn = static_cast<std::uint64_t>(nkv);
  for (std::uint64_t r = 0; r < t; ++r) {
    const std::int64_t pos = static_cast<std::int64_t>(I32(step)[0]) + static_cast<std::int64_t>(r);
    std::vector<std::uint64_t> cells;
    for (std::int64_t key = 0; key <= pos; ++key) {
      // The same window as in decoding: at position 10 with win = 4, key 6 is skipped and key 7 is
      // kept.
      if (win > 0 && key + win <= pos) continue;
      if (qm) {
        // The mask has one bit per block of four positions and mw words per row. Key 134 is in
        // block 33, which is bit 1 of word 1.
        const std::uint32_t word = U32(qm)[r * static_cast<std::uint64_t>(mw) + static_cast<std::uint64_t>(key / 4) / 32];
        if (!((word >> ((key / 4) % 32)) & 1u)) continue;
      }
      cells.push_back(static_cast<std::uint64_t>(key));
    }
    for (std::uint64_t h = 0; h < nh; ++h) {
      AttnRow a{F(q) + (r * nh + h) * hd, kc, vc, h / (nh / kvn), kvn, hd, scale, cells, sink != 0,
                sink ? F(sink)[h] : 0.0f};
      auto o = attend(a, k_mode, v_mode);
      for (std::uint64_t d = 0; d < hd; ++d) {
        float v = o[d];
        if (qg) v *= sigmoidf(F(qg)[(r * nh + h) * 2 * hd + hd + d]);
        F(out)[(r * nh + h) * hd + d] = v;
      }
    }
  }
  return {};
}

// A causal convolution over k rows whose taps are the sum of a fixed part per channel and a
// predicted part per group of gs channels.
Result<void> HostBackend::ref_dflash2_conv(DevAddr x, DevAddr dyn, DevAddr base, DevAddr out, std::int32_t h,
                                           std::int32_t gs, std::int32_t k, std::int32_t t, std::int32_t part) {
  const std::int32_t groups = h / gs;
  for (std::int32_t row = 0; row < t; ++row)
    for (std::int32_t i = 0; i < h; ++i) {
      float acc = 0;
      // Offsets that would reach before the first row are left out, so row 0 uses only tap 0.
      for (std::int32_t off = 0; off < k && row >= off; ++off) {
        // `part` picks one of two tap sets: base holds them one after the other, dyn holds both
        // for each row.
        const float tap = F(base)[(static_cast<std::uint64_t>(part) * k + off) * h + i] +
                          F(dyn)[((static_cast<std::uint64_t>(row) * 2 + part) * k + off) * groups + i / gs];
        // Accumulates in single precision with one rounding per step, newest row first. A
        // different order or a separate multiply would change the low bits.
        acc = std::fmaf(tap, F(x)[static_cast<std::uint64_t>(row - off) * h + i], acc);
      }
      F(out)[static_cast<std::uint64_t>(row) * h + i] = acc;
    }
  return {};
}

namespace {
float h2f_at(DevAddr a, std::uint64_t i) {
  std::uint16_t h;
  std::memcpy(&h, B(a) + 2 * i, 2);
  return f16_to_f32(h);
}
}  // namespace

// Copies the leading values of each row, rotates the last n_rot, scales both and can append a
// one-hot block that marks the head.
Result<void> HostBackend::ref_ds_rope(DevAddr x, std::int32_t xs, DevAddr y, std::int32_t ys, std::uint64_t rows,
                                      std::int32_t nh, std::int32_t hd, std::int32_t ow, std::int32_t n_rot, DevAddr cs,
                                      bool inverse, float scale, DevAddr sink) {
  // Going through uint32 turns a negative size into a huge one, so the comparisons below refuse
  // it: -1 becomes 4294967295.
  const auto u = [](std::int32_t v) { return static_cast<std::uint64_t>(static_cast<std::uint32_t>(v)); };
  if (u(n_rot) > u(hd) || n_rot % 2 != 0 || u(xs) < u(hd) || u(ys) < u(ow) ||
      (sink != 0 && u(nh) + sink > u(ow)))
    return fail("ds_rope: bad shape");
  const std::int32_t off = hd - n_rot;
  for (std::uint64_t r = 0; r < rows; ++r) {
    const float* in = F(x) + r * u(xs);
    for (std::int32_t j = 0; j < ow; ++j) {
      float v;
      // Columns past the head are zero except for one marker per row, at sink + r % nh. With hd =
      // 64, sink = 64 and nh = 8, row 10 gets its 1 in column 66. The marker is not scaled.
      if (j >= hd) {
        v = (sink > 0 && static_cast<std::uint64_t>(j) == sink + r % u(nh)) ? 1.0f : 0.0f;
      } else if (j < off) {
        v = in[j] * scale;
      } else {
        // Pairs are neighbours here, unlike the half-apart pairs of norm_rope_head. With 16
        // leading values, columns 16 and 17 are pair 0.
        const std::int32_t p = (j - off) / 2;
        float c = F(cs)[2 * p], s = F(cs)[2 * p + 1];
        // cs stores cosine then sine for each pair; negating the sine undoes the forward rotation.
        if (inverse) s = -s;
        const float a = in[off + 2 * p], b = in[off + 2 * p + 1];
        v = ((j - off) % 2 == 0 ? a * c - b * s : a * s + b * c) * scale;
      }
      F(y)[r * u(ys) + static_cast<std::uint64_t>(j)] = v;
    }
  }
  return {};
}

// Layer normalisation with a weight and a bias per column. The variance divides by n, not n - 1,
// and eps goes inside the root.
Result<void> HostBackend::ref_vit_norm(DevAddr x, DevAddr out, DevAddr w, DevAddr b, std::uint64_t rows, std::int32_t n,
                                       float eps) {
  for (std::uint64_t r = 0; r < rows; ++r) {
    const float* v = F(x) + r * static_cast<std::uint64_t>(n);
    double mean = 0, var = 0;
    for (std::int32_t i = 0; i < n; ++i) mean += v[i];
    mean /= n;
    for (std::int32_t i = 0; i < n; ++i) var += (v[i] - mean) * (v[i] - mean);
    var /= n;
    const double inv = 1.0 / std::sqrt(var + eps);
    for (std::int32_t i = 0; i < n; ++i)
      F(out)[r * static_cast<std::uint64_t>(n) + i] = static_cast<float>((v[i] - mean) * inv) * F(w)[i] + F(b)[i];
  }
  return {};
}

Result<void> HostBackend::ref_vit_bias(DevAddr y, std::int32_t stride, DevAddr bias, std::uint64_t rows,
                                       std::uint64_t cols, std::int32_t act) {
  for (std::uint64_t r = 0; r < rows; ++r)
    for (std::uint64_t c = 0; c < cols; ++c) {
      float& v = F(y)[r * static_cast<std::uint64_t>(stride) + c];
      // The bias is added before the activation, and the result replaces the value in y.
      const float x = v + F(bias)[c];
      switch (act) {
        // Case 1 is the tanh form of GELU, case 3 the sigmoid form, case 4 SiLU; any other value
        // adds the bias only.
        case 1: v = 0.5f * x * (1.0f + std::tanh(0.79788456f * x * (1.0f + 0.044715f * x * x))); break;
        case 2: {  // the error function by Abramowitz and Stegun 7.1.26, as the CPU tower has it
          const float z = 0.70710678f * x;
          const float t = 1.0f / (1.0f + 0.3275911f * std::fabs(z));
          const float e =
              1.0f - (((((1.0614054f * t - 1.4531521f) * t) + 1.4214138f) * t - 0.28449672f) * t + 0.2548296f) * t *
                         std::exp(-z * z);
          // The approximation is built for the magnitude of z. The error function is odd, so a
          // negative z uses -e instead.
          v = z >= 0 ? 0.5f * x * (1.0f + e) : 0.5f * x * (1.0f - e);
          break;
        }
        case 3: v = x / (1.0f + std::exp(-1.702f * x)); break;
        case 4: v = x / (1.0f + std::exp(-x)); break;
        default: v = x; break;
      }
    }
  return {};
}

// Mixes nb saved states and the current one for each query and token: a softmax over their match
// with the query weights their normalised values.
Result<void> HostBackend::ref_ink_mix_batch(DevAddr blocks, std::int32_t nb, DevAddr cur, DevAddr q, std::uint64_t qrows,
                                            DevAddr out, std::int32_t n, std::uint64_t nt) {
  const std::uint64_t un = static_cast<std::uint64_t>(n);
  for (std::uint64_t k = 0; k < qrows; ++k)
    for (std::uint64_t t = 0; t < nt; ++t) {
      std::vector<const float*> states;
      for (std::int32_t s = 0; s < nb; ++s) states.push_back(F(blocks) + (static_cast<std::uint64_t>(s) * nt + t) * un);
      // The current state always takes part, as the last entry, so with nb = 0 the output is just
      // the current state normalised.
      states.push_back(F(cur) + t * un);
      std::vector<double> scale(states.size()), score(states.size());
      double mx = -INFINITY;
      for (std::size_t s = 0; s < states.size(); ++s) {
        double ss = 0, dq = 0;
        for (std::uint64_t i = 0; i < un; ++i) {
          ss += static_cast<double>(states[s][i]) * states[s][i];
          dq += static_cast<double>(states[s][i]) * F(q)[k * un + i];
        }
        // Each state is brought to unit root mean square. The same factor serves the score and the
        // sum, so a state's size does not affect its share.
        scale[s] = 1.0 / std::sqrt(ss / n + 1e-6);
        score[s] = dq * scale[s] / std::sqrt(static_cast<double>(n));
        mx = std::max(mx, score[s]);
      }
      double den = 0;
      for (double sc : score) den += std::exp(sc - mx);
      for (std::uint64_t i = 0; i < un; ++i) {
        double v = 0;
        // The largest score is subtracted first to avoid overflow. Two states with equal scores
        // each count half.
        for (std::size_t s = 0; s < states.size(); ++s) v += std::exp(score[s] - mx) / den * scale[s] * states[s][i];
        F(out)[(k * nt + t) * un + i] = static_cast<float>(v);
      }
    }
  return {};
}

// For `count` modules, computes a low-rank gate from an input and a message, then uses it to fade
// the input and let the message in.
Result<void> HostBackend::ref_ink_ctrl_batch(DevAddr down, DevAddr gain, DevAddr forget, DevAddr cur, std::int32_t nins,
                                             DevAddr msg, DevAddr gate, DevAddr out, std::int32_t n, std::int32_t rank,
                                             std::uint64_t count, std::uint64_t nt) {
  const std::uint64_t un = static_cast<std::uint64_t>(n), ur = static_cast<std::uint64_t>(rank);
  auto input = [&](std::uint64_t j, std::uint64_t t) {
    // Modules past the last input share it: with nins = 1 every module reads input 0.
    return F(cur) + (std::min<std::uint64_t>(j, static_cast<std::uint64_t>(nins) - 1) * nt + t) * un;
  };
  for (std::uint64_t t = 0; t < nt; ++t)
    for (std::uint64_t j = 0; j < count; ++j) {
      const float* x = input(j, t);
      const float* m = F(msg) + (j * nt + t) * un;
      double xx = 0, mm = 0;
      for (std::uint64_t i = 0; i < un; ++i) {
        xx += static_cast<double>(x[i]) * x[i];
        mm += static_cast<double>(m[i]) * m[i];
      }
      for (std::uint64_t r = 0; r < ur; ++r) {
        double a = 0, b = 0;
        for (std::uint64_t i = 0; i < un; ++i) {
          // Each half-float row of `down` is 2n long: the first n weights meet the input, the next
          // n the message.
          a += static_cast<double>(h2f_at(down, (j * ur + r) * 2 * un + i)) * x[i];
          b += static_cast<double>(h2f_at(down, (j * ur + r) * 2 * un + un + i)) * m[i];
        }
        // Each dot product is divided by the root mean square of its own vector. The gate is laid
        // out by token and then module, whereas msg and out go by module and then token.
        F(gate)[(t * count + j) * ur + r] =
            static_cast<float>(a / std::sqrt(xx / n + 1e-6) + b / std::sqrt(mm / n + 1e-6));
      }
    }
  for (std::uint64_t t = 0; t < nt; ++t)
    for (std::uint64_t j = 0; j < count; ++j)
      for (std::uint64_t c = 0; c < un; ++c) {
        double g = 0, f = 0;
        for (std::uint64_t r = 0; r < ur; ++r) {
          const double gv = F(gate)[(t * count + j) * ur + r];
          g += gv * h2f_at(gain, (j * ur + r) * un + c);
          f += gv * h2f_at(forget, (j * ur + r) * un + c);
        }
        // The limit of 10 on either side is where tanh is already 1 to single precision.
        const float G = std::clamp(static_cast<float>(g), -10.0f, 10.0f);
        const float Fv = std::clamp(static_cast<float>(f), -10.0f, 10.0f);
        const float x = input(j, t)[c], m = F(msg)[(j * nt + t) * un + c];
        // With both sums at 0 the input passes through unchanged. A large forget value removes the
        // input and a large gain adds the message in full.
        F(out)[(j * nt + t) * un + c] = x - std::tanh(Fv) * x + std::tanh(G) * m;
      }
  return {};
}

namespace {
// One channel of a residual convolution over nc inputs, oldest first in xs.
float ink_conv_one(const float* xs, const float* w, const float* taps, std::int32_t nc) {
  double o = 0;
  for (std::int32_t k = 0; k < nc; ++k) o += static_cast<double>(xs[k]) * w[k];
  if (taps)
    for (std::int32_t lag = 0; lag < nc; ++lag) o += static_cast<double>(xs[nc - 1 - lag]) * taps[lag];
  // The sum is divided by the root of the number of its terms, counting the residual: with nc = 4
  // that is sqrt(9) = 3 with taps and sqrt(5) without.
  const double d = taps ? 2.0 * nc : nc;
  return static_cast<float>((xs[nc - 1] + o) / std::sqrt(d + 1));
}
}  // namespace

// One token of the convolution. hist keeps the nc - 1 previous inputs, oldest first, and is
// advanced before returning.
Result<void> HostBackend::ref_ink_conv(DevAddr cur, DevAddr w, DevAddr taps, DevAddr hist, DevAddr out, std::int32_t n,
                                       std::int32_t nc, std::int32_t per) {
  std::vector<float> res(static_cast<std::size_t>(n));
  for (std::int32_t c = 0; c < n; ++c) {
    std::vector<float> xs(static_cast<std::size_t>(nc));
    for (std::int32_t k = 0; k < nc - 1; ++k) xs[k] = F(hist)[static_cast<std::uint64_t>(k) * n + c];
    xs[nc - 1] = F(cur)[c];
    res[c] = ink_conv_one(xs.data(), F(w) + static_cast<std::uint64_t>(c) * nc,
                          taps ? F(taps) + static_cast<std::uint64_t>(c / per) * nc : nullptr, nc);
    // Drops the oldest input and puts the current one last; xs already holds the old rows, so
    // overwriting hist is harmless.
    for (std::int32_t k = 0; k + 1 < nc; ++k) F(hist)[static_cast<std::uint64_t>(k) * n + c] = xs[k + 1];
  }
  // Copied at the end, so here out may be the same memory as cur. The batch form refuses that.
  std::memcpy(F(out), res.data(), res.size() * 4);
  return {};
}

Result<void> HostBackend::ref_ink_conv_batch(DevAddr cur, DevAddr w, DevAddr taps, DevAddr hist, DevAddr out,
                                             std::int32_t n, std::int32_t nc, std::int32_t per, std::uint64_t nt) {
  if (nc > 8) return fail("ink_conv_batch: n_conv={} > 8", nc);
  // Later tokens and the history refill read cur after earlier outputs have been written, so
  // shared memory would corrupt both.
  if (out == cur) return fail("ink_conv_batch: out must not alias cur");
  const std::uint64_t un = static_cast<std::uint64_t>(n);
  const std::int64_t lag = nc - 1;
  for (std::uint64_t t = 0; t < nt; ++t)
    for (std::int32_t c = 0; c < n; ++c) {
      std::vector<float> xs(static_cast<std::size_t>(nc));
      for (std::int32_t k = 0; k < nc; ++k) {
        // Negative positions are in the history. With nc = 4, token 0 reads history rows 0 to 2
        // and then itself.
        const std::int64_t s = static_cast<std::int64_t>(t) - lag + k;
        xs[k] = s < 0 ? F(hist)[static_cast<std::uint64_t>(lag + s) * un + c] : F(cur)[static_cast<std::uint64_t>(s) * un + c];
      }
      F(out)[t * un + c] = ink_conv_one(xs.data(), F(w) + static_cast<std::uint64_t>(c) * nc,
                                        taps ? F(taps) + (t * (un / per) + c / per) * nc : nullptr, nc);
    }
  // Keeps the last nc - 1 inputs. When nt is smaller than that, part of the old history moves up:
  // with three rows and one token, the new rows are old 1, old 2 and the token. The copy is needed
  // as rows are overwritten on the way.
  for (std::int32_t c = 0; c < n; ++c) {
    std::vector<float> old(static_cast<std::size_t>(lag));
    for (std::int64_t k = 0; k < lag; ++k) old[k] = F(hist)[static_cast<std::uint64_t>(k) * un + c];
    for (std::int64_t k = 0; k < lag; ++k) {
      const std::int64_t src = static_cast<std::int64_t>(nt) - lag + k;
      F(hist)[static_cast<std::uint64_t>(k) * un + c] =
          src >= 0 ? F(cur)[static_cast<std::uint64_t>(src) * un + c] : old[static_cast<std::size_t>(lag + src)];
    }
  }
  return {};
}

// Overwrites acc with the weighted sum of the expert outputs; the optional cpu vector goes in
// first with weight 1.
Result<void> HostBackend::ref_ink_ffn_sum_batch(DevAddr acc, DevAddr d, DevAddr wts, std::int32_t ne, std::int32_t n,
                                                std::uint64_t nt, DevAddr cpu) {
  const std::uint64_t un = static_cast<std::uint64_t>(n), ue = static_cast<std::uint64_t>(ne);
  for (std::uint64_t t = 0; t < nt; ++t)
    for (std::uint64_t c = 0; c < un; ++c) {
      double v = cpu ? F(cpu)[t * un + c] : 0.0;
      for (std::uint64_t e = 0; e < ue; ++e) v += static_cast<double>(F(wts)[t * ue + e]) * F(d)[(t * ue + e) * un + c];
      F(acc)[t * un + c] = static_cast<float>(v);
    }
  return {};
}

Result<void> HostBackend::ref_ink_route(DevAddr logits, DevAddr bias, DevAddr ids, DevAddr wts, DevAddr gu_sc,
                                        DevAddr dn_sc, DevAddr gsc_out, std::int32_t n, std::int32_t k, float exp_scale,
                                        std::uint64_t rows) {
  if (n > 512 || k > 32 || k < 1 || k > n) return fail("ink_route: n_expert={} k={}", n, k);
  const std::uint64_t un = static_cast<std::uint64_t>(n), uk = static_cast<std::uint64_t>(k);
  for (std::uint64_t r = 0; r < rows; ++r) {
    // p holds the scores and s the scores plus bias. Only the choice uses s; the weights come from
    // p, so the bias steers the selection without changing how much a chosen expert counts.
    std::vector<float> p(un), s(un);
    for (std::uint64_t i = 0; i < un; ++i) {
      p[i] = sigmoidf(F(logits)[r * un + i]);
      s[i] = p[i] + (bias ? F(bias)[i] : 0.0f);
      if (s[i] == 0.0f) s[i] = 0.0f;  // -0 counts as +0
    }
    std::vector<bool> taken(un, false);
    std::vector<std::uint64_t> win(uk);
    double total = 0;
    for (std::uint64_t j = 0; j < uk; ++j) {
      std::uint64_t best = un;
      for (std::uint64_t i = 0; i < un; ++i)
        if (!taken[i] && (best == un || s[i] > s[best])) best = i;
      taken[best] = true;
      win[j] = best;
      total += p[best];
    }
    for (std::uint64_t j = 0; j < uk; ++j) {
      const std::uint64_t id = win[j];
      I32(ids)[r * uk + j] = static_cast<std::int32_t>(id);
      // Weights are shares of the chosen total times exp_scale: scores of 0.6 and 0.2 with
      // exp_scale = 2 give 1.5 and 0.5. The small constant avoids dividing by zero.
      F(wts)[r * uk + j] =
          p[id] * exp_scale / (static_cast<float>(total) + 1e-20f) * (dn_sc ? F(dn_sc)[id] : 1.0f);
      // Passes on each chosen expert's gu_sc value in choice order, or 1 when there is no table.
      if (gsc_out) F(gsc_out)[r * uk + j] = gu_sc ? F(gu_sc)[id] : 1.0f;
    }
  }
  return {};
}

Result<void> HostBackend::ref_hc_mix(DevAddr xn, DevAddr g, DevAddr out, std::uint64_t n, std::uint32_t hc,
                                     std::uint64_t tokens) {
  // Bit 0x100 selects the packed form, with the stream count in the low byte and the width of a
  // token's gate row in bits 16 to 23. So 0x080104 means 4 streams and 8 values per token.
  if (hc & 0x100) {
    const std::uint64_t s = hc & 0xFF, out_dim = (hc >> 16) & 0xFF;
    for (std::uint64_t t = 0; t < tokens; ++t)
      for (std::uint64_t i = 0; i < n; ++i) {
        double v = 0;
        for (std::uint64_t c = 0; c < s; ++c)
          v += static_cast<double>(sigmoidf(F(g)[c] + F(g)[32 + t * out_dim + c])) * F(xn)[(t * s + c) * n + i];
        F(out)[t * n + i] = static_cast<float>(v);
      }
    return {};
  }
  // In the plain form hc is the stream count itself, every value has its own gate, and the sum is
  // divided by the number of streams.
  for (std::uint64_t t = 0; t < tokens; ++t)
    for (std::uint64_t i = 0; i < n; ++i) {
      double v = 0;
      for (std::uint64_t c = 0; c < hc; ++c)
        v += static_cast<double>(F(xn)[(t * hc + c) * n + i]) * sigmoidf(F(g)[(t * hc + c) * n + i]);
      F(out)[t * n + i] = static_cast<float>(v / hc);
    }
  return {};
}

Result<void> HostBackend::ref_attn_sel(DevAddr q, DevAddr kc, DevAddr vc, DevAddr idx, DevAddr cnt, DevAddr out,
                                       std::uint64_t t, std::uint64_t nh, std::uint64_t nkv, std::uint64_t hd,
                                       std::int32_t ns, float scale) {
  // nkv is tested for 0 before it is used as a divisor.
  if (hd % 32 != 0 || hd > 256 || nkv == 0 || nh % nkv != 0 || nh / nkv > 32)
    return fail("attn_sel: unsupported shape nh={} nkv={} hd={}", nh, nkv, hd);
  for (std::uint64_t tok = 0; tok < t; ++tok) {
    std::vector<std::uint64_t> cells;
    // Each token has room for ns positions, of which the first cnt are used. A count of 0 gives an
    // all-zero output.
    for (std::int32_t j = 0; j < I32(cnt)[tok]; ++j)
      cells.push_back(static_cast<std::uint64_t>(I32(idx)[tok * static_cast<std::uint64_t>(ns) + j]));
    for (std::uint64_t h = 0; h < nh; ++h) {
      AttnRow a{F(q) + (tok * nh + h) * hd, kc, vc, h / (nh / nkv), nkv, hd, scale, cells, false, 0.0f};
      // Reads the caches as half floats whatever k_mode and v_mode say.
      auto o = attend(a, KvMode::F16, KvMode::F16);
      std::memcpy(F(out) + (tok * nh + h) * hd, o.data(), hd * 4);
    }
  }
  return {};
}

// A turbo row stays in the rotated space; attend turns the query and the result to match.
std::vector<float> ref::load_head(DevAddr c, KvMode mode, std::uint64_t hd, std::uint64_t r) {
  std::vector<float> v(hd);
  kv_load_row(mode, B(c) + r * kv_row_bytes(mode, hd), hd, v.data(), false);
  return v;
}

void ref::rotate_head(float* x, std::uint64_t hd, bool inverse) {
  // Rotation works on groups of 128, or one group of 64 for a head of 64. A head of 256 is turned
  // as two separate halves.
  const std::uint64_t group = hd == 64 ? 64 : 128;
  for (std::uint64_t g0 = 0; g0 + group <= hd; g0 += group) turbo_rotate(x + g0, group, inverse);
}


// ---- Indexer scores, MLA, vision rotation and attention, QSA, hyper-connection
// write-back and the routing with the expert mailbox.

Result<void> HostBackend::ref_idx_score(DevAddr q, DevAddr w, DevAddr k, DevAddr out, std::uint64_t nt, std::uint64_t nk,
                                        std::uint64_t nh, std::uint64_t hd) {
  if (hd != 128) return fail("idx_score: head dim {} not supported", hd);
  // Both device kernels make these fused multiply-adds in this order, so the
  // scores are exact.
  for (std::uint64_t t = 0; t < nt; ++t)
    for (std::uint64_t key = 0; key < nk; ++key) {
      float s = 0;
      for (std::uint64_t h = 0; h < nh; ++h) {
        float d = 0;
        for (std::uint64_t c = 0; c < 128; ++c) d = std::fmaf(F(q)[(t * nh + h) * 128 + c], F(k)[key * 128 + c], d);
        // A negative match counts as zero, so a head can raise a key's score but not lower it, as
        // long as its weight is not negative.
        s = std::fmaf(std::max(d, 0.0f), F(w)[t * nh + h], s);
      }
      F(out)[t * nk + key] = s;
    }
  return {};
}

// Attention over a cache whose rows serve as both key and value: all hd values form the key and
// the first vd the value.
Result<void> HostBackend::ref_mla_attn(DevAddr q, DevAddr kc, DevAddr idx, DevAddr cnt, DevAddr out, std::uint64_t t,
                                       std::uint64_t nh, std::uint64_t hd, std::uint64_t vd, std::int32_t ns,
                                       std::uint64_t, DevAddr qp, std::int32_t qps, float qsc) {
  const bool simt_forced = run_switch("TORVEX_MLA_SIMT").has_value();
  // Decides which of the two device kernels would run, as their limits differ. A single token
  // without split queries takes the other one, and so does any call while the switch is set.
  const bool tc = nh % 32 == 0 && vd % 32 == 0 && hd % 16 == 0 && (t >= 2 || qp != 0) && !simt_forced;
  if (!tc && (qp != 0 || qsc != 1.0f)) return fail("mla_attn: split or scaled queries need the tensor-core kernel");
  const std::uint64_t per_block = tc ? 32 : 4;
  // Shared memory the kernel would need. For hd = 576 the tensor-core form takes 128 * 576 + 8064
  // = 81792 bytes, which fits the default limit of 101376; hd = 768 would need 106368 and is
  // refused.
  const std::uint64_t smem = tc ? 128 * hd + 8064 : 16 * hd + (64 * hd / 128) * 128 + 128;
  if (hd % 2 != 0 || vd > hd || vd > 512 || vd % 64 != 0 || nh % per_block != 0 || smem > smem_optin)
    return fail("mla_attn: unsupported shape nh={} hd={} vd={}", nh, hd, vd);
  std::vector<float> qrow(hd);
  for (std::uint64_t tt = 0; tt < t; ++tt) {
    const std::int32_t n = I32(cnt)[tt];
    for (std::uint64_t h = 0; h < nh; ++h) {
      const std::uint64_t th = tt * nh + h;
      for (std::uint64_t d = 0; d < hd; ++d) {
        // A split query has its first vd values in q, packed, and the rest in qp with a stride of
        // its own. Without qp the whole query is in q.
        const float v = !qp ? F(q)[th * hd + d] : d < vd ? F(q)[th * vd + d] : F(qp)[th * static_cast<std::uint64_t>(qps) + d - vd];
        qrow[d] = v * qsc;
      }
      std::vector<double> logit(static_cast<std::size_t>(std::max(n, 0)));
      double mx = -INFINITY;
      for (std::int32_t j = 0; j < n; ++j) {
        // Without an index list the first n cache rows are used in order.
        const std::uint64_t p = idx ? U32(idx)[tt * static_cast<std::uint64_t>(ns) + static_cast<std::uint64_t>(j)]
                                    : static_cast<std::uint64_t>(j);
        double s = 0;
        for (std::uint64_t d = 0; d < hd; ++d) s += static_cast<double>(qrow[d]) * h2f_at(kc, p * hd + d);
        logit[static_cast<std::size_t>(j)] = s;
        mx = std::max(mx, s);
      }
      std::vector<double> acc(vd, 0.0);
      double l = 0;
      for (std::int32_t j = 0; j < n; ++j) {
        const std::uint64_t p = idx ? U32(idx)[tt * static_cast<std::uint64_t>(ns) + static_cast<std::uint64_t>(j)]
                                    : static_cast<std::uint64_t>(j);
        const double e = std::exp(logit[static_cast<std::size_t>(j)] - mx);
        l += e;
        for (std::uint64_t v = 0; v < vd; ++v) acc[v] += e * h2f_at(kc, p * hd + v);
      }
      // A token with no cells gets zeros instead of a division by zero.
      for (std::uint64_t v = 0; v < vd; ++v) F(out)[th * vd + v] = l > 0 ? static_cast<float>(acc[v] / l) : 0.0f;
    }
  }
  return {};
}

// Rotates image tokens by their row and column, with the tokens ordered in merge blocks of m by m.
Result<void> HostBackend::ref_vit_rope(DevAddr x, std::uint64_t tokens, std::int32_t nh, std::int32_t hd, std::int32_t m,
                                       std::int32_t mx, float base) {
  const std::int32_t half = hd / 2, sec = half / 2;
  const float ts = std::pow(base, -2.0f / static_cast<float>(half));
  for (std::uint64_t t = 0; t < tokens; ++t) {
    const std::uint64_t um = static_cast<std::uint64_t>(m), umx = static_cast<std::uint64_t>(mx);
    const std::uint64_t blk = t / (um * um);
    // mx is the number of blocks per line. With m = 2 and mx = 3, token 9 is in block 2, so its
    // column is 2 * 2 + 1 = 5 and its row is 0.
    const float col = static_cast<float>((blk % umx) * um + t % um);
    const float row = static_cast<float>((blk / umx) * um + (t / um) % um);
    for (std::int32_t h = 0; h < nh; ++h) {
      float* v = F(x) + (t * static_cast<std::uint64_t>(nh) + static_cast<std::uint64_t>(h)) * static_cast<std::uint64_t>(hd);
      for (std::int32_t i = 0; i < half; ++i) {
        // The first half of the pairs turns by the row, the second by the column, and each starts
        // again from the lowest exponent.
        const float pos = i < sec ? row : col;
        const float loc = static_cast<float>(i < sec ? i : i - sec);
        const float angle = pos * std::pow(ts, loc);
        const float s = std::sin(angle), c = std::cos(angle);
        const float a = v[i], b = v[i + half];
        v[i] = a * c - b * s;
        v[i + half] = a * s + b * c;
      }
    }
  }
  return {};
}

Result<void> HostBackend::ref_vit_attn(DevAddr q, DevAddr k, DevAddr v, DevAddr out, std::uint64_t n, std::uint64_t nh,
                                       std::uint64_t hd, float scale) {
  const bool tc = hd <= 128 && hd % 4 == 0 && !run_switch("TORVEX_VIT_SCALAR").has_value();
  // The scalar kernel's memory need caps its head at 117 values, since 384 * 117 + 4224 is exactly
  // 49152. A head of 120 therefore works only while the switch is unset.
  if (hd == 0 || (!tc && 384 * hd + 4224 > 49152)) return fail("vit_attn: head dim {} not supported", hd);
  for (std::uint64_t h = 0; h < nh; ++h)
    for (std::uint64_t r = 0; r < n; ++r) {
      const float* qr = F(q) + (r * nh + h) * hd;
      std::vector<double> logit(n);
      double mx = -INFINITY;
      for (std::uint64_t j = 0; j < n; ++j) {
        double s = 0;
        // Every token attends to every other, earlier or later; there is no mask.
        for (std::uint64_t d = 0; d < hd; ++d) s += static_cast<double>(qr[d]) * scale * F(k)[(j * nh + h) * hd + d];
        logit[j] = s;
        mx = std::max(mx, s);
      }
      std::vector<double> acc(hd, 0.0);
      double l = 0;
      for (std::uint64_t j = 0; j < n; ++j) {
        const double e = std::exp(logit[j] - mx);
        l += e;
        for (std::uint64_t d = 0; d < hd; ++d) acc[d] += e * F(v)[(j * nh + h) * hd + d];
      }
      for (std::uint64_t d = 0; d < hd; ++d) F(out)[(r * nh + h) * hd + d] = static_cast<float>(acc[d] / l);
    }
  return {};
}

namespace {

// The fixed sizes of the block selection: values per head, query heads, and how many recent
// positions the ring keeps.
constexpr std::uint64_t kQsaDim = 128, kQsaHeads = 4, kQsaRing = 32;

}  // namespace

// Turns each finished block of four positions into one pooled key: the mean, normalised, weighted
// and rotated.
Result<void> HostBackend::ref_qsa_pool(DevAddr ik, DevAddr ring, DevAddr pool, DevAddr w, DevAddr step, std::uint64_t t,
                                       std::int32_t n_rot, float base, float eps) {
  const std::int64_t p0 = I32(step)[0];
  const std::int64_t end = p0 + static_cast<std::int64_t>(t);
  auto raw = [&](std::int64_t p) {
    // Positions before this call come from the ring and newer ones from ik, so a block begun in an
    // earlier call can still be completed.
    return p < p0 ? F(ring) + static_cast<std::uint64_t>(p % static_cast<std::int64_t>(kQsaRing)) * kQsaDim
                  : F(ik) + static_cast<std::uint64_t>(p - p0) * kQsaDim;
  };
  // Every block completed by this call, read before the ring is refilled.
  for (std::int64_t b = p0 / 4; 4 * b + 4 <= end; ++b) {
    std::vector<float> x(kQsaDim, 0.0f);
    for (std::int64_t p = 4 * b; p < 4 * b + 4; ++p)
      for (std::uint64_t d = 0; d < kQsaDim; ++d) x[d] += raw(p)[d] / 4.0f;
    double ss = 0;
    for (float v : x) ss += static_cast<double>(v) * v;
    const float inv = 1.0f / std::sqrt(static_cast<float>(ss / kQsaDim) + eps);
    std::vector<float> y(kQsaDim);
    for (std::uint64_t d = 0; d < kQsaDim; ++d) y[d] = x[d] * inv * F(w)[d];
    const std::uint64_t half = static_cast<std::uint64_t>(n_rot) / 2;
    for (std::uint64_t i = 0; i < half; ++i) {
      float s, c;
      // The whole block is rotated by the position of its first member.
      rope_sc(static_cast<double>(4 * b), base, i, static_cast<std::uint64_t>(n_rot), s, c);
      const float a = y[i], bb = y[i + half];
      y[i] = a * c - bb * s;
      y[i + half] = a * s + bb * c;
    }
    std::memcpy(F(pool) + static_cast<std::uint64_t>(b) * kQsaDim, y.data(), kQsaDim * 4);
  }
  // Only the last 32 positions can survive in the ring, so earlier ones are not written: for p0 =
  // 0 and t = 40 it stores 8 to 39.
  for (std::int64_t p = std::max(p0, end - static_cast<std::int64_t>(kQsaRing)); p < end; ++p)
    std::memmove(F(ring) + static_cast<std::uint64_t>(p % static_cast<std::int64_t>(kQsaRing)) * kQsaDim,
                 F(ik) + static_cast<std::uint64_t>(p - p0) * kQsaDim, kQsaDim * 4);
  return {};
}

// Chooses for each row the blocks of four positions it may attend to, as a bit mask when mw > 0
// and as a position list otherwise.
Result<void> HostBackend::ref_qsa_select(DevAddr q, DevAddr pool, DevAddr score, DevAddr sel, DevAddr mask, DevAddr step,
                                         std::int32_t r0, std::uint64_t rows, std::int32_t nbs, std::int32_t top,
                                         std::int32_t sst, std::int32_t mw) {
  const std::uint64_t utop = static_cast<std::uint64_t>(top);
  for (std::uint64_t r = 0; r < rows; ++r) {
    const std::int64_t pos = static_cast<std::int64_t>(I32(step)[0]) + r0 + static_cast<std::int64_t>(r);
    // The number of complete blocks up to pos. Position 9 has 2, and positions 8 and 9 are in a
    // block still open.
    const std::uint64_t nb = static_cast<std::uint64_t>((pos + 1) / 4);
    std::uint32_t* mrow = U32(mask) + r * static_cast<std::uint64_t>(mw);
    std::int32_t* lrow = I32(sel) + r * static_cast<std::uint64_t>(sst);
    // With no more blocks than may be chosen, everything is visible: a mask of all ones, or a
    // count of -1, which ref_attn_decode_any reads as no selection.
    if (nb <= utop) {
      if (mw > 0)
        std::fill(mrow, mrow + mw, 0xFFFFFFFFu);
      else
        lrow[0] = -1;
      continue;
    }
    float* srow = F(score) + r * static_cast<std::uint64_t>(nbs);
    for (std::uint64_t b = 0; b < nb; ++b) {
      double s = 0;
      for (std::uint64_t h = 0; h < kQsaHeads; ++h) {
        double d = 0;
        for (std::uint64_t c = 0; c < kQsaDim; ++c)
          d += static_cast<double>(F(q)[(r * kQsaHeads + h) * kQsaDim + c]) * F(pool)[b * kQsaDim + c];
        // As with the indexer scores, a head that disagrees adds nothing instead of lowering the
        // sum.
        s += std::max(d, 0.0);
      }
      srow[b] = static_cast<float>(s / std::sqrt(static_cast<double>(kQsaDim)));
    }
    // The `top` best blocks, ties to the lower block, listed in block order.
    std::vector<std::uint64_t> order(nb);
    for (std::uint64_t b = 0; b < nb; ++b) order[b] = b;
    // The stable sort is what keeps the lower block first among equal scores; the second sort then
    // restores block order.
    std::stable_sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) { return srow[a] > srow[b]; });
    order.resize(utop);
    std::sort(order.begin(), order.end());
    if (mw > 0) {
      std::fill(mrow, mrow + mw, 0u);
      // A block past the end of the mask row is dropped, so nothing is written outside it.
      auto set = [&](std::uint64_t b) {
        if (b / 32 < static_cast<std::uint64_t>(mw)) mrow[b / 32] |= 1u << (b % 32);
      };
      for (std::uint64_t b : order) set(b);
      set(nb);
      continue;
    }
    // The list is the chosen blocks' positions followed by the open block's. With top = 2 and pos
    // = 21 there are 5 complete blocks, so 8 positions are followed by 20 and 21 and the count is
    // 10. A row needs room for 4 * top + 4 values.
    for (std::uint64_t o = 0; o < order.size(); ++o)
      for (std::uint64_t c = 0; c < 4; ++c) lrow[1 + 4 * o + c] = static_cast<std::int32_t>(4 * order[o] + c);
    for (std::int64_t p = static_cast<std::int64_t>(4 * nb); p <= pos; ++p)
      lrow[1 + 4 * utop + static_cast<std::uint64_t>(p) - 4 * nb] = static_cast<std::int32_t>(p);
    lrow[0] = static_cast<std::int32_t>(4 * utop + static_cast<std::uint64_t>(pos) + 1 - 4 * nb);
  }
  return {};
}

// Writes a layer's output back into the parallel streams of r. It uses the packed hc of
// ref_hc_mix, with further flag bits.
Result<void> HostBackend::ref_hc_write(DevAddr r, DevAddr out, DevAddr inj, std::uint64_t n, std::uint32_t hc,
                                       std::uint64_t tokens, bool clear) {
  if (!(hc & 0x100)) {
    for (std::uint64_t t = 0; t < tokens; ++t)
      for (std::uint64_t i = 0; i < n; ++i) {
        const float y = F(out)[t * n + i];
        for (std::uint64_t c = 0; c < hc; ++c)
          F(r)[(t * hc + c) * n + i] += y * 2.0f * sigmoidf(F(inj)[t * hc + c] / static_cast<float>(hc));
        if (clear) F(out)[t * n + i] = 0.0f;
      }
    return {};
  }
  const std::uint64_t s = hc & 0xFF, out_dim = (hc >> 16) & 0xFF;
  // The arrays below have room for four streams.
  if (s > 4) return fail("hc_write: {} streams (at most 4)", s);
  // Bit 0x400 only copies the output into every stream, replacing what they held; no gates are
  // read.
  if (hc & 0x400) {
    for (std::uint64_t t = 0; t < tokens; ++t)
      for (std::uint64_t c = 0; c < s; ++c) std::memcpy(F(r) + (t * s + c) * n, F(out) + t * n, n * 4);
    return {};
  }
  for (std::uint64_t t = 0; t < tokens; ++t) {
    const std::uint64_t dyn = 32 + t * out_dim;
    double post[4], mix[4][4];
    // Each gate group sits after the s values ref_hc_mix reads: first s write gates, then s * s
    // mixing values. The fixed part and the token's own part are added.
    for (std::uint64_t c = 0; c < s; ++c) post[c] = 2.0 * sigmoidf(F(inj)[s + c] + F(inj)[dyn + s + c]);
    // A token row no wider than 2s has no mixing values, so the streams keep to themselves. For 4
    // streams, 8 means no mixing and 24 leaves room for the 4 by 4 matrix.
    if (out_dim <= 2 * s) {
      for (std::uint64_t d = 0; d < s; ++d)
        for (std::uint64_t c = 0; c < s; ++c) mix[d][c] = d == c ? 1.0 : 0.0;
    } else {
      // Sinkhorn normalisation in the log domain: rows, then columns, 20 times.
      for (std::uint64_t d = 0; d < s; ++d)
        for (std::uint64_t c = 0; c < s; ++c) mix[d][c] = F(inj)[2 * s + d * s + c] + F(inj)[dyn + 2 * s + d * s + c];
      // The largest entry is taken out before each sum so that the exponentials cannot overflow.
      // Columns come last, so they sum to 1 up to rounding, while the rows do so approximately.
      for (int round = 0; round < 20; ++round) {
        for (std::uint64_t d = 0; d < s; ++d) {
          double mx = -INFINITY, sum = 0;
          for (std::uint64_t c = 0; c < s; ++c) mx = std::max(mx, mix[d][c]);
          for (std::uint64_t c = 0; c < s; ++c) sum += std::exp(mix[d][c] - mx);
          for (std::uint64_t c = 0; c < s; ++c) mix[d][c] -= mx + std::log(sum);
        }
        for (std::uint64_t c = 0; c < s; ++c) {
          double mx = -INFINITY, sum = 0;
          for (std::uint64_t d = 0; d < s; ++d) mx = std::max(mx, mix[d][c]);
          for (std::uint64_t d = 0; d < s; ++d) sum += std::exp(mix[d][c] - mx);
          for (std::uint64_t d = 0; d < s; ++d) mix[d][c] -= mx + std::log(sum);
        }
      }
      for (std::uint64_t d = 0; d < s; ++d)
        for (std::uint64_t c = 0; c < s; ++c) mix[d][c] = std::exp(mix[d][c]);
    }
    for (std::uint64_t i = 0; i < n; ++i) {
      double old[4], fresh[4];
      // All streams are read before one is written, since each new stream mixes all the old ones.
      for (std::uint64_t c = 0; c < s; ++c) old[c] = F(r)[(t * s + c) * n + i];
      const double y = F(out)[t * n + i];
      double mean = 0;
      for (std::uint64_t d = 0; d < s; ++d) {
        fresh[d] = post[d] * y;
        for (std::uint64_t c = 0; c < s; ++c) fresh[d] += mix[d][c] * old[c];
        F(r)[(t * s + d) * n + i] = static_cast<float>(fresh[d]);
        mean += fresh[d];
      }
      // Bit 0x200 leaves the mean of the new streams in out and takes precedence over clear.
      if (hc & 0x200)
        F(out)[t * n + i] = static_cast<float>(mean / static_cast<double>(s));
      else if (clear)
        F(out)[t * n + i] = 0.0f;
    }
  }
  return {};
}

// Picks the experts for each token, looks up where each one is on the device, and posts a request
// in the mailbox if some are absent.
Result<void> HostBackend::ref_moe_route(DevAddr p, std::uint64_t n, std::uint64_t k, float extra_scale, DevAddr table,
                                        DevAddr ids, DevAddr wts, DevAddr slots, DevAddr wh, DevAddr h, DevAddr mb,
                                        std::uint64_t nh, std::uint64_t h_off, DevAddr step, std::uint64_t t, DevAddr pid,
                                        bool sigmoid) {
  if (n > 512 || k > 32 || k > n || k == 0) return fail("moe_route: {} experts, top {}", n, k);
  const std::uint32_t seq = U32(step)[1];
  volatile std::uint32_t* words = mb ? U32(mb) : nullptr;
  bool miss = false;
  for (std::uint64_t tok = 0; tok < t; ++tok) {
    topk_token(F(p) + tok * n, n, k, extra_scale, sigmoid, I32(ids) + tok * k, F(wts) + tok * k);
    for (std::uint64_t j = 0; j < k; ++j) {
      const std::uint64_t o = tok * k + j;
      const std::int32_t id = I32(ids)[o];
      const float wt = F(wts)[o];
      // The table maps an expert to its slot; a negative entry means that it is not on the device.
      const std::int32_t s = I32(table)[id];
      I32(slots)[o] = s;
      // wh is the weight for the device's own sum, 0 for an absent expert, so ref_moe_combine
      // skips its output row. wts keeps the full weight.
      F(wh)[o] = s >= 0 ? wt : 0.0f;
      if (words) {
        // From word 32 on there are three arrays of k * t words: ids, weights as float bits, and
        // slots. With k = 4 and t = 2 they start at words 32, 40 and 48.
        words[32 + o] = static_cast<std::uint32_t>(id);
        words[32 + k * t + o] = std::bit_cast<std::uint32_t>(wt);
        words[32 + 2 * k * t + o] = static_cast<std::uint32_t>(s);
      }
      // Vulkan posts no prefetch prediction.
      if (pid && tok + 1 == t && profile != RefProfile::Vulkan) I32(pid)[j] = id;
      miss = miss || s < 0;
    }
  }
  if (!words) return {};
  words[1] = static_cast<std::uint32_t>(t);
  // With every expert present only word 2 gets the sequence number; word 0 stays as it was, so no
  // request is raised.
  if (!miss) {
    words[2] = seq;
    return {};
  }
  // On a miss the input vectors go along, nh values per token from word h_off, so that the absent
  // experts can be computed from the mailbox alone.
  for (std::uint64_t i = 0; i < nh * t; ++i) words[h_off + i] = std::bit_cast<std::uint32_t>(F(h)[i]);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // Written last, after the fence: a reader that sees the new number in word 0 also finds the
  // payload complete. The answer is what ref_moe_combine waits for in word 16.
  words[0] = seq;
  return {};
}

}  // namespace torvex::fixture

#include "weights/products.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstdlib>

#include "base/log.hpp"
#include "base/pool.hpp"
#include "quant/dequant.hpp"
#include "weights/dot.hpp"

namespace torvex {

namespace {

[[noreturn]] void broken(const char* what) {
  logf("error: tensor product: {}", what);
  std::abort();
}

void scale_in_place(std::span<float> v, float s) {
  if (s == 1.0f) return;
  for (float& x : v) x *= s;
}

constexpr std::uint64_t kMatvecChunkRows = 16;

// Rows [first, last) with one scratch row: y[r] = dot(row r, x). Rows of
// ordinary widths dequantise on the stack, so a product allocates nothing.
template <class Dot>
void matvec_rows(const TensorView& w, std::span<const float> x, std::span<float> y, std::uint64_t first,
                 std::uint64_t last, Dot dot) {
  constexpr std::uint64_t kStackRow = 8192;
  float stack_row[kStackRow];
  std::vector<float> heap_row;
  if (w.ne0 > kStackRow) heap_row.assign(w.ne0, 0.0f);
  const std::span<float> scratch = w.ne0 > kStackRow ? std::span<float>(heap_row) : std::span<float>(stack_row, w.ne0);
  for (std::uint64_t r = first; r < last; ++r) {
    dequantize_tensor_row(w, r, scratch);
    y[r] = dot(std::span<const float>(scratch), x);
  }
}

// The sequential dot product eight rows at a time: lane r of a vector sums
// row r in index order, s = s + w[k] * x[k] from -0.0, each operation
// rounded on its own, which are the steps of dot_f32_sequential. Rows are
// dequantised a slab of 256 values at a time (whole blocks, so the values
// are those of the whole-row dequantiser), transposed so that one vector
// holds value k of the eight rows, and shared by up to kGroupInputs inputs.
constexpr std::uint64_t kSlab = 256;
constexpr std::size_t kGroupInputs = 8;

bool rows_in_slabs(const TensorView& w) {
  const std::uint8_t t = quant_code(w.quant);
  if (t >= 11 && t <= 13) return false;  // trellis rows decode as a whole
  return w.ne0 % block_size(w.quant) == 0 && w.ne0 >= 8;
}

inline void transpose8(const float* src, std::size_t stride, float* dst) {
  __m256 r[8];
  for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(src + i * stride);
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  _mm256_store_ps(dst + 0, _mm256_permute2f128_ps(u0, u4, 0x20));
  _mm256_store_ps(dst + 8, _mm256_permute2f128_ps(u1, u5, 0x20));
  _mm256_store_ps(dst + 16, _mm256_permute2f128_ps(u2, u6, 0x20));
  _mm256_store_ps(dst + 24, _mm256_permute2f128_ps(u3, u7, 0x20));
  _mm256_store_ps(dst + 32, _mm256_permute2f128_ps(u0, u4, 0x31));
  _mm256_store_ps(dst + 40, _mm256_permute2f128_ps(u1, u5, 0x31));
  _mm256_store_ps(dst + 48, _mm256_permute2f128_ps(u2, u6, 0x31));
  _mm256_store_ps(dst + 56, _mm256_permute2f128_ps(u3, u7, 0x31));
}

// Rows first .. first + 8G - 1 against inputs x_0 .. x_{nx-1} (ne0 apart);
// y[j * ne1 + r] for input j.
template <int G>
void rows_x8(const TensorView& w, const float* x, std::size_t nx, float* y, std::uint64_t first) {
  const std::uint64_t rb = row_bytes(w.quant, w.ne0), bs = block_size(w.quant), bb = block_bytes(w.quant);
  if ((first + 8 * G) * rb > w.len) broken("row outside the tensor data");
  alignas(32) float rows[8 * G][kSlab];
  alignas(32) float cols[G][kSlab][8];
  for (std::size_t j0 = 0; j0 < nx; j0 += kGroupInputs) {
    const std::size_t nj = std::min(kGroupInputs, nx - j0);
    __m256 acc[kGroupInputs][G];
    for (std::size_t j = 0; j < nj; ++j)
      for (int g = 0; g < G; ++g) acc[j][g] = _mm256_set1_ps(-0.0f);
    for (std::uint64_t k0 = 0; k0 < w.ne0; k0 += kSlab) {
      const std::uint64_t n = std::min(kSlab, w.ne0 - k0);
      for (int r = 0; r < 8 * G; ++r) {
        const std::uint8_t* src = w.data + (first + static_cast<std::uint64_t>(r)) * rb + k0 / bs * bb;
        dequantize_row(w.quant, src, n / bs * bb, rows[r], n);
        scale_in_place(std::span<float>(rows[r], n), w.scale);
      }
      const std::uint64_t whole = n / 8 * 8;
      for (int g = 0; g < G; ++g)
        for (std::uint64_t k = 0; k < whole; k += 8) transpose8(&rows[8 * g][k], kSlab, &cols[g][k][0]);
      for (int g = 0; g < G; ++g)
        for (std::uint64_t k = whole; k < n; ++k)
          for (int r = 0; r < 8; ++r) cols[g][k][r] = rows[8 * g + r][k];
      for (std::size_t j = 0; j < nj; ++j) {
        const float* xj = x + (j0 + j) * w.ne0 + k0;
        __m256 a[G];
        for (int g = 0; g < G; ++g) a[g] = acc[j][g];
        for (std::uint64_t k = 0; k < n; ++k) {
          const __m256 v = _mm256_set1_ps(xj[k]);
          for (int g = 0; g < G; ++g) a[g] = _mm256_add_ps(a[g], _mm256_mul_ps(_mm256_load_ps(&cols[g][k][0]), v));
        }
        for (int g = 0; g < G; ++g) acc[j][g] = a[g];
      }
    }
    for (std::size_t j = 0; j < nj; ++j)
      for (int g = 0; g < G; ++g) {
        alignas(32) float v[8];
        _mm256_store_ps(v, acc[j][g]);
        for (int r = 0; r < 8; ++r) y[(j0 + j) * w.ne1 + first + 8 * static_cast<std::uint64_t>(g) + r] = v[r];
      }
  }
}

// Rows [first, last) against nx inputs by the sequential dot: 32 and then 8
// rows at a time where the rows split into slabs, the rest one by one.
void sequential_rows(const TensorView& w, std::span<const float> x, std::size_t nx, std::span<float> y,
                     std::uint64_t first, std::uint64_t last) {
  std::uint64_t r = first;
  if (rows_in_slabs(w)) {
    for (; r + 32 <= last; r += 32) rows_x8<4>(w, x.data(), nx, y.data(), r);
    for (; r + 8 <= last; r += 8) rows_x8<1>(w, x.data(), nx, y.data(), r);
  }
  if (r == last) return;
  // The rows left over go one by one through the plain body.
  for (std::size_t j = 0; j < nx; ++j)
    matvec_rows(w, x.subspan(j * w.ne0, w.ne0), y.subspan(j * w.ne1, w.ne1), r, last, dot_f32_sequential);
}

constexpr std::uint64_t kSequentialChunkRows = 32;

template <class Dot>
void matvec_parallel(const TensorView& w, std::span<const float> x, std::span<float> y, Dot dot) {
  const std::uint64_t chunks = (w.ne1 + kMatvecChunkRows - 1) / kMatvecChunkRows;
  parallel_for(chunks, 0, [&](std::size_t b, std::size_t e) {
    matvec_rows(w, x, y, b * kMatvecChunkRows, std::min<std::uint64_t>(w.ne1, e * kMatvecChunkRows), dot);
  });
}

}  // namespace

void dequantize_tensor_row(const TensorView& w, std::uint64_t r, std::span<float> out) {
  const std::uint64_t rb = row_bytes(w.quant, w.ne0);
  if (r >= w.ne1 || (r + 1) * rb > w.len) broken("row outside the tensor data");
  dequantize_row(w.quant, w.data + r * rb, rb, out.data(), out.size());
  scale_in_place(out, w.scale);
}

std::vector<float> dequantize_tensor(const TensorView& w) {
  std::vector<float> out(w.ne0 * w.ne1, 0.0f);
  if (w.ne0 == 0) return out;
  for (std::uint64_t r = 0; r < w.ne1; ++r) dequantize_tensor_row(w, r, std::span<float>(out).subspan(r * w.ne0, w.ne0));
  return out;
}

std::vector<float> dequantize_rows_par(const TensorView& w) {
  std::vector<float> out(w.ne0 * w.ne1, 0.0f);
  if (w.ne0 == 0) return out;
  parallel_for(w.ne1, 0, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) dequantize_tensor_row(w, r, std::span<float>(out).subspan(r * w.ne0, w.ne0));
  });
  return out;
}

void tensor_matvec(const TensorView& w, std::span<const float> x, std::span<float> y) {
  if (x.size() != w.ne0 || y.size() != w.ne1) broken("tensor_matvec lengths differ from the tensor's shape");
  tensor_matvec_many(w, x, 1, y);
}

void tensor_matvec_many(const TensorView& w, std::span<const float> x, std::uint64_t b, std::span<float> y) {
  if (x.size() != b * w.ne0 || y.size() != b * w.ne1) broken("tensor_matvec lengths differ from the tensor's shape");
  if (b == 0 || w.ne1 == 0) return;
  const std::uint64_t chunks = (w.ne1 + kSequentialChunkRows - 1) / kSequentialChunkRows;
  parallel_for(chunks, 0, [&](std::size_t c0, std::size_t c1) {
    for (std::size_t c = c0; c < c1; ++c)
      sequential_rows(w, x, b, y, c * kSequentialChunkRows, std::min<std::uint64_t>(w.ne1, (c + 1) * kSequentialChunkRows));
  });
}

void tensor_matvec_rows(const TensorView& w, std::span<const float> x, std::uint64_t b, std::span<float> y,
                        std::uint64_t first, std::uint64_t last) {
  if (x.size() != b * w.ne0 || y.size() != b * w.ne1) broken("tensor_matvec lengths differ from the tensor's shape");
  last = std::min(last, w.ne1);
  if (first >= last) return;
  sequential_rows(w, x, b, y, first, last);
}

std::uint64_t matmul_rows_per_task(std::uint64_t ne0) {
  if (ne0 > 65536) return 1;
  return 65536 / std::max<std::uint64_t>(ne0, 1) + 1;
}

void tensor_matmul(const TensorView& w, std::span<const float> x, std::uint64_t b, std::span<float> y) {
  if (x.size() != b * w.ne0 || y.size() != b * w.ne1) broken("tensor_matmul lengths differ from the tensor's shape");
  if (b == 0) return;
  if (b == 1) {
    matvec_parallel(w, x, y, dot_f32);
    return;
  }
  const std::uint64_t ne0 = w.ne0, ne1 = w.ne1;
  const std::uint64_t e = matmul_rows_per_task(ne0);
  // Partial results by weight row: P[r * b + j] is row r against input j.
  std::vector<float> p(b * ne1, 0.0f);
  const std::uint64_t tasks = (ne1 + e - 1) / e;
  parallel_for(tasks, 1, [&](std::size_t t0, std::size_t t1) {
    std::vector<float> block;
    for (std::size_t t = t0; t < t1; ++t) {
      const std::uint64_t first = t * e, last = std::min(ne1, first + e);
      block.assign((last - first) * ne0, 0.0f);
      for (std::uint64_t r = first; r < last; ++r)
        dequantize_tensor_row(w, r, std::span<float>(block).subspan((r - first) * ne0, ne0));
      for (std::uint64_t j = 0; j < b; ++j) {
        const std::span<const float> xj = x.subspan(j * ne0, ne0);
        for (std::uint64_t r = first; r < last; ++r)
          p[r * b + j] = dot_f32(std::span<const float>(block).subspan((r - first) * ne0, ne0), xj);
      }
    }
  });
  parallel_for(b, 1, [&](std::size_t j0, std::size_t j1) {
    for (std::size_t j = j0; j < j1; ++j)
      for (std::uint64_t r = 0; r < ne1; ++r) y[j * ne1 + r] = p[r * b + j];
  });
}

}  // namespace torvex

/*
 * Copies a small Q8_0 matrix into an interleaved layout, eight rows to a vector, and multiplies
 * that copy by an input. q8_lanes_of builds the copy, q8_lanes_product rounds an input and runs
 * every group, and q8_lanes_groups serves callers that hold an already rounded input and want a
 * range of groups. Both product forms end in lanes_groups, which advances up to four groups
 * together.
 */
#include "mat/q8_lanes.hpp"

#include <cstring>
#include <immintrin.h>

#include <fmt/format.h>

#include "base/half.hpp"
#include "base/invariant.hpp"
#include "mat/products.hpp"
#include "quant/dequant.hpp"

namespace torvex {

std::optional<Q8Lanes> q8_lanes_of(const Mat& m) {
  if (m.quant != QuantType::Q8_0 || m.experts || m.rows == 0 || m.rows >= 512 || m.rows % 8 != 0 || m.cols % 32 != 0 ||
      m.data == nullptr)
    return std::nullopt;
  const std::size_t nb = m.cols / 32, rb = row_bytes(m.quant, m.cols);
  Q8Lanes out{.rows = m.rows, .cols = m.cols, .scale = m.scale, .d = std::vector<float>(m.rows * nb),
              .q = std::vector<std::int8_t>(m.rows * m.cols)};
  // With 64 columns (nb = 2), row 13 is lane 5 of group 1: the scale of its block 1 goes to (1 * 2
  // + 1) * 8 + 5 = 29, and that block's first value to (64 + 32) * 8 + 5 = 773.
  for (std::size_t r = 0; r < m.rows; ++r) {
    const std::size_t g = r / 8, t = r % 8;
    for (std::size_t b = 0; b < nb; ++b) {
      const std::uint8_t* block = m.data + r * rb + 34 * b;
      std::uint16_t h;
      std::memcpy(&h, block, sizeof h);
      out.d[(g * nb + b) * 8 + t] = f16_to_f32(h);
      for (std::size_t c = 0; c < 32; ++c)
        out.q[(g * m.cols + 32 * b + c) * 8 + t] = static_cast<std::int8_t>(block[2 + c]);
    }
  }
  return out;
}

namespace {

// N groups of eight rows from group g0 against the rounded input xr, each
// group's sums in a register of their own.
template <std::size_t N>
void lanes_groups(const Q8Lanes& m, const float* xr, std::size_t g0, float* y) {
  const std::size_t nb = m.cols / 32;
  __m256 acc[N];
  for (std::size_t k = 0; k < N; ++k) acc[k] = _mm256_setzero_ps();
  for (std::size_t b = 0; b < nb; ++b) {
    __m256 d[N];
    const std::int8_t* q[N];
    for (std::size_t k = 0; k < N; ++k) {
      d[k] = _mm256_loadu_ps(m.d.data() + ((g0 + k) * nb + b) * 8);
      q[k] = m.q.data() + ((g0 + k) * m.cols + 32 * b) * 8;
    }
    for (std::size_t c = 0; c < 32; ++c) {
      const __m256 xc = _mm256_set1_ps(xr[32 * b + c]);
      for (std::size_t k = 0; k < N; ++k) {
        const __m128i qc = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(q[k] + 8 * c));
        // Scale times value comes first, then the input, with a separate multiply and add;
        // regrouping or fusing them could round differently and lose the reference road's bits.
        const __m256 v = _mm256_mul_ps(d[k], _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(qc)));
        acc[k] = _mm256_add_ps(acc[k], _mm256_mul_ps(v, xc));
      }
    }
  }
  for (std::size_t k = 0; k < N; ++k) _mm256_storeu_ps(y + 8 * (g0 + k), _mm256_mul_ps(acc[k], _mm256_set1_ps(m.scale)));
}

}  // namespace

void q8_lanes_groups(const Q8Lanes& m, std::span<const float> xr, std::size_t g0, std::size_t n, std::span<float> y) {
  // y is indexed by the matrix's own row numbers, so it must span all rows even when n covers a
  // few groups.
  if (xr.size() != m.cols || y.size() < m.rows || g0 + n > m.rows / 8)
    invariant_broken(fmt::format("q8_lanes_groups: groups {}+{} of {} x {} rows for {} inputs and {} outputs", g0, n,
                                 m.rows, m.cols, xr.size(), y.size()));
  // Seven groups run as four, then three. The split cannot change a result, since no sum crosses
  // groups.
  for (const std::size_t end = g0 + n; g0 < end;) {
    switch (std::min<std::size_t>(4, end - g0)) {
      case 4: lanes_groups<4>(m, xr.data(), g0, y.data()); g0 += 4; break;
      case 3: lanes_groups<3>(m, xr.data(), g0, y.data()); g0 += 3; break;
      case 2: lanes_groups<2>(m, xr.data(), g0, y.data()); g0 += 2; break;
      default: lanes_groups<1>(m, xr.data(), g0, y.data()); g0 += 1; break;
    }
  }
}

void q8_lanes_product(const Q8Lanes& m, std::span<const float> x, std::span<float> y) {
  if (x.size() != m.cols || y.size() != m.rows)
    invariant_broken(fmt::format("q8_lanes_product: {} x {} rows for {} inputs and {} outputs", m.rows, m.cols,
                                 x.size(), y.size()));
  // The rounding works in place, so it gets a copy and the caller's x stays as it was.
  std::vector<float> xr(x.begin(), x.end());
  round_reference_input(QuantType::Q8_0, false, xr);
  q8_lanes_groups(m, xr, 0, m.rows / 8, y);
}

}  // namespace torvex

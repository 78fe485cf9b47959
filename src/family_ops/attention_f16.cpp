/*
 * Computes attention scores and weighted value sums over f16 rows, with AVX kernels for row
 * lengths that are multiples of 32 and plain loops for the rest. The public calls wrap their rows
 * in Consecutive or Listed, small callables that map a row number to its address, so both layouts
 * share one set of templates. scores_rows and values_rows then pick the plain loop or a kernel for
 * one to three heads. Both paths must add in the same order, because float addition is not
 * associative and the results have to agree bit for bit.
 */
#include "family_ops/attention_f16.hpp"

#include <immintrin.h>

#include <algorithm>
#include <array>

#include "base/half.hpp"
#include "base/invariant.hpp"

namespace torvex {
namespace {

// The fold of 32 lane sums into one value (see the header).
float fold_lanes(const std::array<float, 32>& p) {
  std::array<float, 8> a{};
  // The lanes eight apart are added from left to right, so a[0] is ((p[0] + p[8]) + p[16]) +
  // p[24]. Regrouping the sum could change the last bits.
  for (std::size_t l = 0; l < 8; ++l) a[l] = ((p[l] + p[8 + l]) + p[16 + l]) + p[24 + l];
  const float u0 = (a[0] + a[4]) + (a[2] + a[6]);
  const float u1 = (a[1] + a[5]) + (a[3] + a[7]);
  return u0 + u1;
}

// The vector form of the fold above, where acc[c] holds lanes 8c to 8c + 7. Adding the upper half
// to the lower gives a0 + a4 to a3 + a7; movehl then pairs these into u0 and u1, and the last line
// adds the two.
float fold_lanes(const __m256 (&acc)[4]) {
  const __m256 a = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(acc[0], acc[1]), acc[2]), acc[3]);
  const __m128 t = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
  const __m128 u = _mm_add_ps(t, _mm_movehl_ps(t, t));
  return _mm_cvtss_f32(_mm_add_ss(u, _mm_shuffle_ps(u, u, 1)));
}

// Reads 8 halves, 16 bytes, from an address that need not be aligned. Widening to float is exact,
// so it adds no rounding.
__m256 widen8(const std::uint16_t* p) { return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); }

// Key row k of n rows of d values laid end to end, or of the rows of a
// cache at listed positions.
struct Consecutive {
  const std::uint16_t* base;
  std::size_t d;
  // With d = 64, row 2 starts 128 values after base.
  const std::uint16_t* operator()(std::size_t k) const { return base + k * d; }
};
// Borrows both the cache and the position list, so both must outlive it. It does no range check
// itself; listed_rows does that before handing one out.
struct Listed {
  const std::uint16_t* base;
  std::size_t d;
  const std::uint32_t* at;
  // The position is widened first so that the product is not formed in 32 bits.
  const std::uint16_t* operator()(std::size_t k) const { return base + std::size_t{at[k]} * d; }
};

// H query rows against every key row; d a multiple of 32.
template <std::size_t H, class Rows>
void scores_kernel(float* s, float scale, Rows keys, std::size_t n, std::size_t d, const float* q) {
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint16_t* row = keys(k);
    __m256 acc[H][4];
    for (std::size_t h = 0; h < H; ++h)
      for (std::size_t c = 0; c < 4; ++c) acc[h][c] = _mm256_setzero_ps();
    for (std::size_t i = 0; i < d; i += 32) {
      for (std::size_t c = 0; c < 4; ++c) {
        // Each group of eight key values is widened once and then used for all H queries, which is
        // the gain from handling heads together.
        const __m256 kv = widen8(row + i + 8 * c);
        for (std::size_t h = 0; h < H; ++h)
          acc[h][c] = _mm256_add_ps(acc[h][c], _mm256_mul_ps(_mm256_loadu_ps(q + h * d + i + 8 * c), kv));
      }
    }
    // Scores are overwritten, not added to, and head h owns the n entries from h * n on.
    for (std::size_t h = 0; h < H; ++h) s[h * n + k] = scale * fold_lanes(acc[h]);
  }
}

// H output rows, 32 columns at a time over every value row; d a multiple of 32.
template <std::size_t H, class Rows>
void values_kernel(float* out, const float* probs, Rows values, std::size_t n, std::size_t d) {
  // Keeps one block of 32 columns loaded while it goes through all n rows, so each output block is
  // loaded and stored once. It starts from what out already holds, and adding rows in rising k
  // keeps the order of the plain loop.
  for (std::size_t i = 0; i < d; i += 32) {
    __m256 o[H][4];
    for (std::size_t h = 0; h < H; ++h)
      for (std::size_t c = 0; c < 4; ++c) o[h][c] = _mm256_loadu_ps(out + h * d + i + 8 * c);
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint16_t* row = values(k) + i;
      const __m256 v[4] = {widen8(row), widen8(row + 8), widen8(row + 16), widen8(row + 24)};
      for (std::size_t h = 0; h < H; ++h) {
        const __m256 p = _mm256_set1_ps(probs[h * n + k]);
        for (std::size_t c = 0; c < 4; ++c) o[h][c] = _mm256_add_ps(o[h][c], _mm256_mul_ps(p, v[c]));
      }
    }
    for (std::size_t h = 0; h < H; ++h)
      for (std::size_t c = 0; c < 4; ++c) _mm256_storeu_ps(out + h * d + i + 8 * c, o[h][c]);
  }
}

// Works for any d by sending term i to lane i % 32: with d = 40, term 33 goes to lane 1. When d is
// 0 the head count is 0 too, which avoids the division and writes nothing.
template <class Rows>
void scores_rows_plain(std::span<float> scores, float scale, Rows keys, std::size_t n, std::size_t d,
                       std::span<const float> queries) {
  const std::size_t h_count = d == 0 ? 0 : queries.size() / d;
  for (std::size_t h = 0; h < h_count; ++h) {
    const float* q = queries.data() + h * d;
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint16_t* row = keys(k);
      std::array<float, 32> p{};
      for (std::size_t i = 0; i < d; ++i) p[i % 32] = p[i % 32] + q[i] * f16_to_f32(row[i]);
      scores[h * n + k] = scale * fold_lanes(p);
    }
  }
}

// Adds one row at a time to each head's output, so every out[i] receives its terms in key order,
// as in the kernel.
template <class Rows>
void values_rows_plain(std::span<float> out, std::span<const float> probs, Rows values, std::size_t n, std::size_t d) {
  const std::size_t h_count = d == 0 ? 0 : out.size() / d;
  for (std::size_t k = 0; k < n; ++k)
    for (std::size_t h = 0; h < h_count; ++h) {
      const float p = probs[h * n + k];
      float* o = out.data() + h * d;
      const std::uint16_t* row = values(k);
      for (std::size_t i = 0; i < d; ++i) o[i] = o[i] + p * f16_to_f32(row[i]);
    }
}

template <class Rows>
void scores_rows(std::span<float> scores, float scale, Rows keys, std::size_t n, std::size_t d,
                 std::span<const float> queries) {
  const std::size_t h = d == 0 ? 0 : queries.size() / d;
  // The kernels step 32 values at a time and would read past a row of any other length. A d of 0
  // also goes to the plain loop, which then does nothing.
  if (d % 32 != 0 || d == 0) return scores_rows_plain(scores, scale, keys, n, d, queries);
  // Heads are independent: more than three go three at a time.
  for (std::size_t h0 = 0; h0 < h; h0 += 3) {
    float* s = scores.data() + h0 * n;
    const float* q = queries.data() + h0 * d;
    // Seven heads run as 3, 3 and 1. The default case is only reached with three heads left, since
    // h0 < h rules out zero.
    switch (std::min<std::size_t>(3, h - h0)) {
      case 1: scores_kernel<1>(s, scale, keys, n, d, q); break;
      case 2: scores_kernel<2>(s, scale, keys, n, d, q); break;
      default: scores_kernel<3>(s, scale, keys, n, d, q); break;
    }
  }
}

template <class Rows>
void values_rows(std::span<float> out, std::span<const float> probs, Rows values, std::size_t n, std::size_t d) {
  const std::size_t h = d == 0 ? 0 : out.size() / d;
  if (d % 32 != 0 || d == 0) return values_rows_plain(out, probs, values, n, d);
  // Output advances by d values per head but probs by n, as each head has one weight per row. Five
  // heads run as 3 and 2.
  for (std::size_t h0 = 0; h0 < h; h0 += 3) {
    float* o = out.data() + h0 * d;
    const float* p = probs.data() + h0 * n;
    switch (std::min<std::size_t>(3, h - h0)) {
      case 1: values_kernel<1>(o, p, values, n, d); break;
      case 2: values_kernel<2>(o, p, values, n, d); break;
      default: values_kernel<3>(o, p, values, n, d); break;
    }
  }
}

// The listed positions of a cache of rows of d values, each checked
// against the rows the cache holds.
Listed listed_rows(std::span<const std::uint16_t> cache, std::size_t d, std::span<const std::uint32_t> at) {
  // A d of 0 counts as no rows, so any listed position is then out of range, while an empty list
  // still passes.
  const std::size_t rows = d == 0 ? 0 : cache.size() / d;
  // All positions are checked before the caller's kernel starts, so a bad one stops the process
  // with no output written.
  for (const std::uint32_t p : at)
    if (p >= rows) fatal_index_out_of_range(p, rows);
  return Listed{cache.data(), d, at.data()};
}

}  // namespace

namespace attention_f16_detail {

// Goes straight to the plain loop for every d, even where attn_scores_f16 would use a kernel, so
// that the two can be compared.
void scores_plain(std::span<float> scores, float scale, std::span<const std::uint16_t> keys, std::size_t n,
                  std::span<const float> queries) {
  const std::size_t d = keys.size() / n;
  scores_rows_plain(scores, scale, Consecutive{keys.data(), d}, n, d, queries);
}

void values_plain(std::span<float> out, std::span<const float> probs, std::span<const std::uint16_t> values,
                  std::size_t n) {
  const std::size_t d = values.size() / n;
  values_rows_plain(out, probs, Consecutive{values.data(), d}, n, d);
}

}  // namespace attention_f16_detail

void attn_scores_f16(std::span<float> scores, float scale, std::span<const std::uint16_t> keys, std::size_t n,
                     std::span<const float> queries) {
  const std::size_t d = keys.size() / n;
  scores_rows(scores, scale, Consecutive{keys.data(), d}, n, d, queries);
}

void attn_values_f16(std::span<float> out, std::span<const float> probs, std::span<const std::uint16_t> values,
                     std::size_t n) {
  const std::size_t d = values.size() / n;
  values_rows(out, probs, Consecutive{values.data(), d}, n, d);
}

void attn_scores_f16_at(std::span<float> scores, float scale, std::span<const std::uint16_t> cache, std::size_t d,
                        std::span<const std::uint32_t> at, std::span<const float> queries) {
  // The number of listed positions takes the place of n, so scores are laid out by place in the
  // list, not by cache position. A position may occur more than once.
  scores_rows(scores, scale, listed_rows(cache, d, at), at.size(), d, queries);
}

void attn_values_f16_at(std::span<float> out, std::span<const float> probs, std::span<const std::uint16_t> cache,
                        std::size_t d, std::span<const std::uint32_t> at) {
  // With an empty list there is nothing to add and out keeps its values.
  values_rows(out, probs, listed_rows(cache, d, at), at.size(), d);
}

}  // namespace torvex

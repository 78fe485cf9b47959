/*
 * Multiplies float matrices, takes exponentials and transposes with AVX2 and FMA, over the
 * caller's row-major buffers, whose strides count floats and which need no alignment. Most
 * products share one kernel that holds a small tile of C in registers for the whole run over k;
 * one path walks groups of A's rows outermost, the other strips of B's columns, and columns that
 * fill no vector fall to scalar fused steps. The product with a transposed B instead reduces one
 * dot product per element. Both exponential routines go through a single eight-lane function,
 * tails included. No state outlives a call, and the outputs of products and transposes must not
 * overlap their inputs.
 */
#include "model/float_tiles.hpp"

#include <immintrin.h>

#include <cmath>

#include "base/transpose8.hpp"

namespace torvex::model_detail {

namespace {

// Rows r0..r0+R of C, columns j..j+8*V, over all of k.
// Without Add, C's old values are not read: the sums start from 0.
template <int R, int V, bool Add = true>
inline void block(std::size_t k, const float* a, std::size_t lda, std::size_t acol, const float* b, std::size_t ldb,
                  float* c, std::size_t ldc) {
  // The loops over r and v unrolled in full, so that the accumulators live
  // in registers rather than in a stack array stored every step.
  __m256 acc[R][V];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) acc[r][v] = Add ? _mm256_loadu_ps(c + r * ldc + 8 * v) : _mm256_setzero_ps();
  // With k = 0 this loop does not run: C is stored back as loaded, or as zeros without Add.
  for (std::size_t p = 0; p < k; ++p) {
    __m256 bv[V];
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) bv[v] = _mm256_loadu_ps(b + p * ldb + 8 * v);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      // One value of A is spread over all lanes and multiplies a whole stretch of B's row p, so B
      // is read along its rows and needs no packing or transposing.
      const __m256 av = _mm256_broadcast_ss(a + r * lda + p * acol);
#pragma GCC unroll 4
      for (int v = 0; v < V; ++v) acc[r][v] = _mm256_fmadd_ps(av, bv[v], acc[r][v]);
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) _mm256_storeu_ps(c + r * ldc + 8 * v, acc[r][v]);
}

// R rows of C: V vectors of columns at a time, then one, then single
// columns.
template <int R, int V>
inline void rows(std::size_t n, std::size_t k, const float* a, std::size_t lda, std::size_t acol, const float* b,
                 std::size_t ldb, float* c, std::size_t ldc) {
  std::size_t j = 0;
  // For n = 29 and V = 2, this loop takes columns 0 to 15, the next takes 16 to 23, and the scalar
  // loop takes 24 to 28.
  for (; j + 8 * V <= n; j += 8 * V) block<R, V>(k, a, lda, acol, b + j, ldb, c + j, ldc);
  for (; j + 8 <= n; j += 8) block<R, 1>(k, a, lda, acol, b + j, ldb, c + j, ldc);
  for (; j < n; ++j)
    for (int r = 0; r < R; ++r) {
      float s = c[r * ldc + j];
      // std::fma rounds once, as the vector multiply-add does, so a column gets the same value
      // whether a vector or this loop computes it. A separate multiply and add would break that.
      for (std::size_t p = 0; p < k; ++p) s = std::fma(a[r * lda + p * acol], b[p * ldb + j], s);
      c[r * ldc + j] = s;
    }
}

// Adds the eight lanes pairwise: the upper half onto the lower gives four sums, then two, then
// one. The order differs from a left-to-right sum, and so may the rounding.
inline float hsum(__m256 v) {
  const __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 t = _mm_add_ps(s, _mm_movehl_ps(s, s));
  return _mm_cvtss_f32(_mm_add_ss(t, _mm_movehdup_ps(t)));
}

}  // namespace

void gemm_add_strided(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t a_row,
                      std::size_t a_col, const float* b, std::size_t ldb, float* c, std::size_t ldc) {
  // Six rows by sixteen columns: twelve accumulators, enough independent
  // multiply-adds to cover their latency; the last rows wider, so that they
  // keep eight or four chains going. Each element still sums over p in
  // order, so the blocking changes no value.
  std::size_t i = 0;
  // For m = 11 this takes rows 0 to 5, the four-row step 6 to 9, and the last loop row 10.
  for (; i + 6 <= m; i += 6) rows<6, 2>(n, k, a + i * a_row, a_row, a_col, b, ldb, c + i * ldc, ldc);
  for (; i + 4 <= m; i += 4) rows<4, 2>(n, k, a + i * a_row, a_row, a_col, b, ldb, c + i * ldc, ldc);
  for (; i + 2 <= m; i += 2) rows<2, 4>(n, k, a + i * a_row, a_row, a_col, b, ldb, c + i * ldc, ldc);
  for (; i < m; ++i) rows<1, 4>(n, k, a + i * a_row, a_row, a_col, b, ldb, c + i * ldc, ldc);
}

namespace {

// All m rows of C over one strip of 8 * V columns.
template <int V, bool Add>
void panel(std::size_t m, std::size_t k, const float* a, std::size_t a_row, std::size_t a_col, const float* b,
           std::size_t ldb, float* c, std::size_t ldc) {
  // V stays fixed here while the row count shrinks, because the strip's width is the same for all
  // rows of C.
  std::size_t i = 0;
  for (; i + 6 <= m; i += 6) block<6, V, Add>(k, a + i * a_row, a_row, a_col, b, ldb, c + i * ldc, ldc);
  for (; i + 4 <= m; i += 4) block<4, V, Add>(k, a + i * a_row, a_row, a_col, b, ldb, c + i * ldc, ldc);
  for (; i + 2 <= m; i += 2) block<2, V, Add>(k, a + i * a_row, a_row, a_col, b, ldb, c + i * ldc, ldc);
  for (; i < m; ++i) block<1, V, Add>(k, a + i * a_row, a_row, a_col, b, ldb, c + i * ldc, ldc);
}

template <bool Add>
void panels(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t a_row, std::size_t a_col,
            const float* b, std::size_t ldb, float* c, std::size_t ldc) {
  std::size_t j = 0;
  for (; j + 16 <= n; j += 16) panel<2, Add>(m, k, a, a_row, a_col, b + j, ldb, c + j, ldc);
  for (; j + 8 <= n; j += 8) panel<1, Add>(m, k, a, a_row, a_col, b + j, ldb, c + j, ldc);
  for (; j < n; ++j)
    for (std::size_t i = 0; i < m; ++i) {
      // Without Add the old element is not read, so C may be uninitialised; with k = 0 it becomes
      // 0.
      float s = Add ? c[i * ldc + j] : 0.0f;
      for (std::size_t p = 0; p < k; ++p) s = std::fma(a[i * a_row + p * a_col], b[p * ldb + j], s);
      c[i * ldc + j] = s;
    }
}

}  // namespace

void gemm_add_panels(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t a_row,
                     std::size_t a_col, const float* b, std::size_t ldb, float* c, std::size_t ldc) {
  panels<true>(m, n, k, a, a_row, a_col, b, ldb, c, ldc);
}

void gemm_panels(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t a_row, std::size_t a_col,
                 const float* b, std::size_t ldb, float* c, std::size_t ldc) {
  panels<false>(m, n, k, a, a_row, a_col, b, ldb, c, ldc);
}

void gemm_add(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda, const float* b,
              std::size_t ldb, float* c, std::size_t ldc) {
  // A step of 1 between A's columns is the plain layout; a transposed A would swap the two
  // strides.
  gemm_add_strided(m, n, k, a, lda, 1, b, ldb, c, ldc);
}

void gemm_add_bt(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda, const float* b,
                 std::size_t ldb, float* c, std::size_t ldc) {
  // Whole vectors cover the first kv values: k = 19 gives kv = 16, leaving three for the scalar
  // loop.
  const std::size_t kv = k / 8 * 8;
  for (std::size_t i = 0; i < m; ++i) {
    const float* ai = a + i * lda;
    for (std::size_t j = 0; j < n; ++j) {
      const float* bj = b + j * ldb;
      __m256 acc = _mm256_setzero_ps();
      for (std::size_t p = 0; p < kv; p += 8)
        acc = _mm256_fmadd_ps(_mm256_loadu_ps(ai + p), _mm256_loadu_ps(bj + p), acc);
      float s = hsum(acc);
      for (std::size_t p = kv; p < k; ++p) s = std::fma(ai[p], bj[p], s);
      // The dot product is summed from zero and joins C in one final addition, so its rounding can
      // differ from gemm_add's, which starts from C's element.
      c[i * ldc + j] += s;
    }
  }
}

namespace {

inline __m256 exp8(__m256 x) {
  const __m256 lo = _mm256_set1_ps(-87.0f);
  // The mask is taken before the clamp, which would otherwise hide which lanes were too small.
  const __m256 under = _mm256_cmp_ps(x, lo, _CMP_LT_OQ);
  // The clamp keeps fx within -126 to 127, so the biased exponent built below stays within 1 to
  // 254, that of a normal finite float. Inputs above 88 therefore give about exp(88), not
  // infinity.
  x = _mm256_max_ps(_mm256_min_ps(x, _mm256_set1_ps(88.0f)), lo);
  const __m256 fx = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                    _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  // Takes fx times ln 2 off in two parts; the first constant has few significant bits, so its
  // product with fx is exact and the small second one restores the precision. For x = 1, fx = 1
  // and about 0.307 remains.
  x = _mm256_fnmadd_ps(fx, _mm256_set1_ps(0.693359375f), x);
  x = _mm256_fnmadd_ps(fx, _mm256_set1_ps(-2.12194440e-4f), x);
  __m256 y = _mm256_set1_ps(1.9875691500e-4f);
  y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(1.3981999507e-3f));
  y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(8.3334519073e-3f));
  y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(4.1665795894e-2f));
  y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(1.6666665459e-1f));
  y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(5.0000001201e-1f));
  // The polynomial's higher terms, times x squared, are added to 1 + x last, which keeps the
  // rounding error small.
  y = _mm256_fmadd_ps(y, _mm256_mul_ps(x, x), _mm256_add_ps(x, _mm256_set1_ps(1.0f)));
  // Builds 2^fx by writing fx + 127 into the exponent bits: fx = 1 gives 128, the float 2.0, and
  // 1.359 * 2 is about 2.718.
  const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(fx), _mm256_set1_epi32(127)), 23);
  y = _mm256_mul_ps(y, _mm256_castsi256_ps(e));
  return _mm256_andnot_ps(under, y);
}

}  // namespace

void exp_in_place(float* x, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(x + i, exp8(_mm256_loadu_ps(x + i)));
  if (i < n) {
    // The tail goes through a zero-padded copy, so nothing past x + n is touched and the tail's
    // values come from the same arithmetic as the full vectors.
    alignas(32) float t[8] = {};
    for (std::size_t j = i; j < n; ++j) t[j - i] = x[j];
    _mm256_store_ps(t, exp8(_mm256_load_ps(t)));
    for (std::size_t j = i; j < n; ++j) x[j] = t[j - i];
  }
}

void exp_rows_sum(std::size_t rows, std::size_t cols, float* x, std::size_t ld, const float* sub, float* sum) {
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = x + r * ld;
    std::size_t c = 0;
    for (; c + 8 <= cols; c += 8) {
      const __m256 e = exp8(_mm256_sub_ps(_mm256_loadu_ps(row + c), _mm256_loadu_ps(sub + c)));
      _mm256_storeu_ps(row + c, e);
      // Adds to what sum already holds, so the caller must set its cols values before the call.
      _mm256_storeu_ps(sum + c, _mm256_add_ps(_mm256_loadu_ps(sum + c), e));
    }
    if (c < cols) {
      alignas(32) float t[8] = {};
      for (std::size_t j = c; j < cols; ++j) t[j - c] = row[j] - sub[j];
      _mm256_store_ps(t, exp8(_mm256_load_ps(t)));
      for (std::size_t j = c; j < cols; ++j) {
        row[j] = t[j - c];
        sum[j] += t[j - c];
      }
    }
  }
}

void transpose(std::size_t rows, std::size_t cols, const float* src, std::size_t lds, float* dst, std::size_t ldd) {
  constexpr std::size_t kB = 8;
  for (std::size_t r0 = 0; r0 < rows; r0 += kB)
    for (std::size_t c0 = 0; c0 < cols; c0 += kB) {
      // Blocks are cut at the edges: with 10 rows the second block covers rows 8 and 9 and takes
      // the scalar loop below.
      const std::size_t r1 = r0 + kB < rows ? r0 + kB : rows, c1 = c0 + kB < cols ? c0 + kB : cols;
      if (r1 - r0 == kB && c1 - c0 == kB) {  // a whole block through the registers
        __m256 v[kB];
        for (std::size_t r = 0; r < kB; ++r) v[r] = _mm256_loadu_ps(src + (r0 + r) * lds + c0);
        transpose8(v);
        // Source row r0 + r lands in destination column r0 + r, hence the swapped roles of r0 and
        // c0 in the address.
        for (std::size_t c = 0; c < kB; ++c) _mm256_storeu_ps(dst + (c0 + c) * ldd + r0, v[c]);
        continue;
      }
      for (std::size_t r = r0; r < r1; ++r)
        for (std::size_t c = c0; c < c1; ++c) dst[c * ldd + r] = src[r * lds + c];
    }
}

}  // namespace torvex::model_detail

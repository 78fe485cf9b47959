// The AVX-512 form of the sequential row products: sixteen rows per vector,
// the loop of the AVX2 form with wider vectors. The slabs are decoded by the
// baseline unit; each lane takes the same steps, so the bits are the same.

// g++ 12 warns inside its own AVX-512 headers (their "undefined" register
// values) wherever the 512-bit operations are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "weights/exact_rows.hpp"

namespace torvex {

namespace {

struct Avx512 {
  static constexpr int L = 16;
  static constexpr int kAccumulators = 16;
  using V = __m512;
  static V load(const float* p) { return _mm512_load_ps(p); }
  static void store(float* p, V v) { _mm512_store_ps(p, v); }
  static V set1(float f) { return _mm512_set1_ps(f); }
  static V add(V a, V b) { return _mm512_add_ps(a, b); }
  static V sub(V a, V b) { return _mm512_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm512_mul_ps(a, b); }
  static V codes(const std::uint8_t* p) {
    return _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(p))));
  }
};

#include "weights/exact_rows_step.inc"

}  // namespace

std::uint64_t exact_rows_avx512(const TensorView& w, const ExactPlan& p, const float* x, std::size_t nx, float* y,
                                std::uint64_t first, std::uint64_t last) {
  std::uint64_t r = first;
  if (p.slab == 0) return r;
  ExactSlab slabs[2];
  for (; r + 32 <= last; r += 32) exact_group<Avx512, 2>(w, p, x, nx, y, r, slabs);
  for (; r + 16 <= last; r += 16) exact_group<Avx512, 1>(w, p, x, nx, y, r, slabs);
  return r;
}

}  // namespace torvex

// The AVX-512 form of the sequential row products: sixteen rows per vector,
// the loop of the AVX2 form with wider vectors. The codes of a slab are laid
// out here with 512-bit shuffles; scales, minima and the float slabs come
// from the baseline unit. Each lane takes the same steps, so the bits are the
// same.

// g++ 12 warns inside its own AVX-512 headers (their "undefined" register
// values) wherever the 512-bit operations are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "quant/blocks.hpp"
#include "weights/exact_rows.hpp"

namespace torvex {

namespace {

#include "weights/exact_codes.inc"

// Values [32c, 32c + 32) of sixteen rows to dst[k * 16 + r]: rows i and
// i + 8 share a 512-bit register, the byte interleaving of the eight-row
// layout runs in all four 128-bit lanes, and one permutation puts the two
// eight-byte halves of each value side by side.
template <class C>
inline void codes16(const std::uint8_t* base, std::uint64_t rb, int c, std::uint8_t* dst) {
  constexpr int per_block = C::kValues / 32;
  const std::uint8_t* block = base + (c / per_block) * sizeof(typename C::B);
  c %= per_block;
  __m512i z[8];
  for (int i = 0; i < 8; ++i)
    z[i] = _mm512_inserti64x4(_mm512_castsi256_si512(C::chunk(block + i * rb, c)), C::chunk(block + (8 + i) * rb, c), 1);
  const __m512i a0 = _mm512_unpacklo_epi8(z[0], z[1]), a1 = _mm512_unpackhi_epi8(z[0], z[1]);
  const __m512i a2 = _mm512_unpacklo_epi8(z[2], z[3]), a3 = _mm512_unpackhi_epi8(z[2], z[3]);
  const __m512i a4 = _mm512_unpacklo_epi8(z[4], z[5]), a5 = _mm512_unpackhi_epi8(z[4], z[5]);
  const __m512i a6 = _mm512_unpacklo_epi8(z[6], z[7]), a7 = _mm512_unpackhi_epi8(z[6], z[7]);
  const __m512i b[8] = {
      _mm512_unpacklo_epi16(a0, a2), _mm512_unpackhi_epi16(a0, a2), _mm512_unpacklo_epi16(a1, a3),
      _mm512_unpackhi_epi16(a1, a3), _mm512_unpacklo_epi16(a4, a6), _mm512_unpackhi_epi16(a4, a6),
      _mm512_unpacklo_epi16(a5, a7), _mm512_unpackhi_epi16(a5, a7),
  };
  // Lane 0 of c holds values 2m, 2m + 1 of rows 0..7, lane 1 values 16 + 2m,
  // 17 + 2m; lanes 2 and 3 the same of rows 8..15.
  const __m512i order = _mm512_setr_epi64(0, 4, 1, 5, 2, 6, 3, 7);
  for (int t = 0; t < 4; ++t) {
    const __m512i c2[2] = {_mm512_unpacklo_epi32(b[t], b[4 + t]), _mm512_unpackhi_epi32(b[t], b[4 + t])};
    for (int u = 0; u < 2; ++u) {
      const int m = 2 * t + u;
      const __m512i v = _mm512_permutexvar_epi64(order, c2[u]);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 2 * m * 16), _mm512_castsi512_si256(v));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + (16 + 2 * m) * 16), _mm512_extracti64x4_epi64(v, 1));
    }
  }
}

using ChunkFill16 = void (*)(const std::uint8_t*, std::uint64_t, int, std::uint8_t*);

ChunkFill16 chunk_fill16(QuantType t) {
  switch (t) {
    case QuantType::Q8_0: return codes16<ChunkQ8_0>;
    case QuantType::Q8_1: return codes16<ChunkQ8_1>;
    case QuantType::Q4_0: return codes16<ChunkQ4_0>;
    case QuantType::Q4_1: return codes16<ChunkQ4_1>;
    case QuantType::Q5_0: return codes16<ChunkQ5_0>;
    case QuantType::Q5_1: return codes16<ChunkQ5_1>;
    case QuantType::Q8K: return codes16<ChunkQ8K>;
    case QuantType::Q2K: return codes16<ChunkQ2K>;
    case QuantType::Q3K: return codes16<ChunkQ3K>;
    case QuantType::Q4K: return codes16<ChunkQ4K>;
    case QuantType::Q5K: return codes16<ChunkQ5K>;
    case QuantType::Q6K: return codes16<ChunkQ6K>;
    case QuantType::IQ4NL: return codes16<ChunkIq4Nl>;
    default: return nullptr;
  }
}

// A group's slab: the codes laid out here, the rest by the baseline unit
// (which also checks that the rows lie inside the tensor).
void fill16(const TensorView& w, const ExactPlan& p, std::uint64_t first, std::uint64_t k0, std::uint64_t n,
            ExactSlab& s) {
  const ChunkFill16 codes = p.kind == ExactKind::Float ? nullptr : chunk_fill16(w.quant);
  if (codes == nullptr) return exact_fill_slab(w, p, first, 16, k0, n, s);
  exact_fill_scales(w, p, first, 16, k0, n, s);
  const std::uint8_t* base = w.data + first * p.row_bytes + k0 / p.block_values * p.block_bytes;
  for (int c = 0; c < static_cast<int>(n / 32); ++c) codes(base, p.row_bytes, c, s.v + 32 * c * 16);
}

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
  static void fill(const TensorView& w, const ExactPlan& p, std::uint64_t first, std::uint64_t k0, std::uint64_t n,
                   ExactSlab& s) {
    fill16(w, p, first, k0, n, s);
  }
  static void fill_scales(const TensorView& w, const ExactPlan& p, std::uint64_t first, std::uint64_t k0,
                          std::uint64_t n, ExactSlab& s) {
    exact_fill_scales(w, p, first, L, k0, n, s);
  }
  static ChunkFill16 chunk_fill(QuantType t) { return chunk_fill16(t); }
};

#include "weights/exact_rows_step.inc"

}  // namespace

std::uint64_t exact_rows_avx512(const TensorView& w, const ExactPlan& p, const float* x, std::size_t nx, float* y,
                                std::uint64_t first, std::uint64_t last) {
  std::uint64_t r = first;
  if (p.slab == 0) return r;
  // Sixty-four rows side by side where the range holds them: four
  // independent add chains for the lanes to overlap.
  ExactSlab slabs[8];
  for (; r + 64 <= last; r += 64) exact_group<Avx512, 4>(w, p, x, nx, y, r, slabs);
  for (; r + 32 <= last; r += 32) exact_group<Avx512, 2>(w, p, x, nx, y, r, slabs);
  for (; r + 16 <= last; r += 16) exact_group<Avx512, 1>(w, p, x, nx, y, r, slabs);
  return r;
}

}  // namespace torvex

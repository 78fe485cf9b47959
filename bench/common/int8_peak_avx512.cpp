// Built with the AVX-512 flags; the VNNI sequences are called only where
// cpu_has_avx512_vnni(), the AVX-512BW one where AVX512F and AVX512BW are present.
#include <immintrin.h>

#include <cstring>
#include <initializer_list>

#include "common/int8_peak.hpp"

namespace torvex::bench {

// Sixteen accumulators (of 32 registers) cover the multiply-add's latency even
// where two or more issue per cycle; each accumulator is its own chain. The
// round is written out in assembly so that the compiler can neither merge
// nor drop the multiply-adds, nor move the accumulators between registers.
#define TORVEX_INT8_STEP(k) "vpdpbusd %[w], %[a], %[c" #k "]\n\t"

Int8Run int8_rounds_avx512_vnni(std::uint64_t rounds) {
  const __m512i a = _mm512_set1_epi8(1), w = _mm512_set1_epi8(1);
  __m512i c0 = _mm512_setzero_si512(), c1 = c0, c2 = c0, c3 = c0, c4 = c0, c5 = c0, c6 = c0, c7 = c0;
  __m512i c8 = c0, c9 = c0, c10 = c0, c11 = c0, c12 = c0, c13 = c0, c14 = c0, c15 = c0;
  for (std::uint64_t r = 0; r < rounds; ++r) {
    // Two statements of eight: an asm takes at most 30 operands.
    asm volatile(TORVEX_INT8_STEP(0) TORVEX_INT8_STEP(1) TORVEX_INT8_STEP(2) TORVEX_INT8_STEP(3)
                 TORVEX_INT8_STEP(4) TORVEX_INT8_STEP(5) TORVEX_INT8_STEP(6) TORVEX_INT8_STEP(7)
                 : [c0] "+v"(c0), [c1] "+v"(c1), [c2] "+v"(c2), [c3] "+v"(c3), [c4] "+v"(c4), [c5] "+v"(c5),
                   [c6] "+v"(c6), [c7] "+v"(c7)
                 : [a] "v"(a), [w] "v"(w));
    asm volatile(TORVEX_INT8_STEP(0) TORVEX_INT8_STEP(1) TORVEX_INT8_STEP(2) TORVEX_INT8_STEP(3)
                 TORVEX_INT8_STEP(4) TORVEX_INT8_STEP(5) TORVEX_INT8_STEP(6) TORVEX_INT8_STEP(7)
                 : [c0] "+v"(c8), [c1] "+v"(c9), [c2] "+v"(c10), [c3] "+v"(c11), [c4] "+v"(c12), [c5] "+v"(c13),
                   [c6] "+v"(c14), [c7] "+v"(c15)
                 : [a] "v"(a), [w] "v"(w));
  }
  const __m512i s[4] = {_mm512_add_epi32(_mm512_add_epi32(c0, c1), _mm512_add_epi32(c2, c3)),
                        _mm512_add_epi32(_mm512_add_epi32(c4, c5), _mm512_add_epi32(c6, c7)),
                        _mm512_add_epi32(_mm512_add_epi32(c8, c9), _mm512_add_epi32(c10, c11)),
                        _mm512_add_epi32(_mm512_add_epi32(c12, c13), _mm512_add_epi32(c14, c15))};
  Int8Run run;
  for (const __m512i& v : s) {
    alignas(64) std::int32_t lanes[16];
    _mm512_store_si512(lanes, v);
    for (std::int32_t x : lanes) run.sum += x;
  }
  run.per_round = 16 * 64;
  return run;
}

#undef TORVEX_INT8_STEP

// The AVX2 sequence on 512-bit vectors (vpmaddubsw + vpmaddwd + vpaddd),
// eight accumulators, the weights read from L1; the products in the upper
// registers the compiler leaves alone.
#define TORVEX_INT8_STEP(k, t)                          \
  "vpmaddubsw " #k "*64(%[w]), %[a], %%zmm" #t "\n\t" \
  "vpmaddwd %[ones], %%zmm" #t ", %%zmm" #t "\n\t"     \
  "vpaddd %%zmm" #t ", %[c" #k "], %[c" #k "]\n\t"

Int8Run int8_rounds_avx512bw(std::uint64_t rounds) {
  alignas(64) std::int8_t w[8 * 64];
  for (std::int8_t& x : w) x = 1;
  const __m512i a = _mm512_set1_epi8(1), ones = _mm512_set1_epi16(1);
  __m512i c0 = _mm512_setzero_si512(), c1 = c0, c2 = c0, c3 = c0, c4 = c0, c5 = c0, c6 = c0, c7 = c0;
  for (std::uint64_t r = 0; r < rounds; ++r) {
    asm volatile(TORVEX_INT8_STEP(0, 28) TORVEX_INT8_STEP(1, 29) TORVEX_INT8_STEP(2, 30) TORVEX_INT8_STEP(3, 31)
                 TORVEX_INT8_STEP(4, 28) TORVEX_INT8_STEP(5, 29) TORVEX_INT8_STEP(6, 30) TORVEX_INT8_STEP(7, 31)
                 : [c0] "+v"(c0), [c1] "+v"(c1), [c2] "+v"(c2), [c3] "+v"(c3), [c4] "+v"(c4), [c5] "+v"(c5),
                   [c6] "+v"(c6), [c7] "+v"(c7)
                 : [w] "r"(w), [a] "v"(a), [ones] "v"(ones)
                 : "xmm28", "xmm29", "xmm30", "xmm31", "memory");
  }
  const __m512i s = _mm512_add_epi32(_mm512_add_epi32(_mm512_add_epi32(c0, c1), _mm512_add_epi32(c2, c3)),
                                     _mm512_add_epi32(_mm512_add_epi32(c4, c5), _mm512_add_epi32(c6, c7)));
  alignas(64) std::int32_t lanes[16];
  _mm512_store_si512(lanes, s);
  Int8Run run;
  for (std::int32_t v : lanes) run.sum += v;
  run.per_round = 8 * 64;
  return run;
}

#undef TORVEX_INT8_STEP

// vpdpbusd on 256-bit vectors in its EVEX form (AVX512VL), twelve
// accumulators.
#define TORVEX_INT8_STEP(k) "vpdpbusd %[w], %[a], %[c" #k "]\n\t"

Int8Run int8_rounds_avx512_vnni256(std::uint64_t rounds) {
  const __m256i a = _mm256_set1_epi8(1), w = _mm256_set1_epi8(1);
  __m256i c0 = _mm256_setzero_si256(), c1 = c0, c2 = c0, c3 = c0, c4 = c0, c5 = c0;
  __m256i c6 = c0, c7 = c0, c8 = c0, c9 = c0, c10 = c0, c11 = c0;
  for (std::uint64_t r = 0; r < rounds; ++r) {
    asm volatile(TORVEX_INT8_STEP(0) TORVEX_INT8_STEP(1) TORVEX_INT8_STEP(2) TORVEX_INT8_STEP(3)
                 TORVEX_INT8_STEP(4) TORVEX_INT8_STEP(5)
                 : [c0] "+v"(c0), [c1] "+v"(c1), [c2] "+v"(c2), [c3] "+v"(c3), [c4] "+v"(c4), [c5] "+v"(c5)
                 : [a] "v"(a), [w] "v"(w));
    asm volatile(TORVEX_INT8_STEP(0) TORVEX_INT8_STEP(1) TORVEX_INT8_STEP(2) TORVEX_INT8_STEP(3)
                 TORVEX_INT8_STEP(4) TORVEX_INT8_STEP(5)
                 : [c0] "+v"(c6), [c1] "+v"(c7), [c2] "+v"(c8), [c3] "+v"(c9), [c4] "+v"(c10), [c5] "+v"(c11)
                 : [a] "v"(a), [w] "v"(w));
  }
  const __m256i s = _mm256_add_epi32(
      _mm256_add_epi32(_mm256_add_epi32(_mm256_add_epi32(c0, c1), _mm256_add_epi32(c2, c3)),
                       _mm256_add_epi32(_mm256_add_epi32(c4, c5), _mm256_add_epi32(c6, c7))),
      _mm256_add_epi32(_mm256_add_epi32(c8, c9), _mm256_add_epi32(c10, c11)));
  alignas(32) std::int32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), s);
  Int8Run run;
  for (std::int32_t v : lanes) run.sum += v;
  run.per_round = 12 * 32;
  return run;
}

#undef TORVEX_INT8_STEP

// The legacy types' lane step (their one-row kernels' bits: per block, each
// lane's quad sum becomes a float and meets its scale in a fused
// multiply-add of its own): a quad sum (vpdpbusd into a zeroed register, or
// vpmaddubsw and vpmaddwd by ones), its conversion and the multiply-add into
// one of eight float accumulators. The scale is 1/4, so an accumulator lane
// gains 1 per step, exactly, for the four multiply-adds the step counts.
#define TORVEX_QUADS_VNNI(t, r) \
  "vpxord %%" r #t ", %%" r #t ", %%" r #t "\n\tvpdpbusd %[w], %[a], %%" r #t "\n\t"
#define TORVEX_QUADS_BW(t, r) \
  "vpmaddubsw %[w], %[a], %%" r #t "\n\tvpmaddwd %[ones], %%" r #t ", %%" r #t "\n\t"
#define TORVEX_LANE_STEP(k, t, r, Q) \
  Q(t, r) "vcvtdq2ps %%" r #t ", %%" r #t "\n\tvfmadd231ps %[s], %%" r #t ", %[c" #k "]\n\t"
#define TORVEX_LANE_ROUND(r, Q)                                                                                   \
  asm volatile(TORVEX_LANE_STEP(0, 28, r, Q) TORVEX_LANE_STEP(1, 29, r, Q) TORVEX_LANE_STEP(2, 30, r, Q)           \
                   TORVEX_LANE_STEP(3, 31, r, Q) TORVEX_LANE_STEP(4, 28, r, Q) TORVEX_LANE_STEP(5, 29, r, Q)       \
                       TORVEX_LANE_STEP(6, 30, r, Q) TORVEX_LANE_STEP(7, 31, r, Q)                                 \
               : [c0] "+v"(c0), [c1] "+v"(c1), [c2] "+v"(c2), [c3] "+v"(c3), [c4] "+v"(c4), [c5] "+v"(c5),       \
                 [c6] "+v"(c6), [c7] "+v"(c7)                                                                      \
               : [w] "v"(w), [a] "v"(a), [s] "v"(s), [ones] "v"(ones)                                              \
               : "xmm28", "xmm29", "xmm30", "xmm31")

template <bool Vnni, class F, class I>
Int8Run lane_rounds(std::uint64_t rounds, I a, I w, I ones, F s, F zero) {
  constexpr int kLanes = sizeof(F) / 4;
  F c0 = zero, c1 = c0, c2 = c0, c3 = c0, c4 = c0, c5 = c0, c6 = c0, c7 = c0;
  for (std::uint64_t r = 0; r < rounds; ++r) {
    if constexpr (Vnni && kLanes == 16)
      TORVEX_LANE_ROUND("zmm", TORVEX_QUADS_VNNI);
    else if constexpr (Vnni)
      TORVEX_LANE_ROUND("ymm", TORVEX_QUADS_VNNI);
    else
      TORVEX_LANE_ROUND("zmm", TORVEX_QUADS_BW);
  }
  Int8Run run;
  for (const F& v : {c0, c1, c2, c3, c4, c5, c6, c7}) {
    float x[kLanes];
    std::memcpy(x, &v, sizeof(F));
    for (float lane : x) run.sum += 4 * static_cast<std::int64_t>(lane);
  }
  run.per_round = 8 * 4 * kLanes;
  return run;
}

#undef TORVEX_LANE_ROUND
#undef TORVEX_LANE_STEP
#undef TORVEX_QUADS_BW
#undef TORVEX_QUADS_VNNI

Int8Run lane_rounds_avx512_vnni(std::uint64_t rounds) {
  return lane_rounds<true>(rounds, _mm512_set1_epi8(1), _mm512_set1_epi8(1), _mm512_set1_epi16(1),
                           _mm512_set1_ps(0.25f), _mm512_setzero_ps());
}

Int8Run lane_rounds_avx512_vnni256(std::uint64_t rounds) {
  return lane_rounds<true>(rounds, _mm256_set1_epi8(1), _mm256_set1_epi8(1), _mm256_set1_epi16(1),
                           _mm256_set1_ps(0.25f), _mm256_setzero_ps());
}

Int8Run lane_rounds_avx512bw(std::uint64_t rounds) {
  return lane_rounds<false>(rounds, _mm512_set1_epi8(1), _mm512_set1_epi8(1), _mm512_set1_epi16(1),
                            _mm512_set1_ps(0.25f), _mm512_setzero_ps());
}

}  // namespace torvex::bench

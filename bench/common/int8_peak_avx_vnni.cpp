// Built with -mavxvnni; called only where the processor has AVX-VNNI.
#include <immintrin.h>

#include "common/int8_peak.hpp"

namespace torvex::bench {

// Twelve accumulators cover the multiply-add's latency at two per cycle; each
// accumulator is its own chain. The round is written out in assembly (the
// VEX form of the instruction) so that the compiler can neither merge nor
// drop the multiply-adds, nor move the accumulators between registers.
#define TORVEX_INT8_STEP(k) "%{vex%} vpdpbusd %[w], %[a], %[c" #k "]\n\t"

Int8Run int8_rounds_avx_vnni(std::uint64_t rounds) {
  const __m256i a = _mm256_set1_epi8(1), w = _mm256_set1_epi8(1);
  __m256i c0 = _mm256_setzero_si256(), c1 = c0, c2 = c0, c3 = c0, c4 = c0, c5 = c0;
  __m256i c6 = c0, c7 = c0, c8 = c0, c9 = c0, c10 = c0, c11 = c0;
  for (std::uint64_t r = 0; r < rounds; ++r) {
    asm volatile(TORVEX_INT8_STEP(0) TORVEX_INT8_STEP(1) TORVEX_INT8_STEP(2) TORVEX_INT8_STEP(3)
                 TORVEX_INT8_STEP(4) TORVEX_INT8_STEP(5) TORVEX_INT8_STEP(6) TORVEX_INT8_STEP(7)
                 TORVEX_INT8_STEP(8) TORVEX_INT8_STEP(9) TORVEX_INT8_STEP(10) TORVEX_INT8_STEP(11)
                 : [c0] "+x"(c0), [c1] "+x"(c1), [c2] "+x"(c2), [c3] "+x"(c3), [c4] "+x"(c4), [c5] "+x"(c5),
                   [c6] "+x"(c6), [c7] "+x"(c7), [c8] "+x"(c8), [c9] "+x"(c9), [c10] "+x"(c10), [c11] "+x"(c11)
                 : [a] "x"(a), [w] "x"(w));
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

}  // namespace torvex::bench

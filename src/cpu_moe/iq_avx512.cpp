// AVX-512 build of the per-type IQ four-column kernels: the steps of the
// AVX2 build (iq_step.inc) with the 16-bit dot product and accumulate of the
// VNNI extension and sign bits applied as byte masks. The integer lane sums
// and every f32 operation are those of the AVX2 build, so both give the same
// bits. Reached only through the kernel tables on processors with AVX512F,
// BW, VL and VNNI.

#include <immintrin.h>

#include <cstring>

#include "base/invariant.hpp"
#include "cpu_moe/iq_kernels.hpp"
#include "quant/blocks.hpp"

namespace torvex {

namespace {

struct Avx512Ops {
  static __m256i madd_acc(__m256i acc, __m256i p16, __m256i sc) { return _mm256_dpwssd_epi32(acc, p16, sc); }
  static __m256i sign_bits(__m256i mag, std::uint32_t bits) {
    return _mm256_mask_sub_epi8(mag, static_cast<__mmask32>(bits), _mm256_setzero_si256(), mag);
  }
};

#include "cpu_moe/iq_step.inc"

}  // namespace

#define TORVEX_IQ_AVX512(name, T)                                                                          \
  void dot4_##name##_avx512(float* out, const std::uint8_t* row, std::size_t row_len, const ActRow* rows) { \
    iq_dot4<T, Avx512Ops>(out, row, row_len, rows);                                                        \
  }

TORVEX_IQ_AVX512(iq1_s, Iq1S)
TORVEX_IQ_AVX512(iq1_m, Iq1M)
TORVEX_IQ_AVX512(iq2_xxs, Iq2Xxs)
TORVEX_IQ_AVX512(iq2_xs, Iq2Xs)
TORVEX_IQ_AVX512(iq2_s, Iq2S)
TORVEX_IQ_AVX512(iq3_xxs, Iq3Xxs)
TORVEX_IQ_AVX512(iq3_s, Iq3S)
#undef TORVEX_IQ_AVX512

void dot4_iq4_nl_avx512(float* out, const std::uint8_t* row, std::size_t row_len, const ActRow* rows) {
  iq4nl_dot4<Avx512Ops>(out, row, row_len, rows);
}

}  // namespace torvex

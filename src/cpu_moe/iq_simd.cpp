// Per-type IQ kernels, AVX2 form: the one-row kernels and the AVX2 build of
// the four-column kernels (steps in iq_step.inc).

#include <immintrin.h>

#include <cstring>

#include "base/invariant.hpp"
#include "cpu_moe/iq_kernels.hpp"
#include "quant/blocks.hpp"

namespace torvex {

namespace {

struct Avx2Ops {
  static __m256i madd_acc(__m256i acc, __m256i p16, __m256i sc) {
    // Adjacent 16-bit products are added in pairs into 32-bit lanes, the same sum that dpwssd
    // forms in one step.
    return _mm256_add_epi32(acc, _mm256_madd_epi16(p16, sc));
  }
  static __m256i sign_bits(__m256i mag, std::uint32_t bits) {
    // Copies sign byte n over result bytes 8n..8n+7. The shuffle stays within 128-bit lanes, so
    // the four bytes are first broadcast to both.
    const __m256i spread = _mm256_shuffle_epi8(
        _mm256_set1_epi32(static_cast<int>(bits)),
        _mm256_setr_epi64x(0x0000000000000000, 0x0101010101010101, 0x0202020202020202, 0x0303030303030303));
    // Byte j of each group of eight tests bit j alone.
    const __m256i bit = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ull));
    const __m256i set = _mm256_cmpeq_epi8(_mm256_and_si256(spread, bit), bit);
    // Set positions hold 0xFF, which is -1, and stay so after the OR; the others become 1. Without
    // the OR they would be 0 and the sign step would zero their magnitudes.
    return _mm256_sign_epi8(mag, _mm256_or_si256(set, _mm256_set1_epi8(1)));
  }
};

#include "cpu_moe/iq_step.inc"

}  // namespace

// The bound picks how the one-row form treats a short activation row; the four-column form takes
// none.
#define TORVEX_IQ_AVX2(name, T, bound)                                                                   \
  float dot_##name##_avx2(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) { \
    return iq_dot1<T, Avx2Ops, IqBound::bound>(row, row_len, act, n);                                    \
  }                                                                                                      \
  void dot4_##name##_avx2(float* out, const std::uint8_t* row, std::size_t row_len, const ActRow* rows) {  \
    iq_dot4<T, Avx2Ops>(out, row, row_len, rows);                                                        \
  }

TORVEX_IQ_AVX2(iq1_s, Iq1S, Before)
TORVEX_IQ_AVX2(iq1_m, Iq1M, Before)
TORVEX_IQ_AVX2(iq2_xxs, Iq2Xxs, Clip)
TORVEX_IQ_AVX2(iq2_xs, Iq2Xs, Before)
TORVEX_IQ_AVX2(iq2_s, Iq2S, PerBlock)
TORVEX_IQ_AVX2(iq3_xxs, Iq3Xxs, Before)
TORVEX_IQ_AVX2(iq3_s, Iq3S, Before)
TORVEX_IQ_AVX2(iq4_xs, Iq4Xs, Clip)
#undef TORVEX_IQ_AVX2

float dot_iq4_nl_avx2(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  // IQ4_NL has its own steps because its blocks hold 32 values, eight to an activation block.
  return iq4nl_dot1<Avx2Ops>(row, row_len, act, n);
}
void dot4_iq4_nl_avx2(float* out, const std::uint8_t* row, std::size_t row_len, const ActRow* rows) {
  iq4nl_dot4<Avx2Ops>(out, row, row_len, rows);
}

}  // namespace torvex

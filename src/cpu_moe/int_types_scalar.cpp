// Integer kernels of the low-bit, FP4, K-quant and IQ types, scalar form:
// the shared decoders and block terms of int_block.hpp over plain loops.

#include "cpu_moe/int_block.hpp"
#include "cpu_moe/int_types.hpp"

namespace torvex {

namespace {

using namespace int_block;

struct ScalarOps {
  static std::int32_t dot_s16(const std::int16_t* q, const std::int8_t* a, std::size_t n) {
    std::int32_t s = 0;
    for (std::size_t e = 0; e < n; ++e) s += q[e] * static_cast<std::int32_t>(a[e]);
    return s;
  }
  // isum[j]: the dot of values N*j .. N*j+N-1, for G groups.
  template <int N, int G>
  static void group_sums(const std::int16_t* q, const std::int8_t* a, std::int32_t* isum) {
    for (int j = 0; j < G; ++j) isum[j] = dot_s16(q + N * j, a + N * j, N);
  }
  static std::int32_t dot_u8(const std::uint8_t* u, const std::int8_t* a, std::size_t n) {
    std::int32_t s = 0;
    for (std::size_t e = 0; e < n; ++e) s += u[e] * static_cast<std::int32_t>(a[e]);
    return s;
  }
  // Value 8i + t: +1 when bit t of byte i is set, -1 otherwise (computed, not
  // branched on: the bits are as good as random).
  static void signs_pm1(const std::uint8_t* bits, int nbytes, std::int16_t* out) {
    for (int e = 0; e < 8 * nbytes; ++e) out[e] = static_cast<std::int16_t>(2 * ((bits[e / 8] >> (e % 8)) & 1) - 1);
  }
  // Value 4i + p: the two bits at 2p of byte i, minus one.
  static void codes_m1(const std::uint8_t* codes, int nbytes, std::int16_t* out) {
    for (int e = 0; e < 4 * nbytes; ++e) out[e] = static_cast<std::int16_t>(((codes[e / 4] >> (2 * (e % 4))) & 3) - 1);
  }
  // Digit n of bytes 0..count-1, minus one.
  static void ternary_m1(const std::uint8_t* bytes, int count, unsigned n, std::int16_t* out) {
    for (int i = 0; i < count; ++i) out[i] = static_cast<std::int16_t>(ternary_digit(bytes[i], n) - 1);
  }
  // PTQ1_0R: value e is the two bits at 2 * (e / 32) of byte e mod 32.
  static void spread_codes(const std::uint8_t* codes, std::uint8_t* out) {
    for (int e = 0; e < 128; ++e) out[e] = static_cast<std::uint8_t>((codes[e % 32] >> (2 * (e / 32))) & 3);
  }
  // Value k: table[low nibble of byte k]; value nbytes + k: table[high nibble].
  static void nibble_lookup(const std::int8_t* table, const std::uint8_t* qs, int nbytes, std::int16_t* out) {
    for (int k = 0; k < nbytes; ++k) {
      out[k] = table[qs[k] & 15];
      out[nbytes + k] = table[qs[k] >> 4];
    }
  }
  // Eight magnitudes (lowest byte first), negated where the sign byte has its bit.
  static void signed_run(std::uint64_t mags, std::uint8_t signs, std::int16_t* out) {
    for (int t = 0; t < 8; ++t) {
      const int m = static_cast<int>((mags >> (8 * t)) & 255);
      out[t] = static_cast<std::int16_t>(m * (1 - 2 * ((signs >> t) & 1)));  // no branch on random sign bits
    }
  }
  // Eight signed grid values v (lowest byte first) as 8v + delta.
  static void iq1_run(std::uint64_t grid, int delta, std::int16_t* out) {
    for (int t = 0; t < 8; ++t)
      out[t] = static_cast<std::int16_t>(8 * static_cast<std::int8_t>((grid >> (8 * t)) & 255) + delta);
  }
};

}  // namespace

#define TORVEX_DEFINE_SCALAR(name, T)                                                                        \
  float dot_##name##_int(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) { \
    return dot_row<T, ScalarOps>(row, row_len, act, n);                                                      \
  }                                                                                                          \
  void dot4_##name##_int(float* out, const std::uint8_t* row, std::size_t row_len, const ActRow* rows) {    \
    dot_four<T, ScalarOps>(out, row, row_len, rows);                                                         \
  }

TORVEX_DEFINE_SCALAR(q1_0, Q1_0)
TORVEX_DEFINE_SCALAR(q2_0, Q2_0)
TORVEX_DEFINE_SCALAR(pq2_0, PQ2_0)
TORVEX_DEFINE_SCALAR(tq1_0, TQ1_0)
TORVEX_DEFINE_SCALAR(tq2_0, TQ2_0)
TORVEX_DEFINE_SCALAR(ptq1_0, PTQ1_0)
TORVEX_DEFINE_SCALAR(ptq1_0r, PTQ1_0R)
TORVEX_DEFINE_SCALAR(mxfp4, MXFP4)
TORVEX_DEFINE_SCALAR(nvfp4, NVFP4)
TORVEX_DEFINE_SCALAR(q2_k, Q2_K)
TORVEX_DEFINE_SCALAR(q3_k, Q3_K)
TORVEX_DEFINE_SCALAR(q4_k, Q4_K)
TORVEX_DEFINE_SCALAR(q5_k, Q5_K)
TORVEX_DEFINE_SCALAR(q6_k, Q6_K)
TORVEX_DEFINE_SCALAR(iq1_s, IQ1_S)
TORVEX_DEFINE_SCALAR(iq1_m, IQ1_M)
TORVEX_DEFINE_SCALAR(iq2_xxs, IQ2_XXS)
TORVEX_DEFINE_SCALAR(iq2_xs, IQ2_XS)
TORVEX_DEFINE_SCALAR(iq2_s, IQ2_S)
TORVEX_DEFINE_SCALAR(iq3_xxs, IQ3_XXS)
TORVEX_DEFINE_SCALAR(iq3_s, IQ3_S)
TORVEX_DEFINE_SCALAR(iq4_xs, IQ4_XS)
TORVEX_DEFINE_SCALAR(iq4_nl, IQ4_NL)

#undef TORVEX_DEFINE_SCALAR

}  // namespace torvex

// Per-type kernels of the IQ types (IQ1_S .. IQ4_NL): one-row kernels in a
// scalar and an AVX2 form, four-column kernels in an AVX2 and an AVX-512 form,
// and the tables they share.
//
// Every form sums its weight-times-activation products exactly in integers;
// the scalar forms keep one f32 sum rounded after every step, the AVX2 forms
// eight f32 lane sums (lane k: values 4k..4k+3 of each 32-value sub-block)
// updated once per block with a fused multiply-add and added together at the
// end, so the two agree to rounding. Each column of a four-column kernel gives
// the bits of its type's AVX2 one-row kernel on that activation row, and the
// AVX-512 four-column forms give the bits of the AVX2 ones.
//
// Activation rows shorter than the weight row: the scalar forms (except
// IQ4_NL's), dot_iq2_xxs_avx2 and dot_iq4_xs_avx2 sum the blocks both rows
// hold; every other kernel stops the process with an index-out-of-range
// error (the four-column kernels at the first block that any row lacks).
#pragma once

#include <cstdint>

#include "cpu_moe/kernels.hpp"

namespace torvex {

// Row k: -1 at position j when bit j of k is set (j < 7), or for j = 7 when k
// has an odd number of set bits; +1 elsewhere. Lowest byte is position 0.
extern const std::uint64_t SIGN_ROWS[128];

// The IQ1_M weights biased into unsigned bytes: byte j of entry e is
// 8 * iq1s_grid[e % 2048][j] + 10 for e < 2048 and + 8 above, so byte - 9 is
// 8 * g + 1 in the first half and 8 * g - 1 in the second. 4096 entries.
// Built on first use, once per process (concurrent first callers wait);
// never freed.
const std::uint64_t* iq1m_biased_grid();
// Fills a new table by the rule above (the once-only initialisation runs it).
const std::uint64_t* build_iq1m_biased_grid();

#define TORVEX_ROW_KERNEL(name) \
  float name(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n);
#define TORVEX_FOUR_KERNEL(name) void name(float* out, const std::uint8_t* row, std::size_t row_len, const ActRow* rows);
#define TORVEX_IQ_TYPE(t)         \
  TORVEX_ROW_KERNEL(dot_##t##_scalar) \
  TORVEX_ROW_KERNEL(dot_##t##_avx2)   \
  TORVEX_FOUR_KERNEL(dot4_##t##_avx2)

TORVEX_IQ_TYPE(iq1_s)
TORVEX_IQ_TYPE(iq1_m)
TORVEX_IQ_TYPE(iq2_xxs)
TORVEX_IQ_TYPE(iq2_xs)
TORVEX_IQ_TYPE(iq2_s)
TORVEX_IQ_TYPE(iq3_xxs)
TORVEX_IQ_TYPE(iq3_s)
TORVEX_IQ_TYPE(iq4_xs)
TORVEX_IQ_TYPE(iq4_nl)

// AVX-512 forms: call only when cpu_has_avx512_vnni(). IQ4_XS has none (its
// AVX-512 entry is dot4_iq4_xs_avx2).
TORVEX_FOUR_KERNEL(dot4_iq1_s_avx512)
TORVEX_FOUR_KERNEL(dot4_iq1_m_avx512)
TORVEX_FOUR_KERNEL(dot4_iq2_xxs_avx512)
TORVEX_FOUR_KERNEL(dot4_iq2_xs_avx512)
TORVEX_FOUR_KERNEL(dot4_iq2_s_avx512)
TORVEX_FOUR_KERNEL(dot4_iq3_xxs_avx512)
TORVEX_FOUR_KERNEL(dot4_iq3_s_avx512)
TORVEX_FOUR_KERNEL(dot4_iq4_nl_avx512)

}  // namespace torvex

#undef TORVEX_ROW_KERNEL
#undef TORVEX_FOUR_KERNEL
#undef TORVEX_IQ_TYPE

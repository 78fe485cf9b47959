// The per-type kernel sets: hand-written one-row kernels in a scalar and an
// AVX2 form, and four-column kernels in an AVX2 and an AVX-512 build.
//
// Unlike the integer sets, the forms of one type agree only where stated:
// integer sums are always exact, but most SIMD forms keep eight lane sums
// with fused multiply-adds, so they differ from the scalar form by rounding.
// Bit-equal pairs: the scalar and AVX2 forms of Q2_K, Q3_K, Q4_K, Q6_K and
// Q8_0; every four-column kernel and the AVX2 one-row kernel of its type; the
// AVX2 and AVX-512 builds of a four-column kernel.
//
// Block counts and bounds differ per kernel and are noted below; with as
// many activation blocks as the weight row needs (the callers' contract) all
// forms cover the whole row.
#pragma once

#include "cpu_moe/kernels.hpp"

namespace torvex {

#define TORVEX_ROW_KERNEL(name) \
  float name(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n);
#define TORVEX_FOUR_KERNEL(name) void name(float* out, const std::uint8_t* row, std::size_t row_len, const ActRow* rows);

// K-quants. One-row kernels sum min(row blocks, activation blocks) super-blocks,
// except dot_q4_k_avx2, which stops the process when the activation row is
// shorter than the weight row. Four-column kernels stop the process when any
// row lacks a block. dot_q5_k_avx2 keeps eight lane sums (fused) and so
// differs from dot_q5_k_scalar by rounding.
TORVEX_ROW_KERNEL(dot_q2_k_scalar)
TORVEX_ROW_KERNEL(dot_q3_k_scalar)
TORVEX_ROW_KERNEL(dot_q4_k_scalar)
TORVEX_ROW_KERNEL(dot_q5_k_scalar)
TORVEX_ROW_KERNEL(dot_q6_k_scalar)
TORVEX_ROW_KERNEL(dot_q2_k_avx2)
TORVEX_ROW_KERNEL(dot_q3_k_avx2)
TORVEX_ROW_KERNEL(dot_q4_k_avx2)
TORVEX_ROW_KERNEL(dot_q5_k_avx2)
TORVEX_ROW_KERNEL(dot_q6_k_avx2)
TORVEX_FOUR_KERNEL(dot4_q2_k_avx2)
TORVEX_FOUR_KERNEL(dot4_q3_k_avx2)
TORVEX_FOUR_KERNEL(dot4_q4_k_avx2)
TORVEX_FOUR_KERNEL(dot4_q5_k_avx2)
TORVEX_FOUR_KERNEL(dot4_q6_k_avx2)
// AVX-512 builds of the same routines: call only when cpu_has_avx512_vnni().
TORVEX_FOUR_KERNEL(dot4_q2_k_avx512)
TORVEX_FOUR_KERNEL(dot4_q3_k_avx512)
TORVEX_FOUR_KERNEL(dot4_q4_k_avx512)
TORVEX_FOUR_KERNEL(dot4_q5_k_avx512)
TORVEX_FOUR_KERNEL(dot4_q6_k_avx512)

// Q8_0. dot_q8_0_scalar starts from -0.0 and stops the process on a missing
// activation block; dot_q8_0_avx2 starts from +0.0, takes the row in groups of
// eight blocks (272 bytes) per activation block and leaves out the groups the
// activation row has no block for. Same bits otherwise (but the sign of an
// all-zero result).
TORVEX_ROW_KERNEL(dot_q8_0_scalar)
TORVEX_ROW_KERNEL(dot_q8_0_avx2)
TORVEX_FOUR_KERNEL(dot4_q8_0_avx2)
TORVEX_FOUR_KERNEL(dot4_q8_0_avx512)

// The 32-value Q4_0, Q4_1, Q5_0 and Q5_1: unsigned weights, the offset (or
// minimum) applied through the activation sums. The scalar form keeps one
// sum; the AVX2 form eight fused lane sums and a separate offset sum, so the
// two agree to rounding. Both stop the process on a missing activation block.
TORVEX_ROW_KERNEL(dot_q4_0_scalar)
TORVEX_ROW_KERNEL(dot_q4_1_scalar)
TORVEX_ROW_KERNEL(dot_q5_0_scalar)
TORVEX_ROW_KERNEL(dot_q5_1_scalar)
TORVEX_ROW_KERNEL(dot_q4_0_avx2)
TORVEX_ROW_KERNEL(dot_q4_1_avx2)
TORVEX_ROW_KERNEL(dot_q5_0_avx2)
TORVEX_ROW_KERNEL(dot_q5_1_avx2)
// The AVX2 steps of each of these for four activation rows per pass over the
// weight row (out[c] has the bits of the one-row kernel on rows[c]; a row
// lacking a block stops the process), for products of several inputs: these
// types have no four-column kernel of their own.
TORVEX_FOUR_KERNEL(dot_q4_0_avx2_x4)
TORVEX_FOUR_KERNEL(dot_q4_1_avx2_x4)
TORVEX_FOUR_KERNEL(dot_q5_0_avx2_x4)
TORVEX_FOUR_KERNEL(dot_q5_1_avx2_x4)
// The four-row form of a one-row kernel among these, or null.
FourColumnKernel legacy_rows_x4(RowKernel one);

// Chunk routines (see matvec.hpp) of Q4_0, Q4_1, Q5_0 and Q5_1: the chunk's
// rows four at a time through the steps of the type's AVX2 one-row kernel,
// so that every output has the bits of that kernel on its row (times the
// tensor's scale) while the four rows' float sums run side by side; each
// pass asks the memory for the next four rows. Given any other one-row
// kernel they run it row by row (matvec_chunk).
#define TORVEX_CHUNK_ROUTINE(name)                                                                              \
  void name(std::size_t chunk, std::span<float> out, const TensorView& w, std::size_t rb, const BlockQ8K* act, \
            std::size_t act_blocks, RowKernel one);
TORVEX_CHUNK_ROUTINE(matvec_chunk_q4_0_avx2)
TORVEX_CHUNK_ROUTINE(matvec_chunk_q4_1_avx2)
TORVEX_CHUNK_ROUTINE(matvec_chunk_q5_0_avx2)
TORVEX_CHUNK_ROUTINE(matvec_chunk_q5_1_avx2)
#undef TORVEX_CHUNK_ROUTINE

// The program's own low-bit types and NVFP4; scalar and AVX2 forms agree to
// rounding. Missing activation blocks: dot_q2_0_scalar, dot_ptq1_0_avx2,
// dot_ptq1_0r_avx2 and both NVFP4 forms stop the process; dot_q2_0_avx2 takes
// the row in groups of four blocks (72 bytes) per activation block and leaves
// out the groups without one; both TQ1_0 forms sum the blocks both rows hold.
// The four-column kernels stop the process when a row lacks a block (Q2_0:
// the block of every group that holds a whole block).
TORVEX_ROW_KERNEL(dot_q2_0_scalar)
TORVEX_ROW_KERNEL(dot_q2_0_avx2)
TORVEX_ROW_KERNEL(dot_tq1_0_scalar)
TORVEX_ROW_KERNEL(dot_tq1_0_avx2)
TORVEX_ROW_KERNEL(dot_ptq1_0_avx2)
TORVEX_ROW_KERNEL(dot_ptq1_0r_avx2)
TORVEX_ROW_KERNEL(dot_nvfp4_scalar)
TORVEX_ROW_KERNEL(dot_nvfp4_avx2)
TORVEX_FOUR_KERNEL(dot4_q2_0_avx2)
TORVEX_FOUR_KERNEL(dot4_ptq1_0_avx2)
TORVEX_FOUR_KERNEL(dot4_ptq1_0r_avx2)

}  // namespace torvex

#undef TORVEX_ROW_KERNEL
#undef TORVEX_FOUR_KERNEL

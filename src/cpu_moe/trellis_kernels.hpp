// The trellis encodings TQ2_T, TQK6 and TQK7: the state tables built once per
// process from the trellis codebook, and the kernels that read them.
//
// A block of 128 weights is an f16 scale and a bit stream; each group of four
// weights is named by a 15-bit state that overlaps its neighbours', and the
// tables turn a state into its four values (f32, and int16 scaled by 8192).
//
// This build carries no trellis codebook: the model loader refuses these
// types, and a first use of the tables without one stops the process. Tests
// install a codebook of their own before the first use.
#pragma once

#include <cstdint>

#include "cpu_moe/kernels.hpp"
#include "quant/blocks.hpp"

namespace torvex {

// The state tables, 32768 entries of four values each, built on first use
// (concurrent first callers wait; the int16 table builds the f32 one first)
// and never freed.
const float (*trellis_table_f32())[4];
const std::int16_t (*trellis_table_i16())[4];

// Test hook: the codebook the tables are built from. Only before the first
// use of a table; the values are copied.
void install_trellis_codebook_for_tests(TrellisCodebook codebook);

// The 32 group states of one block's stream (24, 28 or 32 bytes).
void trellis_block_states(const std::uint8_t* stream, std::size_t stream_bytes, std::uint32_t* states);

// Against Q8_K activations: weight block i meets activation block i / 2 at
// value offset 128 * (i % 2); a missing activation block stops the process.
// The result is the dot product before the tensor's scale. The AVX-512 forms
// need AVX512F, BW, VL, VNNI and VBMI; they give the bits of the AVX2 forms.
float dot_tq2_t_avx2(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n);
float dot_tqk6_avx2(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n);
float dot_tqk7_avx2(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n);
float dot_tqk6_avx512(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n);
float dot_tqk7_avx512(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n);

// Against f32 activations: the blocks both rows hold (n / 128 of the
// activation row), nothing fails.
float dot_tq2_t_f32(const std::uint8_t* row, std::size_t row_len, const float* x, std::size_t n);
float dot_tqk6_f32(const std::uint8_t* row, std::size_t row_len, const float* x, std::size_t n);
float dot_tqk7_f32(const std::uint8_t* row, std::size_t row_len, const float* x, std::size_t n);

}  // namespace torvex

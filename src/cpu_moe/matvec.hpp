// Row-parallel matrix-vector products over quantised weights, their per-chunk
// bodies, and the float row function of F8_E4M3 weights.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "cpu_moe/kernels.hpp"
#include "weights/view.hpp"

namespace torvex {

// Rows per chunk of the row-parallel product.
inline constexpr std::size_t kMatvecChunkRows = 32;

// out[r] = kernel(row r of w, act) * w.scale for r < out.size(), in chunks of
// 32 rows on the worker pool (the caller's pool when called from a worker),
// each chunk through the choice's chunk routine. A row past the view's byte
// length stops the process. Returns when every row is written.
void matvec_rows_parallel(const TensorView& w, const BlockQ8K* act, std::size_t act_blocks, std::span<float> out,
                          const KernelChoice& choice);
// The same with the chunk routines the table selects for w's type and the
// given one-row kernel (PTQ1_0R weights take the eight-row chunk body unless
// TORVEX_SCALAR is set or the integer-set switch is on).
void matvec_rows_parallel(const TensorView& w, const BlockQ8K* act, std::size_t act_blocks, std::span<float> out,
                          RowKernel kernel);

// One chunk: out[i] = kernel(row 32c + i, rb, act) * w.scale for every i of
// `out`, rows in order; checks (r + 1) * rb against w.len before each row.
void matvec_chunk(std::size_t chunk, std::span<float> out, RowKernel kernel, const TensorView& w, std::size_t rb,
                  const BlockQ8K* act, std::size_t act_blocks);
// The same over unquantised activations and a float row function.
void matvec_chunk(std::size_t chunk, std::span<float> out, FloatRowKernel kernel, const TensorView& w,
                  std::size_t rb, const float* x, std::size_t n);

// One chunk of PTQ1_0R rows: eight rows at a time through an inline integer
// kernel (one fused multiply-add per block: acc = fma(a_d * d, S, acc)) while
// at least eight remain, the rest one by one through `rest`; each result times
// w.scale.
void matvec_chunk_ptq1r(std::size_t chunk, std::span<float> out, const TensorView& w, std::size_t rb,
                        const BlockQ8K* act, std::size_t act_blocks, RowKernel rest);

// Chunk bodies of the product of a weight matrix with several activation
// rows. The output holds rows x n_act values, row-major by weight row (weight
// row r, activation a at r * n_act + a); a chunk covers 32 weight rows (the
// last one fewer), so its slice holds (rows in chunk) * n_act values.
//
// Activations four at a time through `four` (when present) while four remain,
// the rest one at a time through `one`; the chunk's weight rows are the inner
// loop. Every value is the kernel's result times w.scale.
void matmul_rows_chunk_dot4(std::size_t chunk, std::span<float> out, const TensorView& w, std::size_t rb,
                            std::span<const ActRow> acts, FourColumnKernel four, RowKernel one);
// PTQ1_0R weights: two weight rows by four activations at a time through an
// inline integer kernel (the fused step of matvec_chunk_ptq1r), an odd last row
// alone against the same four, and the activations past the last group of four
// one at a time through `one`.
void matmul_rows_chunk_ptq1r(std::size_t chunk, std::span<float> out, const TensorView& w, std::size_t rb,
                             std::span<const ActRow> acts, RowKernel one);
// The same in the form of a chunk routine (the four-column kernel unused).
void matmul_rows_chunk_ptq1r_dot4(std::size_t chunk, std::span<float> out, const TensorView& w, std::size_t rb,
                                  std::span<const ActRow> acts, FourColumnKernel four, RowKernel one);

// F8_E4M3 weights (one byte per value) against n float activations: eight
// lanes of separate multiplies and adds, the lanes summed 0 + 1, + 2 ... + 7,
// then the tail in order. More activations than the row has bytes is a
// broken caller invariant that stops the process.
float dot_f8_e4m3_f32(const std::uint8_t* row, std::size_t row_len, const float* x, std::size_t n);

}  // namespace torvex

// Reference operations on a TensorView that need no special kernel:
// dequantised rows and copies, and float products over dequantised rows.
// They serve every encoding through the row dequantiser.
//
// Row r of a view occupies bytes [r * b, (r + 1) * b) of its data with
// b = row_bytes(quant, ne0). Every dequantised element is multiplied by the
// view's scale unless the scale is exactly 1.0. Lengths that do not match the
// view, and rows outside its data, are broken invariants that stop the
// program.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "weights/view.hpp"

namespace torvex {

// Fills `out` with row r (normally out.size() == ne0), then scales it.
// Elements past the whole blocks of the row are left as they are.
void dequantize_tensor_row(const TensorView& w, std::uint64_t r, std::span<float> out);

// ne0 * ne1 floats, row after row, on the calling thread.
std::vector<float> dequantize_tensor(const TensorView& w);
// The same result, rows filled on the worker pool.
std::vector<float> dequantize_rows_par(const TensorView& w);

// y[r] = dot_f32_sequential(row r, x); x holds ne0 floats, y ne1. Chunks of
// 32 rows run on the worker pool, eight or sixteen rows at a time (one per
// vector lane, each summed in its own index order: the same bits).
void tensor_matvec(const TensorView& w, std::span<const float> x, std::span<float> y);
// The same for b inputs (x input after input, y output after output): each
// weight row is decoded once per 64 inputs; y[j * ne1 + r] has the bits of
// tensor_matvec of input j.
void tensor_matvec_many(const TensorView& w, std::span<const float> x, std::uint64_t b, std::span<float> y);
// Rows [first, last) of tensor_matvec_many on the calling thread (the same
// bits), for callers that run the rows of several products in one pool loop.
// Rows from ne1 on are left out.
void tensor_matvec_rows(const TensorView& w, std::span<const float> x, std::uint64_t b, std::span<float> y,
                        std::uint64_t first, std::uint64_t last);

// Y[j][r] = dot_f32(row r, X[j]) for b inputs; X holds b * ne0 floats (input
// after input), Y b * ne1 (output after output). b = 0 does nothing. Each
// weight row is dequantised once per call whatever b is.
void tensor_matmul(const TensorView& w, std::span<const float> x, std::uint64_t b, std::span<float> y);

// Rows [first, last) of tensor_matmul of one input (y: all ne1 outputs) on
// the calling thread: the same bits, for callers that share out the rows
// themselves. Rows from ne1 on are left out.
void tensor_matmul_rows(const TensorView& w, std::span<const float> x, std::span<float> y, std::uint64_t first,
                        std::uint64_t last);

// Rows [first, last) of tensor_matmul of b inputs (y: all b * ne1 outputs)
// on the calling thread: the same bits, for callers that share out the rows
// of a product of several inputs themselves. Rows from ne1 on are left out.
void tensor_matmul_rows_many(const TensorView& w, std::span<const float> x, std::uint64_t b, std::span<float> y,
                             std::uint64_t first, std::uint64_t last);

// Weight rows each task of the batched product dequantises: 1 when
// ne0 > 65536, else 65536 / ne0 + 1 (ne0 = 0 counts as 1).
std::uint64_t matmul_rows_per_task(std::uint64_t ne0);

}  // namespace torvex

// Float matrix pieces of the fast road's prefill: the tiled attention and
// the chunked delta rule are built from these. Sums are vectorised and
// fused, so values differ from the exact road's ordered sums by rounding.
#pragma once

#include <cstddef>

namespace torvex::model_detail {

// C (m x n, row stride ldc) += A (m x k, stride lda) * B (k x n, stride ldb).
// The result of each element depends only on its row of A and column of B,
// never on how a caller splits the rows among threads.
void gemm_add(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda, const float* b,
              std::size_t ldb, float* c, std::size_t ldc);

// The same with A's elements a[i * a_row + p * a_col]: a transposed A
// without copying it (the sums are the same as gemm_add's).
void gemm_add_strided(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t a_row,
                      std::size_t a_col, const float* b, std::size_t ldb, float* c, std::size_t ldc);

// gemm_add_strided's sums in another order of blocks: each strip of B's
// columns outermost, so that it stays in the nearest cache while A's rows
// pass it, for a B too large to stay there whole. The same values.
void gemm_add_panels(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t a_row,
                     std::size_t a_col, const float* b, std::size_t ldb, float* c, std::size_t ldc);
// The same into C without reading it (C = A * B): each sum starts from 0.
void gemm_panels(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t a_row, std::size_t a_col,
                 const float* b, std::size_t ldb, float* c, std::size_t ldc);

// C (m x n) += A (m x k) * B^T where B is n x k (stride ldb): dot products of
// rows, for the small square blocks of a chunk.
void gemm_add_bt(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda, const float* b,
                 std::size_t ldb, float* c, std::size_t ldc);

// x[i] = exp(x[i]) for n values; -inf and values below about -87 give 0.
// Relative error within a few units of the last place.
void exp_in_place(float* x, std::size_t n);

// Over `rows` rows of `cols` values (row stride ld): x = exp(x - sub[col])
// as exp_in_place makes it, and sum[col] += x, the rows in order.
void exp_rows_sum(std::size_t rows, std::size_t cols, float* x, std::size_t ld, const float* sub, float* sum);

// dst (cols x rows, stride ldd) = the transpose of src (rows x cols, stride lds).
void transpose(std::size_t rows, std::size_t cols, const float* src, std::size_t lds, float* dst, std::size_t ldd);

}  // namespace torvex::model_detail

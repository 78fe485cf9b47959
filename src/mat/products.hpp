// Products with Mat weights: one vector (mat_vec), several input rows
// (mat_mul_rows), several matrices with their own rows (mat_mul_multi,
// gpu_mat_mul_rows) and several matrices against one token's inputs
// (mat_vec_multi and its CPU forms). Each runs on the matrix's device when the
// hybrid GPU context holds it, else on the CPU:
//
// - the fast road: the weight type's one-row kernel (and four-column or
//   batched kernels for several rows) over BlockQ8K copies of the inputs;
// - the reference road (TORVEX_CPU_REF, small matrices, types without a
//   kernel): each weight row dequantised to floats against an input copy
//   rounded the way the weight type's kernels would see it;
// - the F32 road: plain float dot products.
//
// Results never depend on which thread or how many run them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "cpu_moe/kernels.hpp"
#include "cpu_moe/q8k.hpp"
#include "weights/view.hpp"
#include "mat/mat.hpp"

namespace torvex {

// Fills y (rows values) with the matrix times x (cols values). Wrong lengths
// stop the process.
void mat_vec(const Mat& m, std::span<const float> x, std::span<float> y);

// mat_vec on the calling thread alone, for a small product inside a pool
// item: the CPU roads' bits without a pool loop (the fast road's rows each
// through the one-row kernel, as the multi-product pass computes them). A
// matrix with a device handle still goes to its device when the context
// holds it.
void mat_vec_serial(const Mat& m, std::span<const float> x, std::span<float> y);

// The one-row kernel of the fast road, or none: none for a non-expert matrix
// of fewer than 512 rows, under TORVEX_CPU_REF (any value, read at every
// call), for cols not a whole number of the type's blocks, and when the
// type's kernels do not take rows of cols values.
std::optional<RowKernel> cpu_fast_kernel(const Mat& m);

// The switches that steer the CPU roads (TORVEX_CPU_REF, the kernel
// selection's, the eight-row groups'), read once when made, for callers
// that run many products or row ranges in one pass.
struct CpuRoads {
  bool forced = false;
  KernelSwitches sw{};
  KernelCpu cpu{};
  bool x8 = false;
  // The switches as they stand now.
  static CpuRoads now();
  // The kernel choice of a weight type under these switches.
  KernelChoice kernels(QuantType q) const;
  // Whether w's repacked rows serve its products through k.
  bool packed(const TensorView& w, const KernelChoice& k) const;
};

// A host matrix's rows on the fast road, for products of row ranges inside a
// pool item against an input quantised once: each row the bits of the
// matrix's other CPU products (from its eight-row groups where it has them).
struct FastRows {
  TensorView w{};
  RowKernel kernel = nullptr;
  bool packed = false;
  std::size_t row_bytes = 0;
};
// None when m's products take another road for inputs of m.cols values (a
// device handle, the reference switch, fewer than 512 rows and no experts
// flag, rows of part blocks, no kernel for the type).
std::optional<FastRows> fast_rows(const Mat& m, const CpuRoads& roads);
// Rows [r0, r0 + rows) against the quantised input x into y[0, rows).
void fast_rows_product(const FastRows& f, std::size_t r0, std::size_t rows, std::span<const BlockQ8K> x, float* y);

// A matrix as the items of a pool region read it: ranges of its rows on the
// fast road against an input quantised once, or (no fast rows) on its host
// road through mat_vec_serial of a view of those rows. Every host road
// computes each row on its own, so a range has the bits of the rows in the
// matrix's whole products.
struct RowRanges {
  const Mat* mat = nullptr;
  std::optional<FastRows> fast;
};
RowRanges row_ranges(const Mat& m, const CpuRoads& roads);
// Rows [r0, r0 + n) into y[0, n): from q (x quantised for the fast road)
// when the matrix has fast rows, else from x.
void row_range_product(const RowRanges& r, std::span<const float> x, std::span<const BlockQ8K> q, std::size_t r0,
                       std::size_t n, float* y);

// One product of a phase of a pool region: the matrix's row ranges, its
// input (quantised for the fast road, and as it is) and where its rows go.
struct RegionJob {
  RowRanges rows;
  std::span<const BlockQ8K> q;
  std::span<const float> x;
  float* y = nullptr;
};
// An item of such a phase: rows [r0, r0 + n) of job `job` (or, for the
// items of heads or keys, the first head or key and their count).
struct RegionPiece {
  std::uint32_t job = 0, r0 = 0, n = 0;
};
// Appends the items over `count` rows of job `job` in runs of `step`.
void region_pieces(std::vector<RegionPiece>& out, std::size_t count, std::size_t step, std::uint32_t job = 0);

// The reference road's copy of an input: 32-value blocks rounded through a
// half-precision step (Q8_0, IQ4_NL; Q5_K, IQ1_M, IQ2_XXS, IQ2_XS, IQ2_S
// without the experts flag), 256-value blocks rounded as quantize_q8k does
// (those five with the flag), every other type unchanged. Trailing partial
// blocks stay unchanged.
void round_reference_input(QuantType type, bool experts, std::span<float> x);

// Y = X M^T for n rows of cols values: n x rows floats, row-major by input
// row. No error result; a row of the wrong length stops the process.
std::vector<float> mat_mul_rows(const Mat& m, std::span<const std::span<const float>> rows);

// Several matrices, each with its own count of input rows; the input holds
// the items' rows one item after another, the result each item's n x rows
// block in item order.
struct MatRows {
  Mat mat;
  std::uint64_t n = 0;
};
std::vector<float> mat_mul_multi(std::span<const MatRows> items, std::span<const float> input);

// The end of the group of mat_mul_multi's items that starts at `begin`: one
// device pass holds at most this many input and output floats.
inline constexpr std::uint64_t kStagingFloats = 5'000'000;
std::size_t mat_mul_group_end(std::span<const MatRows> items, std::size_t begin);

// Several matrices reading blocks of n rows of one input: block k is the
// values [k n cols0, (k + 1) n cols0) with cols0 the first item's cols. The
// result is each item's n x rows block in item order. An empty list stops
// the process.
struct MatBlock {
  Mat mat;
  std::uint64_t block = 0;
};
std::vector<float> gpu_mat_mul_rows(std::span<const MatBlock> items, std::span<const float> input, std::uint64_t n);

// Every matrix times its input, results joined in matrix order. With
// stride s > 0 matrix i reads x[i s, i s + cols_i); with s = 0 each reads x.
std::vector<float> mat_vec_multi(std::span<const Mat> mats, std::span<const float> x, std::uint64_t stride);

// The device form of mat_vec_multi: one input upload and one download per
// device, every device's products launched before the first download. None
// when TORVEX_DS_BATCH is "0" (read once per process), without a context,
// when any matrix has no usable device record, or on any device error.
std::optional<std::vector<float>> gpu_mat_vec_multi(std::span<const Mat> mats, std::span<const float> x,
                                                    std::uint64_t stride);

// Several matrices with one input each, on the fast kernels in one parallel
// pass; none when the lists differ in length, are empty, TORVEX_CPU_REF is
// set or any matrix cannot take the fast road with its input.
std::optional<std::vector<float>> cpu_mat_vec_multi(std::span<const Mat> mats,
                                                    std::span<const std::span<const float>> inputs);
// Every matrix times its own input, results joined in matrix order: the
// pass of cpu_mat_vec_multi where it answers, else the matrices off the fast
// road in one pool pass and the others each through mat_vec. Lists of
// different lengths or wrong lengths stop the process.
std::vector<float> mat_vec_each(std::span<const Mat> mats, std::span<const std::span<const float>> inputs);
// Several matrices on one shared input, the same way as cpu_mat_vec_multi.
std::optional<std::vector<float>> cpu_mat_vec_batch(std::span<const Mat> mats, std::span<const float> x);

}  // namespace torvex

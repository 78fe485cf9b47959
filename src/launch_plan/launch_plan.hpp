// The launch plans the CUDA and HIP back ends share, as plain values with no
// launching: the GEMV shapes of the float and integer paths, the paired GEMV
// (which matrix leads, where the second output goes), and the Inkling ring
// attention's kernel and key chunks.
#pragma once

#include <cstdint>
#include <string_view>

#include "backend/backend.hpp"
#include "backend/switches.hpp"

namespace torvex {

// A GEMV launch: grid x by the rows, grid y the inputs (or products), the
// block width, the dynamic shared memory of one input and the rows a warp
// takes (passed to the kernel).
struct GemvPlan {
  std::uint32_t grid_x = 1, grid_y = 1;
  std::uint32_t block_x = 32;
  std::uint32_t shared = 0;
  std::uint32_t rpw = 1;
};

// Kernels that read their input as floats: one block of 32 threads a row
// below 4096 rows, else blocks of 256 threads over 8 rows.
GemvPlan gemv_float_plan(std::uint64_t rows, std::uint64_t n);

// Integer-path kernels: the rows a warp takes (TORVEX_RPW_DENSE for n <= 1,
// TORVEX_RPW_MOE above, else TORVEX_RPW, else by the rows or columns), the
// block of gemv_block_size(n), and cols + cols / 8 bytes of shared memory an
// input for its int8 copy.
GemvPlan gemv_integer_plan(std::uint64_t rows, std::uint64_t cols, std::uint64_t n);

// The second matrix of a paired GEMV (grid z = 2): byte offsets of its data
// and its outputs from the first's, its rows and scale.
struct GemvPair {
  std::int64_t w2 = 0;
  std::int64_t y2 = 0;
  std::int32_t rows2 = 0;
  float sc2 = 1.0f;
};

// The output offset of the second matrix for the launch whose first input
// is input `first` of the call: each input moves both outputs by its own
// rows, so the offset grows by 4 (rows2 - ys) bytes an input. Unchanged
// without a pair (gz 1).
std::int64_t gemv_pair_y2(const GemvPair& pair, std::uint32_t gz, std::int64_t first, std::int32_t ys);

// A paired GEMV in one launch: the matrix with more rows leads (the first on
// a tie), the other is reached by offsets from it.
struct GemvPairPlan {
  const DeviceMatrix* lead = nullptr;
  DevAddr y = 0;          // the lead's outputs
  std::int32_t ys = 0;    // the lead's output stride (its rows)
  GemvPair pair;
};
// Whether two matrices can share one launch: same type and row length.
bool gemv_pair_fuses(const DeviceMatrix& w1, const DeviceMatrix& w2);
// w1 and w2 with outputs y1, y2 of strides s1, s2 (their rows).
GemvPairPlan gemv_pair_plan(const DeviceMatrix& w1, const DeviceMatrix& w2, DevAddr y1, DevAddr y2, std::int32_t s1,
                            std::int32_t s2);

// Decode attention over the Inkling ring: the kernel (the 128-wide forms
// with the fast kernels for head width 128 and at most 32 rotary dimensions,
// f16 or q4 caches) and the key chunks it is split into (64 or 128 keys a
// chunk, at least one so that the merge has a record to read).
struct InkAttnPlan {
  std::string_view kernel;
  std::uint64_t chunks = 1;
};
InkAttnPlan ink_attn_plan(const GpuKernelSwitches& switches, std::uint32_t kv_mode, std::int32_t hd, std::int32_t nr,
                          std::int32_t keys);

}  // namespace torvex

// Matrix-vector products and row dequantisation on CUDA: the launch shape
// per weight type and size, and the GEMV launch routine behind gemv, gemvn,
// gemvn_qx and gemv_pair.
#pragma once

#include <cstdint>
#include <optional>

#include "backend/backend.hpp"
#include "base/error.hpp"
#include "launch_plan/launch_plan.hpp"
#include "quant/quant_type.hpp"

namespace torvex::cuda {

class Gpu;

// How a weight type's GEMV kernels read their input.
enum class GemvPath { Float, Trellis, Integer };
// The path of a weight type with CUDA kernels; none for the other types.
std::optional<GemvPath> gemv_path(QuantType type);

struct GemvShape {
  std::uint32_t grid_x = 1, grid_y = 1, grid_z = 1;
  std::uint32_t block_x = 32, block_y = 1, block_z = 1;
  std::uint32_t shared = 0;  // dynamic shared memory in bytes
  std::uint32_t rpw = 1;     // rows per warp passed to the kernel
};

// The launch shape for `n` inputs of a matrix of `rows` × `cols` values of a
// type with CUDA kernels (grid y = n). `rows` and `cols` must have passed
// check_gemv_extents.
GemvShape gemv_launch_shape(QuantType type, std::uint64_t rows, std::uint64_t cols, std::uint64_t n);

// W x for n inputs `xs` floats apart into outputs `ys` floats apart; `xq`
// the inputs already quantised (0: none); `gz` 2 adds the pair.
Result<void> cuda_gemv_launch(Gpu& gpu, const DeviceMatrix& w, DevAddr x, std::int32_t xs, DevAddr xq, DevAddr y,
                              std::int32_t ys, std::uint64_t n, const GemvPair& pair, std::uint32_t gz);

// The operands of a product over many positions (rows: weight rows, the
// outputs per position; positions: activation rows).
struct GemmOperands {
  QuantType type = QuantType::F32;
  std::uint64_t rows = 0, cols = 0;
  DevAddr tiles = 0;       // GemmTile list, or 0 for one dense matrix
  std::uint64_t v = 0;     // tiles, or 128-position blocks of a dense product
  DevAddr wd = 0;          // the dense matrix's rows
  std::uint64_t nd = 0;    // positions of a dense product
  DevAddr x = 0;
  std::int32_t xs = 0;     // input stride in floats
  std::uint64_t xr = 0;    // input rows the int8 copy converts
  DevAddr xrow = 0;        // input row per position, or 0
  DevAddr y = 0;
  std::int32_t ys = 0;     // output stride in floats
  std::uint32_t flags = 0; // bits 0-1 act, bit 2 same input, bit 3 batched decode
  float sc = 1.0f;
};

// The product behind gemm and gemm_view: checks the shape, picks the kernel
// family (half-precision or int8 tiles, the small-batch kernel, split-K).
Result<void> gemm_raw(Gpu& gpu, const GemmOperands& o);

// The int8 copy of `rows` activation rows for products over type `t`, or
// none where the int8 kernels do not apply. The caller holds the quantiser
// lock.
Result<std::optional<DevAddr>> cuda_quant_q8(Gpu& gpu, QuantType t, std::uint64_t cols, std::uint64_t rows, DevAddr x,
                                             std::int32_t x_stride);

}  // namespace torvex::cuda

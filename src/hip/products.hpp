// The launch plans of the HIP matrix products: the GEMV shape and the
// one-row and many-row routines every product slot goes through.
#pragma once

#include <cstdint>

#include "backend/backend.hpp"
#include "hip/backend.hpp"
#include "launch_plan/launch_plan.hpp"

namespace torvex::hip {

struct GemvShape {
  LaunchShape launch;
  std::uint32_t rpw = 1;
};

// F32, BF16, F8_E4M3, TQ2_T, TQK6, TQK7: their GEMV kernels read x as floats.
bool gemv_direct(QuantType type);

// The launch shape of a GEMV over ny grid-y slices (1 dense, k experts).
GemvShape hip_gemv_shape(QuantType type, std::uint64_t rows, std::uint64_t cols, std::uint64_t ny);

// One-row products of n inputs, in groups of four; nz 2 for a pair.
Result<void> hip_gemv(HipBackend& b, const DeviceMatrix& m, DevAddr x, std::int32_t x_stride, DevAddr xq, DevAddr y,
                      std::int32_t y_stride, std::uint64_t n, const GemvPair& pair, std::uint32_t nz);

// The operands of a many-row product.
struct GemmCall {
  QuantType type = QuantType::F32;
  std::uint64_t rows = 0, cols = 0;
  DevAddr tiles = 0;  // the tile list, or 0 for a dense product
  std::uint64_t ny = 0;
  DevAddr wd = 0;
  std::uint64_t nd = 0;
  DevAddr x = 0;
  std::int32_t x_stride = 0;
  DevAddr xrow = 0;
  DevAddr y = 0;
  std::int32_t y_stride = 0;
  std::uint32_t act = 0;
  float sc = 1.0f;
};

Result<void> hip_gemm(HipBackend& b, const GemmCall& c);

}  // namespace torvex::hip

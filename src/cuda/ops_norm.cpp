// The launchers of the norms, the activation quantiser, the Hadamard
// rotation and arg-max.
#include <cmath>

#include "base/run_env.hpp"
#include "cuda/gpu_impl.hpp"

namespace torvex::cuda {

namespace {

// Axes left out count 1, and each count is cut to 32 bits.
LaunchDims dims(std::uint64_t x, std::uint64_t y = 1, std::uint64_t z = 1) {
  return LaunchDims{static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(z)};
}

}  // namespace

Result<void> Gpu::quant_xq(DevAddr x, std::int32_t xs, std::int32_t n, std::uint64_t rows, DevAddr out) {
  return launch("quant_xq", dims(rows), dims(256), 0, x, xs, n, out);
}

Result<void> Gpu::rms_norm(DevAddr x, std::int32_t x_stride, DevAddr w, DevAddr out, std::int32_t out_stride,
                           std::int32_t n, std::uint64_t rows, float eps) {
  // The two zero addresses stand for the optional outputs xq and res, which this form does
  // without.
  return rms_norm_ex(x, x_stride, w, out, out_stride, n, rows, eps, 0, 0);
}

Result<void> Gpu::rms_norm_ex(DevAddr x, std::int32_t x_stride, DevAddr w, DevAddr out, std::int32_t out_stride,
                              std::int32_t n, std::uint64_t rows, float eps, DevAddr xq, DevAddr res) {
  return launch("rms_norm", dims(rows), dims(512), 0, x, x_stride, w, out, out_stride, n, eps, xq, res,
                std::int32_t{1});
}

Result<void> Gpu::argmax(DevAddr x, std::int32_t n, std::uint64_t rows, DevAddr out) {
  // Each row needs 64 records of 8 bytes in the scratch: 100 rows take 51200 bytes. More rows than
  // fit are refused before anything is launched.
  if (rows * 64 > scratch_64k.len / 8) return fail("argmax_rows: {} rows", rows);
  const DevAddr part = scratch_64k.addr;
  // The first kernel spreads a row over 64 blocks, each leaving one partial result; the second
  // reduces them with 64 threads a row. The scratch is shared, so nothing else may write it
  // between the two.
  TRY(launch("argmax_part", dims(64, rows), dims(256), 0, x, n, part));
  return launch("argmax_rows", dims(rows), dims(64), 0, part, n, out);
}

Result<void> Gpu::l2_norm(DevAddr x, std::int32_t n, std::int32_t per, std::int32_t stride, std::uint64_t rows,
                          float eps) {
  return launch("l2_norm", dims(rows), dims(128), 0, x, n, per, stride, eps);
}

Result<void> Gpu::hadamard(DevAddr x, DevAddr u, DevAddr s, DevAddr perm, DevAddr out, std::uint64_t n,
                           std::uint64_t bs, std::uint64_t rows) {
  // The lower bound also keeps the divisions by bs below away from zero.
  if (bs < 2 || bs > 4096) return fail("zodiv.hadamard.block_size {}: 2 to 4096 on the GPU", bs);
  // An unscaled Hadamard transform stretches a vector by the square root of its size; this factor
  // undoes it, 1/16 for bs = 256.
  const float scale = 1.0f / std::sqrt(static_cast<float>(bs));
  // One block of threads a transform, capped at CUDA's 1024 threads: at bs = 4096 each thread has
  // four values to cover.
  return launch("hadamard", dims(rows * n / bs), dims(std::min<std::uint64_t>(bs, 1024)), 0, x, u, s, perm, out, n,
                bs, scale);
}

Result<void> Gpu::norm_gate(DevAddr o, DevAddr w, DevAddr z, std::uint32_t n, std::uint64_t heads, float eps) {
  return launch("norm_gate", dims(heads), dims(128), 0, o, w, z, n, eps, DevAddr{0}, std::int32_t{0});
}

namespace {

// The int8 copy a gate norm writes: only for n a multiple of 32 and without
// TORVEX_LLAMA_NUMERICS.
DevAddr gate_copy(DevAddr xq, std::uint32_t n) {
  // A result of 0 means no copy is written.
  return xq && n % 32 == 0 && !run_switch("TORVEX_LLAMA_NUMERICS") ? xq : 0;
}

}  // namespace

// Returns the address given to the kernel, not the one asked for: the caller must test for 0
// before reading a copy.
Result<DevAddr> Gpu::norm_gate_xq(DevAddr o, DevAddr w, DevAddr z, std::uint32_t n, std::uint64_t heads, float eps,
                                  DevAddr xq) {
  const DevAddr copy = gate_copy(xq, n);
  TRY(launch("norm_gate", dims(heads), dims(128), 0, o, w, z, n, eps, copy, std::int32_t{0}));
  return copy;
}

Result<DevAddr> Gpu::norm_gate_sigmoid_xq(DevAddr o, DevAddr w, DevAddr z, std::uint32_t n, std::uint64_t heads,
                                          float eps, DevAddr xq) {
  const DevAddr copy = gate_copy(xq, n);
  // The final argument 1 selects the sigmoid form of the same kernel; norm_gate_xq passes 0.
  TRY(launch("norm_gate", dims(heads), dims(128), 0, o, w, z, n, eps, copy, std::int32_t{1}));
  return copy;
}

}  // namespace torvex::cuda

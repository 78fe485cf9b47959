// The device routines of the family engines: whole blocks of a layer run on
// one GPU of the hybrid context. Each answers nothing (false) whenever it
// cannot run the block on the device, for any reason, and the caller then
// computes the block on the CPU from the same inputs; no message is printed.
// Each holds the context lock for its whole run.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "backend/backend.hpp"
#include "mat/context.hpp"
#include "mat/mat.hpp"

namespace torvex {

// ---- Shared pieces (called with the context lock held).

// Makes the device copy of a caller's growing row store current: rows past
// min(rows uploaded, unchanged) travel again. The entry remembers its
// device; a key kept on another device is a miss (a new buffer there).
std::optional<DevAddr> sync_keyed_rows(HybridGpuContext& ctx, std::uint32_t device, std::uint64_t key,
                                       std::uint64_t unchanged, const void* host, std::uint64_t bytes,
                                       std::uint64_t row_bytes);

// y_k = W_k x for every matrix in one grouped launch (CUDA back ends only);
// false, with nothing written, when the grouped form does not apply or fails.
bool moe_gemv_on_device(HybridGpuContext& ctx, std::uint32_t device, std::span<const DeviceMatrix> mats,
                        DevAddr x, std::int32_t x_stride, std::int32_t x_group, DevAddr y);
// The heads' products for n query rows in one grouped launch on device 0.
bool moe_gemv_group(HybridGpuContext& ctx, std::span<const Mat> heads, std::uint64_t n, DevAddr x,
                    std::uint64_t x_width, DevAddr y);
// One resident matrix over n rows (gemvn up to 4, gemm beyond).
bool expert_gemv(HybridGpuContext& ctx, const Mat& m, DevAddr x, std::int32_t x_stride, DevAddr y,
                 std::int32_t y_stride, std::uint64_t n);

// ---- Feed-forward blocks.

// n blocks of gate, up and down over c <= 4 rows of x with the clamped
// SwiGLU: n x c x t floats, block by block.
std::optional<std::vector<float>> gpu_ffn_swiglu_clamp(std::span<const Mat> gates, std::span<const Mat> ups,
                                                       std::span<const Mat> downs, std::span<const float> x,
                                                       std::uint64_t c, float limit);
// n blocks of a fused gate-up (gates first) and down over one row with the
// situ activation and a scale per block: n x t floats.
std::optional<std::vector<float>> gpu_ffn_situ(std::span<const Mat> gate_ups, std::span<const Mat> downs,
                                               std::span<const float> scales, std::span<const float> x, float beta,
                                               float lb);
// The same with separate gate and up matrices and no scales.
std::optional<std::vector<float>> gpu_ffn_situ_split(std::span<const Mat> gates, std::span<const Mat> ups,
                                                     std::span<const Mat> downs, std::span<const float> x,
                                                     float beta, float lb);

// ---- Attention over caches of half-precision rows given in full (device 0).

// Each query row over its own list of key positions (the first counts[t] of
// its ns = selected / T entries): T x nh x hd floats.
std::optional<std::vector<float>> gpu_attention_select(std::span<const float> queries,
                                                       std::span<const std::uint16_t> keys,
                                                       std::span<const std::uint16_t> values,
                                                       std::span<const std::uint32_t> selected,
                                                       std::span<const std::int32_t> counts, std::uint64_t t,
                                                       std::uint64_t nh, std::uint64_t nkv, std::uint64_t hd);
// Causal prompt attention from position `start`, within `window` keys when
// window > 0: T x nh x hd floats.
std::optional<std::vector<float>> gpu_attention_prefill(std::span<const float> queries,
                                                        std::span<const std::uint16_t> keys,
                                                        std::span<const std::uint16_t> values, std::int32_t start,
                                                        std::uint64_t t, std::uint64_t nh, std::uint64_t nkv,
                                                        std::uint64_t hd, std::int32_t window);

}  // namespace torvex

// The device half of the matrix layer: resident placement, shared device
// buffers, the expert-slice cache and the resolution of a Mat's handle for
// the products and routines. Every function here expects the context lock
// held by its caller (a HybridLock), except advance_device_cursor.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "mat/context.hpp"
#include "mat/mat.hpp"
#include "mat/products.hpp"

namespace torvex {

// Handles: device position << 24 | index into its matrix list.
inline constexpr std::uint32_t kHandleIndexMask = 0xFFFFFFu;
inline constexpr std::uint64_t kMaxDeviceMatrices = std::uint64_t{1} << 24;
inline std::uint32_t handle_device(std::uint32_t h) { return h >> 24; }
inline std::uint32_t handle_index(std::uint32_t h) { return h & kHandleIndexMask; }

// Takes the pending bytes of released shared buffers off device 0's count,
// and forgets what the context holds of unmapped host bytes.
void take_reclaimed(HybridGpuContext& ctx);

// Drops every record, resident entry and cached or pinned slice whose host
// address lies in bytes unmapped since the last call, and their device
// memory: a later mapping at those addresses holds other bytes.
void forget_unmapped_bytes(HybridGpuContext& ctx);

// The device a resident matrix of n bytes goes to (the fill cursor, or
// device 0 first under TORVEX_DS_PLAIN_FIRST).
std::uint32_t pick_device_for_bytes(HybridGpuContext& ctx, std::uint64_t n);

// Uploads the bytes as a matrix on device d and appends it to the device's
// list: its handle, or nothing when the upload fails or the list is full.
std::optional<std::uint32_t> upload_resident_mat(HybridGpuContext& ctx, std::uint32_t d, const std::uint8_t* data,
                                                 std::uint64_t len, QuantType quant, std::uint64_t rows,
                                                 std::uint64_t cols, float scale);

// Runs pick_device_for_bytes(n) under the lock and drops the answer.
void advance_device_cursor(std::uint64_t n);

// The record of a handle; a handle outside the lists stops the process.
DeviceMatrix& device_mat(std::vector<std::unique_ptr<DeviceSlot>>& devices, std::uint32_t handle);
DeviceMatrix& locked_device_mat(HybridGpuContext& ctx, std::optional<std::uint32_t> handle);

// A device copy of the host bytes shared by every holder (one per key while
// any holder lives); nothing on any refusal.
std::shared_ptr<SharedDeviceBuffer> hybrid_shared_device_buffer(
    HybridGpuContext& ctx, std::uint32_t d, std::span<const std::uint8_t> host,
    std::optional<std::pair<std::uint64_t, std::uint64_t>> key, std::uint64_t reserve);

// The cache's answer for one expert slice (cache_expert_slice takes the lock
// and calls it): its handle, the streamed handle or none.
std::optional<std::uint32_t> lookup_expert_slice(HybridGpuContext& ctx, const Mat& slice, bool may_evict,
                                                 const Mat& anchor, std::uint64_t extra);

// The slice cache's services for the expert pool and the routines.
void pin_device_slice(HybridGpuContext& ctx, std::uint64_t key, std::uint64_t len, QuantType quant,
                      std::uint64_t rows, std::uint64_t cols, float scale, DevAddr addr);
void unpin_device_slice(HybridGpuContext& ctx, std::uint64_t key);
void evict_for_room(HybridGpuContext& ctx, std::uint32_t d, std::uint64_t n);
void hybrid_ensure_room(HybridGpuContext& ctx, std::uint64_t n);

// Whether the device's vector product takes rows of `cols` values of the
// encoding (whole multiples of its column granule). A matrix whose rows it
// does not take is never placed or cached as an expert slice, and its
// vector products run on the CPU roads.
bool device_takes_rows(QuantType quant, std::uint64_t cols);

// Places a loaded matrix (load_mat) or its n row blocks (load_mat_split) on
// a device when the context takes it; the handle of the first block or none.
std::optional<std::uint32_t> place_resident(HybridGpuContext& ctx, const Mat& m);
std::optional<std::uint32_t> place_resident_blocks(HybridGpuContext& ctx, const Mat& m, std::uint64_t n);

// The device record a product may use for a Mat: a resident record only
// when it still holds this Mat's bytes (its key is the Mat's host address)
// with the Mat's rows and cols; a streamed Mat names device 0 and no record.
// Nothing for a Mat without a handle or with a stale record (the CPU road).
struct DeviceUse {
  std::uint32_t device = 0;
  const DeviceMatrix* resident = nullptr;  // null: streamed
};
std::optional<DeviceUse> device_use(HybridGpuContext& ctx, const Mat& m);

// A DeviceMatrix over weights at `addr` that owns nothing.
DeviceMatrix matrix_view(const Mat& m, DevAddr addr);

}  // namespace torvex

namespace torvex {

// ---- Device products (device_products.cpp), each under the context lock it
// takes itself unless said otherwise.

// mat_vec's device road: false when the matrix cannot use it (the CPU road
// then runs). A device error stops the process.
bool device_mat_vec(HybridGpuContext& ctx, const Mat& m, std::span<const float> x, std::span<float> y);
// mat_mul_rows's device attempt; nothing sends the product to its other road.
std::optional<std::vector<float>> device_mat_mul_rows(HybridGpuContext& ctx, const Mat& m,
                                                      std::span<const std::span<const float>> rows);

// mat_mul_multi's device pass of one group and gpu_mat_mul_rows's device
// pass; nothing sends them to the item-by-item road.
std::optional<std::vector<float>> device_mat_mul_group(HybridGpuContext& ctx, std::span<const MatRows> items,
                                                       std::span<const float> input);
std::optional<std::vector<float>> device_gpu_mat_mul_rows(HybridGpuContext& ctx, std::span<const MatBlock> items,
                                                          std::span<const float> input, std::uint64_t n);

// Streamed weights of a call copied into one fresh buffer (64-byte slots)
// and one device address per Mat, in list order. Called with the lock held.
struct StagedMats {
  GpuBuffer buffer;
  std::vector<DevAddr> addrs;
};
std::optional<StagedMats> stage_streamed_mats(HybridGpuContext& ctx, std::uint32_t device,
                                              std::span<const std::span<const Mat>> lists);
// The same with a DeviceMatrix view per Mat.
struct StagedViews {
  GpuBuffer buffer;
  std::vector<DeviceMatrix> views;
};
std::optional<StagedViews> stage_device_matrices(HybridGpuContext& ctx, std::uint32_t device,
                                                 std::span<const std::span<const Mat>> lists);

// One device's products of gpu_mat_vec_multi: results in the device's output
// staging buffer from offset 0. Called with the lock held.
struct GroupResult {
  StagedViews staged;
  std::uint64_t floats = 0;
};
std::optional<GroupResult> gpu_mat_vec_group(HybridGpuContext& ctx, std::uint32_t device, std::span<const Mat> mats,
                                             std::span<const float> x, std::uint64_t stride);

}  // namespace torvex

// Resident placement, shared device buffers and the resolution of handles.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/invariant.hpp"
#include "backend/kernel_names.hpp"
#include "base/run_env.hpp"
#include "mat/device.hpp"

namespace torvex {

namespace {

// Memory that must remain free on device 0, beyond the matrix itself, before the plain-first
// choice takes it.
constexpr std::uint64_t kPlainFirstReserve = 805'306'368;  // 768 MiB
// Headroom kept under device 0's budget when a shared buffer is charged. With a budget of 1024 MiB
// and 900 MiB used, a 100 MiB buffer is refused, as 900 + 100 + 64 is 1064.
constexpr std::uint64_t kSharedBudgetReserve = 67'108'864;  // 64 MiB

// A sum that overflows becomes the largest value, so the capacity tests see it as too big instead
// of a small wrapped number that would pass.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t s;
  return __builtin_add_overflow(a, b, &s) ? std::numeric_limits<std::uint64_t>::max() : s;
}

bool plain_first() {
  const auto v = run_switch("TORVEX_DS_PLAIN_FIRST");
  return v.has_value() && *v != "0";
}

}  // namespace

// Credits released bytes back to device 0, the only slot that shared buffers are charged to. The
// exchange takes the counter and clears it in one step, so no byte is credited twice and a later
// addition waits for the next call. The subtraction stops at 0.
void take_reclaimed(HybridGpuContext& ctx) {
  forget_unmapped_bytes(ctx);
  const std::uint64_t c = ctx.reclaimed_bytes->exchange(0);
  if (c == 0 || ctx.devices.empty()) return;
  std::uint64_t& used = ctx.devices[0]->used;
  used = used > c ? used - c : 0;
}

// Chooses a device without reserving anything: used grows only on upload. The cursor moves forward
// past a device that lacks room and never returns here. With room 10 on each of three devices,
// used 8, 5 and 0, and n = 4, device 0 is passed over and device 1 chosen; a later n = 1 also
// starts at device 1.
std::uint32_t pick_device_for_bytes(HybridGpuContext& ctx, std::uint64_t n) {
  take_reclaimed(ctx);
  const std::uint64_t count = ctx.devices.size();
  if (count >= 2 && ctx.fill_cursor == 0 && plain_first()) {
    DeviceSlot& d0 = *ctx.devices[0];
    const auto info = d0.backend->mem_info();
    // When the backend cannot report free memory, the budget alone decides.
    const std::uint64_t free = info ? info->free : std::numeric_limits<std::uint64_t>::max();
    if (free >= saturating_add(n, kPlainFirstReserve) && saturating_add(d0.used, n) <= d0.budget) return 0;
  }
  const std::uint64_t c = ctx.fill_cursor;
  // The last device is taken without a room test, so a failed fit shows up only at the upload. A
  // context without devices also gets 0 here.
  if (c + 1 >= count) return static_cast<std::uint32_t>(c);
  for (std::uint64_t p = c; p + 1 < count; ++p) {
    const DeviceSlot& d = *ctx.devices[p];
    if (saturating_add(d.used, n) <= d.room) return static_cast<std::uint32_t>(p);
    ctx.fill_cursor = p + 1;
  }
  return static_cast<std::uint32_t>(count - 1);
}

// Adds one matrix to a slot. The matrices and keys lists grow together, so one index serves both,
// and nothing is charged or recorded when the upload fails.
std::optional<std::uint32_t> upload_resident_mat(HybridGpuContext& ctx, std::uint32_t d, const std::uint8_t* data,
                                                 std::uint64_t len, QuantType quant, std::uint64_t rows,
                                                 std::uint64_t cols, float scale) {
  take_reclaimed(ctx);
  if (d >= ctx.devices.size())
    invariant_broken(fmt::format("upload_resident_mat: device {} of {}", d, ctx.devices.size()));
  DeviceSlot& slot = *ctx.devices[d];
  if (slot.matrices.size() >= kMaxDeviceMatrices || !device_takes_rows(quant, cols)) return std::nullopt;
  const TensorView view{.data = data, .len = len, .ne0 = cols, .ne1 = rows, .scale = scale, .quant = quant};
  auto m = slot.backend->upload_matrix(view);
  if (!m) return std::nullopt;
  slot.used += len;
  slot.matrices.push_back(std::move(*m));
  // The host address is the record's identity, which device_use later compares with the matrix's
  // data pointer.
  slot.keys.push_back(reinterpret_cast<std::uint64_t>(data));
  // The device number sits above bit 24 and the index below it: index 4 on device 1 gives
  // 0x1000004.
  return (d << 24) | static_cast<std::uint32_t>(slot.matrices.size() - 1);
}

// Moves the fill cursor as a placement of n bytes would, but uploads and charges nothing. The
// cursor stays put when the current device has room.
void advance_device_cursor(std::uint64_t n) {
  HybridGpuContext* ctx = hybrid_gpu_context();
  if (!ctx) return;
  HybridLock held(*ctx);
  (void)pick_device_for_bytes(*ctx, n);
}

DeviceMatrix& device_mat(std::vector<std::unique_ptr<DeviceSlot>>& devices, std::uint32_t handle) {
  const std::uint32_t d = handle_device(handle);
  const std::uint32_t i = handle_index(handle);
  if (handle == kStreamedHandle || d >= devices.size() || i >= devices[d]->matrices.size())
    invariant_broken(fmt::format("device matrix handle {:#x} names no matrix of the {} devices", handle,
                                 devices.size()));
  return devices[d]->matrices[i];
}

DeviceMatrix& locked_device_mat(HybridGpuContext& ctx, std::optional<std::uint32_t> handle) {
  if (!handle) invariant_broken("device matrix: the matrix has no handle");
  return device_mat(ctx.devices, *handle);
}

// Returns the live buffer for a key or creates one. It takes no lock itself. The key alone decides
// a match: the host bytes are not compared. Without a key, each successful call makes a new
// buffer.
std::shared_ptr<SharedDeviceBuffer> hybrid_shared_device_buffer(
    HybridGpuContext& ctx, std::uint32_t d, std::span<const std::uint8_t> host,
    std::optional<std::pair<std::uint64_t, std::uint64_t>> key, std::uint64_t reserve) {
  take_reclaimed(ctx);
  std::optional<std::pair<std::uint64_t, std::uint64_t>> full_key;
  if (key) {
    // The device goes into the top four bits, so one caller key can have a separate buffer on each
    // device. The second key number must therefore stay below 2^60 and d below 16.
    full_key = std::pair(key->first, (std::uint64_t{d} << 60) | key->second);
    const auto it = ctx.shared_buffers.find(*full_key);
    if (it != ctx.shared_buffers.end()) {
      if (auto alive = it->second.lock()) return alive;
    }
  }
  if (d >= ctx.devices.size()) return nullptr;
  DeviceSlot& slot = *ctx.devices[d];
  const std::uint64_t n = host.size();
  if (d == 0 && saturating_add(saturating_add(slot.used, n), kSharedBudgetReserve) > slot.budget) return nullptr;
  if (const auto info = slot.backend->mem_info(); info && info->free < saturating_add(n, reserve)) return nullptr;
  auto buffer = slot.backend->alloc(n);
  if (!buffer) return nullptr;
  if (!slot.backend->upload(host.data(), n, *buffer, 0)) return nullptr;
  auto shared = std::make_shared<SharedDeviceBuffer>();
  shared->buffer = std::move(*buffer);
  shared->reclaimed = ctx.reclaimed_bytes;
  shared->len = n;
  // Only device 0 is charged, matching take_reclaimed, which credits only device 0.
  if (d == 0) {
    slot.used += n;
    shared->charged = n;
  }
  if (full_key) {
    // The map does not keep buffers alive, so entries whose buffer is gone are cleared before a
    // new one is added.
    std::erase_if(ctx.shared_buffers, [](const auto& e) { return e.second.expired(); });
    ctx.shared_buffers[*full_key] = shared;
  }
  return shared;
}

// Places a matrix once per host address and length; a repeat returns the stored handle. A failed
// upload is not recorded, so the next call tries again.
std::optional<std::uint32_t> place_resident(HybridGpuContext& ctx, const Mat& m) {
  HybridLock held(ctx);
  take_reclaimed(ctx);
  const std::pair key(reinterpret_cast<std::uint64_t>(m.data), m.len);
  if (const auto it = ctx.resident_index.find(key); it != ctx.resident_index.end()) return it->second;
  const std::uint32_t d = pick_device_for_bytes(ctx, m.len);
  const auto h = upload_resident_mat(ctx, d, m.data, m.len, m.quant, m.rows, m.cols, m.scale);
  if (h) ctx.resident_index[key] = *h;
  return h;
}

// Uploads m as n blocks of equal row count and returns the first handle; block k is then first +
// k. For 64 rows and n = 4, each block has 16 rows. n must be nonzero and divide the rows for the
// blocks to cover them all. The device is picked once for the full length, so the blocks share it.
std::optional<std::uint32_t> place_resident_blocks(HybridGpuContext& ctx, const Mat& m, std::uint64_t n) {
  HybridLock held(ctx);
  const std::uint64_t r = m.rows / n;
  const std::uint64_t b = r * row_bytes(m.quant, m.cols);
  const std::uint32_t d = pick_device_for_bytes(ctx, m.len);
  std::optional<std::uint32_t> first;
  bool all = true;
  for (std::uint64_t k = 0; k < n; ++k) {
    const auto h = upload_resident_mat(ctx, d, m.data + k * b, b, m.quant, r, m.cols, m.scale);
    if (!h) {
      all = false;
      continue;
    }
    if (!first) first = h;
  }
  // The blocks that were placed stay resident; the device routines rely on
  // consecutive indices, which only an unbroken run gives.
  if (!all || !first) return std::nullopt;
  return first;
}

bool device_takes_rows(QuantType quant, std::uint64_t cols) { return cols % gemv_col_multiple(quant) == 0; }

// Resolves a handle only while its record still matches the matrix's address, rows and columns. A
// streamed matrix gives device 0 with a null record, so callers that need it resident must test
// the pointer.
std::optional<DeviceUse> device_use(HybridGpuContext& ctx, const Mat& m) {
  if (!m.handle) return std::nullopt;
  if (ctx.devices.empty()) return std::nullopt;
  if (*m.handle == kStreamedHandle) return DeviceUse{0, nullptr};
  const DeviceMatrix& dm = device_mat(ctx.devices, *m.handle);
  const DeviceSlot& slot = *ctx.devices[handle_device(*m.handle)];
  const std::uint64_t key = slot.keys[handle_index(*m.handle)];
  if (key == 0 || dm.data == 0 || key != reinterpret_cast<std::uint64_t>(m.data) || dm.rows != m.rows ||
      dm.cols != m.cols)
    return std::nullopt;
  return DeviceUse{handle_device(*m.handle), &dm};
}

// Describes m at an existing device address without allocating or uploading; addr must stay valid
// for as long as the view is used.
DeviceMatrix matrix_view(const Mat& m, DevAddr addr) {
  DeviceMatrix v;
  v.buffer = GpuBuffer{nullptr, addr, m.len};
  v.rows = m.rows;
  v.cols = m.cols;
  v.data = addr;
  v.scale = m.scale;
  v.type = m.quant;
  return v;
}

}  // namespace torvex

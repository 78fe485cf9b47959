// The process-wide hybrid GPU context of the matrix layer and its small
// read-outs, the VRAM margin list, and the counters that the products and the
// expert-slice lookups keep.
//
// The context is built on first use from the TORVEX_DS_ switches and dropped
// by reset_hybrid_gpu_context, which the run environment guard calls when a
// run ends (installed through set_hybrid_context_reset the first time this
// layer keeps any state). The back ends are opened through the opener the
// program installs with set_hybrid_backend_opener (the engine passes the
// factory's open_backend; tests pass their own); without an opener, or with
// offload off, the build ends disabled and every product runs on the CPU.
//
// Locks: the build lock, then the context lock (`HybridGpuContext::lock`),
// then the margin lock; a holder of the context lock may take a device's
// arena or ring lock. Every device operation of the layer holds the context
// lock through a `HybridLock` for its whole duration.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/backend.hpp"
#include "base/error.hpp"

namespace torvex {

// Per-device staging buffers of the products.
inline constexpr std::uint64_t kStagingBytes = 20'000'000;
inline constexpr std::uint64_t kStreamScratchBytes = 16'777'216;

// Opens the back end of a device number; `name` is TORVEX_DS_BACKEND when set.
using HybridBackendOpener =
    std::function<Result<std::unique_ptr<Backend>>(std::optional<std::string_view> name, std::uint32_t device)>;
// Installs the opener the next build uses (replacing any earlier one). A
// device list that failed to open is not tried again (and not reported
// again) by later builds until another opener is installed.
void set_hybrid_backend_opener(HybridBackendOpener opener);

// One GPU of the context.
struct DeviceSlot {
  // Resident matrices and cached slices; a handle's low 24 bits index it.
  // Entries are never removed, only emptied.
  std::vector<DeviceMatrix> matrices;
  // The host address of the bytes each record of `matrices` holds (0 for an
  // emptied record). A product uses a record only when this equals its Mat's
  // host address, so a slice overwritten in place or evicted is never read
  // for another matrix.
  std::vector<std::uint64_t> keys;
  std::unique_ptr<Backend> backend;
  GpuBuffer input;   // kStagingBytes
  GpuBuffer output;  // kStagingBytes
  GpuBuffer stream;  // kStreamScratchBytes
  std::uint64_t used = 0;
  std::uint64_t budget = 0;
  std::uint64_t room = 0;
  std::mutex arena_lock;
  GpuBuffer arena;
  std::mutex ring_lock;
  GpuBuffer ring;
  std::set<std::uint32_t> free_indices;
};

struct SliceCacheEntry {
  std::uint64_t key = 0;
  std::uint64_t tick = 0;
  std::uint32_t handle = 0;
  float hits = 0.0f;
};

// A device copy of a caller's growing row store.
struct KeyedRows {
  GpuBuffer buffer;
  std::uint64_t rows = 0;
  std::uint32_t device = 0;
};

// A shared device buffer: when the last holder lets it go, its charged bytes
// go to the counter it reports to.
struct SharedDeviceBuffer {
  GpuBuffer buffer;
  std::shared_ptr<std::atomic<std::uint64_t>> reclaimed;
  std::uint64_t len = 0;
  std::uint64_t charged = 0;
  SharedDeviceBuffer() = default;
  SharedDeviceBuffer(const SharedDeviceBuffer&) = delete;
  SharedDeviceBuffer& operator=(const SharedDeviceBuffer&) = delete;
  ~SharedDeviceBuffer();
};

// Everything a build fills and a reset drops.
struct HybridContents {
  std::vector<std::unique_ptr<DeviceSlot>> devices;
  std::vector<SliceCacheEntry> slice_entries;
  std::vector<std::uint64_t> assigned_bytes;
  std::unordered_map<std::uint64_t, std::size_t> slice_index;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint32_t> resident_index;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::weak_ptr<SharedDeviceBuffer>> shared_buffers;
  std::shared_ptr<std::atomic<std::uint64_t>> reclaimed_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::unordered_map<std::uint64_t, std::uint32_t> affinity;
  std::unordered_map<std::uint64_t, KeyedRows> keyed_rows;
  std::unordered_map<std::uint64_t, KeyedRows> keyed_states;
  std::set<std::uint64_t> pinned;
  std::uint64_t tick = 0;
  std::uint64_t fill_cursor = 0;
  std::uint64_t lookup_count = 0;
};

// The GPUs of the layer with their staging buffers, resident matrices and
// slice cache, behind the one context lock.
struct HybridGpuContext : HybridContents {
  std::mutex lock;
  // The thread that holds `lock` through a HybridLock (none: free).
  std::atomic<std::thread::id> owner{};
};

// The context lock held for one device operation. An exception unwinding
// through a holder leaves the context in an unknown state: that stops the
// process with "GPU device lock poisoned". The lock knows its owner: taking
// it again on the thread that holds it (which would wait forever) stops the
// process with "GPU device lock taken twice by one thread", so every entry
// point of the layer asserts that its caller does not hold it.
class HybridLock {
 public:
  explicit HybridLock(HybridGpuContext& ctx);
  ~HybridLock();
  HybridLock(const HybridLock&) = delete;
  HybridLock& operator=(const HybridLock&) = delete;

 private:
  HybridGpuContext& ctx_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

// True when the calling thread holds the context lock.
bool hybrid_lock_held_by_me(const HybridGpuContext& ctx);

// The context, building it on the first call after start or reset; nothing
// when offload is disabled or no device could be opened.
HybridGpuContext* hybrid_gpu_context();

// Drops the context's contents, returns it to "not built" and empties the
// VRAM margin list. Safe to call at any time, also when nothing was built.
void reset_hybrid_gpu_context();

// The host byte ranges [from, to) unmapped since the last call (while a
// context was built), taken out of the list.
std::vector<std::pair<std::uint64_t, std::uint64_t>> take_unmapped_ranges();

// Replaces the per-device VRAM margins (bytes, by device position).
void set_vram_margins(std::span<const std::uint64_t> margins);
// The margins as set (bytes, by device position).
std::vector<std::uint64_t> vram_margin_list();
// The largest margin, 0 when the list is empty.
std::uint64_t max_vram_margin();

// Status line of the engines: back-end name of device 0, cached slices,
// bytes used on all devices.
struct HybridGpuStatus {
  std::string backend;
  std::uint64_t cached_slices = 0;
  std::uint64_t used_bytes = 0;
};
// Nothing without a context.
std::optional<HybridGpuStatus> hybrid_gpu_status();

// Device 0's back-end and device names and, when its memory query works,
// (used, total) bytes.
struct HybridGpuInfo {
  std::string backend;
  std::string device;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> memory;
};
// Nothing without a context.
std::optional<HybridGpuInfo> hybrid_gpu_info();

// Bytes of slice budget left over all devices; 0 without a context.
std::uint64_t hybrid_free_bytes();
// The same for a holder of the context lock.
std::uint64_t hybrid_budget_left(const HybridGpuContext& ctx);
// Lowers a device's budget by `bytes`, not below 0, so that the slice cache
// leaves that room to its caller (the caller holds the context lock; a
// device number past the list does nothing).
void hybrid_lower_budget(HybridGpuContext& ctx, std::size_t device, std::uint64_t bytes);

// n sub-buffers of the device's scratch arena (each size rounded up to 16
// bytes, in the order asked), growing the arena when it is too small: the
// arena and the offsets, or nothing when the growth fails.
std::optional<std::pair<GpuBuffer, std::vector<std::uint64_t>>> device_scratch_parts(
    DeviceSlot& slot, std::span<const std::uint64_t> sizes);

// "GPU device lock poisoned".
Error gpu_lock_poisoned_error();

// Device result downloads of the layer's products and routines: one per
// download. Profile lines read and reset it with exchange(0).
extern std::atomic<std::uint64_t> gpu_round_trips;
// Expert-slice lookups that found / did not find the slice on a device.
extern std::atomic<std::uint64_t> slice_hits;
extern std::atomic<std::uint64_t> slice_misses;

}  // namespace torvex

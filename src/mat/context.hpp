// The process-wide hybrid GPU context of the matrix layer and its small
// read-outs, the VRAM margin list, and the counters that the products and the
// expert-slice lookups keep.
//
// The context is built on first use and dropped by reset_hybrid_gpu_context,
// which the run environment guard calls when a run ends (installed through
// set_hybrid_context_reset the first time this layer keeps any state). This
// build has no device half yet: the build always ends in the disabled state,
// so hybrid_gpu_context answers nothing and every product runs on the CPU.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/error.hpp"

namespace torvex {

// The GPUs of the layer with their staging buffers, resident matrices and
// slice cache. Defined by the device half; callers only test for its presence.
struct HybridGpuContext;

// The context, building it on the first call after start or reset; nothing
// when offload is disabled or no device could be opened.
HybridGpuContext* hybrid_gpu_context();

// Drops the context's contents, returns it to "not built" and empties the
// VRAM margin list. Safe to call at any time, also when nothing was built.
void reset_hybrid_gpu_context();

// Replaces the per-device VRAM margins (bytes, by device position).
void set_vram_margins(std::span<const std::uint64_t> margins);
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

// "GPU device lock poisoned".
Error gpu_lock_poisoned_error();

// Device result downloads of the layer's products and routines: one per
// download. Profile lines read and reset it with exchange(0).
extern std::atomic<std::uint64_t> gpu_round_trips;
// Expert-slice lookups that found / did not find the slice on a device.
extern std::atomic<std::uint64_t> slice_hits;
extern std::atomic<std::uint64_t> slice_misses;

}  // namespace torvex

// The layer split of a model over several devices: the layer bounds from the
// devices' shares, the checks of each device's range, the lines the build
// prints and the upload-bandwidth probe. The --split text itself is read by
// term's parse_split_shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/backend.hpp"
#include "base/error.hpp"

namespace torvex {

// The per-device lists of a build: at least one device, one margin per
// device and, when shares are given, one share per device.
Result<void> check_device_lists(std::size_t devices, std::size_t margins, std::optional<std::size_t> shares);

// The layer ranges of the devices.
struct LayerSplit {
  // Each device's share (the given shares, else its free bytes), scaled by a
  // power of two when needed so that their sum stays finite.
  std::vector<double> shares;
  double total = 0;
  // n + 1 bounds: device i holds layers bounds[i]..bounds[i+1]-1.
  std::vector<std::uint64_t> bounds;
};
// Bounds from the running sums of the shares, each n_layer x (sum / total)
// rounded half away from zero; negative and NaN give 0; the last bound is
// n_layer even when the shares sum to 0.
LayerSplit split_layers(std::uint64_t n_layer, std::span<const double> shares);
// The shares of a build: the given ones, else each device's free bytes.
std::vector<double> device_shares(const std::optional<std::vector<double>>& given,
                                  std::span<const std::uint64_t> free_bytes);

// Device i's range: not empty, and holding all or none of the layers with
// per-layer embeddings (`ple_layers`, ascending or not).
Result<void> check_device_range(const LayerSplit& split, std::size_t device, std::uint64_t n_layer,
                                std::uint64_t free_bytes, std::span<const std::uint64_t> ple_layers);

// "device {} ({}): layers {}..{}, host-to-VRAM copy {:.0} MB/s"
std::string device_line(std::size_t device, std::string_view backend_name, std::uint64_t first, std::uint64_t end,
                        double mib_per_second);
// The line of a draft head a split cannot run (EAGLE3 first, then DFlash);
// none when the model carries neither.
std::optional<std::string> split_drafts_line(bool has_eagle3, bool has_dflash);

// Every shard must fit the same number of slots.
Result<void> check_equal_slots(std::uint64_t parallel, std::span<const std::uint64_t> slot_counts);

// What the build measures of each device before any shard loads.
struct DeviceFigures {
  double mib_per_second = 0;  // probe_upload_bandwidth
  std::uint64_t free = 0;     // mem_info's free bytes
};
// Every device's upload bandwidth (all probes first, in order), then every
// device's free memory; the first error ends the measuring.
Result<std::vector<DeviceFigures>> measure_devices(std::span<const std::unique_ptr<Backend>> backends);

// Host-to-device copy speed of a back end in MiB per second: one warm-up and
// one timed upload of 64 MiB.
Result<double> probe_upload_bandwidth(Backend& backend);

}  // namespace torvex

/*
 * Turns per-device shares into layer ranges, checks those ranges, and measures the devices the
 * ranges are meant for. Shares chosen by device_shares feed split_layers, and check_device_range
 * then reads the resulting bounds one device at a time. No state is kept between calls: the checks
 * return an error or nothing, the line builders return text for the caller to print, and only the
 * probe and measure_devices use a back end.
 */
#include "gpu_model/split.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "term/values.hpp"

namespace torvex {

namespace {

constexpr std::uint64_t kProbeBytes = std::uint64_t{64} << 20;
// The shortest timed upload the probe counts: a clock that sees no time
// would otherwise give an infinite speed.
constexpr double kProbeMinSeconds = 1e-6;

}  // namespace

// Zero devices is tested first, since zero margins would otherwise match it and pass. By the last
// test margins equals devices, so comparing the shares with either is the same.
Result<void> check_device_lists(std::size_t devices, std::size_t margins, std::optional<std::size_t> shares) {
  if (devices == 0) return fail("no GPU device to build the model on (give at least one with --device)");
  if (margins != devices) return fail("{} VRAM margin(s) for {} device(s)", margins, devices);
  if (shares && *shares != margins) return fail("{} layer share(s) for {} device(s)", *shares, devices);
  return {};
}

std::vector<double> device_shares(const std::optional<std::vector<double>>& given,
                                  std::span<const std::uint64_t> free_bytes) {
  if (given) return *given;
  std::vector<double> shares;
  for (std::uint64_t f : free_bytes) shares.push_back(static_cast<double>(f));
  return shares;
}

LayerSplit split_layers(std::uint64_t n_layer, std::span<const double> shares) {
  LayerSplit split;
  split.shares.assign(shares.begin(), shares.end());
  for (double s : split.shares) split.total += s;
  // Finite shares can still overflow when added: two shares of 1e308 sum to infinity, and every
  // ratio would then be 0.
  if (std::isinf(split.total)) {
    // Scaling by a power of two keeps every ratio exact.
    double largest = 0;
    for (double s : split.shares)
      if (std::isfinite(s)) largest = std::max(largest, s);
    int exponent = 0;
    // frexp writes the largest share as m x 2^exponent with m in [0.5, 1), so after scaling no
    // finite positive share reaches 1. For two shares of 1e308 the exponent is 1024, each becomes
    // about 0.556 and the total about 1.11.
    std::frexp(largest, &exponent);
    split.total = 0;
    for (double& s : split.shares) {
      s = std::ldexp(s, -exponent);
      split.total += s;
    }
  }
  split.bounds.push_back(0);
  double running = 0;
  for (double s : split.shares) {
    running += s;
    // Rounding the running sum, not each share, keeps neighbouring ranges joined and stops
    // rounding errors from adding up. Ten layers over shares 1, 1, 1 give 3.33, 6.67 and 10, so
    // bounds 0, 3, 7, 10.
    split.bounds.push_back(round_to_count(static_cast<double>(n_layer) * (running / split.total)));
  }
  // Shares that sum to 0 (devices reporting no free memory) make every
  // ratio NaN; the last device still ends the model.
  if (!split.shares.empty()) split.bounds.back() = n_layer;
  return split;
}

Result<void> check_device_range(const LayerSplit& split, std::size_t device, std::uint64_t n_layer,
                                std::uint64_t free_bytes, std::span<const std::uint64_t> ple_layers) {
  const std::uint64_t first = split.bounds[device];
  const std::uint64_t end = split.bounds[device + 1];
  // A small share can round to an empty range: 10 layers with shares 1 and 99 put the first bound
  // at 0.1, rounded to 0.
  if (first >= end)
    return fail("device {} gets no layers ({:.0f}% of {}, free VRAM {:.0f} MB; see --split)", device,
                split.total > 0 ? split.shares[device] * 100 / split.total : 0.0, n_layer,
                static_cast<double>(free_bytes) / static_cast<double>(std::uint64_t{1} << 20));
  const auto inside = static_cast<std::size_t>(
      std::count_if(ple_layers.begin(), ple_layers.end(), [&](std::uint64_t l) { return l >= first && l < end; }));
  if (inside != 0 && inside != ple_layers.size()) return fail("the PLE layers would be split across devices");
  return {};
}

std::string device_line(std::size_t device, std::string_view backend_name, std::uint64_t first, std::uint64_t end,
                        double mib_per_second) {
  return fmt::format("device {} ({}): layers {}..{}, host-to-VRAM copy {:.0f} MB/s", device, backend_name, first, end,
                     mib_per_second);
}

std::optional<std::string> split_drafts_line(bool has_eagle3, bool has_dflash) {
  if (has_eagle3) return "EAGLE3 draft head: not available with a multi-GPU layer split, decoding without drafts";
  if (has_dflash) return "DFlash draft model: not available with a multi-GPU layer split, decoding without drafts";
  return std::nullopt;
}

Result<void> check_equal_slots(std::uint64_t parallel, std::span<const std::uint64_t> slot_counts) {
  // Looks for the first neighbouring pair that differs; finding none means all counts are equal,
  // as for an empty list or a single device.
  if (std::adjacent_find(slot_counts.begin(), slot_counts.end(), std::not_equal_to<>()) != slot_counts.end())
    return fail("--parallel {}: the devices fit [{}] slots; lower --parallel or --ctx", parallel,
                fmt::join(slot_counts, ", "));
  return {};
}

Result<double> probe_upload_bandwidth(Backend& backend) {
  const std::vector<std::uint8_t> host(kProbeBytes, 1);
  const GpuBuffer device = TRY(backend.alloc(kProbeBytes));
  TRY(backend.upload(host.data(), kProbeBytes, device, 0));
  // Waits for the warm-up upload, so that none of it falls into the timed span.
  TRY(backend.sync());
  const auto start = std::chrono::steady_clock::now();
  TRY(backend.upload(host.data(), kProbeBytes, device, 0));
  TRY(backend.sync());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The probe moves 64 MiB, so 64 / seconds is already MiB per second: 0.004 s gives 16000.
  return 64.0 / std::max(seconds, kProbeMinSeconds);
}

Result<std::vector<DeviceFigures>> measure_devices(std::span<const std::unique_ptr<Backend>> backends) {
  std::vector<DeviceFigures> figures(backends.size());
  for (std::size_t i = 0; i < backends.size(); ++i) figures[i].mib_per_second = TRY(probe_upload_bandwidth(*backends[i]));
  for (std::size_t i = 0; i < backends.size(); ++i) figures[i].free = TRY(backends[i]->mem_info()).free;
  return figures;
}

}  // namespace torvex

#include "mat/context.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/run_env.hpp"

namespace torvex {

std::atomic<std::uint64_t> gpu_round_trips{0};
std::atomic<std::uint64_t> slice_hits{0};
std::atomic<std::uint64_t> slice_misses{0};

namespace {

enum class BuildState : std::uint8_t { NotBuilt, Disabled, Ready };

// Lock order: build lock, then the margin lock.
std::mutex build_lock;
BuildState build_state = BuildState::NotBuilt;

std::mutex margin_lock;
std::vector<std::uint64_t> vram_margins;

// The run environment guard drops this layer's state at the end of a run;
// the reset is installed as soon as there is state to drop.
void install_reset() {
  static std::once_flag once;
  std::call_once(once, [] { set_hybrid_context_reset(&reset_hybrid_gpu_context); });
}

// The device half opens the back ends named by the TORVEX_DS_ settings here.
// Without it there is no device to open, and offload stays off.
HybridGpuContext* build_context() { return nullptr; }

}  // namespace

HybridGpuContext* hybrid_gpu_context() {
  install_reset();
  std::lock_guard lock(build_lock);
  if (build_state == BuildState::NotBuilt) {
    HybridGpuContext* ctx = build_context();
    build_state = ctx ? BuildState::Ready : BuildState::Disabled;
    return ctx;
  }
  return nullptr;
}

void reset_hybrid_gpu_context() {
  std::lock_guard lock(build_lock);
  build_state = BuildState::NotBuilt;
  std::lock_guard margins(margin_lock);
  vram_margins.clear();
}

void set_vram_margins(std::span<const std::uint64_t> margins) {
  install_reset();
  std::lock_guard lock(margin_lock);
  vram_margins.assign(margins.begin(), margins.end());
}

std::uint64_t max_vram_margin() {
  std::lock_guard lock(margin_lock);
  return vram_margins.empty() ? 0 : *std::max_element(vram_margins.begin(), vram_margins.end());
}

// The read-outs come from the device slots of a built context; this build
// never has one, so each gives its no-context answer.
std::optional<HybridGpuStatus> hybrid_gpu_status() {
  (void)hybrid_gpu_context();
  return std::nullopt;
}

std::optional<HybridGpuInfo> hybrid_gpu_info() {
  (void)hybrid_gpu_context();
  return std::nullopt;
}

std::uint64_t hybrid_free_bytes() {
  (void)hybrid_gpu_context();
  return 0;
}

Error gpu_lock_poisoned_error() { return Error("GPU device lock poisoned"); }

}  // namespace torvex

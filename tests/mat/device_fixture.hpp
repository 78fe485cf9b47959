// The hybrid context over host reference back ends opened through the
// context's opener seam, and over lavapipe through the factory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/run_env.hpp"
#include "mat/context.hpp"
#include "support/gguf_fixture.hpp"
#include "support/host_backend.hpp"

namespace torvex::fixture {

// Switches for one context build, the context reset before and after.
class HybridSetup {
 public:
  // `devices`: the TORVEX_DS_DEVICES text; `experts_gb`: TORVEX_DS_GPU_EXPERTS
  // (empty leaves it unset); `room_gb`: TORVEX_DS_ROOM_GB likewise.
  explicit HybridSetup(const char* devices = "0", const char* experts_gb = nullptr, const char* room_gb = nullptr)
      : gpu_("TORVEX_DS_GPU", "1"),
        devices_("TORVEX_DS_DEVICES", devices),
        experts_("TORVEX_DS_GPU_EXPERTS", experts_gb),
        room_("TORVEX_DS_ROOM_GB", room_gb),
        fraction_("TORVEX_DS_GPU_FRACTION", nullptr),
        plain_("TORVEX_DS_PLAIN_FIRST", nullptr),
        affinity_("TORVEX_DS_NO_AFFINITY", nullptr),
        lfu_("TORVEX_DS_LFU", nullptr),
        noevict_("TORVEX_DS_NOEVICT", nullptr),
        cpu_ref_("TORVEX_CPU_REF", nullptr) {
    reset_hybrid_gpu_context();
    set_hybrid_backend_opener([this](std::optional<std::string_view>, std::uint32_t device)
                                  -> Result<std::unique_ptr<Backend>> {
      opened.push_back(device);
      if (fail_device && *fail_device == device) return fail("device {} is not there", device);
      auto b = std::make_unique<HostBackend>();
      if (device < free_bytes.size()) b->mem_default.free = free_bytes[device];
      backends.push_back(b.get());
      return std::unique_ptr<Backend>(std::move(b));
    });
  }
  ~HybridSetup() {
    reset_hybrid_gpu_context();
    set_hybrid_backend_opener(nullptr);
  }
  HybridSetup(const HybridSetup&) = delete;
  HybridSetup& operator=(const HybridSetup&) = delete;

  // Device numbers asked for, in order; the back ends opened (owned by the
  // context until its reset).
  std::vector<std::uint32_t> opened;
  std::vector<HostBackend*> backends;
  std::optional<std::uint32_t> fail_device;
  // Free bytes each device number reports.
  std::vector<std::uint64_t> free_bytes;

 private:
  ScopedEnv gpu_, devices_, experts_, room_, fraction_, plain_, affinity_, lfu_, noevict_, cpu_ref_;
};

}  // namespace torvex::fixture

// The HIP back end: `hip_open` turns a device index into the HIP
// implementation of Backend for one AMD GPU, and the steps of opening that
// the tests reach one by one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backend/backend.hpp"
#include "base/error.hpp"
#include "base/kernel_cache.hpp"
#include "hip/runtime.hpp"

namespace torvex::hip {

// Opens device `device`. Failures that mean "no usable HIP here" (no
// runtime, no hipRTC) carry the context "HIP init".
Result<std::unique_ptr<Backend>> hip_open(std::uint32_t device);

// The gfx architecture in a device-property record, found without its
// layout: the first 4-aligned offset reading "gfx" whose run of ASCII letters
// and digits (at most 16 bytes) is longer than 5 characters.
std::optional<std::string> scan_gfx_arch(std::span<const std::uint8_t> record);

// hipDeviceGetName of the device, or "AMD GPU" when it fails.
std::string hip_device_name(const HipApi& api, int device);
// The PCI bus id in lower case, or none when the runtime lacks the entry
// point or the call fails.
std::optional<std::string> hip_pci_bus_id(const HipApi& api, int device);

// Shared memory a block may use: attribute 75, else (failed or below 16384)
// attribute 74, else 16384; below 16384 is refused.
Result<std::uint64_t> hip_shared_memory(const HipApi& api, int device);

// The largest dynamic shared memory a kernel is opted into: min(wish,
// smem), halved on every refusal; a refusal below 8192 fails.
Result<std::uint64_t> hip_opt_in_shared(const HipApi& api, hipFunction_t fn, std::string_view name,
                                        std::uint64_t wish, std::uint64_t smem);

// The code object of a compilation unit for an architecture: read from
// "{key:016x}.amdgcn" in `folder` when it holds a sound entry, or compiled
// with hipRTC and stored there.
Result<std::vector<std::uint8_t>> hip_compile(const HiprtcApi& rtc, const std::string& unit, const std::string& arch,
                                              const std::string& version, const std::filesystem::path& folder);

// The cache file of a unit: SipHash-1-3 (zero keys) over unit, arch and
// hipRTC version, each followed by a 0xFF byte.
std::filesystem::path hip_cache_path(const std::filesystem::path& folder, const std::string& unit,
                                     const std::string& arch, const std::string& version);
// What made a cache entry: "amdgcn", "hiprtc {version}", the architecture.
// An entry of another tag, or not sound (base/kernel_cache.hpp), is a miss:
// the unit is compiled again and the entry replaced.
KernelCacheTag hip_cache_tag(const std::string& arch, const std::string& version);

}  // namespace torvex::hip

namespace torvex::hip {

// The card's own free memory from the DRM folder `root` ("/sys/class/drm"):
// the first entry whose device/mem_info_vram_total reads and whose resolved
// device folder is named `bus_id` (when given); failing that, the first whose
// total lies within 256 MiB of `hip_total`; then total - used (0 when used is
// larger). None when no entry qualifies or the folder cannot be read.
std::optional<std::uint64_t> drm_card_free(const std::filesystem::path& root, const std::optional<std::string>& bus_id,
                                           std::uint64_t hip_total);

}  // namespace torvex::hip

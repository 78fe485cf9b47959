// What the Vulkan back end decides from a device's reported properties,
// as pure functions over a plain DeviceFacts record: screening, the device
// index order shared with CUDA, the optional parts and their switches, the
// shared-memory limit and the lines printed at opening.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/device_ids.hpp"
#include "base/error.hpp"

namespace torvex::vulkan {

// VkPhysicalDeviceType values used here.
inline constexpr std::uint32_t kTypeIntegrated = 1, kTypeDiscrete = 2, kTypeCpu = 4;
// The tail of every buffer on a CPU device (see `Capabilities::buffer_tail`).
inline constexpr std::uint32_t kCpuBufferTail = 65536;
inline constexpr std::uint32_t kVendorAmd = 0x1002;
// VkDriverId values used here.
inline constexpr std::uint32_t kDriverAmdProprietary = 1, kDriverRadv = 3;

// The features screening needs, in the order their names are reported.
inline constexpr std::array<std::string_view, 13> kFeatureNames = {
    "shaderInt16",          "shaderInt64",         "shaderFloat64",
    "storageBuffer16BitAccess", "bufferDeviceAddress", "storageBuffer8BitAccess",
    "shaderInt8",           "shaderFloat16",       "vulkanMemoryModel",
    "vulkanMemoryModelDeviceScope", "subgroupSizeControl", "computeFullSubgroups",
    "shaderIntegerDotProduct"};

// One cooperative-matrix shape a device reports.
struct CoopShape {
  std::uint32_t m = 0, n = 0, k = 0;
  std::uint32_t a = 0, b = 0, c = 0, result = 0;  // component types
  std::uint32_t scope = 0;
};

struct DeviceFacts {
  std::string name;
  std::uint32_t device_type = 0;
  std::uint32_t api_version = 0;
  std::uint32_t vendor_id = 0;
  std::uint32_t driver_id = 0;
  std::string driver_name;
  std::string driver_info;
  DeviceUuid uuid{};
  // Subgroups.
  std::uint32_t subgroup_size = 0;
  std::uint32_t min_subgroup = 0;
  std::uint32_t max_subgroup = 0;
  std::uint32_t max_workgroup_subgroups = 0;  // maxComputeWorkgroupSubgroups
  bool required_size_in_compute = false;
  bool subgroup_in_compute = false;
  bool subgroup_arithmetic = false;
  bool subgroup_shuffle = false;
  std::array<bool, 13> features{};  // kFeatureNames order
  // Limits.
  std::uint32_t max_shared_memory = 0;
  std::uint32_t max_invocations = 0;
  std::array<std::uint32_t, 3> max_workgroups{};
  float timestamp_period = 1.0f;
  bool dp4_accelerated = false;
  // Extensions and their features.
  bool has_memory_budget = false;
  bool has_coop_matrix = false;
  std::vector<CoopShape> coop_shapes;
  bool has_device_coherent = false;
  bool device_coherent_feature = false;
  bool has_conditional_rendering = false;
  bool conditional_rendering_feature = false;
  bool has_pipeline_executable = false;
};

// The device name: the bytes up to the first NUL as UTF-8 with invalid
// bytes replaced; "?" (or the empty text for device_name) without a NUL.
std::string decode_device_name(std::span<const char> bytes, std::string_view no_nul);

// The first failing test's reason, or none when the device qualifies.
// `allow_cpu` admits CPU devices and fixed subgroup sizes below 32.
std::optional<std::string> screen_device(const DeviceFacts& d, bool allow_cpu);
// True when the device passes only because `allow_cpu` admitted it.
bool needs_admission(const DeviceFacts& d);
// The "note: " line of an admitted device.
std::string admission_note(const DeviceFacts& d);

struct Candidate {
  std::string name;
  std::uint32_t device_type = 0;
  DeviceUuid uuid{};
  std::size_t listed = 0;  // index in the instance's list
};
// Discrete first, then integrated, then the rest; stable.
void order_candidates(std::vector<Candidate>& c);

// Device index -> candidate position (none: an empty slot), from the CUDA
// devices' UUIDs in CUDA order.
std::vector<std::optional<std::size_t>> index_order(std::span<const DeviceUuid> candidates,
                                                    std::span<const std::optional<DeviceUuid>> cuda);

// The subgroup width pipelines run with and whether it is required; on a
// device whose width is fixed, the subgroups a workgroup may hold when the
// width is required (0: no such bound).
struct SubgroupChoice {
  std::uint32_t size = 32;
  bool required = true;
  std::uint32_t fixed_max_subgroups = 0;
};
// Whether a pipeline of `invocations` per workgroup names the required
// width. A width can be required only up to maxComputeWorkgroupSubgroups
// subgroups a workgroup; a larger workgroup on a device whose only width is
// the chosen one runs at that width without naming it.
bool names_subgroup_size(const SubgroupChoice& s, std::uint64_t invocations);
SubgroupChoice choose_subgroup(const DeviceFacts& d);

// The switches read at opening, as their values (absent: unset; a value
// that is not valid Unicode counts as set and empty for the presence
// switches and as unset for the valued ones).
struct VkSwitches {
  bool no_coop = false;
  bool no_coop_i8 = false;
  std::optional<std::string> dp4;
  bool dp_old = false;
  bool no_cond = false;
  bool no_tq = false;
  std::optional<std::string> smem_limit;
  bool stats = false;
  bool prof = false;
  bool allow_cpu = false;
};
VkSwitches read_vk_switches();

// f16 on the 16x16x16 shape (edge 16) or, without it, on 8x8x8 (edge 8);
// int8 on 16x16x32 or 16x16x16 (K 32 or 16), or on 8x8x8 at edge 8, which
// the K-16 kernels serve in two steps (K 16).
struct CoopChoice {
  bool f16 = false;
  std::uint32_t int8_k = 0;
  std::uint32_t edge = 0;
};
CoopChoice choose_coop(const DeviceFacts& d, const VkSwitches& s);
bool choose_int8_dot(const DeviceFacts& d, const VkSwitches& s);
bool choose_no_moe_prefetch(const DeviceFacts& d, const CoopChoice& coop);
bool choose_tiled_prefill(const DeviceFacts& d, bool coop_f16, const VkSwitches& s);
// maxComputeSharedMemorySize, 49,152 for the AMD proprietary driver's
// 32,768, or TORVEX_VK_SMEM_LIMIT.
Result<std::uint32_t> choose_smem_limit(const DeviceFacts& d, const VkSwitches& s);

// The dedicated transfer queue: the first family whose flags, restricted to
// graphics (1), compute (2) and transfer (4), are exactly transfer; none
// with TORVEX_VK_NO_TQ.
std::optional<std::uint32_t> choose_transfer_family(std::span<const std::uint32_t> family_flags, const VkSwitches& s);

// The decisions of opening that the lines and the later Parts read.
struct Capabilities {
  std::uint32_t int8_coop_k = 0;
  // The M = N (and f16 K) of the cooperative-matrix shapes in use: 16, or 8
  // on a device that offers only 8x8x8; 0 without them. The kernels read it
  // as constant 10.
  std::uint32_t coop_edge = 0;
  bool llama_numerics = false;
  std::uint32_t kv_k = 0, kv_v = 0;
  std::uint32_t smem_limit = 0;
  float timestamp_period = 1.0f;
  bool memory_budget = false;
  bool integrated = false;
  bool no_moe_prefetch = false;
  bool subgroup64 = false;
  bool amd = false;
  bool coop_f16 = false;
  bool tiled_prefill = false;
  bool int8_dot = false;
  bool device_coherent = false;
  bool amd_no_coherent = false;
  bool pipeline_stats = false;
  bool conditional_rendering = false;  // enabled (and, after opening, passed its self-test)
  // Bytes every buffer is made longer than asked. On CPU devices a load
  // whose address is the same across the workgroup can be made once more
  // than the shader asks, in the iteration that leaves a loop (one stride
  // past the last element read), so a buffer ending at the end of a page
  // would fault: the tail keeps such reads inside the allocation.
  std::uint32_t buffer_tail = 0;
  SubgroupChoice subgroup;
  std::array<std::uint32_t, 3> max_workgroups{};
};

// "vulkan: {name} ({driver} {info}){coherent}, cooperative matrix ..." line.
std::string capability_line(const DeviceFacts& d, const Capabilities& c);

// The device-derived part of the record (step 12 of opening): subgroups,
// cooperative matrices, dot products, MoE prefetch, tiled prompt attention,
// coherent memory, conditional rendering and statistics.
Capabilities choose_capabilities(const DeviceFacts& d, const VkSwitches& s);
// The prefill-attention line, printed when f16 cooperative matrices are off.
std::string prefill_line(const Capabilities& c);
inline constexpr std::string_view kAmdNoCoherentWarning =
    "warning: this AMD GPU has no VK_AMD_device_coherent_memory; experts on the CPU will make decode slow (the GPU "
    "does not see the CPU worker's answers in time)";

}  // namespace torvex::vulkan

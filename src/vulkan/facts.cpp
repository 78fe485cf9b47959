/*
 * Turns the properties a device reports into yes-or-no answers, sizes and printed lines, without
 * making a Vulkan call. A device is first screened, with a note if only the CPU switch lets it
 * through; candidates are then ranked and given indices that agree with CUDA's. The record of
 * capabilities is built from the facts and one snapshot of the environment switches, and the
 * functions that choose take that snapshot as an argument. The shared-memory limit is worked out
 * separately because its switch can fail to parse, so the caller has to store it before the
 * capability line is printed.
 */
#include "vulkan/facts.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/core.h>

#include "base/run_env.hpp"
#include "base/utf8.hpp"

namespace torvex::vulkan {

namespace {

// Vulkan packs the major version from bit 22 and the minor from bit 12, with the patch below, so a
// plain comparison accepts every 1.3 patch level and refuses 1.2.
constexpr std::uint32_t kApi13 = (1u << 22) | (3u << 12);

// Only the presence of a value counts here; its text is not looked at.
bool present(std::string_view name) { return run_switch(name).has_value(); }

std::optional<std::string> valued(std::string_view name) {
  auto v = run_switch(name);
  if (v && !utf8_valid(*v)) return std::nullopt;
  return v;
}

std::string upper(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // UTF-8 bytes of a name can be where char is signed.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A device that reports 0 for both sizes also passes this test, so the caller checks for a nonzero
// minimum itself.
bool fixed_below_32(const DeviceFacts& d) { return d.min_subgroup == d.max_subgroup && d.max_subgroup < 32; }

}  // namespace

std::string decode_device_name(std::span<const char> bytes, std::string_view no_nul) {
  const auto nul = std::find(bytes.begin(), bytes.end(), '\0');
  if (nul == bytes.end()) return std::string(no_nul);
  return utf8_sanitize(std::string_view(bytes.data(), static_cast<std::size_t>(nul - bytes.begin())));
}

std::optional<std::string> screen_device(const DeviceFacts& d, bool allow_cpu) {
  if (d.device_type == kTypeCpu && !allow_cpu) return "a CPU device";
  if (d.api_version < kApi13) return "Vulkan 1.3 is needed";
  bool sizes_ok;
  // Up to a minimum of 32, the range must reach 32 and the size must be requestable: 8-32 passes,
  // 8-16 does not. Above that, only a fixed 64 passes, because choose_subgroup then runs pipelines
  // without requesting a width; 64-128 is refused.
  if (d.min_subgroup <= 32)
    sizes_ok = d.max_subgroup >= 32 && d.required_size_in_compute;
  else
    sizes_ok = d.min_subgroup == 64 && d.max_subgroup == 64 && d.subgroup_size == 64;
  // A fixed width such as 8-8 gets in only here. It must still be requestable in compute, since
  // choose_subgroup marks such a width as required.
  if (!sizes_ok && allow_cpu && fixed_below_32(d) && d.min_subgroup > 0 && d.required_size_in_compute)
    sizes_ok = true;
  if (!sizes_ok)
    return fmt::format("subgroup size 32 or fixed size 64 is needed (it has {}-{})", d.min_subgroup, d.max_subgroup);
  if (!d.subgroup_in_compute || !d.subgroup_arithmetic || !d.subgroup_shuffle)
    return "subgroup arithmetic and shuffle in compute shaders are needed";
  // Gathers all absent features into one message instead of stopping at the first.
  std::string missing;
  for (std::size_t i = 0; i < kFeatureNames.size(); ++i) {
    if (d.features[i]) continue;
    if (!missing.empty()) missing += ", ";
    missing += kFeatureNames[i];
  }
  if (!missing.empty()) return "missing " + missing;
  return std::nullopt;
}

bool needs_admission(const DeviceFacts& d) {
  // The strict screening must fail and the lenient one pass; a device that lacks a feature fails
  // both and gives false.
  return !screen_device(d, false) ? false : !screen_device(d, true).has_value();
}

std::string admission_note(const DeviceFacts& d) {
  std::string why;
  if (d.device_type == kTypeCpu) why = "a CPU device";
  // Repeats the width test of screen_device. An admitted device that fails it has equal minimum
  // and maximum, so printing the minimum is enough.
  if (d.min_subgroup <= 32 && !(d.max_subgroup >= 32 && d.required_size_in_compute)) {
    if (!why.empty()) why += ", ";
    why += fmt::format("fixed subgroup size {}", d.min_subgroup);
  }
  return fmt::format("note: TORVEX_VK_ALLOW_CPU admits {} ({}); it is a test device, not a GPU", d.name, why);
}

void order_candidates(std::vector<Candidate>& c) {
  auto rank = [](std::uint32_t t) { return t == kTypeDiscrete ? 0 : t == kTypeIntegrated ? 1 : 2; };
  std::stable_sort(c.begin(), c.end(),
                   [&](const Candidate& a, const Candidate& b) { return rank(a.device_type) < rank(b.device_type); });
}

std::vector<std::optional<std::size_t>> index_order(std::span<const DeviceUuid> candidates,
                                                    std::span<const std::optional<DeviceUuid>> cuda) {
  std::vector<std::optional<std::size_t>> out;
  if (cuda.empty()) {
    for (std::size_t i = 0; i < candidates.size(); ++i) out.emplace_back(i);
    return out;
  }
  // Candidates that CUDA names by UUID are kept back for their own slot and never fill an unknown
  // or trailing one.
  auto in_cuda = [&](const DeviceUuid& u) {
    return std::any_of(cuda.begin(), cuda.end(), [&](const auto& c) { return c && *c == u; });
  };
  // Shared by the slots without a UUID and the final loop, so no candidate is handed out twice
  // there. With candidates A, B, C and CUDA entries C, unknown, X, the result is 2, 0, none, 1: A
  // fills the unknown slot and B follows at the end.
  std::size_t cursor = 0;
  for (const auto& entry : cuda) {
    if (entry) {
      std::optional<std::size_t> hit;
      for (std::size_t i = 0; i < candidates.size(); ++i)
        if (candidates[i] == *entry) {
          hit = i;
          break;
        }
      // A miss is pushed as an empty slot, so later indices still match CUDA's.
      out.push_back(hit);
      continue;
    }
    std::optional<std::size_t> hit;
    for (std::size_t i = cursor; i < candidates.size(); ++i)
      if (!in_cuda(candidates[i])) {
        hit = i;
        cursor = i + 1;
        break;
      }
    out.push_back(hit);
  }
  for (std::size_t i = cursor; i < candidates.size(); ++i)
    if (!in_cuda(candidates[i])) out.emplace_back(i);
  return out;
}

SubgroupChoice choose_subgroup(const DeviceFacts& d) {
  // The subgroup bound matters only when the device has a single width; a range such as 8-32 gets
  // 0, and the width is then named at any workgroup size.
  const std::uint32_t fixed = d.min_subgroup == d.max_subgroup ? d.max_workgroup_subgroups : 0;
  if (d.min_subgroup <= 32 && d.max_subgroup >= 32 && d.required_size_in_compute) return {32, true, fixed};
  if (d.min_subgroup > 32) return {64, false, 0};
  return {d.min_subgroup, true, fixed};  // a fixed size below 32, admitted as a test device
}

bool names_subgroup_size(const SubgroupChoice& s, std::uint64_t invocations) {
  if (!s.required) return false;
  // With width 8 and at most 16 subgroups, 128 invocations name the width and 256 do not. The
  // product is taken in 64 bits so it cannot wrap.
  return s.fixed_max_subgroups == 0 || invocations <= std::uint64_t{s.size} * s.fixed_max_subgroups;
}

VkSwitches read_vk_switches() {
  VkSwitches s;
  s.no_coop = present("TORVEX_VK_NO_COOP");
  s.no_coop_i8 = present("TORVEX_VK_NO_COOP_I8");
  s.dp4 = valued("TORVEX_VK_DP4");
  s.dp_old = present("TORVEX_VK_DP_OLD");
  s.no_cond = present("TORVEX_VK_NO_COND");
  s.no_tq = present("TORVEX_VK_NO_TQ");
  s.smem_limit = valued("TORVEX_VK_SMEM_LIMIT");
  s.stats = present("TORVEX_VK_STATS");
  s.prof = present("TORVEX_VK_PROF");
  s.allow_cpu = present("TORVEX_VK_ALLOW_CPU");
  return s;
}

CoopChoice choose_coop(const DeviceFacts& d, const VkSwitches& s) {
  CoopChoice c;
  if (d.min_subgroup >= 64 || !d.has_coop_matrix) return c;
  // Scope 3 is the subgroup scope. In the component types, 0 and 1 are 16-bit and 32-bit floats, 3
  // and 5 are signed 8-bit and 32-bit integers.
  auto offered = [&](std::uint32_t edge, std::uint32_t k, std::uint32_t a, std::uint32_t acc) {
    return std::any_of(d.coop_shapes.begin(), d.coop_shapes.end(), [&](const CoopShape& e) {
      return e.scope == 3 && e.m == edge && e.n == edge && e.k == k && e.a == a && e.b == a && e.c == acc &&
             e.result == acc;
    });
  };
  // The 16x16x16 f16 shape; a device without it that offers 8x8x8 runs the
  // same kernels on 8x8 tiles.
  std::uint32_t edge = 0;
  for (std::uint32_t e : {16u, 8u})
    if (offered(e, e, 0, 1)) {
      edge = e;
      break;
    }
  // Int8 shapes are considered only after an f16 shape is found, so TORVEX_VK_NO_COOP turns off
  // both.
  if (edge == 0 || s.no_coop) return c;
  c.f16 = true;
  c.edge = edge;
  if (s.no_coop_i8) return c;
  if (edge == 16) {
    // The larger K is tried first and wins when both are offered.
    for (std::uint32_t k : {32u, 16u})
      if (offered(16, k, 3, 5)) {
        c.int8_k = k;
        break;
      }
  } else if (offered(8, 8, 3, 5)) {
    c.int8_k = 16;  // the K-16 kernels, each half of 16 values in two steps of 8
  }
  return c;
}

bool choose_int8_dot(const DeviceFacts& d, const VkSwitches& s) {
  // A set switch overrides the device in both directions: "0" turns the dot product off, any other
  // text turns it on.
  if (s.dp4) return *s.dp4 != "0";
  return d.dp4_accelerated || d.driver_id == kDriverRadv;
}

bool choose_no_moe_prefetch(const DeviceFacts& d, const CoopChoice& coop) {
  if (d.vendor_id != kVendorAmd) return false;
  // This reads the choice after the switches, so turning off int8 matrices alone also makes the
  // answer true on an AMD device with f16 ones.
  if (coop.f16 && coop.int8_k != 32) return true;
  if (d.device_type == kTypeIntegrated) return true;
  const std::string name = upper(d.name);
  for (std::string_view part : {"GFX11", "STRIX", "PHOENIX", "KRACKAN", "NAVI3", "RADEON 8", "RADEON 7", "RX 7"})
    if (name.find(part) != std::string::npos) return true;
  return false;
}

bool choose_tiled_prefill(const DeviceFacts& d, bool coop_f16, const VkSwitches& s) {
  // Tests the reported shared memory, so TORVEX_VK_SMEM_LIMIT has no effect on this choice.
  return d.max_shared_memory >= 32768 && d.max_invocations >= 1024 && !coop_f16 && !s.dp_old;
}

Result<std::uint32_t> choose_smem_limit(const DeviceFacts& d, const VkSwitches& s) {
  std::uint32_t limit = d.max_shared_memory;
  if (d.driver_id == kDriverAmdProprietary && limit == 32768) limit = 49152;
  if (s.smem_limit) {
    const std::string& t = *s.smem_limit;
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 10);
    // The whole text must be digits: "64k" stops early and is an error, as is a value past 32
    // bits. A bad switch is reported, not ignored.
    if (t.empty() || ec != std::errc() || end != t.data() + t.size()) {
      const char* why = ec == std::errc::result_out_of_range ? "number too large to fit in target type"
                                                             : "invalid digit found in string";
      if (t.empty()) why = "cannot parse integer from empty string";
      return std::unexpected(Error(why).context("TORVEX_VK_SMEM_LIMIT"));
    }
    limit = v;
  }
  return limit;
}

std::optional<std::uint32_t> choose_transfer_family(std::span<const std::uint32_t> family_flags, const VkSwitches& s) {
  if (s.no_tq) return std::nullopt;
  for (std::size_t i = 0; i < family_flags.size(); ++i)
    if ((family_flags[i] & 7u) == 4u) return static_cast<std::uint32_t>(i);
  return std::nullopt;
}

Capabilities choose_capabilities(const DeviceFacts& d, const VkSwitches& s) {
  Capabilities c;
  c.timestamp_period = d.timestamp_period;
  c.integrated = d.device_type == kTypeIntegrated;
  c.buffer_tail = d.device_type == kTypeCpu ? kCpuBufferTail : 0;
  c.amd = d.vendor_id == kVendorAmd;
  c.subgroup = choose_subgroup(d);
  c.subgroup64 = d.min_subgroup >= 64;
  c.max_workgroups = d.max_workgroups;
  c.memory_budget = d.has_memory_budget;
  // Chosen before the MoE prefetch and tiled prefill answers, which both depend on it.
  const CoopChoice coop = choose_coop(d, s);
  c.coop_f16 = coop.f16;
  c.int8_coop_k = coop.int8_k;
  c.coop_edge = coop.edge;
  c.int8_dot = choose_int8_dot(d, s);
  c.no_moe_prefetch = choose_no_moe_prefetch(d, coop);
  c.tiled_prefill = choose_tiled_prefill(d, c.coop_f16, s);
  // Both the extension and its feature are needed; an AMD device lacking either is marked so that
  // its absence can be reported.
  if (d.has_device_coherent && d.device_coherent_feature) c.device_coherent = true;
  else if (c.amd) c.amd_no_coherent = true;
  c.conditional_rendering = d.has_conditional_rendering && !s.no_cond && d.conditional_rendering_feature;
  c.pipeline_stats = s.stats && d.has_pipeline_executable;
  return c;
}

std::string capability_line(const DeviceFacts& d, const Capabilities& c) {
  std::string coherent;
  if (c.amd_no_coherent) coherent = ", device-coherent memory no";
  else if (c.device_coherent) coherent = ", device-coherent memory yes";
  // K is 16 for both the 8x8x8 and 16x16x16 shapes, so the edge tells them apart.
  const char* i8 = c.int8_coop_k == 32   ? "yes (16x16x32)"
                   : c.int8_coop_k == 0 ? "no"
                   : c.coop_edge == 8   ? "yes (8x8x8)"
                                        : "yes (16x16x16)";
  return fmt::format(
      "vulkan: {} ({} {}){}, cooperative matrix f16 {} int8 {}, int8 dot product {}, conditional rendering {}, "
      "maxComputeSharedMemorySize {}",
      d.name, d.driver_name, d.driver_info, coherent, c.coop_f16 ? "yes" : "no", i8, c.int8_dot ? "yes" : "no",
      c.conditional_rendering ? "yes" : "no", c.smem_limit);
}

std::string prefill_line(const Capabilities& c) {
  return fmt::format("vulkan: prefill attention: {} (no cooperative matrices)", c.tiled_prefill ? "tiled" : "per-query");
}

}  // namespace torvex::vulkan

// The pure decisions of opening: screening, the index order shared with
// CUDA, the optional parts, the shared-memory limit, the printed lines,
// memory kinds, push-constant packing and the profiler's labels and report.
#include <gtest/gtest.h>

#include "vulkan/device.hpp"
#include "vulkan/facts.hpp"
#include "vulkan/modules.hpp"
#include "vulkan/plans.hpp"

namespace torvex::vulkan {
namespace {

// A device that passes screening on its own merits: Vulkan 1.3, packed as major << 22 and minor <<
// 12, and a subgroup range that includes 32. Tests change one aspect at a time. Vendor, driver id
// and cooperative matrices are left at their defaults, so tests of optional parts must set them.
DeviceFacts good_gpu() {
  DeviceFacts d;
  d.name = "Test GPU";
  d.device_type = kTypeDiscrete;
  d.api_version = (1u << 22) | (3u << 12);
  d.min_subgroup = 32;
  d.max_subgroup = 64;
  d.subgroup_size = 32;
  d.required_size_in_compute = true;
  d.subgroup_in_compute = d.subgroup_arithmetic = d.subgroup_shuffle = true;
  d.features.fill(true);
  d.max_shared_memory = 49152;
  d.max_invocations = 1024;
  d.driver_name = "drv";
  d.driver_info = "1.0";
  return d;
}

TEST(Screening, ReasonsInOrder) {
  struct Case {
    const char* what;
    void (*change)(DeviceFacts&);
    std::optional<std::string> reason;
  };
  // The CPU case also has version 0, yet the device type is reported, which fixes the order of
  // those two checks. Width 32 must lie in the range and be selectable in compute shaders;
  // otherwise the width must be fixed at 64. That is why 64 to 128 fails although it contains 64.
  // Several missing features are joined in one reason.
  const Case cases[] = {
      {"good", [](DeviceFacts&) {}, std::nullopt},
      {"cpu", [](DeviceFacts& d) { d.device_type = kTypeCpu; d.api_version = 0; }, "a CPU device"},
      {"old", [](DeviceFacts& d) { d.api_version = (1u << 22) | (2u << 12); }, "Vulkan 1.3 is needed"},
      {"fixed 64", [](DeviceFacts& d) { d.min_subgroup = d.max_subgroup = d.subgroup_size = 64; }, std::nullopt},
      {"64 to 128", [](DeviceFacts& d) { d.min_subgroup = 64; d.max_subgroup = 128; },
       "subgroup size 32 or fixed size 64 is needed (it has 64-128)"},
      {"only 16", [](DeviceFacts& d) { d.min_subgroup = d.max_subgroup = d.subgroup_size = 16; },
       "subgroup size 32 or fixed size 64 is needed (it has 16-16)"},
      {"no required stage", [](DeviceFacts& d) { d.required_size_in_compute = false; },
       "subgroup size 32 or fixed size 64 is needed (it has 32-64)"},
      {"no shuffle", [](DeviceFacts& d) { d.subgroup_shuffle = false; },
       "subgroup arithmetic and shuffle in compute shaders are needed"},
      {"two features", [](DeviceFacts& d) { d.features[12] = false; d.features[1] = false; },
       "missing shaderInt64, shaderIntegerDotProduct"},
  };
  for (const Case& c : cases) {
    DeviceFacts d = good_gpu();
    c.change(d);
    EXPECT_EQ(screen_device(d, false), c.reason) << c.what;
  }
}

// The second argument of screen_device is the permission to admit test devices. It lifts both
// objections to this one, its type and its width of 8, and the note names both so that the printed
// line explains why the device is usable.
TEST(Screening, AdmissionTakesCpuDevicesWithNarrowFixedSubgroups) {
  DeviceFacts lvp = good_gpu();
  lvp.name = "llvmpipe";
  lvp.device_type = kTypeCpu;
  lvp.min_subgroup = lvp.max_subgroup = lvp.subgroup_size = 8;
  EXPECT_EQ(screen_device(lvp, false), "a CPU device");
  EXPECT_EQ(screen_device(lvp, true), std::nullopt);
  EXPECT_TRUE(needs_admission(lvp));
  EXPECT_EQ(admission_note(lvp),
            "note: TORVEX_VK_ALLOW_CPU admits llvmpipe (a CPU device, fixed subgroup size 8); it is a test device, "
            "not a GPU");
  // An admitted device runs at its only width, 8. The choice is marked as required, unlike the
  // fixed width of 64 further down, which needs no request.
  const SubgroupChoice sg = choose_subgroup(lvp);
  EXPECT_EQ(sg.size, 8u);
  EXPECT_TRUE(sg.required);
  // A GPU whose sizes vary below 32 stays refused.
  DeviceFacts narrow = good_gpu();
  narrow.min_subgroup = 4;
  narrow.max_subgroup = 16;
  EXPECT_TRUE(screen_device(narrow, true).has_value());
  EXPECT_FALSE(needs_admission(good_gpu()));
  EXPECT_EQ(choose_subgroup(good_gpu()).size, 32u);
  DeviceFacts wide = good_gpu();
  wide.min_subgroup = wide.max_subgroup = wide.subgroup_size = 64;
  EXPECT_EQ(choose_subgroup(wide).size, 64u);
  EXPECT_FALSE(choose_subgroup(wide).required);
}

// A required width covers at most maxComputeWorkgroupSubgroups subgroups a
// workgroup: lavapipe's 8 lanes times 32 subgroups is 256 invocations, so
// its 1024-invocation pipelines run at its only width without naming it; a
// device with a range of widths always names the one chosen.
TEST(Screening, RequiredSubgroupSizeWithinTheSubgroupLimit) {
  DeviceFacts lvp = good_gpu();
  lvp.min_subgroup = lvp.max_subgroup = lvp.subgroup_size = 8;
  lvp.max_workgroup_subgroups = 32;
  // At 8 lanes, 256 invocations are 32 subgroups, which is exactly the limit, while 1024 would be
  // 128. Leaving the width unnamed is harmless here because the device has no other.
  const SubgroupChoice fixed = choose_subgroup(lvp);
  EXPECT_TRUE(names_subgroup_size(fixed, 256));
  EXPECT_FALSE(names_subgroup_size(fixed, 1024));
  EXPECT_TRUE(names_subgroup_size(fixed, 0));  // the size is not known
  DeviceFacts range = good_gpu();
  range.max_workgroup_subgroups = 8;
  // At width 32 these 1024 invocations are 32 subgroups, above the limit of 8, but the width is
  // still named: on a device with several widths the driver could otherwise pick another one.
  EXPECT_TRUE(names_subgroup_size(choose_subgroup(range), 1024));
  DeviceFacts wide = good_gpu();
  wide.min_subgroup = wide.max_subgroup = wide.subgroup_size = 64;
  EXPECT_FALSE(names_subgroup_size(choose_subgroup(wide), 64));
}

// The name is cut at the first NUL, and what follows is ignored. An array without a NUL gives the
// fallback, not a name of unknown length, and a byte that is not valid UTF-8 becomes the
// replacement character.
TEST(Screening, DeviceNames) {
  const char with_nul[6] = {'G', 'P', 'U', '\0', 'x', 'y'};
  EXPECT_EQ(decode_device_name(with_nul, "?"), "GPU");
  const char no_nul[3] = {'a', 'b', 'c'};
  EXPECT_EQ(decode_device_name(no_nul, "?"), "?");
  const char bad[4] = {'A', '\xff', 'B', '\0'};
  // The literal is split in two because a hex escape takes as many hex digits as follow it, and
  // the letter B is one.
  EXPECT_EQ(decode_device_name(bad, "?"), "A\xef\xbf\xbd" "B");
}

// Identifiers that differ in the first byte are enough here, since matching compares whole values.
DeviceUuid uuid(std::uint8_t v) {
  DeviceUuid u{};
  u[0] = v;
  return u;
}

TEST(IndexOrder, FollowsCuda) {
  using Cuda = std::vector<std::optional<DeviceUuid>>;
  // The position in the result is the index the user sees, and the value is the place in the
  // Vulkan list, or nothing if no Vulkan device belongs there.
  struct Case {
    const char* what;
    std::vector<DeviceUuid> vulkan;
    Cuda cuda;
    std::vector<std::optional<std::size_t>> want;
  };
  // With A and B in CUDA order and B first in Vulkan, index 0 must be Vulkan device 1. A CUDA
  // device whose twin is absent keeps its empty place, so later numbers do not shift. CUDA entries
  // without a UUID are filled by unmatched Vulkan devices in order: in the mixed case, 7 takes the
  // first place, 0xA matches the second and 8 is appended.
  const Case cases[] = {
      {"no CUDA", {uuid(1), uuid(2)}, {}, {0, 1}},
      {"B listed first", {uuid(0xB), uuid(0xA)}, {uuid(0xA), uuid(0xB)}, {1, 0}},
      {"Vulkan-only last", {uuid(9), uuid(0xA)}, {uuid(0xA)}, {1, 0}},
      {"rejected twin", {uuid(0xB)}, {uuid(0xA), uuid(0xB)}, {std::nullopt, 0}},
      {"no UUIDs from CUDA", {uuid(1), uuid(2), uuid(3)}, {std::nullopt, std::nullopt}, {0, 1, 2}},
      {"mixed", {uuid(7), uuid(0xA), uuid(8)}, {std::nullopt, uuid(0xA)}, {0, 1, 2}},
      {"more CUDA than Vulkan", {uuid(7)}, {std::nullopt, std::nullopt}, {0, std::nullopt}},
  };
  for (const Case& c : cases) EXPECT_EQ(index_order(c.vulkan, c.cuda), c.want) << c.what;
}

// Discrete devices come before integrated ones, and CPU devices last. The two discrete devices
// keep the order in which they were listed, so equal types must not be reshuffled.
TEST(IndexOrder, CandidatesByDeviceType) {
  std::vector<Candidate> c = {{"cpu", kTypeCpu, {}, 0},
                              {"igpu", kTypeIntegrated, {}, 1},
                              {"d1", kTypeDiscrete, {}, 2},
                              {"d2", kTypeDiscrete, {}, 3}};
  order_candidates(c);
  EXPECT_EQ(c[0].name, "d1");
  EXPECT_EQ(c[1].name, "d2");
  EXPECT_EQ(c[2].name, "igpu");
  EXPECT_EQ(c[3].name, "cpu");
}

TEST(OptionalParts, CooperativeMatrices) {
  DeviceFacts d = good_gpu();
  d.has_coop_matrix = true;
  // The three sizes come first, then the component types and the scope. The two int8 shapes differ
  // in the third size alone, which is the K that int8_k reports.
  const CoopShape f16{16, 16, 16, kComponentF16, kComponentF16, kComponentF32, kComponentF32, kScopeSubgroup};
  const CoopShape i8k16{16, 16, 16, kComponentS8, kComponentS8, kComponentS32, kComponentS32, kScopeSubgroup};
  const CoopShape i8k32{16, 16, 32, kComponentS8, kComponentS8, kComponentS32, kComponentS32, kScopeSubgroup};
  VkSwitches s;
  d.coop_shapes = {i8k16, i8k32};
  EXPECT_FALSE(choose_coop(d, s).f16);  // no f16 shape: nothing
  // When both int8 shapes are offered, K 32 is preferred. The f16 shape has to be present for any
  // of this to count.
  d.coop_shapes = {f16, i8k16, i8k32};
  EXPECT_EQ(choose_coop(d, s).int8_k, 32u);
  d.coop_shapes = {f16, i8k16};
  EXPECT_EQ(choose_coop(d, s).int8_k, 16u);
  // The narrow switch drops the int8 products and leaves f16 on, while the wide one below drops
  // both. The switches add up in this variable, so the later checks use a fresh one.
  s.no_coop_i8 = true;
  EXPECT_TRUE(choose_coop(d, s).f16);
  EXPECT_EQ(choose_coop(d, s).int8_k, 0u);
  s.no_coop = true;
  EXPECT_FALSE(choose_coop(d, s).f16);
  VkSwitches none;
  // A device with only 8x8x8 shapes (lavapipe) runs the kernels on 8x8
  // tiles, its int8 products through the K-16 kernels; the 16x16 shapes win
  // where both are offered.
  const CoopShape f16e8{8, 8, 8, kComponentF16, kComponentF16, kComponentF32, kComponentF32, kScopeSubgroup};
  const CoopShape i8e8{8, 8, 8, kComponentS8, kComponentS8, kComponentS32, kComponentS32, kScopeSubgroup};
  d.coop_shapes = {f16e8, i8e8};
  EXPECT_EQ(choose_coop(d, none).edge, 8u);
  EXPECT_EQ(choose_coop(d, none).int8_k, 16u);
  d.coop_shapes = {f16e8};
  EXPECT_EQ(choose_coop(d, none).int8_k, 0u);
  d.coop_shapes = {f16e8, i8e8, f16, i8k32};
  EXPECT_EQ(choose_coop(d, none).edge, 16u);
  EXPECT_EQ(choose_coop(d, none).int8_k, 32u);
  d.coop_shapes = {f16, i8e8};
  EXPECT_EQ(choose_coop(d, none).int8_k, 0u);  // int8 only at the edge of the f16 shape
  d.min_subgroup = 64;
  EXPECT_FALSE(choose_coop(d, none).f16);  // fixed 64-wide subgroups never use them
}

// A device that offers cooperative matrices is recorded with them: the
// capability line says so, the prompt attention takes the cooperative kernel
// rather than the tiled one (over turbo caches the per-query one), and an AMD
// GPU without the K-32 int8 shape gives up its MoE prefetch.
TEST(OptionalParts, CooperativeMatricesAndTheirKernels) {
  DeviceFacts d = good_gpu();
  d.vendor_id = kVendorAmd;
  d.has_device_coherent = d.device_coherent_feature = true;
  d.has_coop_matrix = true;
  d.coop_shapes = {{16, 16, 16, kComponentF16, kComponentF16, kComponentF32, kComponentF32, kScopeSubgroup},
                   {16, 16, 16, kComponentS8, kComponentS8, kComponentS32, kComponentS32, kScopeSubgroup}};
  AttnPrefillArgs a;
  a.t = 10, a.nh = 16, a.nkv = 2, a.hd = 128;
  // Feeds the chosen capabilities into the planner, so the test covers the path from device facts
  // to the kernel that is recorded, not the choice alone.
  auto prefill_kernel = [&](const Capabilities& c, bool turbo) {
    PlanFacts f;
    f.coop_f16 = c.coop_f16;
    f.int8_coop_k = c.int8_coop_k;
    f.turbo_kv = turbo;
    return std::string(plan_attn_prefill(f, c.tiled_prefill, a, 0, 0).value().chunks.at(0).pipeline);
  };

  const Capabilities with = choose_capabilities(d, {});
  EXPECT_TRUE(with.coop_f16);
  EXPECT_EQ(with.int8_coop_k, 16u);
  EXPECT_EQ(with.coop_edge, 16u);
  EXPECT_FALSE(with.tiled_prefill);
  // The K-16 shape is present but K-32 is not, and on an AMD device that is enough to switch the
  // prefetch off.
  EXPECT_TRUE(with.no_moe_prefetch);
  EXPECT_NE(capability_line(d, with).find("cooperative matrix f16 yes int8 yes (16x16x16)"), std::string::npos);
  EXPECT_EQ(prefill_kernel(with, false), "attn_prefill_128");
  EXPECT_EQ(prefill_kernel(with, true), "attn_prefill_dp");

  // The printed shape follows the tile edge of 8, although such int8 products go through the K-16
  // kernels.
  d.coop_shapes = {{8, 8, 8, kComponentF16, kComponentF16, kComponentF32, kComponentF32, kScopeSubgroup},
                   {8, 8, 8, kComponentS8, kComponentS8, kComponentS32, kComponentS32, kScopeSubgroup}};
  EXPECT_NE(capability_line(d, choose_capabilities(d, {})).find("cooperative matrix f16 yes int8 yes (8x8x8)"),
            std::string::npos);

  // Switching cooperative matrices off makes the tiled kernel available again, so exactly one of
  // the two serves the prompt.
  VkSwitches off;
  off.no_coop = true;
  const Capabilities without = choose_capabilities(d, off);
  EXPECT_FALSE(without.coop_f16);
  EXPECT_EQ(without.coop_edge, 0u);
  EXPECT_TRUE(without.tiled_prefill);
  EXPECT_NE(capability_line(d, without).find("cooperative matrix f16 no int8 no"), std::string::npos);
  EXPECT_EQ(prefill_kernel(without, false), "attn_prefill_tile");
}

TEST(OptionalParts, DotProductsPrefetchTilesAndLimit) {
  DeviceFacts d = good_gpu();
  VkSwitches s;
  EXPECT_FALSE(choose_int8_dot(d, s));
  // The RADV driver gets dot products by default, and the unset driver id does not. The switch
  // overrides either default: "0" turns them off on RADV, and "yes" turns them on for the other.
  d.driver_id = kDriverRadv;
  EXPECT_TRUE(choose_int8_dot(d, s));
  s.dp4 = "0";
  EXPECT_FALSE(choose_int8_dot(d, s));
  d.driver_id = 0;
  s.dp4 = "yes";
  EXPECT_TRUE(choose_int8_dot(d, s));

  DeviceFacts amd = good_gpu();
  // On AMD the device name decides when there is no cooperative matrix shape: the RX 7900 gives up
  // the prefetch and the RX 9070 keeps it. A shape found takes part too: K 16 gives the prefetch
  // up and K 32 keeps it. An integrated device gives it up whatever its name, and another vendor's
  // similar name has no effect.
  amd.vendor_id = kVendorAmd;
  amd.name = "AMD Radeon RX 7900 XTX";
  EXPECT_TRUE(choose_no_moe_prefetch(amd, {}));
  amd.name = "AMD Radeon RX 9070";
  EXPECT_FALSE(choose_no_moe_prefetch(amd, {}));
  EXPECT_TRUE(choose_no_moe_prefetch(amd, {true, 16}));
  EXPECT_FALSE(choose_no_moe_prefetch(amd, {true, 32}));
  amd.device_type = kTypeIntegrated;
  EXPECT_TRUE(choose_no_moe_prefetch(amd, {}));
  DeviceFacts other = good_gpu();
  other.name = "RX 7";
  EXPECT_FALSE(choose_no_moe_prefetch(other, {}));

  VkSwitches none;
  // Tiled prefill needs three things: no cooperative matrices, no request for the old kernel, and
  // enough shared memory. 49152 bytes suffice and 16384 do not.
  EXPECT_TRUE(choose_tiled_prefill(d, false, none));
  EXPECT_FALSE(choose_tiled_prefill(d, true, none));
  VkSwitches old;
  old.dp_old = true;
  EXPECT_FALSE(choose_tiled_prefill(d, false, old));
  d.max_shared_memory = 16384;
  EXPECT_FALSE(choose_tiled_prefill(d, false, none));

  // For this driver the limit is taken as 49152 although the device reports 32768. An explicit
  // switch value overrides that figure as well.
  DeviceFacts amdpro = good_gpu();
  amdpro.driver_id = kDriverAmdProprietary;
  amdpro.max_shared_memory = 32768;
  EXPECT_EQ(*choose_smem_limit(amdpro, none), 49152u);
  VkSwitches lim;
  lim.smem_limit = "65536";
  EXPECT_EQ(*choose_smem_limit(amdpro, lim), 65536u);
  // A malformed limit is an error and not a reason to use the default, unlike the attention
  // budget. The whole text must be decimal digits that fit 32 bits; 4294967296 is one too large.
  // The error carries just the variable's name.
  for (const char* bad : {"", "1e4", "-1", "4294967296", " 5"}) {
    lim.smem_limit = bad;
    auto r = choose_smem_limit(amdpro, lim);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "TORVEX_VK_SMEM_LIMIT") << bad;
  }
}

TEST(OptionalParts, TransferQueue) {
  VkSwitches s;
  const std::uint32_t lavapipe[] = {7};
  EXPECT_EQ(choose_transfer_family(lavapipe, s), std::nullopt);
  // The family wanted offers transfer without graphics or compute. Index 2 qualifies in spite of
  // its sparse bit and comes before index 3; a device whose single family does everything has none
  // to give.
  const std::uint32_t gpu[] = {7, 6, 4 | 8, 4};  // graphics+compute+transfer, compute+transfer, transfer+sparse, transfer
  EXPECT_EQ(choose_transfer_family(gpu, s), 2u);
  s.no_tq = true;
  EXPECT_EQ(choose_transfer_family(gpu, s), std::nullopt);
}

TEST(Lines, CapabilityAndPrefill) {
  DeviceFacts d = good_gpu();
  Capabilities c;
  c.smem_limit = 49152;
  EXPECT_EQ(capability_line(d, c),
            "vulkan: Test GPU (drv 1.0), cooperative matrix f16 no int8 no, int8 dot product no, conditional "
            "rendering no, maxComputeSharedMemorySize 49152");
  // Device-coherent memory is mentioned only when one of its two flags is set; with both clear, as
  // above, the line leaves the item out instead of printing "no".
  c.amd_no_coherent = true;
  c.coop_f16 = true;
  c.int8_coop_k = 16;
  c.int8_dot = true;
  c.conditional_rendering = true;
  EXPECT_EQ(capability_line(d, c),
            "vulkan: Test GPU (drv 1.0), device-coherent memory no, cooperative matrix f16 yes int8 yes (16x16x16), "
            "int8 dot product yes, conditional rendering yes, maxComputeSharedMemorySize 49152");
  c.amd_no_coherent = false;
  c.device_coherent = true;
  c.int8_coop_k = 32;
  EXPECT_NE(capability_line(d, c).find("(drv 1.0), device-coherent memory yes, cooperative matrix f16 yes int8 yes (16x16x32)"),
            std::string::npos);
  c.tiled_prefill = true;
  EXPECT_EQ(prefill_line(c), "vulkan: prefill attention: tiled (no cooperative matrices)");
  c.tiled_prefill = false;
  EXPECT_EQ(prefill_line(c), "vulkan: prefill attention: per-query (no cooperative matrices)");
}

TEST(Memory, KindsAndTypeMatching) {
  using F = VkMemoryPropertyFlags;
  // Each list is tried from the best kind to the last resort. 0x1 is device-local, 0x2
  // host-visible, 0x4 host-coherent and 0x8 host-cached, so 0xe followed by 0x6 asks for cached
  // host memory first and then does without. The AMD coherent bits 0xc0 lead the pinned list only
  // when the last argument allows them.
  EXPECT_EQ(memory_kind_lists(MemoryKind::DeviceLocal, false, false), (std::vector<F>{0x1}));
  EXPECT_EQ(memory_kind_lists(MemoryKind::DeviceLocal, true, false), (std::vector<F>{0x1, 0xe, 0x6}));
  EXPECT_EQ(memory_kind_lists(MemoryKind::Staging, false, false), (std::vector<F>{0xe, 0x6}));
  EXPECT_EQ(memory_kind_lists(MemoryKind::Pinned, false, false), (std::vector<F>{0x7, 0xe, 0x6}));
  EXPECT_EQ(memory_kind_lists(MemoryKind::Pinned, false, true), (std::vector<F>{0xc7, 0xc6, 0x7, 0xe, 0x6}));
  VkPhysicalDeviceMemoryProperties p{};
  p.memoryTypeCount = 3;
  p.memoryTypes[0].propertyFlags = 0x1;
  p.memoryTypes[1].propertyFlags = 0x7 | 0xc0;  // AMD coherent
  p.memoryTypes[2].propertyFlags = 0x7;
  EXPECT_EQ(match_memory_type(p, 0x7, 0x7, 0), 2u);  // the coherent type is not taken unless wanted
  EXPECT_EQ(match_memory_type(p, 0x7, 0xc7, 0), 1u);
  // The mask 0x3 permits types 0 and 1. Type 0 lacks the host bits and type 1 has AMD bits that
  // were not asked for, so nothing is left.
  EXPECT_EQ(match_memory_type(p, 0x3, 0x7, 0), std::nullopt);  // type 2 not allowed
  EXPECT_EQ(match_memory_type(p, 0x7, 0x1, 1), 2u);  // the scan starts at 1 and skips the AMD type
}

TEST(PushConstants, Packing) {
  // The 64-bit values are aligned to 8 bytes, as in the shader's block: the 32-bit value at 0 is
  // followed by four bytes of padding, and the next ones start at 8, 16 and 24. The padding is
  // zero, so equal arguments give equal bytes.
  const PushArg args[] = {push_u32(0x11111111), push_u64(0x2222222222222222), push_u32(0x33333333),
                          push_u64(0x4444444444444444)};
  const auto p = pack_push_args(args);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->size, 32u);
  std::uint32_t w[8];
  std::memcpy(w, p->data.data(), 32);
  EXPECT_EQ(w[0], 0x11111111u);
  EXPECT_EQ(w[1], 0u);
  EXPECT_EQ(w[2], 0x22222222u);
  EXPECT_EQ(w[4], 0x33333333u);
  EXPECT_EQ(w[5], 0u);
  EXPECT_EQ(w[7], 0x44444444u);
  // Sixteen addresses fill the 128 bytes exactly. One more word fails, and the size that would
  // have been needed, 132, is still reported for the error message.
  std::vector<PushArg> sixteen(16, push_u64(1));
  EXPECT_EQ(pack_push_args(sixteen)->size, 128u);
  sixteen.push_back(push_u32(1));
  std::uint32_t over = 0;
  EXPECT_FALSE(pack_push_args(sixteen, &over));
  EXPECT_EQ(over, 132u);
  const PushArg f[] = {push_f32(1.0f), push_f64(0.5)};
  const auto pf = pack_push_args(f);
  float one;
  double half;
  std::memcpy(&one, pf->data.data(), 4);
  std::memcpy(&half, pf->data.data() + 8, 8);
  EXPECT_EQ(one, 1.0f);
  EXPECT_EQ(half, 0.5);
  EXPECT_EQ(pf->size, 16u);
}

TEST(Profiler, Labels) {
  // The second constant is the GGML type id: 8 is Q8_0, 11 is Q3_K and 12 is Q4_K. Q4_K gets no
  // suffix, so a plain label means that type or no type at all. A list with a single constant has
  // no type to read, and rms_norm ignores the value because its constants do not describe weights.
  const std::uint32_t q8[] = {0, 8}, k12[] = {0, 12}, q3[] = {0, 11}, one[] = {11};
  EXPECT_EQ(profile_label("gemv_q", q8), "gemv_q:Q8_0");
  EXPECT_EQ(profile_label("gemv_q", k12), "gemv_q");
  EXPECT_EQ(profile_label("moe_down_combine", q3), "moe_down_combine:Q3_K");
  EXPECT_EQ(profile_label("moe_gemv_q", one), "moe_gemv_q");
  EXPECT_EQ(profile_label("rms_norm", q3), "rms_norm");
}

TEST(Profiler, WindowsAndReport) {
  std::unordered_map<std::string, ProfileStat> stats;
  // Without any samples the report is the header alone, and no share of a zero total is computed.
  EXPECT_EQ(profile_report(stats, 1.0f), "vulkan prof (timestampPeriod = 1.00 ns, active kernel sum = 0.00 ms):\n");
  const std::vector<std::string> labels = {"add", "gemv_q", "add"};
  // add 1000 ticks, gap 500, gemv_q 3000, gap 0, add: end below start counts 0.
  const std::uint64_t stamps[] = {0, 1000, 1500, 4500, 4500, 4400};
  add_profile_window(stats, labels, stamps);
  EXPECT_EQ(stats["add"].ticks, 1000u);
  EXPECT_EQ(stats["add"].calls, 2u);
  EXPECT_EQ(stats["_barrier_gap"].ticks, 500u);
  EXPECT_EQ(stats["_barrier_gap"].calls, 2u);
  stats["_barrier_gap"].ticks = 10000;  // the gap row may pass 100%
  // At 2 ns a tick the kernels sum to (1000 + 3000) x 2 = 8000 ns. The gap is left out of that
  // sum, so its own 20000 ns read as 250%. Rows are sorted by time, longest first, and the last
  // column is the time for one call.
  EXPECT_EQ(profile_report(stats, 2.0f),
            "vulkan prof (timestampPeriod = 2.00 ns, active kernel sum = 0.01 ms):\n"
            "prof _barrier_gap                  0.02 ms 250.0%       2 calls    10.00 us\n"
            "prof gemv_q                        0.01 ms  75.0%       1 calls     6.00 us\n"
            "prof add                           0.00 ms  25.0%       2 calls     1.00 us\n");
}

}  // namespace
}  // namespace torvex::vulkan

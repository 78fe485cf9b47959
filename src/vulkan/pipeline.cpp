// Compute pipelines from the embedded SPIR-V modules, push-constant
// packing, the dispatch recorder and the per-kernel profiler.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "vulkan/device.hpp"

namespace torvex::vulkan {

// The float's bits are kept unchanged in the low half of the 64-bit word, and the size of 4 tells
// pack_push_args to copy just those bytes.
PushArg push_f32(float v) { return {std::bit_cast<std::uint32_t>(v), 4}; }
PushArg push_f64(double v) { return {std::bit_cast<std::uint64_t>(v), 8}; }

// Packs the arguments in order, with each 8-byte one starting at a multiple of 8 so that offsets
// match the shader's 64-bit members. A 4-byte argument followed by an 8-byte one gives offsets 0
// and 8 and a size of 16. No argument may be reordered without changing the shader's block.
std::optional<PushBytes> pack_push_args(std::span<const PushArg> args, std::uint32_t* overflow) {
  PushBytes p;
  std::uint32_t size = 0;
  for (const PushArg& a : args) {
    if (a.size == 8) size = (size + 7) / 8 * 8;
    // An argument that would pass 128 bytes is not copied, but the size keeps growing, so the
    // caller gets the full length needed and not just the point where it ran out.
    if (size + a.size <= 128) std::memcpy(p.data.data() + size, &a.bits, a.size);
    size += a.size;
  }
  if (size > 128) {
    if (overflow) *overflow = size;
    return std::nullopt;
  }
  p.size = size;
  return p;
}

// The values are folded in one after another, so their order counts: {1, 2} and {2, 1} are
// different pipelines and normally hash apart.
std::size_t PipelineKeyHash::operator()(const PipelineKeyView& k) const {
  std::size_t h = std::hash<std::string_view>()(k.name);
  for (std::uint32_t v : k.values) h = h * 1000003u ^ std::hash<std::uint32_t>()(v);
  return h;
}

DeviceSpec device_spec(const VulkanDevice& d) {
  DeviceSpec s;
  s.subgroup_size = d.caps.subgroup.size;
  s.amd = d.caps.amd ? 1 : 0;
  s.subgroup64 = d.caps.subgroup64 ? 1 : 0;
  s.kv_k = d.caps.kv_k;
  s.kv_v = d.caps.kv_v;
  return s;
}

// The built-in table is searched first, so an extra module with the name of a built-in one is not
// picked. The result is null when neither holds the name.
const SpirvModule* vk_find_module(const VulkanDevice& d, std::string_view name) {
  if (const SpirvModule* m = find_module(vk_module_table(), name)) return m;
  return find_module(d.options.extra_modules, name);
}

namespace {

// The invocations of a module's workgroup (OpExecutionMode LocalSize, or
// LocalSizeId over constants evaluated with the pipeline's values); 0 when
// the module declares none that can be evaluated.
std::uint64_t declared_invocations(const SpirvModule& mod, std::span<const std::uint32_t> words,
                                   std::span<const std::uint32_t> values, const DeviceSpec& device) {
  // Instructions start after the five-word SPIR-V header. Each first word holds the instruction's
  // length in its high half and the opcode in its low half.
  for (std::size_t i = 5; i < words.size();) {
    const std::uint32_t n = words[i] >> 16, op = words[i] & 0xffffu;
    // A zero length would loop forever and one past the end would read outside the words, so
    // either ends the scan with a result of 0.
    if (n == 0 || i + n > words.size()) break;
    if (op == 16 && n >= 6 && words[i + 2] == 17)
      return std::uint64_t{words[i + 3]} * words[i + 4] * words[i + 5];
    if (op == 331 && n >= 6 && words[i + 2] == 38) {
      auto info = spv_walk(mod.bytes);
      if (!info) return 0;
      const SpecMap spec = spv_spec_map(values, device);
      std::uint64_t total = 1;
      // The three operands are ids of constants, not sizes, so each is evaluated with the caller's
      // values and the device's own constants before it is multiplied in.
      for (std::size_t k = 3; k < 6; ++k) {
        auto v = spv_eval_constant(*info, words[i + k], spec);
        if (!v) return 0;
        total *= *v;
      }
      return total;
    }
    i += n;
  }
  return 0;
}


std::string statistic_value(const VkPipelineExecutableStatisticKHR& s) {
  switch (s.format) {
    case VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_INT64_KHR: return fmt::format("{}", s.value.i64);
    case VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_FLOAT64_KHR: return fmt::format("{}", s.value.f64);
    default: return fmt::format("{}", s.value.u64);
  }
}

// Prints the driver's statistics for the pipeline's first executable as a single line on stderr.
// The pipeline must have been created with the capture-statistics flag, which vk_pipeline sets
// under the same capability that leads here.
Result<void> print_statistics(VulkanDevice& d, VkPipeline pipeline, std::string_view name,
                              std::span<const std::uint32_t> values) {
  auto info = vk_struct<VkPipelineExecutableInfoKHR>(VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_INFO_KHR);
  info.pipeline = pipeline;
  info.executableIndex = 0;
  std::uint32_t count = 0;
  // The first call only asks for the count. Each element then needs its sType set before the
  // second call fills the array.
  TRY(vk_check(d.fn.vkGetPipelineExecutableStatisticsKHR(d.device, &info, &count, nullptr)));
  std::vector<VkPipelineExecutableStatisticKHR> stats(count, vk_struct<VkPipelineExecutableStatisticKHR>(VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_STATISTIC_KHR));
  TRY(vk_check(d.fn.vkGetPipelineExecutableStatisticsKHR(d.device, &info, &count, stats.data())));
  std::string joined;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (i) joined += ", ";
    joined += fmt::format("{} {}", stats[i].name, statistic_value(stats[i]));
  }
  const std::string line = fmt::format("vk stats {} [{}]: {}\n", name, fmt::join(values, ", "), joined);
  std::fwrite(line.data(), 1, line.size(), stderr);
  return {};
}

}  // namespace

Result<VkPipeline> vk_pipeline(VulkanDevice& d, std::string_view name, std::span<const std::uint32_t> values) {
  if (auto it = d.pipelines.find(PipelineKeyView{name, values}); it != d.pipelines.end()) return it->second;
  const SpirvModule* mod = vk_find_module(d, name);
  if (!mod) return fail("no Vulkan kernel {}", name);
  // A one-element table makes the shared-memory check look at the very module found above,
  // including one from the extra modules. It runs before any Vulkan object exists, so a failure
  // leaves nothing to release.
  const SpirvModule table[] = {*mod};
  TRY(spv_shared_memory(table, name, values, device_spec(d), d.caps.smem_limit));

  if (mod->bytes.size() % 4 != 0) return fail("input length not divisible by 4");
  std::vector<std::uint32_t> words(mod->bytes.size() / 4);
  std::memcpy(words.data(), mod->bytes.data(), mod->bytes.size());
  // A magic number read backwards means the module was stored in the other byte order, so every
  // word is swapped before the normal check.
  if (!words.empty() && words[0] == 0x03022307)
    for (std::uint32_t& w : words) w = __builtin_bswap32(w);
  if (words.empty() || words[0] != 0x07230203) return fail("input missing SPIR-V magic number");

  auto si = vk_struct<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
  si.codeSize = words.size() * 4;
  si.pCode = words.data();
  VkShaderModule shader = VK_NULL_HANDLE;
  TRY(vk_check(d.fn.vkCreateShaderModule(d.device, &si, nullptr, &shader)));

  // Constants 0.. from the caller, then 15 kv_k, 16 kv_v, 14 subgroup64,
  // 13 amd, 12 the subgroup width and 10 the cooperative-matrix edge.
  std::vector<std::uint32_t> data(values.begin(), values.end());
  std::vector<VkSpecializationMapEntry> entries;
  // The position of a value is its constant id. The device constants below start at id 10 and ids
  // must be unique within the map, so a kernel can take at most ten values from its caller.
  for (std::uint32_t i = 0; i < values.size(); ++i) entries.push_back({i, 4 * i, 4});
  const std::uint32_t m = static_cast<std::uint32_t>(values.size());
  const std::pair<std::uint32_t, std::uint32_t> appended[] = {{15, d.caps.kv_k},
                                                              {16, d.caps.kv_v},
                                                              {14, d.caps.subgroup64 ? 1u : 0u},
                                                              {13, d.caps.amd ? 1u : 0u},
                                                              {12, d.caps.subgroup.size},
                                                              {10, d.caps.coop_edge}};
  // With three caller values, id 15 lands at byte 12 and id 10 at byte 32, for 36 bytes in total.
  // Entries and data have to grow together, and both must be complete before the pointers below
  // are taken.
  for (std::uint32_t i = 0; i < 6; ++i) {
    entries.push_back({appended[i].first, 4 * (m + i), 4});
    data.push_back(appended[i].second);
  }
  VkSpecializationInfo spec{};
  spec.mapEntryCount = static_cast<std::uint32_t>(entries.size());
  spec.pMapEntries = entries.data();
  spec.dataSize = data.size() * 4;
  spec.pData = data.data();

  auto sub = vk_struct<VkPipelineShaderStageRequiredSubgroupSizeCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_REQUIRED_SUBGROUP_SIZE_CREATE_INFO);
  sub.requiredSubgroupSize = d.caps.subgroup.size;
  auto ci = vk_struct<VkComputePipelineCreateInfo>(VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO);
  ci.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  ci.stage.module = shader;
  ci.stage.pName = "main";
  ci.stage.pSpecializationInfo = &spec;
  // Full subgroups are requested whenever the capability is set, while the explicit width is
  // chained only if names_subgroup_size accepts it for the module's workgroup size. That size can
  // depend on the constants, hence the evaluation with these values.
  if (d.caps.subgroup.required) {
    if (names_subgroup_size(d.caps.subgroup, declared_invocations(*mod, words, values, device_spec(d)))) ci.stage.pNext = &sub;
    ci.stage.flags = VK_PIPELINE_SHADER_STAGE_CREATE_REQUIRE_FULL_SUBGROUPS_BIT;
  }
  ci.layout = d.layout;
  ci.basePipelineIndex = -1;
  if (d.caps.pipeline_stats) ci.flags |= VK_PIPELINE_CREATE_CAPTURE_STATISTICS_BIT_KHR;
  VkPipeline pipeline = VK_NULL_HANDLE;
  const VkResult r = d.fn.vkCreateComputePipelines(d.device, VK_NULL_HANDLE, 1, &ci, nullptr, &pipeline);
  // The shader module is needed only during pipeline creation, so it is released before the result
  // is checked and both outcomes free it.
  d.fn.vkDestroyShaderModule(d.device, shader, nullptr);
  if (r != VK_SUCCESS) return std::unexpected(vk_error(r).context(fmt::format("create pipeline {}", name)));
  if (d.caps.pipeline_stats) {
    auto s = print_statistics(d, pipeline, name, values);
    if (!s) {
      // The pipeline is not in the cache yet, so nothing else would release it on this path.
      d.fn.vkDestroyPipeline(d.device, pipeline, nullptr);
      return std::unexpected(std::move(s).error());
    }
  }
  d.pipelines.emplace(PipelineKey{std::string(name), std::vector<std::uint32_t>(values.begin(), values.end())},
                      pipeline);
  return pipeline;
}

// Records one kernel into the current command buffer. Too many push-constant bytes abort the
// process, because the argument list is fixed by the calling code, while a grid over the limit or
// a failed pipeline comes back as an error.
Result<void> vk_dispatch(VulkanDevice& d, std::string_view name, std::span<const std::uint32_t> values,
                         std::array<std::uint64_t, 3> groups, std::span<const PushArg> args) {
  std::uint32_t overflow = 0;
  const auto push = pack_push_args(args, &overflow);
  if (!push) {
    std::fprintf(stderr, "%.*s: %u bytes of push constants\n", static_cast<int>(name.size()), name.data(), overflow);
    std::abort();
  }
  const std::array<std::uint32_t, 3> counts = {static_cast<std::uint32_t>(groups[0]),
                                               static_cast<std::uint32_t>(groups[1]),
                                               static_cast<std::uint32_t>(groups[2])};
  const auto& lim = d.caps.max_workgroups;
  if (counts[0] > lim[0] || counts[1] > lim[1] || counts[2] > lim[2])
    return fail("{}: {}x{}x{} workgroups pass the device's limit of {}x{}x{}", name, counts[0], counts[1], counts[2],
                lim[0], lim[1], lim[2]);
  // The lock covers the pipeline cache, the command buffer and the profiler labels together, so
  // the commands of two dispatches cannot interleave.
  std::lock_guard lock(d.mu);
  CommandRecorder& rec = d.rec;
  const VkPipeline pipeline = TRY(vk_pipeline(d, name, values));
  // While capturing, commands go to the graph's own buffer and are not timed. The pipeline is
  // fetched first, so a failure there records nothing.
  const VkCommandBuffer cmd = rec.capturing ? rec.graph_cmd : TRY(vk_batch_cmd(d));
  d.fn.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
  if (push->size) d.fn.vkCmdPushConstants(cmd, d.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, push->size, push->data.data());
  const bool measure = !rec.capturing && d.query_pool != VK_NULL_HANDLE && rec.prof_labels.size() < kMaxMeasured;
  // Each measured dispatch owns two queries: the fourth label uses 6 and 7. The label is appended
  // only after both stamps are recorded, which keeps the index the same for the pair.
  const std::uint32_t query = static_cast<std::uint32_t>(2 * rec.prof_labels.size());
  if (measure) {
    // Queries must be reset before they are written, and an empty label list marks the start of a
    // new window.
    if (rec.prof_labels.empty()) d.fn.vkCmdResetQueryPool(cmd, d.query_pool, 0, kQueryCount);
    d.fn.vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, d.query_pool, query);
  }
  d.fn.vkCmdDispatch(cmd, counts[0], counts[1], counts[2]);
  // Inside a parallel region dispatches run without barriers between them. The exception is
  // quant_xq, whose output is read by the products planned right after it.
  if (!rec.in_parallel || name == "quant_xq") vk_full_barrier(d, cmd);
  if (measure) {
    d.fn.vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, d.query_pool, query + 1);
    rec.prof_labels.push_back(profile_label(name, values));
  }
  return {};
}

// ---- Profiler

std::string profile_label(std::string_view module, std::span<const std::uint32_t> values) {
  if (values.size() >= 2) {
    const std::uint32_t t = values[1];
    auto typed = [&](const char* type) { return fmt::format("{}:{}", module, type); };
    if (module == "gemv_q") {
      switch (t) {
        case 8: return typed("Q8_0");
        case 11: return typed("Q3_K");
        case 13: return typed("Q5_K");
        case 14: return typed("Q6_K");
        case 18: return typed("IQ3_XXS");
      }
    } else if (module == "moe_gemv_q" || module == "moe_down_combine") {
      if (t == 11) return typed("Q3_K");
      if (t == 18) return typed("IQ3_XXS");
    }
  }
  return std::string(module);
}

// Expects two stamps for each label, in the order vk_dispatch wrote them. Stamps 100, 150, 170,
// 200 give 50 ticks to the first label, 30 to the second and 20 to the gap between them.
void add_profile_window(std::unordered_map<std::string, ProfileStat>& stats, std::span<const std::string> labels,
                        std::span<const std::uint64_t> stamps) {
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const std::uint64_t start = stamps[2 * i], end = stamps[2 * i + 1];
    ProfileStat& s = stats[labels[i]];
    // A pair that runs backwards adds no ticks but still counts as a call, since unsigned
    // subtraction would otherwise give a huge value.
    s.ticks += end >= start ? end - start : 0;
    s.calls += 1;
    if (i > 0 && start >= stamps[2 * i - 1]) {
      ProfileStat& gap = stats["_barrier_gap"];
      gap.ticks += start - stamps[2 * i - 1];
      gap.calls += 1;
    }
  }
}

std::string profile_report(const std::unordered_map<std::string, ProfileStat>& stats, float period_ns) {
  std::vector<std::pair<std::string, ProfileStat>> rows(stats.begin(), stats.end());
  // The map has no fixed order, so equal tick counts are ordered by label to keep the report
  // repeatable.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    if (a.second.ticks != b.second.ticks) return a.second.ticks > b.second.ticks;
    return a.first < b.first;
  });
  const double period = period_ns;
  double active = 0;
  // Gaps are left out of the sum, so the percentages of the kernels add up to about 100 and the
  // gap row is shown relative to kernel time.
  for (const auto& [label, s] : rows)
    if (label != "_barrier_gap") active += static_cast<double>(s.ticks) * period;
  std::string out = fmt::format("vulkan prof (timestampPeriod = {:.2f} ns, active kernel sum = {:.2f} ms):\n", period,
                                active / 1e6);
  for (const auto& [label, s] : rows) {
    const double t = static_cast<double>(s.ticks) * period;
    out += fmt::format("prof {:24} {:9.2f} ms {:5.1f}% {:7} calls {:8.2f} us\n", label, t / 1e6,
                       100.0 * t / std::max(active, 1.0), s.calls, t / 1000.0 / static_cast<double>(std::max<std::uint64_t>(s.calls, 1)));
  }
  return out;
}

}  // namespace torvex::vulkan

/*
 * Looks up each requested kernel in a loaded module, works out how much dynamic shared memory it
 * may take and, on older devices, which share of the on-chip memory to prefer for it, and sets
 * both on the driver's function. The sizes start from the entry for the kernel's name and are
 * bounded by the device's opt-in size. Values are gathered per pattern, so several kernels can end
 * in one log line. A driver error ends the build at once, before a line is added or a table
 * returned. The table entries share ownership of the module, which keeps their function handles
 * valid.
 */
#include "cuda/kernel_table.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>

#include <fmt/core.h>

#include "backend/kernel_names.hpp"
#include "base/run_env.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace torvex::cuda {

namespace {

// The largest values met among the kernels of one pattern. An empty optional means that no kernel
// had the attribute set, so the driver's default stands.
struct Summary {
  std::uint64_t static_max = 0;
  std::optional<std::uint64_t> dynamic_max;
  std::optional<std::uint64_t> carveout_max;
};

}  // namespace

CarveoutMode carveout_mode() {
  auto v = run_switch("TORVEX_SMEM_CARVEOUT");
  if (!v || !utf8_valid(*v)) return CarveoutMode::Off;
  const std::string_view t = trim_unicode_space(*v);
  if (t == "policy") return CarveoutMode::Policy;
  if (t == "min") return CarveoutMode::Min;
  return CarveoutMode::Off;
}

LoadedModule::~LoadedModule() {
  // The driver is held by a plain pointer, so it must outlive the last holder of the module.
  if (driver && module) driver->cuModuleUnload(module);
}

Result<KernelTable> build_kernel_table(const Driver& d, const std::shared_ptr<LoadedModule>& module,
                                       const std::vector<std::string>& names, const KernelTableSettings& s,
                                       std::vector<std::string>& lines) {
  KernelTable table;
  std::map<std::string, Summary> summaries;
  const std::uint64_t optin = static_cast<std::uint64_t>(std::max(s.optin, 0));
  for (const std::string& name : names) {
    CUfunction f = nullptr;
    if (CUresult r = d.cuModuleGetFunction(&f, module->module, name.c_str()); r != CUDA_SUCCESS)
      return fail(driver_error("cuModuleGetFunction", r).context(fmt::format("kernel {}", name)));
    int static_raw = 0;
    if (CUresult r = d.cuFuncGetAttribute(&static_raw, CU_FUNC_ATTRIBUTE_SHARED_SIZE_BYTES, f); r != CUDA_SUCCESS)
      return fail(driver_error("cuFuncGetAttribute", r).context(fmt::format("static shared memory of {}", name)));
    const std::uint64_t static_bytes = static_cast<std::uint64_t>(std::max(static_raw, 0));
    auto smem = kernel_dynamic_smem(name);
    // This is what the launcher asks for on these devices, where its key tile is 16: (4 * 16 +
    // 128) * (256 + 8) + 128 * 16 + 1024 = 53760. The two must change together.
    if (smem && s.turing && name == "attn_prefill_256") smem->bytes = 53760;
    // The key-list attention's tiles grow with the head group and width: it
    // may use what the device opts in (its launcher refuses beyond).
    if (!smem && name == "attn_sel") smem = DynamicSmem{"attn_sel", std::numeric_limits<std::uint64_t>::max()};
    std::optional<std::uint64_t> dynamic_set;
    // CUDA lets a function use 48 KiB of dynamic shared memory by default, so smaller requests
    // need no attribute. Static memory counts against the same opt-in size: with 65536 opted in
    // and 1024 static, the unbounded attn_sel request becomes 64512. Static memory at or above the
    // opt-in gives 0 instead of a wrapped difference.
    if (smem && smem->bytes > 49152) {
      const std::uint64_t room = optin > static_bytes ? optin - static_bytes : 0;
      const std::uint64_t value = std::min(smem->bytes, room);
      if (CUresult r = d.cuFuncSetAttribute(f, CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES, static_cast<int>(value));
          r != CUDA_SUCCESS)
        return fail(driver_error("cuFuncSetAttribute", r)
                        .context(fmt::format("set dynamic shared memory on {}: {} B static, {} B device opt-in", name,
                                             static_bytes, optin)));
      dynamic_set = value;
    }
    std::optional<std::uint64_t> percent_set;
    if (s.major < 8 && s.carveout != CarveoutMode::Off) {
      const std::uint64_t asked = smem ? smem->bytes : 0;
      // The unbounded attn_sel request would wrap once static bytes are added. Such a sum is
      // dropped, and the kernel keeps the default carveout.
      const bool overflow = asked > std::numeric_limits<std::uint64_t>::max() - static_bytes;
      const std::uint64_t need = overflow ? 0 : static_bytes + asked;
      const std::uint64_t m = name.starts_with("attn_prefill") ? 2 : 1;
      std::optional<std::uint64_t> percent;
      // The prompt kernels count their need twice. A need of 30000 becomes 60000, which is above
      // 49152 and within an opt-in of 65536, so the carveout is 92 percent (91.55 rounded up). The
      // bound of a 200th of the range keeps the product with 2 and 100 from overflowing.
      if (optin != 0 && need != 0 && !overflow && need <= std::numeric_limits<std::uint64_t>::max() / 200 &&
          m * need > 49152 && m * need <= optin) {
        percent = (m * need * 100 + optin - 1) / optin;
      } else if (s.carveout == CarveoutMode::Min && (name.starts_with("gemm_") || name.starts_with("gemms_")) &&
                 !overflow && need > 0 && need <= optin) {
        percent = (need * 100 + optin - 1) / optin;
      }
      if (percent) {
        const std::uint64_t p = std::clamp<std::uint64_t>(*percent, 1, 100);
        if (CUresult r = d.cuFuncSetAttribute(f, CU_FUNC_ATTRIBUTE_PREFERRED_SHARED_MEMORY_CARVEOUT, static_cast<int>(p));
            r != CUDA_SUCCESS)
          return fail(driver_error("cuFuncSetAttribute", r)
                          .context(fmt::format("set preferred carveout on {}: {}% of {} B", name, p, optin)));
        percent_set = p;
      }
    }
    if (smem) {
      Summary& sum = summaries[smem->pattern];
      sum.static_max = std::max(sum.static_max, static_bytes);
      if (dynamic_set) sum.dynamic_max = std::max(sum.dynamic_max.value_or(0), *dynamic_set);
      if (percent_set) sum.carveout_max = std::max(sum.carveout_max.value_or(0), *percent_set);
    }
    table[name] = KernelEntry{f, module};
  }
  for (const auto& [pattern, sum] : summaries) {
    lines.push_back(fmt::format(
        "cuda shared memory: opt-in {} B per block, {}: {} B static, dynamic max {}, carveout {}", optin, pattern,
        sum.static_max, sum.dynamic_max ? fmt::format("{} B", *sum.dynamic_max) : std::string("default (48 KiB)"),
        sum.carveout_max ? fmt::format("{}%", *sum.carveout_max) : std::string("default")));
  }
  return table;
}

}  // namespace torvex::cuda

// Prompt, selected-key and vision attention of a VulkanBackend. Prompt
// attention takes the cached position count from step (a word the host
// uploaded or read before, else one read from the device) and the rows in
// chunks within the work budget, each chunk one dispatch, submitted after
// every chunk when the rows were split.
#include "base/run_env.hpp"
#include "vulkan/vulkan_backend.hpp"

namespace torvex::vulkan {

Result<void> VulkanBackend::attn_prefill_ex(DevAddr q, DevAddr kc, DevAddr vc, DevAddr qg, DevAddr out, DevAddr step,
                                            std::uint64_t t, std::uint64_t nh, std::int32_t nkv, std::uint64_t hd,
                                            float scale, DevAddr qm, std::int32_t mw, DevAddr sink, std::int32_t win) {
  AttnPrefillArgs a;
  a.q = q, a.kc = kc, a.vc = vc, a.qg = qg, a.out = out, a.step = step, a.t = t, a.nh = nh;
  a.nkv = static_cast<std::uint64_t>(std::max(nkv, 0)), a.hd = hd, a.scale = scale, a.qm = qm;
  a.mw = static_cast<std::uint32_t>(std::max(mw, 0)), a.sink = sink, a.win = win;
  TRY(check_attn_prefill(a));
  if (t == 0 || nh == 0) return {};
  std::optional<std::uint32_t> cached;
  {
    std::lock_guard lock(dev_->mu);
    cached = known_word(dev_->rec, step);
  }
  if (!cached) {
    std::uint32_t v = 0;
    TRY(vk_download(*dev_, GpuBuffer{nullptr, step, 4}, 0, &v, 4));
    std::lock_guard lock(dev_->mu);
    remember_word(dev_->rec, step, v);
    cached = v;
  }
  const std::int32_t value = static_cast<std::int32_t>(*cached);
  const std::uint64_t pos = value < 0 ? 0 : static_cast<std::uint64_t>(value);
  const PlanFacts f = plan_facts();
  const std::uint64_t budget = attn_budget(f, run_switch("TORVEX_VK_ATTN_BUDGET"));
  const PrefillPlan plan = TRY(plan_attn_prefill(f, dev_->caps.tiled_prefill, a, pos, budget));
  for (const Dispatch& d : plan.chunks) {
    TRY(vk_dispatch(*dev_, d.pipeline, d.constants, d.groups, d.push));
    if (!plan.submit) continue;
    // A graph being captured keeps its own command buffer; a batch or a
    // side recording submits as a whole.
    std::lock_guard lock(dev_->mu);
    if (dev_->rec.capturing || dev_->rec.in_parallel || dev_->rec.in_beside) continue;
    TRY(vk_submit(*dev_, false));
  }
  return {};
}

Result<void> VulkanBackend::attn_sel(DevAddr q, DevAddr kc, DevAddr vc, DevAddr idx, DevAddr cnt, DevAddr out,
                                     std::uint64_t nt, std::uint64_t nh, std::uint64_t nkv, std::uint64_t hd,
                                     std::int32_t ns, float scale) {
  return record(TRY(plan_attn_sel(q, kc, vc, idx, cnt, out, nt, nh, nkv, hd, ns, scale)));
}

Result<void> VulkanBackend::vit_attn(DevAddr q, DevAddr k, DevAddr v, DevAddr out, std::uint64_t n, std::uint64_t nh,
                                     std::uint64_t hd, float scale) {
  const bool scalar = run_switch("TORVEX_VIT_SCALAR").has_value();
  return record(TRY(plan_vit_attn(plan_facts(), scalar, q, k, v, out, n, nh, hd, scale)));
}

}  // namespace torvex::vulkan

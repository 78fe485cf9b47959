// The mixture-of-experts block of a layer pass: the router, the routed
// experts that hold a slot of the expert cache, the optional shared expert,
// and one combine into the hidden rows that also adds the CPU worker's sums
// for the experts without a slot.
#include <algorithm>
#include <cmath>
#include <string_view>

#include "backend/kernel_names.hpp"
#include "base/invariant.hpp"
#include "config/hadamard.hpp"
#include "gpu_model/gpu_model.hpp"

namespace torvex {
namespace {

std::int32_t i32(std::uint64_t v) { return static_cast<std::int32_t>(v); }

// The run-time LoRA deltas of the routed down products on the host, for the
// choices the device computed (the CPU worker adds its own): the routing,
// the activations and the block output read back, each resident choice's
// delta added times its routing weight, the output written back. `act_ge`:
// "ge" holds the activations; otherwise it still holds the gate products
// beside "ue" and the activations are formed here (silu(gate) x up).
// `rotated`: "ge" holds the activations rotated for the down product of a
// rotated file; each row is turned back (the block transform, which is its
// own inverse, then the signs) before the adapter reads it.
Result<void> expert_lora_correction(GpuModel& s, const GpuLayer& l, std::uint64_t n, DevAddr target, bool act_ge,
                                    const Hadamard* rotated) {
  const Model& model = *s.model;
  const ModelConfig& c = model.config;
  const std::string name = fmt::format("blk.{}.ffn_down_exps.weight", l.index);
  bool any = false;
  for (const LoraAdapter& a : model.lora.adapters) any = any || a.targets.contains(name);
  if (!any) return {};
  Backend& b = *s.backend;
  const std::uint64_t k = c.n_expert_used, f = c.n_ff_exp, ne = c.n_embd;
  std::vector<std::int32_t> ids(n * k), slots(n * k);
  std::vector<float> wts(n * k), act(n * k * f), up, out(n * ne);
  TRY(b.download(s.expert_ids, 0, ids.data(), 4 * ids.size()));
  TRY(b.download(s.expert_slots, 0, slots.data(), 4 * slots.size()));
  TRY(b.download(s.scratch.at("wts"), 0, wts.data(), 4 * wts.size()));
  TRY(b.download(s.scratch.at("ge"), 0, act.data(), 4 * act.size()));
  if (rotated) {
    const std::vector<float>* signs = hadamard_signs(*rotated, f);
    if (!signs) return std::unexpected(hadamard_no_signs_error(f));
    for (std::uint64_t r = 0; r < n * k; ++r) {
      const std::span<float> row(act.data() + r * f, f);
      hadamard_blocks(row, rotated->block);
      for (std::uint64_t i = 0; i < f; ++i) row[i] *= (*signs)[i];
    }
  } else if (!act_ge) {
    up.resize(act.size());
    TRY(b.download(s.scratch.at("ue"), 0, up.data(), 4 * up.size()));
    for (std::size_t i = 0; i < act.size(); ++i) act[i] = act[i] / (1.0f + std::exp(-act[i])) * up[i];
  }
  const GpuBuffer* dst = &s.hidden_rows;
  if (target != 0) {
    dst = nullptr;
    for (const auto& [key, buffer] : s.scratch)
      if (buffer.addr == target) dst = &buffer;
    if (!dst) invariant_broken("gpu model: the combine's target is no scratch buffer");
  }
  TRY(b.download(*dst, 0, out.data(), 4 * out.size()));
  std::vector<float> d(ne);
  for (std::uint64_t t = 0; t < n; ++t) {
    for (std::uint64_t j = 0; j < k; ++j) {
      const std::uint64_t o = t * k + j;
      if (slots[o] < 0) continue;
      std::fill(d.begin(), d.end(), 0.0f);
      add_lora_delta(model.lora, name, std::span<const float>(act).subspan(o * f, f), d, true,
                     static_cast<std::uint64_t>(ids[o]));
      float* y = out.data() + t * ne;
      for (std::uint64_t i = 0; i < ne; ++i) y[i] += wts[o] * d[i];
    }
  }
  return b.upload(out.data(), 4 * out.size(), *dst, 0);
}

}  // namespace

std::uint64_t moe_backup_offset(const GpuModel& shard, const GpuLayer& l) {
  const ModelConfig& c = shard.model->config;
  return (l.index - shard.first_layer) * 4 * kStepRows * std::max<std::uint64_t>(c.hc_n, 1) * c.n_embd;
}

bool moe_layer_gpu_only(const GpuModel& shard) {
  return shard.expert_cache && shard.expert_cache->all_resident() && shard.backend->gpu_only_moe();
}

Result<void> encode_moe_block(GpuModel& s, const GpuLayer& l, std::uint64_t n, bool rotated, DevAddr target) {
  Backend& b = *s.backend;
  const ModelConfig& c = s.model->config;
  auto buf = [&](std::string_view name) -> DevAddr {
    auto it = s.scratch.find(name);
    if (it == s.scratch.end()) invariant_broken(fmt::format("gpu model: no scratch buffer \"{}\"", name));
    return it->second.addr;
  };
  auto signs = [&](std::uint64_t width) { return hadamard_signs_of(s, width); };
  if (!s.expert_cache || l.index >= s.expert_cache->layers.size() || !s.expert_cache->layers[l.index])
    invariant_broken(fmt::format("gpu model: layer {} has a router but no expert map", l.index));
  const ExpertCache& cache = *s.expert_cache;
  const ExpertLayerMap& map = *cache.layers[l.index];
  const ExpertSlotPool& pool = cache.pools[map.pool];
  const std::uint64_t k = c.n_expert_used, f = c.n_ff_exp;
  // 1. GPU-only, or the layer's mailbox block.
  DevAddr mb = 0;
  std::uint64_t h_off = 0, y_off = 0;
  if (!moe_layer_gpu_only(s)) {
    if (!s.cpu_worker) invariant_broken("gpu model: experts on the CPU but no CPU expert worker");
    const MoeMailboxLayout lay = s.cpu_worker->layout();
    mb = s.cpu_worker->mailbox().addr + 4 * l.index * lay.stride;
    h_off = lay.h_words;
    y_off = lay.r_words;
    ++s.cpu_moe_layers;
  }
  // The ids this layer routes to, kept for the prefetch of the next step;
  // the nearest following MoE layer's ids of the last step hinted into the
  // device's cache while this layer computes.
  DevAddr pid = 0;
  if (s.expert_pred) {
    pid = s.expert_pred->addr + 4 * k * l.index;
    for (std::uint64_t i = l.index + 1; i < s.first_layer + s.layers.size() && i < cache.layers.size(); ++i) {
      if (!cache.layers[i]) continue;
      const ExpertLayerMap& next = *cache.layers[i];
      const ExpertSlotPool& np = cache.pools[next.pool];
      TRY(b.moe_prefetch(s.expert_pred->addr + 4 * k * i, k, next.slot_of_device.addr, np.buffer.addr, np.slot_bytes,
                         np.slot_bytes));
      break;
    }
  }
  const bool rot_experts = c.hadamard.has_value() && !s.hadamard_signs.empty();
  const DevAddr h = rotated ? buf("hr") : buf("h");
  const bool shared = l.ffn_down_shexp.has_value();
  // The router (and the shared expert's gate logit).
  auto router = [&]() -> Result<void> {
    if (l.ffn_gate_inp_shexp)
      return b.gemv_pair(*l.ffn_gate_inp, *l.ffn_gate_inp_shexp, h, i32(c.n_embd), buf("hq"), buf("rl"), buf("sg"), n);
    return b.gemvn_qx(*l.ffn_gate_inp, h, i32(c.n_embd), buf("hq"), buf("rl"), i32(c.n_expert), n);
  };
  auto shared_pair = [&]() -> Result<void> {
    return b.gemv_pair(*l.ffn_gate_shexp, *l.ffn_up_shexp, h, i32(c.n_embd), buf("hq"), buf("shg"), buf("shu"), n);
  };
  auto route = [&]() -> Result<void> {
    return b.moe_route(buf("rl"), c.n_expert, k, c.expert_weights_scale, map.slot_of_device.addr, s.expert_ids.addr,
                       buf("wts"), s.expert_slots.addr, buf("wh"), buf("h"), mb, c.n_embd, h_off,
                       s.step_positions.addr, n, pid, c.router_sigmoid);
  };
  TRY(b.parallel([&]() -> Result<void> {
    TRY(router());
    if (shared && mb == 0) TRY(shared_pair());
    return {};
  }));
  // With experts on the CPU the routing goes first, so the worker starts early.
  if (mb != 0) {
    TRY(route());
    if (shared) TRY(shared_pair());
  }
  DevAddr x = h, xq = buf("hq");
  if (rot_experts && !rotated) {
    TRY(hadamard_rows(s, buf("h"), c.n_embd, 0, buf("hr"), n));
    x = buf("hr");
    xq = 0;  // "hq" is the copy of the unrotated input
  }
  if (mb == 0) TRY(route());
  // Expert gate and up of the resident choices; the shared SwiGLU.
  DevAddr shq = 0;
  TRY(b.parallel([&]() -> Result<void> {
    const DevAddr base = pool.buffer.addr;
    if (map.gate.quant == map.up.quant && map.gate.rows == map.up.rows && map.gate.cols == map.up.cols) {
      const MoePair pair{static_cast<std::int64_t>(map.up.offset) - static_cast<std::int64_t>(map.gate.offset),
                         static_cast<std::int64_t>(buf("ue")) - static_cast<std::int64_t>(buf("ge"))};
      TRY(b.moe_gemv(map.gate.quant, map.gate.rows, map.gate.cols, base + map.gate.offset, pool.slot_bytes,
                     s.expert_slots.addr, n * k, x, i32(c.n_embd), i32(k), buf("ge"), pair, xq));
    } else {
      TRY(b.moe_gemv(map.gate.quant, map.gate.rows, map.gate.cols, base + map.gate.offset, pool.slot_bytes,
                     s.expert_slots.addr, n * k, x, i32(c.n_embd), i32(k), buf("ge"), std::nullopt, xq));
      TRY(b.moe_gemv(map.up.quant, map.up.rows, map.up.cols, base + map.up.offset, pool.slot_bytes,
                     s.expert_slots.addr, n * k, x, i32(c.n_embd), i32(k), buf("ue"), std::nullopt, xq));
    }
    if (shared) {
      if (gpu_float_input_type(l.ffn_down_shexp->type)) {
        TRY(b.swiglu(buf("shg"), buf("shu"), n * c.n_ff_shexp));
      } else {
        TRY(b.swiglu_q(buf("shg"), buf("shu"), c.n_ff_shexp, n, buf("shq")));
        shq = buf("shq");
      }
    }
    return {};
  }));
  // The routed SwiGLU and the shared expert's down product.
  DevAddr down_xq = 0;
  TRY(b.parallel([&]() -> Result<void> {
    if (rot_experts) {
      TRY(b.hadamard(buf("ge"), buf("ue"), signs(f), 0, buf("ge"), f, c.hadamard->block, n * k));
    } else if (gpu_float_input_type(map.down.quant)) {
      TRY(b.swiglu(buf("ge"), buf("ue"), n * k * f));
    } else {
      TRY(b.swiglu_q(buf("ge"), buf("ue"), f, n * k, buf("ffq")));
      down_xq = buf("ffq");
    }
    if (shared)
      TRY(b.gemvn_qx(*l.ffn_down_shexp, buf("shg"), i32(c.n_ff_shexp), shq, buf("shy"), i32(c.n_embd), n));
    return {};
  }));
  // The rows the combine adds to, kept for a re-run when it gives up waiting.
  if (mb != 0)
    TRY(b.copy(s.hidden_rows, 0, s.moe_backup, moe_backup_offset(s, l),
               4 * n * std::max<std::uint64_t>(c.hc_n, 1) * c.n_embd));
  // Down products of the resident choices and the combine into the residual.
  TRY(b.moe_down_combine(map.down.quant, map.down.rows, map.down.cols, pool.buffer.addr + map.down.offset,
                            pool.slot_bytes, buf("ge"), down_xq, buf("ye"), target ? target : s.hidden_rows.addr, buf("wh"), k,
                            shared ? buf("shy") : 0, shared && l.ffn_gate_inp_shexp ? buf("sg") : 0, mb, y_off,
                            s.step_positions.addr, s.expert_slots.addr, n));
  if (model_has_lora(s))
    TRY(expert_lora_correction(s, l, n, target, down_xq == 0 && !rot_experts, rot_experts ? &*c.hadamard : nullptr));
  return {};
}

bool model_has_lora(const GpuModel& shard) { return !shard.model->lora.adapters.empty(); }

}  // namespace torvex

/*
 * Adds low-rank updates to weight tensors and points the model's name lookup at the F32 results.
 * apply_lora_with_ram works in three passes: it gathers the usable targets, sizes their copies
 * against the available memory, then hands them to merge_one in adapter order. The model is first
 * written in the third pass, so both checks must stay ahead of it.
 */
#include "weights/lora.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/log.hpp"
#include "base/pool.hpp"
#include "gguf/preload.hpp"
#include "weights/products.hpp"

namespace torvex {

namespace {

// Borrows from the caller's adapter maps, so it is valid only while those maps are left unchanged.
struct Target {
  const LoraAdapter* adapter;
  const std::string* name;
  const LoraPair* pair;
};

[[noreturn]] void broken_pair(const std::string& name) {
  logf("error: lora: target {}: adapter matrices do not match their sizes", name);
  std::abort();
}

void merge_one(ModelWeights& w, const Target& t, const TensorView& view) {
  const LoraPair& p = *t.pair;
  // Only the first expert's matrices are merged, so only they are measured. That row o fits in
  // data rests on the caller having matched n_in and n_out to the view.
  if (p.a.empty() || p.b.empty() || p.n_in == 0 || p.a[0].size() < p.rank * p.n_in ||
      p.b[0].size() < p.n_out * p.rank)
    broken_pair(*t.name);
  std::vector<float> data = dequantize_tensor(view);
  const float s = lora_factor(*t.adapter, p);
  const float* a = p.a[0].data();
  const float* b = p.b[0].data();
  const std::uint64_t n_in = p.n_in, rank = p.rank;
  parallel_for(p.n_out, 1, [&](std::size_t o0, std::size_t o1) {
    for (std::size_t o = o0; o < o1; ++o) {
      float* row = data.data() + o * n_in;
      for (std::uint64_t j = 0; j < rank; ++j) {
        const float x = s * b[o * rank + j];
        const float* aj = a + j * n_in;
        for (std::uint64_t i = 0; i < n_in; ++i) row[i] = row[i] + x * aj[i];
      }
    }
  });
  const std::string& name = *t.name;
  // The old override may point into the merged buffer replaced below; data was already copied out
  // of it.
  w.overrides.erase(name);
  std::vector<float>& slot = w.merged[name];
  slot = std::move(data);
  // Scale is 1 because dequantize_tensor has already multiplied the view's scale in.
  w.overrides[name] = TensorView{reinterpret_cast<const std::uint8_t*>(slot.data()), slot.size() * 4, view.ne0,
                                 view.ne1, 1.0f, QuantType::F32};
  w.merged_names.insert(name);
}

}  // namespace

float lora_factor(const LoraAdapter& adapter, const LoraPair& pair) {
  // Scale 0.5, alpha 16 and rank 8 give 1.0; with alpha 0 the same pair gives 0.5.
  if (adapter.alpha > 0.0f) return adapter.scale * adapter.alpha / static_cast<float>(pair.rank);
  return adapter.scale;
}

Result<void> apply_lora(ModelWeights& weights, const std::vector<LoraAdapter>& adapters) {
  return apply_lora_with_ram(weights, adapters, available_ram_bytes());
}

Result<void> apply_lora_with_ram(ModelWeights& w, const std::vector<LoraAdapter>& adapters,
                                 std::optional<std::uint64_t> available) {
  std::vector<Target> targets;
  for (const LoraAdapter& adapter : adapters) {
    for (const auto& [name, pair] : adapter.targets) {
      if (name.ends_with("ffn_down_exps.weight")) continue;
      if (pair.n_expert != 1) {
        logf("lora: target {} has {} experts, expected 1; skipping", name, pair.n_expert);
        continue;
      }
      auto view = weights_tensor(w, name);
      if (!view) {
        logf("lora: target {} not found, skipping", name);
        continue;
      }
      if (view->ne0 != pair.n_in || view->ne1 != pair.n_out) {
        logf("lora: target {} is {}x{}, adapter is {}x{}; skipping", name, view->ne1, view->ne0, pair.n_out,
             pair.n_in);
        continue;
      }
      targets.push_back(Target{&adapter, &name, &pair});
    }
  }

  std::vector<std::string_view> names;
  for (const Target& t : targets) names.push_back(*t.name);
  std::sort(names.begin(), names.end());
  // A tensor hit by two adapters counts once, as the later merge replaces the earlier copy.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::uint64_t need = 0;
  for (std::string_view name : names) {
    const TensorView v = weights_tensor(w, name).value();
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(v.ne0, v.ne1, &bytes) || __builtin_mul_overflow(bytes, 4, &bytes) ||
        __builtin_add_overflow(need, bytes, &need))
      need = UINT64_MAX;
  }
  const std::uint64_t mb = std::uint64_t{1} << 20;
  if (available && need >= *available)
    return fail(
        "lora: the adapter targets {} tensors, which take {} MB of host RAM as F32 once applied, and only {} MB is "
        "available; use an adapter with fewer targets (for example only attn_output and ffn_down)",
        names.size(), need / mb, *available / mb);
  if (!targets.empty()) logf("lora: applying to {} tensors ({} MB as F32)", names.size(), need / mb);

  for (const Target& t : targets) {
    // Looked up afresh because an earlier adapter may have merged into the same name; its copy is
    // then the base, so the updates add up.
    const TensorView view = weights_tensor(w, *t.name).value();
    merge_one(w, t, view);
  }
  return {};
}

}  // namespace torvex

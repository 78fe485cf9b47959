// The zodudozu4 models the family bench runs on: a GigaChat 4 shape of a
// few hundred MB in Q8_0 (width 1024; eight main layers, the first with a
// dense feed-forward of 2048, the others with 16 experts of width 512 of
// which 4 are used and a shared expert of 512; latent attention with 16
// heads of 96 query values (32 rotated) over a query rank of 512 and a
// latent of 256, values of 64, an indexer of 4 heads of 128 keeping 256
// positions on three of the attention layers; delta-net layers of 4 key
// groups of 128 and 8 value heads of 128 with a four-tap convolution; one
// prediction block), in three variants:
// - Hybrid: attention and delta-net layers alternating (the family's shape);
// - Attention: every main layer attention (a model without recurrent
//   layers drafts on the CPU, the hybrid one only with its recurrent
//   matrices on a device);
// - Agreeing: Attention with the main model's and the prediction block's
//   last norms zero, so every logit is 0 and every draft matches: the
//   drafting decode at full acceptance.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "families/gigachat4/gigachat4_model.hpp"
#include "quant/quant_type.hpp"
#include "support/family_model.hpp"

namespace torvex::bench {

enum class GigaBenchVariant : std::uint8_t { Hybrid, Attention, Agreeing };

inline const char* gigachat4_variant_name(GigaBenchVariant v) {
  switch (v) {
    case GigaBenchVariant::Hybrid: return "hybrid";
    case GigaBenchVariant::Attention: return "attention";
    case GigaBenchVariant::Agreeing: return "agreeing";
  }
  return "";
}

inline test::Gigachat4Shape gigachat4_bench_shape(GigaBenchVariant v) {
  test::Gigachat4Shape s;
  constexpr std::size_t kLayers = 8;
  s.recurrent.assign(kLayers, 0.0f);
  if (v == GigaBenchVariant::Hybrid)
    for (std::size_t i = 1; i < kLayers; i += 2) s.recurrent[i] = 1.0f;
  s.indexer = {false, false, true, false, true, false, true, false};
  s.nextn = 1;
  s.dense = 1;
  s.E = 1024, s.H = 16, s.Rq = 512, s.Rkv = 256, s.Dq = 96, s.P = 32, s.Dv = 64;
  s.Hi = 4, s.Di = 128, s.top_k = 256;
  s.K = 4, s.dk = 128, s.G = 4, s.Hv = 8, s.I = 1024;
  s.experts = 16, s.used = 4, s.F = 512, s.F_dense = 2048, s.F_shared = 512;
  s.ctx = 8192;
  s.clamp_exp.assign(kLayers, 7.0f);
  s.clamp_shexp.assign(kLayers, 7.0f);
  s.clamp_exp[0] = s.clamp_shexp[0] = 0.0f;
  return s;
}

inline fixture::FamilyModelOptions gigachat4_bench_options(GigaBenchVariant v) {
  const test::Gigachat4Shape s = gigachat4_bench_shape(v);
  fixture::FamilyModelOptions o = test::gigachat4_options(s);
  o.matrix_type = QuantType::Q8_0;
  o.weight_range = 0.05f;
  if (v == GigaBenchVariant::Agreeing) {
    const std::string head_norm = "blk." + std::to_string(s.recurrent.size()) + ".nextn.shared_head_norm.weight";
    for (auto& t : o.tensors)
      if (t.name == "output_norm.weight" || t.name == head_norm) t.values.assign(s.E, 0.0f);
  }
  return o;
}

}  // namespace torvex::bench

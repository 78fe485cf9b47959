/*
 * Computes a layer's feed-forward output, either from one dense block or from a weighted sum of
 * routed experts plus an optional shared one. moe_block_ffn turns router logits into (expert,
 * weight) routes, then runs the experts as one grouped batch or singly through gated_ffn_add,
 * which dense_ffn also uses. All of them work in the buffers of one StepScratch, so concurrent
 * calls must not share it. The hold members are reset before each product or group that takes new
 * input.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>

#include "model/internal.hpp"
#include "model/model.hpp"

namespace torvex {

using model_detail::ensure;
using model_detail::rotate_copy;
using model_detail::sigmoid;

namespace {

// down · (silu(gate · x) * (up · x)), the input and the hidden vector rotated
// when `rotate`; the result is added into `out` times `weight`.
// The routed expert (layer, expert) a block computes, for its LoRA deltas.
struct RoutedExpert {
  std::uint64_t layer = 0;
  std::uint64_t expert = 0;
};

// Accumulates, so the caller must have set `out` beforehand. `rotate` requires config.hadamard to
// be present, since h is dereferenced without a test, and x must not lie in the scratch buffers
// written here.
Result<void> gated_ffn_add(const Model& model, const TensorView& gate, const TensorView& up, const TensorView& down,
                           std::span<const float> x, bool rotate, float weight, std::span<float> out,
                           StepScratch& s, std::optional<RoutedExpert> routed = std::nullopt) {
  const Hadamard* h = model.config.hadamard ? &*model.config.hadamard : nullptr;
  std::span<const float> xin = x;
  if (rotate) {
    TRY(rotate_copy(*h, x, s.xr));
    xin = s.xr;
  }
  ensure(s.gate, gate.ne1);
  ensure(s.up, up.ne1);
  ensure(s.h, gate.ne1);
  s.hold_a.reset();
  model_matvec_glu(model, gate, up, xin, s.gate, s.up, s.h, &s.hold_a);
  std::span<const float> hin = s.h;
  // s.xr can be reused because the gate and up products are done with the rotated input. s.h
  // itself stays unrotated for the LoRA delta below.
  if (rotate) {
    TRY(rotate_copy(*h, s.h, s.xr));
    hin = s.xr;
  }
  ensure(s.down, down.ne1);
  s.hold_a.reset();
  model_matvec_into(model, down, hin, s.down, &s.hold_a);
  // Added before the weighting, so the route's weight scales the delta too. The tensor name is
  // common to the layer's experts, and the expert index tells them apart. Dense and shared blocks
  // pass no `routed` and skip this.
  if (routed && !model.lora.adapters.empty())
    add_lora_delta(model.lora, fmt::format("blk.{}.ffn_down_exps.weight", routed->layer), s.h, s.down, true,
                   routed->expert);
  for (std::size_t j = 0; j < out.size(); ++j) out[j] = weight * s.down[j] + out[j];
  return {};
}

// Dense and shared-expert blocks rotate only with this flag, whereas routed experts rotate
// whenever a hadamard configuration exists.
bool dense_rotation(const ModelConfig& c) { return c.hadamard && c.hadamard->dense; }

// The shared expert's weight: the sigmoid of its gate's one logit, 1 without a gate.
float shared_expert_share(const Model& model, const FfnTensors& t, std::span<const float> x, StepScratch& s) {
  if (!t.shared_gate) return 1.0f;
  ensure(s.shared_logit, t.gate_inp_sh.ne1);
  s.hold_b.reset();
  model_matvec_into(model, t.gate_inp_sh, x, s.shared_logit, &s.hold_b);
  return sigmoid(s.shared_logit[0]);
}

}  // namespace

Result<void> dense_ffn(const Model& model, std::uint64_t layer, std::span<const float> x, std::span<float> out,
                       StepScratch& s) {
  const FfnTensors& t = model.layer[layer].ffn;
  std::fill(out.begin(), out.end(), 0.0f);
  // The dense result is the product itself: added once to zeros with weight 1.
  return gated_ffn_add(model, t.gate, t.up, t.down, x, dense_rotation(model.config), 1.0f, out, s);
}

// Overwrites `logits` with the scores, then fills `route` with the chosen experts in the sequence
// given by `order`.
void routes_from_logits(const ModelConfig& c, std::span<float> logits,
                        std::vector<std::pair<std::uint64_t, float>>& route, std::vector<std::size_t>& order) {
  if (c.router_sigmoid) {
    for (float& v : logits) v = sigmoid(v);
  } else {
    // Subtracting the maximum makes the largest exponent 0. Logits 1000 and 1001 give about 0.27
    // and 0.73, where exp(1000) would overflow to infinity and the division yield NaN.
    float m = -std::numeric_limits<float>::infinity();
    for (float v : logits)
      if (v > m) m = v;
    float sum = 0.0f;
    for (float& v : logits) {
      v = std::exp(v - m);
      sum += v;
    }
    for (float& v : logits) v /= sum;
  }
  sorted_indices_into(logits, c.n_expert_used, order);
  float d = 0.0f;
  for (std::size_t e : order) d += logits[e];
  // Floors the divisor so tiny sums cannot blow up the weights; the negated test catches a NaN sum
  // as well.
  if (!(d >= 6.103515625e-5f)) d = 6.103515625e-5f;
  // Rescales the chosen scores to sum to the configured scale, with 0 read as 1: scores 0.5 and
  // 0.3 become 0.625 and 0.375, or 1.25 and 0.75 at scale 2.
  const float f = (1.0f / d) * (c.expert_weights_scale == 0.0f ? 1.0f : c.expert_weights_scale);
  route.clear();
  for (std::size_t e : order) route.emplace_back(e, f * logits[e]);
}

// Passing s.route as `route` is fine, as the steps here use only the router, order and hold_b
// members of the scratch.
void route_experts(const Model& model, std::uint64_t layer, std::span<const float> x,
                   std::vector<std::pair<std::uint64_t, float>>& route, StepScratch& s) {
  const FfnTensors& t = model.layer[layer].ffn;
  ensure(s.router, t.router.ne1);
  s.hold_b.reset();
  model_matvec_into(model, t.router, x, s.router, &s.hold_b);
  routes_from_logits(model.config, s.router, route, s.order);
}

Result<void> moe_block_ffn(const Model& model, std::uint64_t layer, std::span<const float> x, std::span<float> out,
                           StepScratch& s) {
  const ModelConfig& c = model.config;
  const FfnTensors& t = model.layer[layer].ffn;
  std::fill(out.begin(), out.end(), 0.0f);
  route_experts(model, layer, x, s.route, s);
  const bool rotate_experts = c.hadamard.has_value();
  const std::size_t routed = s.route.size(), jobs = routed + (t.shared ? 1 : 0);
  // Rotation and LoRA deltas need per-expert steps that the grouped products do not perform, and
  // the fixed arrays hold at most kMaxGroupJobs entries. Otherwise the loop at the end runs the
  // experts singly.
  if (!rotate_experts && model.lora.adapters.empty() && jobs <= kMaxGroupJobs) {
    // Every expert's gate and up products in one pool loop, every down
    // product in one more; then the outputs added in the order of the
    // routes, the shared expert last, as one expert at a time adds them.
    std::array<TensorView, kMaxGroupJobs> gv, uv, dv;
    for (std::size_t i = 0; i < routed; ++i) {
      const std::uint64_t e = s.route[i].first;
      gv[i] = expert_view(t.gate_exps, c.n_expert, e);
      uv[i] = expert_view(t.up_exps, c.n_expert, e);
      dv[i] = expert_view(t.down_exps, c.n_expert, e);
    }
    if (t.shared) {
      gv[routed] = t.gate_sh;
      uv[routed] = t.up_sh;
      dv[routed] = t.down_sh;
    }
    // Running offsets into the shared buffers, since the shared expert may be wider: rows of 64,
    // 64 and 128 give 0, 64, 128, 256.
    std::array<std::size_t, kMaxGroupJobs + 1> at{};
    for (std::size_t i = 0; i < jobs; ++i) at[i + 1] = at[i] + gv[i].ne1;
    const std::size_t ne = out.size();
    // All buffers get their size before any span is taken, because a later reallocation would
    // leave the jobs pointing at freed memory.
    ensure(s.moe_g, at[jobs]);
    ensure(s.moe_u, at[jobs]);
    ensure(s.moe_h, at[jobs]);
    ensure(s.moe_down, jobs * ne);
    std::array<GluJob, kMaxGroupJobs> glu;
    std::array<MatvecJob, kMaxGroupJobs> down;
    std::array<std::span<const float>, kMaxGroupJobs> hidden;
    for (std::size_t i = 0; i < jobs; ++i) {
      const std::size_t rows = at[i + 1] - at[i];
      glu[i] = {&gv[i], &uv[i], std::span<float>(s.moe_g).subspan(at[i], rows),
                std::span<float>(s.moe_u).subspan(at[i], rows), std::span<float>(s.moe_h).subspan(at[i], rows)};
      down[i] = {&dv[i], std::span<float>(s.moe_down).subspan(i * ne, ne)};
      // Only a view: the hidden values exist once the gate/up group has run, so the down products
      // must follow it.
      hidden[i] = glu[i].h;
    }
    s.hold_a.reset();
    model_matvec_glu_group(model, std::span<const GluJob>(glu.data(), jobs), x, &s.hold_a);
    // The gate/up products share the single input x and one holder, but each down product has its
    // own hidden vector and so needs its own.
    if (s.hold_each.size() < kMaxGroupJobs) s.hold_each.resize(kMaxGroupJobs);
    for (QuantizedInput& q : s.hold_each) q.reset();
    model_matvec_each(model, std::span<const MatvecJob>(down.data(), jobs),
                      std::span<const std::span<const float>>(hidden.data(), jobs), s.hold_each);
    for (std::size_t i = 0; i < routed; ++i) {
      const float w = s.route[i].second;
      const float* d = s.moe_down.data() + i * ne;
      for (std::size_t j = 0; j < ne; ++j) out[j] = w * d[j] + out[j];
    }
    if (!t.shared) return {};
    const float share = shared_expert_share(model, t, x, s);
    const float* d = s.moe_down.data() + routed * ne;
    for (std::size_t j = 0; j < ne; ++j) out[j] = share * d[j] + out[j];
    return {};
  }
  // gated_ffn_add must leave s.route alone, because this loop is iterating over it.
  for (const auto& [e, w] : s.route) {
    TRY(gated_ffn_add(model, expert_view(t.gate_exps, c.n_expert, e), expert_view(t.up_exps, c.n_expert, e),
                      expert_view(t.down_exps, c.n_expert, e), x, rotate_experts, w, out, s,
                      RoutedExpert{layer, e}));
  }
  if (!t.shared) return {};
  // The share is computed in full before the call starts, as it is an argument, so its use of the
  // scratch cannot disturb the block's own products.
  return gated_ffn_add(model, t.gate_sh, t.up_sh, t.down_sh, x, dense_rotation(c), shared_expert_share(model, t, x, s),
                       out, s);
}

}  // namespace torvex

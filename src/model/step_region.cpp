// A decode step on the fast road as one parallel region: the layers' phases
// meet at the team's barriers instead of each product and loop being a pool
// loop of its own. Member 0 runs the steps of one row between the products
// (norms, residual adds, quantising the products' inputs, the routes); the
// products are claimed by the members in ranges of about equal weight bytes
// (ready_step_products, run_step_products), or, for weights their kernels do
// not take and the router, run by member 0 as the team's lead with their
// loops served by the team; the attention heads and their
// positions, and the recurrent layers' key groups or value heads, are tasks
// the members claim. Every value comes from the operations of forward_layer
// and output_head_into in their order, so the logits are the same bits.
#include <algorithm>
#include <array>

#include "base/pool.hpp"
#include "model/internal.hpp"
#include "model/model.hpp"
#include "model/tensors.hpp"

namespace torvex {

using model_detail::ensure;
using model_detail::sigmoid;

namespace {

// Whether layer i of the model runs in the region with the state's cache.
// Products whose weights their kernels do not take run as the team's lead
// (ready, run_phase), so only the layer's shape counts.
bool layer_fits(const Model& model, std::uint64_t i, const LayerCache& cache) {
  const ModelConfig& c = model.config;
  const LayerTensors& t = model.layer[i];
  if (t.kind == LayerKind::Attn) {
    if (t.attn.indexer || !std::holds_alternative<AttnCache>(cache)) return false;
  } else if (t.kind == LayerKind::Delta) {
    if (!std::holds_alternative<DeltaCache>(cache) || !delta_step_fits(c)) return false;
  } else {
    return false;
  }
  const FfnTensors& f = t.ffn;
  if (!f.moe) return f.gate.ne1 == f.up.ne1;
  // moe_block_ffn's grouped block: every expert and the shared one in one group.
  if (c.n_expert_used + (f.shared ? 1 : 0) > kMaxGroupJobs || c.n_expert == 0) return false;
  const TensorView gate = expert_view(f.gate_exps, c.n_expert, 0), up = expert_view(f.up_exps, c.n_expert, 0);
  return gate.ne1 == up.ne1 && (!f.shared || f.gate_sh.ne1 == f.up_sh.ne1);
}

// A product of one input.
StepProduct plain(const TensorView* w, std::span<float> y, QuantizedInput* input) {
  StepProduct p;
  p.w = w;
  p.y = y;
  p.input = input;
  return p;
}

// x quantised as the products of one input quantise it.
void quantize_one(QuantizedInput& h, std::span<const float> x) {
  quantized_rows_for(h, 1, x.size());
  quantize_row_into(h, 0, x);
}

// A phase's products whose weights do not all take step products: run as
// the team's lead through the products of one input (whose loops the team
// serves), with the bits those give anywhere.
struct LedProducts {
  std::size_t n = 0;
  bool gated = false, each = false;
  std::array<MatvecJob, kMaxGroupJobs> jobs{};
  std::array<GluJob, kMaxGroupJobs> glu{};
  std::array<std::span<const float>, kMaxGroupJobs> xs{};
  QuantizedInput* holder = nullptr;
  std::span<QuantizedInput> holders;  // each job's own (`each`)
};

// One phase's products, readied by member 0 and run by all. The phases
// take two of these in turn: member 0 readies the next phase while a member
// that came late may still be leaving the last one's claims.
struct StepPhase {
  StepProducts products;
  bool led = false;  // runs `led_products` instead
  LedProducts led_products;
};

// What the members of one step share.
struct StepShared {
  StepShared(const Model& m, SequenceState& st, std::span<float> h, const RopePosition& p, std::span<float> l)
      : model(m), state(st), hidden(h), pos(p), logits(l) {}
  const Model& model;
  SequenceState& state;
  std::span<float> hidden;
  const RopePosition& pos;
  std::span<float> logits;
  StepPhase phases[2];
  std::size_t readied = 0;  // phases readied so far (member 0's count)
  alignas(64) std::atomic<std::size_t> tasks_done{0};  // of the attention or recurrent heads at hand
  std::array<TensorView, kMaxGroupJobs> gate_v{}, up_v{}, down_v{};  // the experts of the layer at hand
  float shared_share = 1.0f;
};

// Readies the products of one phase (member 0): the jobs' inputs are xs (one
// for all, or one per job), quantised into the jobs' holders.
void ready(StepShared& sh, std::span<const StepProduct> jobs, std::span<const std::span<const float>> xs,
           std::size_t members) {
  MODEL_INVARIANT(!jobs.empty() && jobs.size() <= kMaxGroupJobs && (xs.size() == 1 || xs.size() == jobs.size()));
  StepPhase& ph = sh.phases[sh.readied++ % 2];
  bool fits = true;
  for (const StepProduct& j : jobs)
    fits = fits && model_step_product_fits(sh.model, *j.w) && (j.up == nullptr || model_step_product_fits(sh.model, *j.up));
  ph.led = !fits;
  if (fits) {
    ready_step_products(jobs, members, ph.products);
    return;
  }
  LedProducts& l = ph.led_products;
  l.n = jobs.size();
  l.gated = jobs[0].up != nullptr;
  l.each = xs.size() > 1;
  l.holder = jobs[0].input;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const StepProduct& j = jobs[i];
    l.jobs[i] = {j.w, j.y};
    l.glu[i] = {j.w, j.up, j.y, j.u, j.h};
    l.xs[i] = xs[l.each ? i : 0];
  }
  if (l.each) l.holders = std::span<QuantizedInput>(sh.state.scratch.hold_each).first(l.n);
}

void run_led(const StepShared& sh, const LedProducts& l) {
  if (l.gated) {
    model_matvec_glu_group(sh.model, std::span<const GluJob>(l.glu.data(), l.n), l.xs[0], l.holder);
  } else if (l.each) {
    model_matvec_each(sh.model, std::span<const MatvecJob>(l.jobs.data(), l.n),
                      std::span<const std::span<const float>>(l.xs.data(), l.n), l.holders);
  } else {
    model_matvec_group(sh.model, std::span<const MatvecJob>(l.jobs.data(), l.n), l.xs[0], l.holder);
  }
}

// The member's next readied phase (`ran` counts the phases it has run): on
// member 0 it returns once the phase's outputs are whole, on the others once
// nothing is left to claim (they meet member 0 at the next sync()), so a
// member that comes late holds back no one but member 0, and only for the
// chunk it is in. False when the team failed.
bool run_phase(const RegionTeam& team, StepShared& sh, std::size_t& ran) {
  StepPhase& ph = sh.phases[ran++ % 2];
  if (!ph.led) {
    run_step_products(team, ph.products);
    if (team.index() == 0) wait_step_products(ph.products);
    return !team.failed();
  }
  const Result<void> r = team.lead([&]() -> Result<void> {
    run_led(sh, ph.led_products);
    return {};
  });
  return r.has_value() && !team.failed();
}

// Member 0's steps before a layer's mixer: the norm of the hidden row, its
// products readied and the mixer's rows sized (every row a phase writes is
// sized before the team meets, so no member reads a row being resized).
void before_mixer(StepShared& sh, std::uint64_t i, std::size_t members) {
  const Model& model = sh.model;
  const ModelConfig& c = model.config;
  const LayerTensors& t = model.layer[i];
  StepScratch& s = sh.state.scratch;
  ensure(s.a, c.n_embd);
  ensure(s.o, c.n_embd);
  rms_norm_into(sh.hidden, t.attn_norm, c.eps, s.a);
  quantize_one(s.hold_a, s.a);
  if (t.kind == LayerKind::Attn) {
    ensure(s.att, c.n_head * c.head_dim);
    ensure(s.q, t.attn.q.ne1);
    ensure(s.k, t.attn.k.ne1);
    ensure(s.v, t.attn.v.ne1);
    const StepProduct jobs[] = {plain(&t.attn.q, s.q, &s.hold_a), plain(&t.attn.k, s.k, &s.hold_a),
                                plain(&t.attn.v, s.v, &s.hold_a)};
    const std::span<const float> x[] = {s.a};
    ready(sh, jobs, x, members);
    return;
  }
  ensure(s.y, c.ssm_d_inner);
  ensure(s.qkv, t.delta.qkv.ne1);
  ensure(s.z, t.delta.gate.ne1);
  ensure(s.bproj, t.delta.beta.ne1);
  ensure(s.aproj, t.delta.alpha.ne1);
  const StepProduct jobs[] = {plain(&t.delta.qkv, s.qkv, &s.hold_a),
                              plain(&t.delta.gate, s.z, &s.hold_a),
                              plain(&t.delta.beta, s.bproj, &s.hold_a),
                              plain(&t.delta.alpha, s.aproj, &s.hold_a)};
  const std::span<const float> x[] = {s.a};
  ready(sh, jobs, x, members);
}

// Member 0's steps after the mixer's output projection: the residual add,
// the feed-forward norm and, for experts, the router and the routes (as the
// team's lead: their products are loops the team serves); the gate and up
// products readied.
void before_ffn(StepShared& sh, std::uint64_t i, std::size_t members) {
  const Model& model = sh.model;
  const ModelConfig& c = model.config;
  const LayerTensors& t = model.layer[i];
  const FfnTensors& f = t.ffn;
  StepScratch& s = sh.state.scratch;
  const std::size_t n = c.n_embd;
  for (std::size_t k = 0; k < n; ++k) sh.hidden[k] += s.o[k];
  ensure(s.f, n);
  ensure(s.g, n);
  rms_norm_into(sh.hidden, t.ffn_norm, c.eps, s.f);
  if (!f.moe) {
    quantize_one(s.hold_b, s.f);
    ensure(s.gate, f.gate.ne1);
    ensure(s.up, f.up.ne1);
    ensure(s.h, f.gate.ne1);
    const StepProduct jobs[] = {{&f.gate, s.gate, &s.hold_b, &f.up, s.up, s.h}};
    const std::span<const float> x[] = {s.f};
    ready(sh, jobs, x, members);
    return;
  }
  // The router's and the shared expert's gate logits as moe_block_ffn makes
  // them (this runs as the team's lead, which serves their loops).
  route_experts(model, i, s.f, s.route, s);
  sh.shared_share = 1.0f;
  if (f.shared && f.shared_gate) {
    ensure(s.shared_logit, f.gate_inp_sh.ne1);
    s.hold_b.reset();
    model_matvec_into(model, f.gate_inp_sh, s.f, s.shared_logit, &s.hold_b);
    sh.shared_share = sigmoid(s.shared_logit[0]);
  }
  quantize_one(s.hold_b, s.f);
  const std::size_t routed = s.route.size(), jobs = routed + (f.shared ? 1 : 0);
  for (std::size_t e = 0; e < routed; ++e) {
    const std::uint64_t id = s.route[e].first;
    sh.gate_v[e] = expert_view(f.gate_exps, c.n_expert, id);
    sh.up_v[e] = expert_view(f.up_exps, c.n_expert, id);
    sh.down_v[e] = expert_view(f.down_exps, c.n_expert, id);
  }
  if (f.shared) {
    sh.gate_v[routed] = f.gate_sh;
    sh.up_v[routed] = f.up_sh;
    sh.down_v[routed] = f.down_sh;
  }
  std::array<std::size_t, kMaxGroupJobs + 1> at{};
  for (std::size_t e = 0; e < jobs; ++e) at[e + 1] = at[e] + sh.gate_v[e].ne1;
  ensure(s.moe_g, at[jobs]);
  ensure(s.moe_u, at[jobs]);
  ensure(s.moe_h, at[jobs]);
  ensure(s.moe_down, jobs * n);
  std::array<StepProduct, kMaxGroupJobs> glu{};
  for (std::size_t e = 0; e < jobs; ++e) {
    const std::size_t rows = at[e + 1] - at[e];
    glu[e] = {&sh.gate_v[e],
              std::span<float>(s.moe_g).subspan(at[e], rows),
              &s.hold_b,
              &sh.up_v[e],
              std::span<float>(s.moe_u).subspan(at[e], rows),
              std::span<float>(s.moe_h).subspan(at[e], rows)};
  }
  const std::span<const float> x[] = {s.f};
  ready(sh, std::span<const StepProduct>(glu.data(), jobs), x, members);
}

// Member 0's steps between the gate and up products and the down products:
// the hidden rows quantised, the down products readied.
void before_down(StepShared& sh, std::uint64_t i, std::size_t members) {
  const Model& model = sh.model;
  const ModelConfig& c = model.config;
  const FfnTensors& f = model.layer[i].ffn;
  StepScratch& s = sh.state.scratch;
  if (!f.moe) {
    quantize_one(s.hold_a, s.h);
    ensure(s.down, f.down.ne1);
    const StepProduct jobs[] = {plain(&f.down, s.down, &s.hold_a)};
    const std::span<const float> x[] = {s.h};
    ready(sh, jobs, x, members);
    return;
  }
  const std::size_t n = c.n_embd, routed = s.route.size(), jobs = routed + (f.shared ? 1 : 0);
  if (s.hold_each.size() < kMaxGroupJobs) s.hold_each.resize(kMaxGroupJobs);
  std::array<StepProduct, kMaxGroupJobs> down{};
  std::array<std::span<const float>, kMaxGroupJobs> hidden{};
  for (std::size_t e = 0, at = 0; e < jobs; ++e) {
    const std::size_t rows = sh.gate_v[e].ne1;
    hidden[e] = std::span<const float>(s.moe_h).subspan(at, rows);
    quantize_one(s.hold_each[e], hidden[e]);
    down[e] = plain(&sh.down_v[e], std::span<float>(s.moe_down).subspan(e * n, n), &s.hold_each[e]);
    at += rows;
  }
  ready(sh, std::span<const StepProduct>(down.data(), jobs), std::span<const std::span<const float>>(hidden.data(), jobs),
        members);
}

// Member 0's steps after the down products: the feed-forward's output added
// to the hidden row in the order of dense_ffn and moe_block_ffn.
void after_ffn(StepShared& sh, std::uint64_t i) {
  const Model& model = sh.model;
  const ModelConfig& c = model.config;
  const FfnTensors& f = model.layer[i].ffn;
  StepScratch& s = sh.state.scratch;
  const std::size_t n = c.n_embd;
  std::span<float> out = s.g;
  std::fill(out.begin(), out.end(), 0.0f);
  if (!f.moe) {
    for (std::size_t j = 0; j < n; ++j) out[j] = 1.0f * s.down[j] + out[j];
  } else {
    const std::size_t routed = s.route.size();
    for (std::size_t e = 0; e < routed; ++e) {
      const float w = s.route[e].second;
      const float* d = s.moe_down.data() + e * n;
      for (std::size_t j = 0; j < n; ++j) out[j] = w * d[j] + out[j];
    }
    if (f.shared) {
      const float* d = s.moe_down.data() + routed * n;
      for (std::size_t j = 0; j < n; ++j) out[j] = sh.shared_share * d[j] + out[j];
    }
  }
  for (std::size_t k = 0; k < n; ++k) sh.hidden[k] += out[k];
}

// Member 0's steps before the logits: the output norm, the product readied.
void before_logits(StepShared& sh, std::size_t members) {
  const Model& model = sh.model;
  StepScratch& s = sh.state.scratch;
  ensure(s.logits_in, model.config.n_embd);
  rms_norm_into(sh.hidden, model.output_norm, model.config.eps, s.logits_in);
  quantize_one(s.hold_a, s.logits_in);
  const StepProduct job[] = {plain(&model.output, sh.logits, &s.hold_a)};
  const std::span<const float> x[] = {s.logits_in};
  ready(sh, job, x, members);
}

// Every member's body: the layers' phases, then the logits. Member 0's steps
// between two phases follow the end of the first (run_phase waits for it on
// member 0) and end in a sync() that publishes the next.
Result<void> step_body(const RegionTeam& team, StepShared& sh) {
  const Model& model = sh.model;
  const ModelConfig& c = model.config;
  SequenceState& state = sh.state;
  StepScratch& s = state.scratch;
  const bool lead = team.index() == 0;
  const std::size_t members = team.size();
  const std::uint64_t p = state.n_past;
  std::size_t ran = 0;
  if (lead) before_mixer(sh, 0, members);
  for (std::uint64_t i = 0; i < c.n_layer; ++i) {
    const LayerTensors& t = model.layer[i];
    if (!team.sync()) return {};
    if (!run_phase(team, sh, ran)) return {};
    if (t.kind == LayerKind::Attn) {
      if (!attention_core_team(team, model, i, s.q, s.k, s.v, std::get<AttnCache>(state.layers[i]), p, sh.pos, s.att,
                               s, sh.tasks_done))
        return {};
      if (lead) {
        quantize_one(s.hold_a, s.att);
        const StepProduct job[] = {plain(&t.attn.o, s.o, &s.hold_a)};
        const std::span<const float> x[] = {s.att};
        ready(sh, job, x, members);
      }
    } else {
      if (!delta_core_team(team, model, i, s.qkv, s.z, s.bproj, s.aproj, std::get<DeltaCache>(state.layers[i]), s.y,
                           s, sh.tasks_done))
        return {};
      if (lead) {
        quantize_one(s.hold_a, s.y);
        const StepProduct job[] = {plain(&t.delta.out, s.o, &s.hold_a)};
        const std::span<const float> x[] = {s.y};
        ready(sh, job, x, members);
      }
    }
    if (!team.sync()) return {};
    if (!run_phase(team, sh, ran)) return {};
    if (t.ffn.moe) {
      TRY(team.lead([&]() -> Result<void> {
        before_ffn(sh, i, members);
        return {};
      }));
      if (team.failed()) return {};
    } else {
      if (lead) before_ffn(sh, i, members);
      if (!team.sync()) return {};
    }
    if (!run_phase(team, sh, ran)) return {};
    if (lead) before_down(sh, i, members);
    if (!team.sync()) return {};
    if (!run_phase(team, sh, ran)) return {};
    if (lead) {
      after_ffn(sh, i);
      if (i + 1 < c.n_layer)
        before_mixer(sh, i + 1, members);
      else
        before_logits(sh, members);
    }
  }
  if (!team.sync()) return {};
  run_phase(team, sh, ran);
  return {};
}

}  // namespace

bool step_region_fits(const Model& model, const SequenceState& state) {
  const ModelConfig& c = model.config;
  if (!model.fast_cpu || c.hc_n != 0 || c.mhc_streams != 0 || c.hadamard || model.has_indexer) return false;
  if (!model.lora.adapters.empty() || !model.lora.deltas.empty()) return false;
  if (model.output_norm.data() == nullptr) return false;
  if (state.layers.size() < c.n_layer || c.n_layer == 0) return false;
  for (std::uint64_t i = 0; i < c.n_layer; ++i)
    if (!layer_fits(model, i, state.layers[i])) return false;
  return true;
}

Result<bool> forward_step_region(const Model& model, SequenceState& state, std::span<float> hidden,
                                 const RopePosition& pos, std::span<float> logits) {
  MODEL_INVARIANT(hidden.size() == model.config.n_embd && logits.size() == model.output.ne1);
  StepShared sh(model, state, hidden, pos, logits);
  bool alone = false;
  TRY(parallel_region([&](const RegionTeam& team) -> Result<void> {
    if (team.size() == 1) {
      alone = true;
      return {};
    }
    return step_body(team, sh);
  }));
  return !alone;
}

}  // namespace torvex

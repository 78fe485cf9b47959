// A decode step as one parallel region, on either road: the layers' work
// cut into phases that the members claim, instead of each product and loop
// being a pool loop of its own. Member 0 runs the steps of the one row
// between the phases (norms, residual adds, quantising the products' inputs,
// the routes, the key and value rows and query heads) and readies each
// phase; the members claim its work: the products' 32-row chunks in ranges
// of about equal weight bytes (ready_step_products, run_step_products), the
// attention heads and positions (attention_step_ready, attention_step_task),
// the recurrent layers' key groups or value heads (delta_step_ready,
// delta_step_task). The routes need only the router's products: the shared
// expert's gate and up products run beside them, member 0 going on to the
// routes once the router's chunks are done, the members quantise the
// experts' hidden rows as they finish them and add the experts' weighted
// outputs to the hidden row as they finish each group of its rows. On the exact road the products
// take the dequantising rows of model_matvec_into with fast_cpu off and no
// input is quantised.
// The phases are numbered: member 0 publishes each one's number once it is
// readied and waits for its work to be done before going on; the others wait for the number, claim what is left and go to the
// next, so a member that comes late holds no one back but member 0, and
// only for the chunk it is in, and finds the phases it missed done. Every
// value comes from the operations of forward_layer and output_head_into in
// their order, so the logits are the same bits.
#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <optional>
#include <thread>

#include "base/pool.hpp"
#include "model/internal.hpp"
#include "model/model.hpp"
#include "model/tensors.hpp"

namespace torvex {

using model_detail::ensure;
using model_detail::sigmoid;

namespace {

// Whether layer i of the model runs in the region with the state's cache.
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
  if (c.n_expert_used + (f.shared ? 1 : 0) > kMaxGroupJobs || c.n_expert_used == 0 || c.n_expert == 0) return false;
  const TensorView gate = expert_view(f.gate_exps, c.n_expert, 0), up = expert_view(f.up_exps, c.n_expert, 0);
  return gate.ne1 == up.ne1 && (!f.shared || f.gate_sh.ne1 == f.up_sh.ne1);
}

// A product of one input.
StepProduct plain(const TensorView* w, std::span<const float> x, std::span<float> y, const QuantizedInput* input) {
  StepProduct p;
  p.w = w;
  p.x = x;
  p.y = y;
  p.input = input;
  return p;
}

// x quantised as the fast road's products of one input quantise it (the
// exact road reads its inputs as they are).
void quantize_one(const Model& model, QuantizedInput& h, std::span<const float> x) {
  if (!model.fast_cpu) return;
  quantized_rows_for(h, 1, x.size());
  quantize_row_into(h, 0, x);
}

enum class PhaseKind : std::uint8_t { Products, Heads, Delta };

// One phase's work, readied by member 0 and claimed by all. The phases take
// two of these in turn; member 0 readies one only once no member is inside
// it any more (a member that came late may still be leaving its claims).
struct StepPhase {
  PhaseKind kind = PhaseKind::Products;
  StepProducts products;
  std::uint64_t layer = 0;
  std::uint32_t tasks = 0;
  alignas(64) std::atomic<std::uint32_t> next{0};  // the next task to claim
  alignas(64) std::atomic<std::uint32_t> done{0};  // tasks finished
  alignas(64) std::atomic<std::uint32_t> inside{0};  // members claiming its work
};

// What the members of one step share.
struct StepShared {
  StepShared(const Model& m, SequenceState& st, std::span<float> h, const RopePosition& p, std::span<float> l,
             std::size_t n)
      : model(m), state(st), hidden(h), pos(p), logits(l), members(n) {}
  const Model& model;
  SequenceState& state;
  std::span<float> hidden;
  const RopePosition& pos;
  std::span<float> logits;
  std::size_t members;
  StepPhase phases[2];
  std::uint32_t readied = 0;  // phases readied so far (member 0's count)
  // A phase member 0 went on from once its lead jobs were done, its other
  // work left to the members (0: none); finished before its room is taken.
  std::uint32_t open = 0;
  alignas(64) std::atomic<std::uint32_t> published{0};  // the last phase readied
  std::array<TensorView, kMaxGroupJobs> gate_v{}, up_v{}, down_v{};  // the routed experts of the layer at hand
  StepKernels kernels = step_kernels_now();  // the products' kernels, read once a step
  float shared_share = 1.0f;
  bool shared_expert = false;  // the layer at hand has one
  bool summary = false;  // the logits' groups asked for
};

// The next phase's room (member 0): once every member has left it.
StepPhase& next_phase(StepShared& sh, PhaseKind kind) {
  StepPhase& ph = sh.phases[(sh.readied + 1) % 2];
  MODEL_INVARIANT(sh.open == 0 || sh.open % 2 != (sh.readied + 1) % 2);
  for (unsigned spins = 0; ph.inside.load(std::memory_order_seq_cst) != 0; ++spins) {
    if (spins < 256)
      __builtin_ia32_pause();
    else
      std::this_thread::yield();
  }
  ++sh.readied;
  ph.kind = kind;
  return ph;
}

// The products of the next phase; member 0 goes on once the first `lead`
// jobs are done (all when 0).
void ready_products(StepShared& sh, std::span<const StepProduct> jobs, std::size_t lead = 0,
                    StepRowsDone rows_done = {}) {
  ready_step_products(jobs, sh.members, next_phase(sh, PhaseKind::Products).products, !sh.model.fast_cpu,
                      sh.kernels, lead, rows_done);
}

// The claims of one phase on a member.
void claim(const RegionTeam& team, StepShared& sh, StepPhase& ph) {
  if (ph.kind == PhaseKind::Products) {
    run_step_products(team, ph.products);
    return;
  }
  StepScratch& s = sh.state.scratch;
  LayerCache& cache = sh.state.layers[ph.layer];
  std::uint32_t ran = 0;
  for (std::uint32_t i; (i = ph.next.fetch_add(1, std::memory_order_relaxed)) < ph.tasks; ++ran) {
    if (ph.kind == PhaseKind::Heads)
      attention_step_task(sh.model, ph.layer, s.q, std::get<AttnCache>(cache), s.att, s, i);
    else
      delta_step_task(sh.model, ph.layer, s.qkv, s.z, s.bproj, s.aproj, std::get<DeltaCache>(cache), s.y, s,
                      sh.members, i);
  }
  if (ran != 0) team.add(ph.done, ran);
}

// The member's next phase (`ran` counts the phases it has gone through).
// Member 0 publishes it, runs `between` (steps that need not wait for the
// phase: readying the one after it), claims its share and returns once its
// work is done; another member waits for it to be published, claims what is
// left and returns without waiting for the rest. False when the team failed.
template <class Between>
bool run_phase(const RegionTeam& team, StepShared& sh, std::uint32_t& ran, Between&& between) {
  const std::uint32_t k = ++ran;
  StepPhase& ph = sh.phases[k % 2];
  if (team.index() == 0) {
    team.publish(sh.published, k);
    if (!between()) return false;
    if (ph.kind == PhaseKind::Products && ph.products.lead_chunks != 0) {
      // Only the lead jobs' outputs are needed to go on: their chunks first,
      // the rest left to the members until finish_open.
      run_step_products(team, ph.products, true);
      sh.open = k;
      return team.await(ph.products.lead_done, static_cast<std::uint32_t>(ph.products.lead_chunks));
    }
    claim(team, sh, ph);
    const std::uint32_t all =
        ph.kind == PhaseKind::Products ? static_cast<std::uint32_t>(ph.products.plan.chunks()) : ph.tasks;
    return team.await(ph.kind == PhaseKind::Products ? ph.products.done : ph.done, all);
  }
  if (!team.await(sh.published, k)) return false;
  ph.inside.fetch_add(1, std::memory_order_seq_cst);
  // Past k: the phase is done (member 0 publishes the next only then).
  if (sh.published.load(std::memory_order_seq_cst) == k) claim(team, sh, ph);
  ph.inside.fetch_sub(1, std::memory_order_seq_cst);
  return !team.failed();
}

bool run_phase(const RegionTeam& team, StepShared& sh, std::uint32_t& ran) {
  return run_phase(team, sh, ran, [] { return true; });
}

// Member 0: the work left in the open phase claimed, then waited for.
bool finish_open(const RegionTeam& team, StepShared& sh) {
  if (sh.open == 0) return !team.failed();
  StepProducts& p = sh.phases[sh.open % 2].products;
  sh.open = 0;
  run_step_products(team, p);
  return team.await(p.done, static_cast<std::uint32_t>(p.plan.chunks()));
}

// Member 0's steps before a layer's mixer: the norm of the hidden row, the
// mixer's input products readied, the rows its phases write sized.
void before_mixer(StepShared& sh, std::uint64_t i) {
  const Model& model = sh.model;
  const ModelConfig& c = model.config;
  const LayerTensors& t = model.layer[i];
  StepScratch& s = sh.state.scratch;
  ensure(s.a, c.n_embd);
  ensure(s.o, c.n_embd);
  rms_norm_into(sh.hidden, t.attn_norm, c.eps, s.a);
  quantize_one(sh.model, s.hold_a, s.a);
  if (t.kind == LayerKind::Attn) {
    ensure(s.att, c.n_head * c.head_dim);
    ensure(s.q, t.attn.q.ne1);
    ensure(s.k, t.attn.k.ne1);
    ensure(s.v, t.attn.v.ne1);
    const StepProduct jobs[] = {plain(&t.attn.q, s.a, s.q, &s.hold_a), plain(&t.attn.k, s.a, s.k, &s.hold_a),
                                plain(&t.attn.v, s.a, s.v, &s.hold_a)};
    ready_products(sh, jobs);
    return;
  }
  ensure(s.y, c.ssm_d_inner);
  ensure(s.qkv, t.delta.qkv.ne1);
  ensure(s.z, t.delta.gate.ne1);
  ensure(s.bproj, t.delta.beta.ne1);
  ensure(s.aproj, t.delta.alpha.ne1);
  const StepProduct jobs[] = {plain(&t.delta.qkv, s.a, s.qkv, &s.hold_a), plain(&t.delta.gate, s.a, s.z, &s.hold_a),
                              plain(&t.delta.beta, s.a, s.bproj, &s.hold_a),
                              plain(&t.delta.alpha, s.a, s.aproj, &s.hold_a)};
  ready_products(sh, jobs);
}

// Member 0's steps once the mixer's inputs are made: the attention's key and
// value rows and query heads, or the recurrence's gates where they come
// first; the heads readied as tasks.
void before_heads(StepShared& sh, std::uint64_t i) {
  const Model& model = sh.model;
  StepScratch& s = sh.state.scratch;
  LayerCache& cache = sh.state.layers[i];
  std::size_t tasks = 0;
  if (model.layer[i].kind == LayerKind::Attn) {
    tasks = attention_step_ready(model, i, s.q, s.k, s.v, std::get<AttnCache>(cache), sh.state.n_past, sh.pos, s.att,
                                 s);
  } else {
    tasks = delta_step_ready(model, i, s.qkv, s.bproj, s.aproj, std::get<DeltaCache>(cache), s, sh.members);
  }
  StepPhase& ph = next_phase(sh, model.layer[i].kind == LayerKind::Attn ? PhaseKind::Heads : PhaseKind::Delta);
  ph.layer = i;
  ph.tasks = static_cast<std::uint32_t>(tasks);
  ph.next.store(0, std::memory_order_relaxed);
  ph.done.store(0, std::memory_order_relaxed);
}

// Member 0's steps once the mixer is done: its output product readied.
void before_output(StepShared& sh, std::uint64_t i) {
  const LayerTensors& t = sh.model.layer[i];
  StepScratch& s = sh.state.scratch;
  const bool attn = t.kind == LayerKind::Attn;
  const std::span<const float> mixed = attn ? std::span<const float>(s.att) : std::span<const float>(s.y);
  quantize_one(sh.model, s.hold_a, mixed);
  const StepProduct job[] = {plain(attn ? &t.attn.o : &t.delta.out, mixed, s.o, &s.hold_a)};
  ready_products(sh, job);
}

// Member 0's steps after the mixer's output projection: the residual add,
// the feed-forward norm; for a dense block its gate and up products
// readied (for experts the router's phase was readied during the
// projection: ready_router).
void before_ffn(StepShared& sh, std::uint64_t i) {
  const Model& model = sh.model;
  const ModelConfig& c = model.config;
  const FfnTensors& f = model.layer[i].ffn;
  StepScratch& s = sh.state.scratch;
  const std::size_t n = c.n_embd;
  for (std::size_t k = 0; k < n; ++k) sh.hidden[k] += s.o[k];
  ensure(s.f, n);
  ensure(s.g, n);
  rms_norm_into(sh.hidden, model.layer[i].ffn_norm, c.eps, s.f);
  quantize_one(sh.model, s.hold_b, s.f);
  if (!f.moe) {
    ensure(s.gate, f.gate.ne1);
    ensure(s.up, f.up.ne1);
    ensure(s.h, f.gate.ne1);
    StepProduct job = plain(&f.gate, s.f, s.gate, &s.hold_b);
    job.up = &f.up;
    job.u = s.up;
    job.h = s.h;
    ready_products(sh, std::span<const StepProduct>(&job, 1));
    return;
  }
}

// Member 0, while the mixer's output projection runs: an expert layer's
// router and shared expert gate products readied, with the shared expert's
// gate and up products beside them (they need no route, so the members run
// them while member 0 routes). Their input, the normed row, is made by
// before_ffn before the phase is published; only its room is sized here.
void ready_router(StepShared& sh, std::uint64_t i) {
  const Model& model = sh.model;
  const ModelConfig& c = model.config;
  const FfnTensors& f = model.layer[i].ffn;
  StepScratch& s = sh.state.scratch;
  ensure(s.f, c.n_embd);
  if (model.fast_cpu) quantized_rows_for(s.hold_b, 1, c.n_embd);
  ensure(s.router, f.router.ne1);
  const bool gated = f.shared && f.shared_gate;
  if (gated) ensure(s.shared_logit, f.gate_inp_sh.ne1);
  // The experts' rows of silu(gate) * up: the shared expert's, then each
  // routed one's; its hidden row quantised by the members as they make it.
  const std::size_t shared_rows = f.shared ? f.gate_sh.ne1 : 0;
  const std::size_t rows = shared_rows + std::min(c.n_expert_used, c.n_expert) * (f.gate_exps.ne1 / c.n_expert);
  ensure(s.moe_g, rows);
  ensure(s.moe_u, rows);
  ensure(s.moe_h, rows);
  if (s.hold_each.size() < kMaxGroupJobs + 1) s.hold_each.resize(kMaxGroupJobs + 1);
  std::array<StepProduct, 3> jobs{};
  std::size_t count = 0;
  jobs[count++] = plain(&f.router, s.f, s.router, &s.hold_b);
  if (gated) jobs[count++] = plain(&f.gate_inp_sh, s.f, s.shared_logit, &s.hold_b);
  const std::size_t lead = count;
  if (f.shared) {
    StepProduct& j = jobs[count++];
    j = plain(&f.gate_sh, s.f, std::span<float>(s.moe_g).first(shared_rows), &s.hold_b);
    j.up = &f.up_sh;
    j.u = std::span<float>(s.moe_u).first(shared_rows);
    j.h = std::span<float>(s.moe_h).first(shared_rows);
    j.h_input = model.fast_cpu ? &s.hold_each[0] : nullptr;
  }
  ready_products(sh, std::span<const StepProduct>(jobs.data(), count), lead);
}

// Member 0's steps after the router: the routes (moe_block_ffn's), every
// routed expert's gate and up products readied as one set.
void before_experts(StepShared& sh, std::uint64_t i) {
  const Model& model = sh.model;
  const ModelConfig& c = model.config;
  const FfnTensors& f = model.layer[i].ffn;
  StepScratch& s = sh.state.scratch;
  routes_from_logits(c, s.router, s.route, s.order);
  sh.shared_share = f.shared && f.shared_gate ? sigmoid(s.shared_logit[0]) : 1.0f;
  const std::size_t routed = s.route.size(), shared_rows = f.shared ? f.gate_sh.ne1 : 0;
  std::array<StepProduct, kMaxGroupJobs> glu{};
  for (std::size_t e = 0, at = shared_rows; e < routed; ++e) {
    const std::uint64_t id = s.route[e].first;
    sh.gate_v[e] = expert_view(f.gate_exps, c.n_expert, id);
    sh.up_v[e] = expert_view(f.up_exps, c.n_expert, id);
    sh.down_v[e] = expert_view(f.down_exps, c.n_expert, id);
    const std::size_t rows = sh.gate_v[e].ne1;
    MODEL_INVARIANT(at + rows <= s.moe_h.size());
    glu[e] = plain(&sh.gate_v[e], s.f, std::span<float>(s.moe_g).subspan(at, rows), &s.hold_b);
    glu[e].up = &sh.up_v[e];
    glu[e].u = std::span<float>(s.moe_u).subspan(at, rows);
    glu[e].h = std::span<float>(s.moe_h).subspan(at, rows);
    glu[e].h_input = model.fast_cpu ? &s.hold_each[1 + e] : nullptr;
    at += rows;
  }
  ready_products(sh, std::span<const StepProduct>(glu.data(), routed));
}

// Rows [r0, r1) of the experts' down products made: their weighted sum
// added to the hidden rows in the order of moe_block_ffn (the routes, the
// shared expert last), on the member that finished them.
void combine_rows(void* ctx, std::size_t r0, std::size_t r1) {
  StepShared& sh = *static_cast<StepShared*>(ctx);
  const StepScratch& s = sh.state.scratch;
  const std::size_t n = sh.model.config.n_embd, routed = s.route.size();
  for (std::size_t j = r0; j < r1; ++j) {
    float out = 0.0f;
    for (std::size_t e = 0; e < routed; ++e) out = s.route[e].second * s.moe_down[e * n + j] + out;
    if (sh.shared_expert) out = sh.shared_share * s.moe_down[routed * n + j] + out;
    sh.hidden[j] += out;
  }
}

// Member 0's steps between the gate and up products and the down products:
// the hidden rows quantised, the down products readied; for experts while
// their gate and up products run (the members quantise the hidden rows).
void before_down(StepShared& sh, std::uint64_t i) {
  const Model& model = sh.model;
  const ModelConfig& c = model.config;
  const FfnTensors& f = model.layer[i].ffn;
  StepScratch& s = sh.state.scratch;
  if (!f.moe) {
    quantize_one(sh.model, s.hold_a, s.h);
    ensure(s.down, f.down.ne1);
    const StepProduct job[] = {plain(&f.down, s.h, s.down, &s.hold_a)};
    ready_products(sh, job);
    return;
  }
  // The hidden rows were quantised as they were made; the routed experts'
  // outputs, then the shared expert's.
  const std::size_t n = c.n_embd, routed = s.route.size(), jobs = routed + (f.shared ? 1 : 0);
  const std::size_t shared_rows = f.shared ? f.gate_sh.ne1 : 0;
  ensure(s.moe_down, jobs * n);
  std::array<StepProduct, kMaxGroupJobs> down{};
  for (std::size_t e = 0, at = shared_rows; e < routed; ++e) {
    const std::size_t rows = sh.gate_v[e].ne1;
    down[e] = plain(&sh.down_v[e], std::span<const float>(s.moe_h).subspan(at, rows),
                    std::span<float>(s.moe_down).subspan(e * n, n), &s.hold_each[1 + e]);
    at += rows;
  }
  if (f.shared)
    down[routed] = plain(&f.down_sh, std::span<const float>(s.moe_h).first(shared_rows),
                         std::span<float>(s.moe_down).subspan(routed * n, n), &s.hold_each[0]);
  sh.shared_expert = f.shared;
  ready_products(sh, std::span<const StepProduct>(down.data(), jobs), 0, StepRowsDone{&combine_rows, &sh});
}

// Member 0's steps after the down products: the feed-forward's output added
// to the hidden row in the order of dense_ffn (the experts' outputs were
// added as their rows were made, in the order of moe_block_ffn:
// combine_rows).
void after_ffn(StepShared& sh, std::uint64_t i) {
  const Model& model = sh.model;
  const ModelConfig& c = model.config;
  const FfnTensors& f = model.layer[i].ffn;
  if (f.moe) return;
  StepScratch& s = sh.state.scratch;
  const std::size_t n = c.n_embd;
  std::span<float> out = s.g;
  std::fill(out.begin(), out.end(), 0.0f);
  for (std::size_t j = 0; j < n; ++j) out[j] = 1.0f * s.down[j] + out[j];
  for (std::size_t k = 0; k < n; ++k) sh.hidden[k] += out[k];
}

// Member 0's steps before the logits: the output norm, the product readied.
// With a summary asked for, the product's members also take each group of
// the row's rows they wrote into it.
void before_logits(StepShared& sh) {
  const Model& model = sh.model;
  StepScratch& s = sh.state.scratch;
  ensure(s.logits_in, model.config.n_embd);
  rms_norm_into(sh.hidden, model.output_norm, model.config.eps, s.logits_in);
  quantize_one(sh.model, s.hold_a, s.logits_in);
  StepProduct job = plain(&model.output, s.logits_in, sh.logits, &s.hold_a);
  if (sh.summary) {
    const std::size_t groups = (sh.logits.size() + kRowSampleStride - 1) / kRowSampleStride;
    ensure(s.logits_max, groups);
    ensure(s.logits_samples, groups);
    job.group_max = s.logits_max.data();
    job.group_first = s.logits_samples.data();
  }
  ready_products(sh, std::span<const StepProduct>(&job, 1));
}

// Every member's body: the layers' phases, then the logits. Member 0 runs
// its steps between the phases; the steps that ready phase k + 1 follow
// the end of phase k.
Result<void> step_body(const RegionTeam& team, StepShared& sh) {
  const Model& model = sh.model;
  const bool lead = team.index() == 0;
  std::uint32_t ran = 0;
  for (std::uint64_t i = 0; i < model.config.n_layer; ++i) {
    const bool experts = model.layer[i].ffn.moe;
    if (lead) before_mixer(sh, i);
    if (!run_phase(team, sh, ran)) return {};
    if (lead) before_heads(sh, i);
    if (!run_phase(team, sh, ran)) return {};
    if (lead) before_output(sh, i);
    if (!run_phase(team, sh, ran, [&] {
          if (experts) ready_router(sh, i);
          return true;
        }))
      return {};
    if (lead) before_ffn(sh, i);
    if (!run_phase(team, sh, ran)) return {};
    if (experts) {
      if (lead) before_experts(sh, i);
      // The down products readied while the members run the routed
      // experts' gate and up, once the router's phase (with the shared
      // expert's gate and up) is done and its room free.
      if (!run_phase(team, sh, ran, [&] {
            if (!finish_open(team, sh)) return false;
            before_down(sh, i);
            return true;
          }))
        return {};
    } else if (lead) {
      before_down(sh, i);
    }
    if (!run_phase(team, sh, ran)) return {};
    if (lead) after_ffn(sh, i);
  }
  if (lead) before_logits(sh);
  run_phase(team, sh, ran);
  return {};
}

}  // namespace

bool step_region_fits(const Model& model, const SequenceState& state) {
  const ModelConfig& c = model.config;
  if (c.hc_n != 0 || c.mhc_streams != 0 || c.hadamard || model.has_indexer) return false;
  if (!model.lora.adapters.empty() || !model.lora.deltas.empty()) return false;
  if (model.output_norm.data() == nullptr) return false;
  if (state.layers.size() < c.n_layer || c.n_layer == 0) return false;
  for (std::uint64_t i = 0; i < c.n_layer; ++i)
    if (!layer_fits(model, i, state.layers[i])) return false;
  return true;
}

Result<bool> forward_step_region(const Model& model, SequenceState& state, std::span<float> hidden,
                                 const RopePosition& pos, std::span<float> logits,
                                 std::optional<RowSummary>* summary) {
  MODEL_INVARIANT(hidden.size() == model.config.n_embd && logits.size() == model.output.ne1);
  if (summary) summary->reset();
  bool alone = false;
  // A region of more than one member holds every thread of the pool.
  StepShared sh(model, state, hidden, pos, logits, pool_threads());
  sh.summary = summary != nullptr;
  TRY(parallel_region([&](const RegionTeam& team) -> Result<void> {
    if (team.size() == 1) {
      alone = true;
      return {};
    }
    MODEL_INVARIANT(team.size() == sh.members);
    return step_body(team, sh);
  }));
  if (alone) return false;
  if (summary) {
    // The row's largest value is the largest of its groups'.
    const std::size_t groups = (logits.size() + kRowSampleStride - 1) / kRowSampleStride;
    const StepScratch& s = state.scratch;
    float m = -std::numeric_limits<float>::infinity();
    for (std::size_t g = 0; g < groups; ++g) m = s.logits_max[g] > m ? s.logits_max[g] : m;
    *summary = RowSummary{m, std::span<const float>(s.logits_samples.data(), groups)};
  }
  return true;
}

}  // namespace torvex

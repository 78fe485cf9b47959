// A decode step as one parallel region, on either road: the layers' work
// cut into phases that the members claim, instead of each product and loop
// being a pool loop of its own. Member 0 runs the steps of the one row
// between the phases (the norms' factor, quantising the products' inputs,
// the routes) and readies each phase, a products phase whose products need
// no value of the phase before while that one runs; the members claim its
// work: the products' chunks in ranges of about equal weight bytes
// (ready_step_products, run_step_products), the attention heads and
// positions (attention_step_ready, attention_step_task, whose first tasks
// put the key and value rows into the cache and make the query heads), the
// recurrent layers' key groups and the parts of their value heads' rows
// (delta_step_ready, delta_step_task), which also quantise the recurrence's
// output as they finish its blocks. The routes need only the router's
// products: the shared expert's gate and up products run beside them, the
// routed experts' gate and up products readied meanwhile on the stack's
// shape, member 0 going on to the routes and the routed experts' views once
// the router's chunks are done. The members quantise the feed-forward's
// hidden rows as they finish them, and add the output projection's and the
// down products' rows to the hidden row as they finish each group of them,
// with the group's share of the next norm (residual_rows), so that little
// of the norm is left for member 0 once the phase is done. On the exact
// road the products take the dequantising rows of model_matvec_into with
// fast_cpu off and no input is quantised.
// The phases are numbered: member 0 publishes each one's number once it is
// readied and waits for its work to be done before going on; the others
// wait for the number, claim what is left and go to the next, so a member
// that comes late holds no one back but member 0, and only for the chunk it
// is in, and finds the phases it missed done. Every value comes from the
// operations of forward_layer and output_head_into in their order, so the
// logits are the same bits.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <optional>

#include "base/pool.hpp"
#include "base/spin.hpp"
#include "cpu_moe/q8k.hpp"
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

struct StepShared;

// What a phase's products add to the hidden row once a group of its rows is
// made: the mixer's output projection, a dense block's down product, or the
// experts' weighted down products (combine_rows).
enum class Residual : std::uint8_t { Output, Dense, Experts };

// The residual add of a products phase, run on each group of rows by the
// member that finishes the group (StepRowsDone), with the group's rows
// times the following norm's weights; the group is then marked with the
// phase's number in StepShared::made, and the norm's sum of squares, a
// chain in index order, is run on over the groups made so far by whichever
// member holds the chain (chain_groups), so that once the last group is
// made only its own rows are left to add.
struct ResidualRows {
  StepShared* sh = nullptr;
  Residual kind = Residual::Output;
  std::uint32_t phase = 0;     // the phase whose products make the rows
  std::size_t group_rows = 0;  // rows to a group
  // The norm that follows: its weights and output row.
  std::span<const float> norm_w;
  std::span<float> norm_out;
};

// One phase's work, readied by member 0 and claimed by all. The phases take
// two of these in turn; member 0 readies one only once no member is inside
// it any more (a member that came late may still be leaving its claims).
struct StepPhase {
  PhaseKind kind = PhaseKind::Products;
  StepProducts products;
  std::uint64_t layer = 0;
  std::uint32_t tasks = 0;
  bool residual_set = false;  // its products make hidden rows final: residual
  ResidualRows residual;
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
  // The last phase readied while the one before it ran (its plan whole and
  // not to change until its room is taken again).
  alignas(64) std::atomic<std::uint32_t> prepared{0};
  // Per group of hidden rows: the last phase that made them final.
  std::array<std::atomic<std::uint32_t>, kMaxStepStretches> made{};
  // The residual phase's chain of the next norm's sum of squares: held by
  // one member at a time (chain_busy), the next group it is to add and the
  // sum so far; chain_done the last phase whose chain reached the row's end.
  alignas(64) std::atomic<bool> chain_busy{false};
  std::size_t chain_next = 0;
  float chain_sum = 0.0f;
  alignas(64) std::atomic<std::uint32_t> chain_done{0};
  // The hidden row's sum of squares as the next norm takes it, when the
  // phase that made the row ran it (and put the row times the norm's
  // weights into the norm's output).
  std::optional<float> hidden_sum;
  const float* weighted = nullptr;  // the norm output the phase wrote into
  // A recurrent layer's output row quantised by its tasks (mixed_blocks):
  // per value head the blocks of 256 values its rows fall in, per block the
  // heads still to finish; the task that finishes the last quantises the
  // block.
  bool mixed_by_tasks = false;
  bool mixed_counted = false;  // head_blocks and mixed_count counted (once a step)
  std::array<std::uint64_t, kMaxStepHeads> head_blocks{};
  std::array<std::uint32_t, 64> mixed_count{};  // per block the heads that write into it
  std::array<std::atomic<std::uint32_t>, 64> mixed_left{};
  DeltaStepCounters delta;  // the recurrent layer's tasks' counters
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
  spin_until([&] { return ph.inside.load(std::memory_order_seq_cst) == 0; });
  ++sh.readied;
  ph.kind = kind;
  return ph;
}

void combine_rows(StepShared& sh, std::size_t r0, std::size_t r1);

// StepRowsDone of a residual phase: rows [r0, r1) of its products added to
// the hidden row in the order of the layer's own steps (forward_layer's
// residual adds, dense_ffn's sum of its one product, moe_block_ffn's
// combine_rows) and times the next norm's weights into the norm's output,
// then their group marked made and the norm's chain run on (chain_groups).
void residual_rows(void* ctx, std::size_t r0, std::size_t r1);

// The chain of the norm's sum of squares (rms_norm_into's, in index order)
// run on over the groups made, by the member that takes it; a member that
// finds it taken leaves it to the holder, who looks again at the group it
// stopped before once it has let go, so no made group is left behind. The
// member that adds the last group marks the phase's chain done.
void chain_groups(StepShared& sh, const ResidualRows& r) {
  const std::size_t n = sh.hidden.size(), groups = (n + r.group_rows - 1) / r.group_rows;
  const float* x = sh.hidden.data();
  for (;;) {
    if (sh.chain_busy.exchange(true, std::memory_order_seq_cst)) return;
    std::size_t g = sh.chain_next;
    float ss = sh.chain_sum;
    for (; g < groups && sh.made[g].load(std::memory_order_seq_cst) >= r.phase; ++g)
      for (std::size_t j = g * r.group_rows, end = std::min(n, j + r.group_rows); j < end; ++j) ss += x[j] * x[j];
    sh.chain_sum = ss;
    sh.chain_next = g;
    sh.chain_busy.store(false, std::memory_order_seq_cst);
    if (g == groups) {
      sh.chain_done.store(r.phase, std::memory_order_seq_cst);
      return;
    }
    if (sh.made[g].load(std::memory_order_seq_cst) < r.phase) return;
  }
}

void residual_rows(void* ctx, std::size_t r0, std::size_t r1) {
  const ResidualRows& r = *static_cast<const ResidualRows*>(ctx);
  StepShared& sh = *r.sh;
  const StepScratch& s = sh.state.scratch;
  float* x = sh.hidden.data();
  if (r.kind == Residual::Output) {
    for (std::size_t j = r0; j < r1; ++j) x[j] += s.o[j];
  } else if (r.kind == Residual::Dense) {
    for (std::size_t j = r0; j < r1; ++j) x[j] += 1.0f * s.down[j] + 0.0f;
  } else {
    combine_rows(sh, r0, r1);
  }
  // rms_norm_into's x[i] * w[i], before the norm's factor is known.
  const std::size_t weighted = std::min({r1, r.norm_w.size(), r.norm_out.size()});
  for (std::size_t j = r0; j < weighted; ++j) r.norm_out[j] = x[j] * r.norm_w[j];
  sh.made[r0 / r.group_rows].store(r.phase, std::memory_order_seq_cst);
  chain_groups(sh, r);
}

// The norm that follows a residual phase: its weights and output row.
struct NextNorm {
  std::span<const float> w;
  std::vector<float>* out = nullptr;
};

// The products of the next phase; member 0 goes on once the first `lead`
// jobs are done (all when 0). With `residual`, their rows (all jobs of the
// hidden row's width) are added to the hidden row group by group as they
// are made (residual_rows), and `norm` is the norm of the row that follows.
void ready_products(StepShared& sh, std::span<const StepProduct> jobs, std::size_t lead = 0,
                    std::optional<Residual> residual = std::nullopt, NextNorm norm = {}) {
  StepPhase& ph = next_phase(sh, PhaseKind::Products);
  ph.residual_set = residual.has_value();
  StepRowsDone rows_done;
  if (residual) {
    MODEL_INVARIANT(norm.out != nullptr);
    ensure(*norm.out, sh.model.config.n_embd);
    ph.residual = ResidualRows{&sh, *residual, sh.readied, 0, norm.w, *norm.out};
    rows_done = StepRowsDone{&residual_rows, &ph.residual};
  }
  ready_step_products(jobs, sh.members, ph.products, !sh.model.fast_cpu, sh.kernels, lead, rows_done);
  if (residual) {
    MODEL_INVARIANT(ph.products.plan.rows[0] == sh.hidden.size());
    ph.residual.group_rows = ph.products.group_chunks * ph.products.plan.chunk_rows;
    // The last residual phase's chain is done: member 0 waited for it.
    sh.chain_next = 0;
    sh.chain_sum = 0.0f;
  }
}

// Member 0, its claims of a residual phase done: waits for the phase's
// chain to reach the row's end, then takes its sum for the norm that
// follows (norm_hidden). False when the team failed.
bool await_chain(const RegionTeam& team, StepShared& sh, const ResidualRows& r) {
  spin_until([&] { return sh.chain_done.load(std::memory_order_seq_cst) >= r.phase || team.failed(); });
  if (sh.chain_done.load(std::memory_order_seq_cst) < r.phase) return false;
  sh.hidden_sum = sh.chain_sum;
  sh.weighted = r.norm_out.data();
  return true;
}

// rms_norm_into(hidden, w, eps, out), from the sum and products by the
// weights that the phase that made the row ran where it did.
void norm_hidden(StepShared& sh, std::span<const float> w, std::span<float> out) {
  const float eps = sh.model.config.eps;
  if (!sh.hidden_sum) {
    rms_norm_into(sh.hidden, w, eps, out);
    return;
  }
  MODEL_INVARIANT(sh.weighted == out.data());
  const std::span<const float> x = sh.hidden;
  const float ss = *sh.hidden_sum;
  sh.hidden_sum.reset();
  const float inv = x.empty() ? 0.0f : 1.0f / std::sqrt(eps + ss / static_cast<float>(x.size()));
  // out holds x[i] * w[i]: rms_norm_into's x[i] * w[i] * inv.
  const std::size_t n = std::min({out.size(), x.size(), w.size()});
  for (std::size_t i = 0; i < n; ++i) out[i] = out[i] * inv;
  for (std::size_t i = n; i < out.size(); ++i) out[i] = 0.0f;
}

// After the recurrent task that finished value head m: each block of the
// output row the head's rows fall in quantised as quantize_one quantises
// the row, by the task that finishes the block's last head (the others'
// rows seen through the counter).
void mixed_blocks(StepShared& sh, std::size_t m) {
  constexpr std::size_t kBlock = 256;
  StepScratch& s = sh.state.scratch;
  const std::size_t n = s.y.size();
  for (std::uint64_t bits = sh.head_blocks[m]; bits != 0; bits &= bits - 1) {
    const auto b = static_cast<std::size_t>(__builtin_ctzll(bits));
    if (sh.mixed_left[b].fetch_sub(1, std::memory_order_acq_rel) != 1) continue;
    quantize_q8k_into(std::span<const float>(s.y).subspan(b * kBlock, std::min(kBlock, n - b * kBlock)),
                      std::span<BlockQ8K>(s.hold_a.blocks[0]).subspan(b, 1));
  }
}

// Member 0, before a recurrent layer's tasks are published: on the fast
// road, the room of the output product's input sized and the blocks each
// value head's rows fall in counted, so that the tasks quantise the row as
// they make it (mixed_blocks); where the blocks are too many for the
// counters make_output_input quantises it.
void ready_mixed_blocks(StepShared& sh) {
  constexpr std::size_t kBlock = 256;
  const ModelConfig& c = sh.model.config;
  StepScratch& s = sh.state.scratch;
  const std::size_t n = s.y.size(), blocks = (n + kBlock - 1) / kBlock, heads = c.ssm_dt_rank;
  sh.mixed_by_tasks = sh.model.fast_cpu && blocks <= sh.mixed_left.size() && heads <= sh.head_blocks.size() &&
                      heads != 0 && n % heads == 0;
  if (!sh.mixed_by_tasks) return;
  quantized_rows_for(s.hold_a, 1, n);
  // Every recurrent layer of a model has the same shape: counted once a step.
  if (!sh.mixed_counted) {
    sh.mixed_counted = true;
    const std::size_t hv = n / heads;
    for (std::size_t m = 0; m < heads; ++m) {
      sh.head_blocks[m] = 0;
      for (std::size_t b = m * hv / kBlock; b <= ((m + 1) * hv - 1) / kBlock; ++b)
        sh.head_blocks[m] |= std::uint64_t{1} << b;
    }
    for (std::size_t b = 0; b < blocks; ++b) {
      sh.mixed_count[b] = 0;
      for (std::size_t m = 0; m < heads; ++m) sh.mixed_count[b] += (sh.head_blocks[m] >> b) & 1;
      MODEL_INVARIANT(sh.mixed_count[b] != 0);
    }
  }
  for (std::size_t b = 0; b < blocks; ++b) sh.mixed_left[b].store(sh.mixed_count[b], std::memory_order_relaxed);
}

// Recurrent task i of layer `layer`, then the blocks of the output row it
// finished quantised where the tasks quantise them.
void delta_task(StepShared& sh, std::uint64_t layer, std::uint32_t i) {
  StepScratch& s = sh.state.scratch;
  const std::optional<std::size_t> head = delta_step_task(sh.model, layer, s.qkv, s.z, s.bproj, s.aproj,
                                                          std::get<DeltaCache>(sh.state.layers[layer]), s.y, s,
                                                          sh.delta, i);
  if (head && sh.mixed_by_tasks) mixed_blocks(sh, *head);
}

// What a member with nothing left to claim in a phase asks into its caches
// of the next one's weights (prefetch_next): about what it could read while
// the others finish their last chunk of a products phase, or their last
// tasks of a phase of heads.
inline constexpr std::size_t kProductsTailBytes = 32 << 10, kTasksTailBytes = 128 << 10;
// What a member asks for before it claims one of the fast road's group
// joins of a phase of heads, which wait for every run of positions: about a
// member's range of an output projection, read while the last runs finish.
inline constexpr std::size_t kJoinsAheadBytes = 256 << 10;

// A member (not member 0) whose claims of phase k are done: while k runs
// on, the start of its own range of the next phase's products, when that
// phase was readied during k, asked into its caches, so that the phase's
// first reads wait less. Inside the next room, as a claim is, so that
// member 0 does not ready it again meanwhile.
void prefetch_next(const RegionTeam& team, StepShared& sh, std::uint32_t k, std::size_t bytes) {
  StepPhase& next = sh.phases[(k + 1) % 2];
  next.inside.fetch_add(1, std::memory_order_seq_cst);
  if (sh.prepared.load(std::memory_order_seq_cst) == k + 1 && sh.published.load(std::memory_order_seq_cst) == k &&
      next.kind == PhaseKind::Products)
    prefetch_step_products(next.products, team.index(), bytes);
  next.inside.fetch_sub(1, std::memory_order_seq_cst);
}

// The claims of one phase on a member; true when it asked for the next
// phase's weights before claiming a join of the heads.
bool claim(const RegionTeam& team, StepShared& sh, StepPhase& ph) {
  if (ph.kind == PhaseKind::Products) {
    run_step_products(team, ph.products);
    return false;
  }
  StepScratch& s = sh.state.scratch;
  LayerCache& cache = sh.state.layers[ph.layer];
  std::uint32_t ran = 0;
  const std::uint32_t joins =
      ph.kind == PhaseKind::Heads ? static_cast<std::uint32_t>(attention_step_joins(sh.model)) : 0;
  bool asked = false;
  for (std::uint32_t i; (i = ph.next.fetch_add(1, std::memory_order_relaxed)) < ph.tasks; ++ran) {
    if (!asked && team.index() != 0 && i + joins >= ph.tasks) {
      asked = true;
      prefetch_next(team, sh, sh.published.load(std::memory_order_seq_cst), kJoinsAheadBytes);
    }
    if (ph.kind == PhaseKind::Heads)
      attention_step_task(sh.model, ph.layer, s.q, s.k, s.v, std::get<AttnCache>(cache), s.att, s, i);
    else
      delta_task(sh, ph.layer, i);
  }
  if (ran != 0) team.add(ph.done, ran);
  return asked;
}

// The member's next phase (`ran` counts the phases it has gone through).
// Member 0 publishes it, runs `between` (steps that need not wait for the
// phase: readying the one after it), claims its share and returns once its
// work is done (in a residual phase, once the next norm's chain is done
// too; in a phase with lead jobs, once theirs is, having run `after_lead`
// after its claims of them); another member waits for it to be published,
// claims what is left and returns without waiting for the rest. False when
// the team failed.
template <class Between, class AfterLead>
bool run_phase(const RegionTeam& team, StepShared& sh, std::uint32_t& ran, Between&& between,
               AfterLead&& after_lead) {
  const std::uint32_t k = ++ran;
  StepPhase& ph = sh.phases[k % 2];
  if (team.index() == 0) {
    team.publish(sh.published, k);
    if (!between()) return false;
    sh.prepared.store(sh.readied, std::memory_order_seq_cst);
    if (ph.kind == PhaseKind::Products && ph.products.lead_chunks != 0) {
      // Only the lead jobs' outputs are needed to go on: their chunks first,
      // the rest left to the members until finish_open.
      run_step_products(team, ph.products, true);
      sh.open = k;
      // Steps that need none of their outputs while the others finish the
      // last of their chunks (a phase readied here is not asked into the
      // members' caches: the prepared mark stays).
      if (!after_lead()) return false;
      return team.await(ph.products.lead_done, static_cast<std::uint32_t>(ph.products.lead_chunks));
    }
    claim(team, sh, ph);
    if (ph.kind == PhaseKind::Products && ph.residual_set && !await_chain(team, sh, ph.residual)) return false;
    const std::uint32_t all =
        ph.kind == PhaseKind::Products ? static_cast<std::uint32_t>(ph.products.plan.chunks()) : ph.tasks;
    return team.await(ph.kind == PhaseKind::Products ? ph.products.done : ph.done, all);
  }
  if (!team.await(sh.published, k)) return false;
  ph.inside.fetch_add(1, std::memory_order_seq_cst);
  // Past k: the phase is done (member 0 publishes the next only then).
  const bool asked = sh.published.load(std::memory_order_seq_cst) == k && claim(team, sh, ph);
  ph.inside.fetch_sub(1, std::memory_order_seq_cst);
  if (!asked) prefetch_next(team, sh, k, ph.kind == PhaseKind::Products ? kProductsTailBytes : kTasksTailBytes);
  return !team.failed();
}

template <class Between>
bool run_phase(const RegionTeam& team, StepShared& sh, std::uint32_t& ran, Between&& between) {
  return run_phase(team, sh, ran, between, [] { return true; });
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

// The room of an input of n values as quantize_one fills it, so that the
// products reading it can be readied before it is made.
void size_input(const Model& model, QuantizedInput& h, std::size_t n) {
  if (model.fast_cpu) quantized_rows_for(h, 1, n);
}

// Member 0, during the phase before (the previous layer's down products):
// a layer's mixer input products readied, the rows its phases write sized.
// Their input is made by make_mixer_input once the hidden row is.
void ready_mixer(StepShared& sh, std::uint64_t i) {
  const Model& model = sh.model;
  const ModelConfig& c = model.config;
  const LayerTensors& t = model.layer[i];
  StepScratch& s = sh.state.scratch;
  ensure(s.a, c.n_embd);
  ensure(s.o, c.n_embd);
  size_input(model, s.hold_a, c.n_embd);
  if (t.kind == LayerKind::Attn) {
    ensure(s.att, c.n_head * c.head_dim);
    ensure(s.q, t.attn.q.ne1);
    ensure(s.k, t.attn.k.ne1);
    ensure(s.v, t.attn.v.ne1);
    const StepProduct jobs[] = {plain(&t.attn.q, s.a, s.q, &s.hold_a), plain(&t.attn.k, s.a, s.k, &s.hold_a),
                                plain(&t.attn.v, s.a, s.v, &s.hold_a)};
    ready_products(sh, jobs);
    // The step's positions and rotation table, off the serial steps.
    attention_step_prepare(model, i, sh.state.n_past, sh.pos, s);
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

// Member 0's steps before a layer's mixer: the norm of the hidden row,
// quantised.
void make_mixer_input(StepShared& sh, std::uint64_t i) {
  StepScratch& s = sh.state.scratch;
  norm_hidden(sh, sh.model.layer[i].attn_norm, s.a);
  quantize_one(sh.model, s.hold_a, s.a);
}

// Member 0's steps once the mixer's inputs are made: the room of the
// attention's new key and value rows (its tasks fill it), or the
// recurrence's gates where they come first; the heads readied as tasks.
void before_heads(StepShared& sh, std::uint64_t i) {
  const Model& model = sh.model;
  StepScratch& s = sh.state.scratch;
  LayerCache& cache = sh.state.layers[i];
  std::size_t tasks = 0;
  if (model.layer[i].kind == LayerKind::Attn) {
    tasks = attention_step_ready(model, i, s.q, s.k, s.v, std::get<AttnCache>(cache), sh.state.n_past, sh.pos, s.att,
                                 s);
  } else {
    tasks = delta_step_ready(model, i, std::get<DeltaCache>(cache), s, sh.delta, sh.members);
    ready_mixed_blocks(sh);
  }
  StepPhase& ph = next_phase(sh, model.layer[i].kind == LayerKind::Attn ? PhaseKind::Heads : PhaseKind::Delta);
  ph.layer = i;
  ph.tasks = static_cast<std::uint32_t>(tasks);
  ph.next.store(0, std::memory_order_relaxed);
  ph.done.store(0, std::memory_order_relaxed);
}

// The mixer's output row (the attention heads' or the recurrence's).
std::span<const float> mixed_row(StepShared& sh, std::uint64_t i) {
  const StepScratch& s = sh.state.scratch;
  return sh.model.layer[i].kind == LayerKind::Attn ? std::span<const float>(s.att) : std::span<const float>(s.y);
}

// Member 0, while the mixer's heads run: its output product readied, its
// rows added to the hidden row as they are made.
void ready_output(StepShared& sh, std::uint64_t i) {
  const LayerTensors& t = sh.model.layer[i];
  StepScratch& s = sh.state.scratch;
  const std::span<const float> mixed = mixed_row(sh, i);
  // A recurrent layer's tasks may be filling the room already.
  if (!(t.kind == LayerKind::Delta && sh.mixed_by_tasks)) size_input(sh.model, s.hold_a, mixed.size());
  const StepProduct job[] = {plain(t.kind == LayerKind::Attn ? &t.attn.o : &t.delta.out, mixed, s.o, &s.hold_a)};
  ready_products(sh, job, 0, Residual::Output, NextNorm{t.ffn_norm, &s.f});
}

// Member 0's steps once the mixer is done: its output quantised (unless
// a recurrent layer's tasks did).
void make_output_input(StepShared& sh, std::uint64_t i) {
  if (sh.model.layer[i].kind == LayerKind::Delta && sh.mixed_by_tasks) return;
  quantize_one(sh.model, sh.state.scratch.hold_a, mixed_row(sh, i));
}

// The feed-forward's room either kind of block needs: the normed row, its
// quantised form and the hidden rows' quantised forms.
void size_ffn_room(StepShared& sh) {
  StepScratch& s = sh.state.scratch;
  ensure(s.f, sh.model.config.n_embd);
  size_input(sh.model, s.hold_b, sh.model.config.n_embd);
  if (s.hold_each.size() < kMaxGroupJobs + 1) s.hold_each.resize(kMaxGroupJobs + 1);
}

// Member 0, while the mixer's output projection runs: a dense block's gate
// and up products readied, its hidden row quantised by the members as they
// make it (for experts ready_router).
void ready_gate_up(StepShared& sh, std::uint64_t i) {
  const Model& model = sh.model;
  const FfnTensors& f = model.layer[i].ffn;
  StepScratch& s = sh.state.scratch;
  size_ffn_room(sh);
  ensure(s.gate, f.gate.ne1);
  ensure(s.up, f.up.ne1);
  ensure(s.h, f.gate.ne1);
  StepProduct job = plain(&f.gate, s.f, s.gate, &s.hold_b);
  job.up = &f.up;
  job.u = s.up;
  job.h = s.h;
  job.h_input = model.fast_cpu ? &s.hold_each[0] : nullptr;
  ready_products(sh, std::span<const StepProduct>(&job, 1));
}

// Member 0's steps after the mixer's output projection (whose rows were
// added to the hidden row as they were made): the feed-forward norm,
// quantised.
void make_ffn_input(StepShared& sh, std::uint64_t i) {
  StepScratch& s = sh.state.scratch;
  norm_hidden(sh, sh.model.layer[i].ffn_norm, s.f);
  quantize_one(sh.model, s.hold_b, s.f);
}

// Member 0, while the mixer's output projection runs: an expert layer's
// router and shared expert gate products readied, with the shared expert's
// gate and up products beside them (they need no route, so the members run
// them while member 0 routes). Their input, the normed row, is made by
// make_ffn_input before the phase is published; only its room is sized here.
void ready_router(StepShared& sh, std::uint64_t i) {
  const Model& model = sh.model;
  const ModelConfig& c = model.config;
  const FfnTensors& f = model.layer[i].ffn;
  StepScratch& s = sh.state.scratch;
  size_ffn_room(sh);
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

// Member 0, its claims of the router's chunks done while the others finish
// theirs: every routed expert's gate and up products readied as one set
// before the routes are made. The experts
// of a stack share their shape, so the set's plan is the same whichever
// are routed: it is readied on the stack's last expert, whose views
// route_now then turns to the routed ones.
void ready_experts(StepShared& sh, std::uint64_t i) {
  const Model& model = sh.model;
  const ModelConfig& c = model.config;
  const FfnTensors& f = model.layer[i].ffn;
  StepScratch& s = sh.state.scratch;
  const std::size_t routed = std::min(c.n_expert_used, c.n_expert), shared_rows = f.shared ? f.gate_sh.ne1 : 0;
  const std::uint64_t last = c.n_expert - 1;
  std::array<StepProduct, kMaxGroupJobs> glu{};
  for (std::size_t e = 0, at = shared_rows; e < routed; ++e) {
    sh.gate_v[e] = expert_view(f.gate_exps, c.n_expert, last);
    sh.up_v[e] = expert_view(f.up_exps, c.n_expert, last);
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

// Expert id's view of a stack, reading its rows as the view the set was
// readied on does: its repacked groups only where that one had them (the
// groups and the file rows give the same bits).
TensorView routed_view(const TensorView& stacked, std::uint64_t n_expert, std::uint64_t id, const TensorView& readied) {
  TensorView v = expert_view(stacked, n_expert, id);
  if (readied.x8 == nullptr) {
    v.x8 = nullptr;
    v.x8_len = 0;
  }
  MODEL_INVARIANT(v.ne1 == readied.ne1 && (v.x8 == nullptr) == (readied.x8 == nullptr));
  return v;
}

// Member 0's steps after the router: the routes (moe_block_ffn's) and the
// routed experts' views of the readied set.
void route_now(StepShared& sh, std::uint64_t i) {
  const Model& model = sh.model;
  const ModelConfig& c = model.config;
  const FfnTensors& f = model.layer[i].ffn;
  StepScratch& s = sh.state.scratch;
  routes_from_logits(c, s.router, s.route, s.order);
  MODEL_INVARIANT(s.route.size() == std::min(c.n_expert_used, c.n_expert));
  sh.shared_share = f.shared && f.shared_gate ? sigmoid(s.shared_logit[0]) : 1.0f;
  for (std::size_t e = 0; e < s.route.size(); ++e) {
    const std::uint64_t id = s.route[e].first;
    sh.gate_v[e] = routed_view(f.gate_exps, c.n_expert, id, sh.gate_v[e]);
    sh.up_v[e] = routed_view(f.up_exps, c.n_expert, id, sh.up_v[e]);
    sh.down_v[e] = expert_view(f.down_exps, c.n_expert, id);
  }
}

// Rows [r0, r1) of the experts' down products made: their weighted sum
// added to the hidden rows in the order of moe_block_ffn (the routes, the
// shared expert last), on the member that finished them.
void combine_rows(StepShared& sh, std::size_t r0, std::size_t r1) {
  const StepScratch& s = sh.state.scratch;
  const std::size_t n = sh.model.config.n_embd, routed = s.route.size();
  for (std::size_t j = r0; j < r1; ++j) {
    float out = 0.0f;
    for (std::size_t e = 0; e < routed; ++e) out = s.route[e].second * s.moe_down[e * n + j] + out;
    if (sh.shared_expert) out = sh.shared_share * s.moe_down[routed * n + j] + out;
    sh.hidden[j] += out;
  }
}

// The norm after layer i: the next layer's mixer's, or the output norm.
NextNorm next_norm(StepShared& sh, std::uint64_t i) {
  const Model& model = sh.model;
  StepScratch& s = sh.state.scratch;
  if (i + 1 < model.config.n_layer) return {model.layer[i + 1].attn_norm, &s.a};
  return {model.output_norm, &s.logits_in};
}

// Member 0, while a dense block's gate and up products run: its down
// product readied, its input the hidden row the members quantise as they
// make it, its rows added to the hidden row as they are made (dense_ffn's
// sum of its one product, then the residual add).
void ready_down(StepShared& sh, std::uint64_t i) {
  const FfnTensors& f = sh.model.layer[i].ffn;
  StepScratch& s = sh.state.scratch;
  ensure(s.down, f.down.ne1);
  const StepProduct job[] = {plain(&f.down, s.h, s.down, sh.model.fast_cpu ? &s.hold_each[0] : nullptr)};
  ready_products(sh, job, 0, Residual::Dense, next_norm(sh, i));
}

// Member 0, while an expert layer's routed gate and up products run: the
// down products readied (the hidden rows are quantised as they are made),
// the routed experts' outputs, then the shared expert's, added to the
// hidden row group by group as they are made (combine_rows).
void before_down(StepShared& sh, std::uint64_t i) {
  const Model& model = sh.model;
  const ModelConfig& c = model.config;
  const FfnTensors& f = model.layer[i].ffn;
  StepScratch& s = sh.state.scratch;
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
  ready_products(sh, std::span<const StepProduct>(down.data(), jobs), 0, Residual::Experts, next_norm(sh, i));
}

// Member 0, while the last layer's down products run: the logits' product
// readied. With a summary asked for, the product's members also take each
// group of the row's rows they wrote into it.
void ready_logits(StepShared& sh) {
  const Model& model = sh.model;
  StepScratch& s = sh.state.scratch;
  ensure(s.logits_in, model.config.n_embd);
  size_input(model, s.hold_a, model.config.n_embd);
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

// Member 0's steps before the logits: the output norm, quantised.
void make_logits_input(StepShared& sh) {
  StepScratch& s = sh.state.scratch;
  norm_hidden(sh, sh.model.output_norm, s.logits_in);
  quantize_one(sh.model, s.hold_a, s.logits_in);
}

// Every member's body: the layers' phases, then the logits. Member 0 runs
// the steps of the one row between the phases; the phase after the next is
// readied while the next runs wherever its products need no value of it
// (all but the heads; the routed experts' gate and up on the stack's shape,
// their views set once the routes are made).
Result<void> step_body(const RegionTeam& team, StepShared& sh) {
  const Model& model = sh.model;
  const std::uint64_t layers = model.config.n_layer;
  const bool lead = team.index() == 0;
  std::uint32_t ran = 0;
  if (lead) ready_mixer(sh, 0);
  for (std::uint64_t i = 0; i < layers; ++i) {
    const bool experts = model.layer[i].ffn.moe;
    if (lead) make_mixer_input(sh, i);
    if (!run_phase(team, sh, ran)) return {};
    if (lead) before_heads(sh, i);
    if (!run_phase(team, sh, ran, [&] {
          ready_output(sh, i);
          return true;
        }))
      return {};
    if (lead) make_output_input(sh, i);
    if (!run_phase(team, sh, ran, [&] {
          if (experts)
            ready_router(sh, i);
          else
            ready_gate_up(sh, i);
          return true;
        }))
      return {};
    if (lead) make_ffn_input(sh, i);
    if (experts) {
      if (!run_phase(
              team, sh, ran, [] { return true; },
              [&] {
                ready_experts(sh, i);
                return true;
              }))
        return {};
      if (lead) route_now(sh, i);
      // The down products readied while the members run the routed
      // experts' gate and up, once the router's phase (with the shared
      // expert's gate and up) is done and its room free.
      if (!run_phase(team, sh, ran, [&] {
            if (!finish_open(team, sh)) return false;
            before_down(sh, i);
            return true;
          }))
        return {};
    } else if (!run_phase(team, sh, ran, [&] {
                 ready_down(sh, i);
                 return true;
               })) {
      return {};
    }
    if (!run_phase(team, sh, ran, [&] {
          if (i + 1 < layers)
            ready_mixer(sh, i + 1);
          else
            ready_logits(sh);
          return true;
        }))
      return {};
  }
  if (lead) make_logits_input(sh);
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

// The CPU drivers of routed experts: one row with its choices, several rows
// with theirs, and the expert outputs of (row, expert) pairs grouped by
// expert or pair by pair.
#include "model/routed_experts.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <numeric>

#include "base/invariant.hpp"
#include "base/pool.hpp"
#include "base/run_env.hpp"
#include "model/internal.hpp"
#include "model/layers.hpp"
#include "model/tensors.hpp"

namespace torvex {
namespace {

using model_detail::silu_times;

// Pointers into the model's own layer, not copies, so they last as long as the model. Each tensor
// stacks the slices of all experts; expert_view cuts out one.
struct ExpertTensors {
  const TensorView* gate;
  const TensorView* up;
  const TensorView* down;
};

// Stops the program's work on a layer that is absent or has no experts. Callers rely on this when
// they divide by n_expert.
ExpertTensors expert_tensors(const Model& model, std::uint64_t layer) {
  const LayerTensors* t = layer_tensors(model, layer);
  if (!t) invariant_broken(fmt::format("cpu experts: no layer {}", layer));
  const FfnTensors& f = t->ffn;
  if (!f.moe || model.config.n_expert == 0)
    invariant_broken(fmt::format("cpu experts: layer {} has no routed experts", layer));
  return {&f.gate_exps, &f.up_exps, &f.down_exps};
}

// Runs before expert_view, which takes its slice by this id.
void check_expert(const Model& model, std::uint64_t id) {
  if (id >= model.config.n_expert)
    invariant_broken(fmt::format("cpu experts: expert {} of {}", id, model.config.n_expert));
}

// The rows rotated in place, row after row, on a rotated file.
void rotate_rows(const Model& model, std::vector<float>& rows, std::size_t width) {
  if (!model.config.hadamard) return;
  // Only whole rows of width values are rotated; a shorter rest at the end stays as it is.
  for (std::size_t at = 0; at + width <= rows.size(); at += width)
    if (auto r = hadamard_rotate_in_place(*model.config.hadamard, std::span<float>(rows).subspan(at, width), 1, 1); !r)
      invariant_broken(fmt::format("cpu experts: {}", r.error().full()));
}

// act must be the activations before rotation. The drivers below therefore rotate a copy for the
// down product and keep the original for this call.
void add_down_lora(const Model& model, std::uint64_t layer, std::span<const float> act, std::span<float> out,
                   std::uint64_t id) {
  // Returning here also spares building the tensor name for each pair when no adapter is loaded.
  if (model.lora.adapters.empty()) return;
  add_lora_delta(model.lora, fmt::format("blk.{}.ffn_down_exps.weight", layer), act, out, true, id);
}

// Pair by pair: each pair's gate, up and down products on its own input.
void pair_outputs(const Model& model, std::uint64_t layer, const ExpertTensors& t, std::span<const float> xin,
                  std::size_t n, std::size_t f, std::span<const RowExpert> pairs, std::span<float> out) {
  const std::uint64_t ne = model.config.n_expert;
  std::vector<float> g(f), u(f), h(f), hr;
  // One holder serves the input row, shared by gate and up, the other the activations. Both live
  // across the loop to keep their storage and are reset per pair, since the next pair brings other
  // values.
  QuantizedInput hold_x, hold_h;
  for (std::size_t p = 0; p < pairs.size(); ++p) {
    const RowExpert& q = pairs[p];
    const TensorView gv = expert_view(*t.gate, ne, q.id), uv = expert_view(*t.up, ne, q.id),
                     dv = expert_view(*t.down, ne, q.id);
    hold_x.reset();
    model_matvec_glu(model, gv, uv, xin.subspan(q.row * n, n), g, u, h, &hold_x);
    std::span<const float> hin = h;
    if (model.config.hadamard) {
      // The copy leaves h unrotated for the LoRA delta further down.
      hr = h;
      rotate_rows(model, hr, f);
      hin = hr;
    }
    hold_h.reset();
    const std::span<float> o = out.subspan(p * n, n);
    model_matvec_into(model, dv, hin, o, &hold_h);
    add_down_lora(model, layer, h, o, q.id);
  }
}

// Grouped by expert: each expert's gate and up over all its rows at once,
// then its down products; the experts side by side on the pool.
void grouped_outputs(const Model& model, std::uint64_t layer, const ExpertTensors& t, std::span<const float> xin,
                     std::size_t n, std::size_t f, std::span<const RowExpert> pairs, std::span<float> out) {
  const std::uint64_t ne = model.config.n_expert;
  const std::size_t count = pairs.size();
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Sorting places instead of pairs keeps the way back to the caller's order. Ids 5, 2, 5 give
  // order 1, 0, 2, and the groups start at 0 and 1 with 3 as the end. The stable sort leaves the
  // pairs of one expert in the order they came.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return pairs[a].id < pairs[b].id; });
  // Groups: runs of equal ids in the sorted order, at places start..end.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < count; ++i)
    if (i == 0 || pairs[order[i]].id != pairs[order[i - 1]].id) starts.push_back(i);
  // The closing entry lets the last group find its end like the others, and makes starts.size() -
  // 1 the number of groups.
  starts.push_back(count);
  // These four buffers follow the sorted order, so that each group is one unbroken slice: the
  // batch product can take it whole, and groups running side by side write apart from each other.
  std::vector<float> x(count * n), g(count * f), u(count * f), d(count * n);
  for (std::size_t i = 0; i < count; ++i) {
    const auto src = xin.subspan(pairs[order[i]].row * n, n);
    std::copy(src.begin(), src.end(), x.begin() + static_cast<std::ptrdiff_t>(i * n));
  }
  const bool rotated = model.config.hadamard.has_value();
  parallel_for(starts.size() - 1, 1, [&](std::size_t g0, std::size_t g1) {
    // Declared inside the task, so that tasks do not share it, and reused over the groups of one
    // task.
    std::vector<float> hr;
    for (std::size_t gi = g0; gi < g1; ++gi) {
      const std::size_t p0 = starts[gi], m = starts[gi + 1] - p0;
      const std::uint64_t id = pairs[order[p0]].id;
      const TensorView gv = expert_view(*t.gate, ne, id), uv = expert_view(*t.up, ne, id),
                       dv = expert_view(*t.down, ne, id);
      const std::span<const float> xs(x.data() + p0 * n, m * n);
      const std::span<float> gs(g.data() + p0 * f, m * f), us(u.data() + p0 * f, m * f);
      QuantizedInput hx;  // the group's rows quantised once for gate and up
      model_matmul_into(model, gv, xs, m, gs, &hx);
      model_matmul_into(model, uv, xs, m, us, &hx);
      // The activations replace the gate values in g. They are needed once more after the pool
      // loop, for the LoRA deltas.
      silu_times(gs.data(), us.data(), gs.data(), gs.size());
      std::span<const float> hin = gs;
      if (rotated) {
        hr.assign(gs.begin(), gs.end());
        rotate_rows(model, hr, f);
        hin = hr;
      }
      model_matmul_into(model, dv, hin, m, std::span<float>(d.data() + p0 * n, m * n), nullptr);
    }
  });
  // Sorted place i goes back to the caller's slot order[i]. The deltas are added here, after the
  // copy, because the copy would overwrite them.
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t p = order[i];
    const std::span<float> o = out.subspan(p * n, n);
    std::copy(d.begin() + static_cast<std::ptrdiff_t>(i * n), d.begin() + static_cast<std::ptrdiff_t>((i + 1) * n),
              o.begin());
    add_down_lora(model, layer, std::span<const float>(g.data() + i * f, f), o, pairs[p].id);
  }
}

}  // namespace

// Checks all rows and ids before any product runs, rotates the inputs once for the whole batch,
// and then picks the grouped or the pairwise road. The weights in pairs are not applied;
// cpu_moe_rows does that.
std::vector<float> cpu_expert_outputs(const Model& model, std::uint64_t layer, std::span<const float> rows,
                                      std::span<const RowExpert> pairs) {
  if (pairs.empty()) return {};
  const ModelConfig& c = model.config;
  const ExpertTensors t = expert_tensors(model, layer);
  // The gate tensor's ne1 counts the rows of all experts together: 131072 rows over 64 experts
  // give f = 2048.
  const std::size_t n = c.n_embd, f = t.gate->ne1 / c.n_expert;
  // With n at zero no row counts as present, so the check below refuses the first pair instead of
  // dividing by zero here.
  const std::size_t n_rows = n ? rows.size() / n : 0;
  for (const RowExpert& p : pairs) {
    if (p.row >= n_rows) invariant_broken(fmt::format("cpu experts: row {} of {}", p.row, n_rows));
    check_expert(model, p.id);
  }
  std::vector<float> rotated;
  std::span<const float> xin = rows;
  if (c.hadamard) {
    // The caller's rows are read-only, so the rotation works on a copy. Pairs that name the same
    // row share its rotated form.
    rotated.assign(rows.begin(), rows.end());
    rotate_rows(model, rotated, n);
    xin = rotated;
  }
  std::vector<float> out(pairs.size() * n, 0.0f);
  if (t.gate->quant == t.up->quant && !run_switch("TORVEX_PAIR_ROWS"))
    grouped_outputs(model, layer, t, xin, n, f, pairs, out);
  else
    pair_outputs(model, layer, t, xin, n, f, pairs, out);
  return out;
}

TimedExpertOutputs timed_expert_outputs(const Model& model, std::uint64_t layer, std::span<const float> rows,
                                        std::vector<RowExpert> pairs) {
  const auto t0 = std::chrono::steady_clock::now();
  TimedExpertOutputs r;
  r.out = cpu_expert_outputs(model, layer, rows, pairs);
  const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - t0;
  r.seconds = std::max(spent.count(), 0.0);
  return r;
}

// Runs the row through all its choices in stages: gate and up for all, the activations, down for
// all, then the weighted sum. Choice i keeps its values at i * f in the activation buffers and at
// i * n in d from one stage to the next.
std::vector<float> cpu_moe_one_row(const Model& model, std::uint64_t layer, std::span<const float> x,
                                   std::span<const ExpertChoice> choices) {
  const ModelConfig& c = model.config;
  const std::size_t n = x.size();
  std::vector<float> y(n, 0.0f);
  // Without choices the answer is zeros, and the layer is not even looked up.
  if (choices.empty()) return y;
  const ExpertTensors t = expert_tensors(model, layer);
  const std::size_t f = t.gate->ne1 / c.n_expert, k = choices.size();
  for (const ExpertChoice& ch : choices) check_expert(model, ch.id);
  std::vector<float> xr;
  std::span<const float> xin = x;
  if (c.hadamard) {
    xr.assign(x.begin(), x.end());
    rotate_rows(model, xr, n);
    xin = xr;
  }
  // The jobs below hold pointers to these views, so the vectors get their full size first and must
  // not grow afterwards.
  std::vector<TensorView> gv(k), uv(k), dv(k);
  for (std::size_t i = 0; i < k; ++i) {
    gv[i] = expert_view(*t.gate, c.n_expert, choices[i].id);
    uv[i] = expert_view(*t.up, c.n_expert, choices[i].id);
    dv[i] = expert_view(*t.down, c.n_expert, choices[i].id);
  }
  std::vector<float> g(k * f), u(k * f), h(k * f), d(k * n);
  // Gate and up of every choice on the one row, then every down product,
  // as few pool loops as the group limit allows.
  QuantizedInput hold_x;
  // With a group limit of 4, ten choices run as 4, 4 and 2. hold_x is not reset between groups
  // because they all read the same row.
  for (std::size_t i0 = 0; i0 < k; i0 += kMaxGroupJobs) {
    const std::size_t m = std::min(kMaxGroupJobs, k - i0);
    std::array<GluJob, kMaxGroupJobs> glu;
    for (std::size_t i = 0; i < m; ++i) {
      const std::size_t at = (i0 + i) * f;
      glu[i] = {&gv[i0 + i], &uv[i0 + i], std::span<float>(g).subspan(at, f), std::span<float>(u).subspan(at, f),
                std::span<float>(h).subspan(at, f)};
    }
    model_matvec_glu_group(model, std::span<const GluJob>(glu.data(), m), xin, &hold_x);
  }
  // All k activation rows are rotated in one call on a copy; h itself goes to the LoRA deltas.
  std::vector<float> hr;
  std::span<const float> hin = h;
  if (c.hadamard) {
    hr = h;
    rotate_rows(model, hr, f);
    hin = hr;
  }
  std::vector<QuantizedInput> holders(kMaxGroupJobs);
  for (std::size_t i0 = 0; i0 < k; i0 += kMaxGroupJobs) {
    const std::size_t m = std::min(kMaxGroupJobs, k - i0);
    std::array<MatvecJob, kMaxGroupJobs> down;
    std::array<std::span<const float>, kMaxGroupJobs> ins;
    for (std::size_t i = 0; i < m; ++i) {
      down[i] = {&dv[i0 + i], std::span<float>(d).subspan((i0 + i) * n, n)};
      ins[i] = hin.subspan((i0 + i) * f, f);
    }
    // Unlike the gate and up stage, each job here has its own input, so the holders of the last
    // group must be emptied before the next one uses them.
    for (QuantizedInput& q : holders) q.reset();
    model_matvec_each(model, std::span<const MatvecJob>(down.data(), m),
                      std::span<const std::span<const float>>(ins.data(), m), holders);
  }
  // The sum runs on one thread in the order of choices, as floating-point addition gives other
  // last digits in another order. The LoRA delta must be in di before the weight is applied.
  for (std::size_t i = 0; i < k; ++i) {
    const std::span<float> di = std::span<float>(d).subspan(i * n, n);
    add_down_lora(model, layer, std::span<const float>(h).subspan(i * f, f), di, choices[i].id);
    const float w = choices[i].weight;
    for (std::size_t j = 0; j < n; ++j) y[j] = w * di[j] + y[j];
  }
  return y;
}

// Flattens the lists into pairs, computes them in one batch and adds each output to its row. Lists
// of 2, 0 and 1 choices give pairs on rows 0, 0 and 2, and row 1 keeps its zeros. Pairs follow the
// list order, which fixes the order of the sums.
std::vector<float> cpu_moe_rows(const Model& model, std::uint64_t layer, std::span<const float> rows,
                                std::span<const std::vector<ExpertChoice>> lists) {
  const std::size_t n = model.config.n_embd;
  std::vector<float> y(lists.size() * n, 0.0f);
  std::vector<RowExpert> pairs;
  for (std::size_t r = 0; r < lists.size(); ++r)
    for (const ExpertChoice& ch : lists[r]) pairs.push_back({r, ch.id, ch.weight});
  const std::vector<float> out = cpu_expert_outputs(model, layer, rows, pairs);
  for (std::size_t p = 0; p < pairs.size(); ++p) {
    float* yr = y.data() + pairs[p].row * n;
    const float w = pairs[p].weight;
    const float* o = out.data() + p * n;
    for (std::size_t j = 0; j < n; ++j) yr[j] = w * o[j] + yr[j];
  }
  return y;
}

}  // namespace torvex

// The two products every matrix of the model goes through. With fast_cpu off
// they take the dequantising product whose row sum runs in index order. With
// it on, each product asks the kernel table for its weight type's row
// (`select_kernels`); when the row has a kernel and the row length fits its
// block mask, the weight multiplies against BlockQ8K blocks of the input
// (quantised once per holder) through the row's chunk routines; any other
// weight takes the dequantising batch product. Products of several inputs
// offer their chunks to the batched row product where it gives the bits of
// the type's four-column kernel (gemm_rows_fast_fits).
#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include <immintrin.h>

#include "base/pool.hpp"
#include "cpu_moe/gemm_rows.hpp"
#include "cpu_moe/kernels.hpp"
#include "cpu_moe/matvec.hpp"
#include "cpu_moe/products.hpp"
#include "cpu_moe/type_kernels.hpp"
#include "model/internal.hpp"
#include "model/model.hpp"

namespace torvex {

namespace {

// The kernels of a weight's type from the one selection point; they apply
// when `fits(w.ne0)`.
KernelChoice kernels_for(const TensorView& w) { return select_kernels(quant_code(w.quant)); }

void fill(QuantizedInput& h, std::span<const float> x, std::size_t b, std::size_t n) {
  if (h.filled) return;
  // Lists keep their storage from earlier inputs: once they have held the
  // widest row of the model, filling allocates nothing.
  h.blocks.resize(b);
  const std::size_t nb = (n + 255) / 256;
  for (auto& list : h.blocks) list.resize(nb);
  if (b == 1) {
    quantize_q8k_into(x, h.blocks[0]);
  } else {
    parallel_for(b, 1, [&](std::size_t j0, std::size_t j1) {
      for (std::size_t j = j0; j < j1; ++j) quantize_q8k_into(x.subspan(j * n, n), h.blocks[j]);
    });
  }
  h.filled = true;
}

// The kernels of the products of several inputs by a weight whose own
// kernels are k.
KernelChoice tiled_from(KernelChoice k) {
  // The 32-value types have no four-column kernel: their one-row kernel's
  // steps for four inputs per pass over a weight row give the same bits.
  if (k.four == nullptr && k.chunk_many == matmul_rows_chunk_dot4) k.four = legacy_rows_x4(k.one);
  return k;
}

// The kernels of the products of several inputs by w.
KernelChoice tiled_kernels(const TensorView& w) { return tiled_from(kernels_for(w)); }

}  // namespace

// The products share out their weight rows through the CPU product driver
// (cpu_moe/products.hpp): one input's products as one plan of byte-balanced
// ranges, one per pool thread; several inputs against one weight in tiles.
namespace {

static_assert(kMaxGroupJobs <= kMaxProductJobs);
static_assert(kMaxMatmulTile == kMaxProductTile);

// The exact products of one input: each row's sum in its own index order.
void exact_group(std::span<const MatvecJob> jobs, std::span<const float> x) {
  for (const MatvecJob& j : jobs) MODEL_INVARIANT(x.size() == j.w->ne0 && j.y.size() == j.w->ne1);
  run_product_plan(plan_exact_products(jobs), [&](std::size_t i, std::size_t, std::size_t r0, std::size_t rows) {
    tensor_matvec_rows(*jobs[i].w, x, 1, jobs[i].y, r0, r0 + rows);
  });
}

// The kernel-road products of one input whose weights all fit their kernels.
void kernel_group(std::span<const MatvecJob> jobs, std::span<const KernelChoice> k, std::span<const float> x,
                  QuantizedInput& h) {
  for (const MatvecJob& j : jobs) MODEL_INVARIANT(x.size() == j.w->ne0 && j.y.size() == j.w->ne1);
  fill(h, x, 1, x.size());
  std::array<ActRow, kMaxGroupJobs> acts;
  acts.fill(ActRow{h.blocks[0].data(), h.blocks[0].size()});
  run_product_chunks(jobs, k, std::span<const ActRow>(acts.data(), jobs.size()));
}

}  // namespace

void model_matvec_into(const Model& model, const TensorView& w, std::span<const float> x, std::span<float> y,
                       QuantizedInput* holder) {
  MODEL_INVARIANT(x.size() == w.ne0 && y.size() == w.ne1);
  const MatvecJob job[] = {{&w, y}};
  if (!model.fast_cpu) {
    exact_group(job, x);
    add_tensor_lora(model.lora, w.data, x, y);
    return;
  }
  const KernelChoice k[] = {kernels_for(w)};
  if (!k[0].fits(w.ne0)) {
    tensor_matmul(w, x, 1, y);
  } else {
    QuantizedInput own;
    kernel_group(job, k, x, holder ? *holder : own);
  }
  add_tensor_lora(model.lora, w.data, x, y);
}

void model_matvec_group(const Model& model, std::span<const MatvecJob> jobs, std::span<const float> x,
                        QuantizedInput* holder) {
  MODEL_INVARIANT(jobs.size() <= kMaxGroupJobs);
  if (!model.fast_cpu) {
    exact_group(jobs, x);
    for (const MatvecJob& j : jobs) add_tensor_lora(model.lora, j.w->data, x, j.y);
    return;
  }
  // One pool loop for all weights when every one takes the kernel road.
  std::array<KernelChoice, kMaxGroupJobs> k{};
  bool kernels = true;
  for (std::size_t i = 0; kernels && i < jobs.size(); ++i) {
    k[i] = kernels_for(*jobs[i].w);
    kernels = k[i].fits(jobs[i].w->ne0);
  }
  if (!kernels) {
    for (const MatvecJob& j : jobs) model_matvec_into(model, *j.w, x, j.y, holder);
    return;
  }
  QuantizedInput own;
  kernel_group(jobs, std::span<const KernelChoice>(k.data(), jobs.size()), x, holder ? *holder : own);
  for (const MatvecJob& j : jobs) add_tensor_lora(model.lora, j.w->data, x, j.y);
}

void model_matvec_glu_group(const Model& model, std::span<const GluJob> jobs, std::span<const float> x,
                            QuantizedInput* holder) {
  MODEL_INVARIANT(jobs.size() <= kMaxGroupJobs);
  for (const GluJob& j : jobs) {
    MODEL_INVARIANT(x.size() == j.gate->ne0 && x.size() == j.up->ne0 && j.gate->ne1 == j.up->ne1);
    MODEL_INVARIANT(j.g.size() == j.gate->ne1 && j.u.size() == j.up->ne1 && j.h.size() == j.gate->ne1);
  }
  const auto product = [&](const GluJob& j, std::size_t r0, std::size_t rows) {
    model_detail::silu_times(j.g.data() + r0, j.u.data() + r0, j.h.data() + r0, rows);
  };
  // Weights with deltas of their own add them between the products and the
  // product of the two: those take the group, then the pass over the rows.
  bool deltas = false, kernels = true;
  std::array<KernelChoice, kMaxGroupJobs> kg{}, ku{};
  std::array<MatvecJob, kMaxGroupJobs> gates{};
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const GluJob& j = jobs[i];
    deltas = deltas || (!model.lora.deltas.empty() &&
                        (model.lora.deltas.contains(j.gate->data) || model.lora.deltas.contains(j.up->data)));
    kg[i] = kernels_for(*j.gate);
    ku[i] = kernels_for(*j.up);
    kernels = kernels && kg[i].fits(j.gate->ne0) && ku[i].fits(j.up->ne0);
    // A chunk of the gate reads the same rows of the up: the plan weighs both.
    gates[i] = {j.gate, j.g, row_bytes(j.gate->quant, j.gate->ne0) + row_bytes(j.up->quant, j.up->ne0)};
  }
  if (deltas || (model.fast_cpu && !kernels)) {
    for (const GluJob& j : jobs) {
      const MatvecJob pair[] = {{j.gate, j.g}, {j.up, j.u}};
      model_matvec_group(model, pair, x, holder);
      product(j, 0, j.gate->ne1);
    }
    return;
  }
  // Row chunk c of a gate and the same rows of its up on one thread, which
  // then forms their part of h: the pass over h runs inside the loop.
  const std::span<const MatvecJob> gate_jobs(gates.data(), jobs.size());
  if (!model.fast_cpu) {
    run_product_plan(plan_exact_products(gate_jobs), [&](std::size_t i, std::size_t, std::size_t r0, std::size_t rows) {
      const GluJob& j = jobs[i];
      tensor_matvec_rows(*j.gate, x, 1, j.g, r0, r0 + rows);
      tensor_matvec_rows(*j.up, x, 1, j.u, r0, r0 + rows);
      product(j, r0, rows);
    });
    return;
  }
  const ProductPlan p = plan_products(gate_jobs);
  QuantizedInput own;
  QuantizedInput& hq = holder ? *holder : own;
  fill(hq, x, 1, x.size());
  const ActRow act{hq.blocks[0].data(), hq.blocks[0].size()};
  std::array<bool, kMaxGroupJobs> pg{}, pu{};
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    pg[i] = packed_rows_on(*jobs[i].gate, kg[i]);
    pu[i] = packed_rows_on(*jobs[i].up, ku[i]);
  }
  run_product_plan(p, [&](std::size_t i, std::size_t local, std::size_t r0, std::size_t rows) {
    const GluJob& j = jobs[i];
    product_chunk(*j.gate, kg[i], pg[i], local, r0, j.g.subspan(r0, rows), p.row_bytes[i], act);
    product_chunk(*j.up, ku[i], pu[i], local, r0, j.u.subspan(r0, rows), row_bytes(j.up->quant, j.up->ne0), act);
    product(j, r0, rows);
  });
}

void model_matvec_glu(const Model& model, const TensorView& gate, const TensorView& up, std::span<const float> x,
                      std::span<float> g, std::span<float> u, std::span<float> h, QuantizedInput* holder) {
  const GluJob job[] = {{&gate, &up, g, u, h}};
  model_matvec_glu_group(model, job, x, holder);
}

void model_matvec_each(const Model& model, std::span<const MatvecJob> jobs, std::span<const std::span<const float>> xs,
                       std::span<QuantizedInput> holders) {
  MODEL_INVARIANT(jobs.size() <= kMaxGroupJobs && xs.size() == jobs.size() && holders.size() >= jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i)
    MODEL_INVARIANT(xs[i].size() == jobs[i].w->ne0 && jobs[i].y.size() == jobs[i].w->ne1);
  std::array<KernelChoice, kMaxGroupJobs> k{};
  bool kernels = true;
  for (std::size_t i = 0; kernels && i < jobs.size(); ++i) {
    k[i] = kernels_for(*jobs[i].w);
    kernels = k[i].fits(jobs[i].w->ne0);
  }
  if (model.fast_cpu && !kernels) {
    for (std::size_t i = 0; i < jobs.size(); ++i) model_matvec_into(model, *jobs[i].w, xs[i], jobs[i].y, &holders[i]);
    return;
  }
  if (!model.fast_cpu) {
    run_product_plan(plan_exact_products(jobs), [&](std::size_t i, std::size_t, std::size_t r0, std::size_t rows) {
      tensor_matvec_rows(*jobs[i].w, xs[i], 1, jobs[i].y, r0, r0 + rows);
    });
  } else {
    std::array<ActRow, kMaxGroupJobs> acts;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      fill(holders[i], xs[i], 1, xs[i].size());
      acts[i] = ActRow{holders[i].blocks[0].data(), holders[i].blocks[0].size()};
    }
    run_product_chunks(jobs, std::span<const KernelChoice>(k.data(), jobs.size()),
                       std::span<const ActRow>(acts.data(), jobs.size()));
  }
  for (std::size_t i = 0; i < jobs.size(); ++i) add_tensor_lora(model.lora, jobs[i].w->data, xs[i], jobs[i].y);
}

std::vector<float> model_matvec(const Model& model, const TensorView& w, std::span<const float> x,
                                QuantizedInput* holder) {
  std::vector<float> y(w.ne1, 0.0f);
  model_matvec_into(model, w, x, y, holder);
  return y;
}

std::size_t model_matmul_tile(std::size_t blocks_per_input) { return product_tile(blocks_per_input); }

void model_matmul_into(const Model& model, const TensorView& w, std::span<const float> x, std::size_t b,
                       std::span<float> y, QuantizedInput* holder) {
  model_matmul_tiled(model, w, x, b, y, holder, model_matmul_tile((w.ne0 + 255) / 256));
}

void model_matmul_tiled(const Model& model, const TensorView& w, std::span<const float> x, std::size_t b,
                        std::span<float> y, QuantizedInput* holder, std::size_t tile) {
  MODEL_INVARIANT(x.size() == b * w.ne0 && y.size() == b * w.ne1);
  MODEL_INVARIANT(tile >= 1 && tile <= kMaxMatmulTile);
  if (!model.fast_cpu) {
    // Each input in its own sequential order; a weight row is read once for
    // up to eight inputs.
    tensor_matvec_many(w, x, b, y);
    for (std::size_t j = 0; j < b; ++j)
      add_tensor_lora(model.lora, w.data, x.subspan(j * w.ne0, w.ne0), y.subspan(j * w.ne1, w.ne1));
    return;
  }
  if (b <= 1) {
    for (std::size_t j = 0; j < b; ++j) {
      QuantizedInput own;
      model_matvec_into(model, w, x.subspan(j * w.ne0, w.ne0), y.subspan(j * w.ne1, w.ne1), &own);
    }
    return;
  }
  const KernelChoice k = tiled_kernels(w);
  auto add_deltas = [&] {
    for (std::size_t j = 0; j < b; ++j)
      add_tensor_lora(model.lora, w.data, x.subspan(j * w.ne0, w.ne0), y.subspan(j * w.ne1, w.ne1));
  };
  if (!k.fits(w.ne0)) {
    tensor_matmul(w, x, b, y);
    add_deltas();
    return;
  }
  QuantizedInput own;
  QuantizedInput& h = holder ? *holder : own;
  fill(h, x, b, w.ne0);
  std::vector<ActRow> acts(b);
  for (std::size_t j = 0; j < b; ++j) acts[j] = ActRow{h.blocks[j].data(), h.blocks[j].size()};
  run_product_tiled(w, k, acts, y, tile);
  add_deltas();
}

bool model_matmul_team_fits(const Model& model, const TensorView& w, std::size_t b) {
  return b >= 2 && model.lora.deltas.empty() && w.ne0 != 0;
}

namespace {
// The weight bytes each of a plan's chunks reads, in chunk order.
std::vector<std::size_t> chunk_bytes(const ProductPlan& p) {
  std::vector<std::size_t> cost(p.chunks());
  for (std::size_t c = 0, job = 0; c < cost.size(); ++c) {
    while (c >= p.first[job + 1]) ++job;
    cost[c] = std::min(p.chunk_rows, p.rows[job] - (c - p.first[job]) * p.chunk_rows) * p.row_bytes[job];
  }
  return cost;
}
}  // namespace

void model_matmul_team(const RegionTeam& team, const Model& model, std::span<const MatvecJob> jobs,
                       std::span<const float> x, std::size_t b, const QuantizedInput* holder,
                       const StepKernels& now) {
  MODEL_INVARIANT(!jobs.empty() && jobs.size() <= kMaxGroupJobs);
  const std::size_t ne0 = jobs[0].w->ne0;
  for (const MatvecJob& j : jobs) {
    MODEL_INVARIANT(j.w->ne0 == ne0 && j.y.size() == b * j.w->ne1 && model_matmul_team_fits(model, *j.w, b));
  }
  MODEL_INVARIANT(x.size() == b * ne0);
  if (!model.fast_cpu) {
    // tensor_matvec_many's rows, each input in its own sequential order.
    const ProductPlan p = plan_products(jobs, 1, 0, kExactChunkRows);
    const std::vector<std::size_t> cuts = claim_cuts(chunk_bytes(p), team.size());
    team.claimed(cuts.size() - 1, [&](std::size_t t) {
      for (std::size_t c = cuts[t], job = 0; c < cuts[t + 1]; ++c) {
        while (c >= p.first[job + 1]) ++job;
        const std::size_t r0 = (c - p.first[job]) * p.chunk_rows;
        tensor_matvec_rows(*jobs[job].w, x, b, jobs[job].y, r0, std::min(r0 + p.chunk_rows, p.rows[job]));
      }
    });
    return;
  }
  MODEL_INVARIANT(holder != nullptr && holder->filled && holder->blocks.size() >= b);
  std::array<KernelChoice, kMaxGroupJobs> k{};
  bool all_kernels = true;
  std::array<bool, kMaxGroupJobs> packed{};
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    k[i] = tiled_from(now.of(*jobs[i].w));
    all_kernels = all_kernels && k[i].fits(ne0);
    packed[i] = now.packed(*jobs[i].w, k[i]);
  }
  std::vector<ActRow> acts(b);
  for (std::size_t j = 0; j < b; ++j) acts[j] = ActRow{holder->blocks[j].data(), holder->blocks[j].size()};
  const std::size_t tile = model_matmul_tile((ne0 + 255) / 256);
  if (all_kernels) {
    run_products_tiled_team(team, jobs, std::span<const KernelChoice>(k.data(), jobs.size()), acts, tile,
                            std::span<const bool>(packed.data(), jobs.size()), now.packed_rows);
    return;
  }
  // A weight its kernels do not take (a float router beside the shared
  // expert's products): its rows as tensor_matmul makes them, from the float
  // inputs, claimed in the same ranges as the others' 32-row chunks.
  const ProductPlan p = plan_products(jobs, 1, 0, kMatvecChunkRows);
  const std::vector<std::size_t> cuts = claim_cuts(chunk_bytes(p), team.size());
  team.claimed(cuts.size() - 1, [&](std::size_t t) {
    for (std::size_t c = cuts[t], job = 0; c < cuts[t + 1];) {
      while (c >= p.first[job + 1]) ++job;
      const std::size_t end = std::min(cuts[t + 1], p.first[job + 1]);
      const std::size_t c0 = c - p.first[job], c1 = end - p.first[job];
      const TensorView& w = *jobs[job].w;
      if (k[job].fits(ne0))
        run_product_tiled_chunks(w, k[job], acts, jobs[job].y, tile, c0, c1, packed[job], now.packed_rows);
      else
        tensor_matmul_rows_many(w, x, b, jobs[job].y, c0 * p.chunk_rows, c1 * p.chunk_rows);
      c = end;
    }
  });
}

StepKernels step_kernels_now() {
  return {current_kernel_switches(), kernel_cpu_from(cpu_features()), gemm_rows_fast_allowed()};
}

KernelChoice StepKernels::of(const TensorView& w) const {
  return select_kernels_with(quant_code(w.quant), sw, cpu, kernel_table());
}

// packed_rows_on's rule (gemm_rows_packed_fits) with the switches read once.
bool StepKernels::packed(const TensorView& w, const KernelChoice& k) const {
  const std::uint8_t code = quant_code(w.quant);
  return packed_rows && w.x8 != nullptr && x8_group_bytes(code) != 0 && gemm_rows_fast_fits(code, w.ne1, 8, k);
}

void model_products_team(const RegionTeam& team, const Model& model, std::span<const TeamProduct> jobs) {
  const bool fast = model.fast_cpu;
  const std::size_t per = fast ? kMatvecChunkRows : kExactChunkRows;
  const StepKernels now = step_kernels_now();
  // Every job's chunks in order, cut into ranges that shrink as the work
  // runs out by their cost: weight bytes times one more than the inputs, the
  // rows read once from memory and then once from the caches per input (an
  // expert with one row routed to it costs about twice what its products
  // alone would say).
  std::vector<std::size_t> first(jobs.size() + 1, 0);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const TeamProduct& j = jobs[i];
    MODEL_INVARIANT(j.b >= 1 && j.x.size() == j.b * j.w->ne0 && j.y.size() == j.b * j.w->ne1);
    MODEL_INVARIANT(model.lora.deltas.empty() && (!fast || (j.acts != nullptr && now.of(*j.w).fits(j.w->ne0))));
    first[i + 1] = first[i] + (j.w->ne1 + per - 1) / per;
  }
  std::vector<std::size_t> cost(first.back());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const TeamProduct& j = jobs[i];
    const std::size_t rb = row_bytes(j.w->quant, j.w->ne0);
    for (std::size_t c = first[i]; c < first[i + 1]; ++c)
      cost[c] = (j.b + 1) * std::min(per, j.w->ne1 - (c - first[i]) * per) * rb;
  }
  const std::vector<std::size_t> cut = claim_cuts(cost, team.size());
  const std::size_t ranges = cut.size() - 1;
  if (ranges == 0) return;
  const auto run = [&](const TeamProduct& j, std::size_t c0, std::size_t c1) {
    const TensorView& w = *j.w;
    if (!fast) {
      tensor_matvec_rows(w, j.x, j.b, j.y, c0 * per, std::min(c1 * per, w.ne1));
    } else if (j.b >= 2) {
      const KernelChoice k = tiled_from(now.of(w));
      run_product_tiled_chunks(w, k, std::span<const ActRow>(j.acts, j.b), j.y, model_matmul_tile((w.ne0 + 255) / 256),
                               c0, c1, now.packed(w, k), now.packed_rows);
    } else {
      // One input: the chunks of its one-input product.
      const KernelChoice k = now.of(w);
      const bool packed = now.packed(w, k);
      const std::size_t rb = row_bytes(w.quant, w.ne0);
      for (std::size_t c = c0; c < c1; ++c) {
        const std::size_t r0 = c * per;
        product_chunk(w, k, packed, c, r0, j.y.subspan(r0, std::min(per, w.ne1 - r0)), rb, j.acts[0]);
      }
    }
  };
  team.claimed(ranges, [&](std::size_t r) {
    for (std::size_t c = cut[r], i = 0; c < cut[r + 1];) {
      while (c >= first[i + 1]) ++i;
      const std::size_t end = std::min(cut[r + 1], first[i + 1]);
      run(jobs[i], c - first[i], end - first[i]);
      c = end;
    }
  });
}


namespace {

// The rows of a fast road set's chunks: kMatvecChunkRows, or, where every
// job reads repacked rows or the float road's (which take any run of eight
// rows) and no job sums groups of the row, as few as eight so that a set of
// few chunks still gives each member enough of them that the members finish
// together (a member that takes the last chunk holds the others back by its
// length). The values do not depend on it.
std::size_t step_chunk_rows(std::span<const StepProduct> jobs, const StepProducts& p, std::size_t members) {
  constexpr std::size_t kChunksPerMember = 32, kFewestRows = 8;
  std::size_t rows = kMatvecChunkRows;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const StepProduct& j = jobs[i];
    const bool runs = (!p.kernel[i] || p.packed[i]) && (j.up == nullptr || !p.kernel_up[i] || p.packed_up[i]);
    if (!runs || j.group_max != nullptr || j.w->ne1 % kFewestRows != 0) return rows;
  }
  const auto chunks = [&](std::size_t r) {
    std::size_t n = 0;
    for (const StepProduct& j : jobs) n += (j.w->ne1 + r - 1) / r;
    return n;
  };
  while (rows > kFewestRows && chunks(rows) < kChunksPerMember * members) rows /= 2;
  return rows;
}

}  // namespace

void ready_step_products(std::span<const StepProduct> jobs, std::size_t members, StepProducts& p, bool exact,
                         const StepKernels& now, std::size_t lead, StepRowsDone rows_done) {
  MODEL_INVARIANT(!jobs.empty() && jobs.size() <= kMaxProductJobs && lead <= jobs.size());
  std::array<ProductJob, kMaxProductJobs> plan_jobs{};
  p.exact = exact;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const StepProduct& j = jobs[i];
    MODEL_INVARIANT(j.x.size() == j.w->ne0 && j.y.size() == j.w->ne1);
    p.jobs[i] = j;
    p.k[i] = now.of(*j.w);
    p.kernel[i] = !exact && p.k[i].fits(j.w->ne0);
    p.packed[i] = p.kernel[i] && now.packed(*j.w, p.k[i]);
    std::size_t read = 0;
    if (j.up != nullptr) {
      MODEL_INVARIANT(j.up->ne0 == j.w->ne0 && j.up->ne1 == j.w->ne1 && j.u.size() == j.w->ne1 &&
                      j.h.size() == j.w->ne1);
      p.ku[i] = now.of(*j.up);
      p.kernel_up[i] = !exact && p.ku[i].fits(j.up->ne0);
      p.packed_up[i] = p.kernel_up[i] && now.packed(*j.up, p.ku[i]);
      p.up_bytes[i] = row_bytes(j.up->quant, j.up->ne0);
      // A chunk of the gate reads the same rows of the up: the plan weighs both.
      read = row_bytes(j.w->quant, j.w->ne0) + p.up_bytes[i];
    }
    if (p.kernel[i] || p.kernel_up[i]) {
      MODEL_INVARIANT(j.input != nullptr && j.input->filled && !j.input->blocks.empty() &&
                      j.input->blocks[0].size() == (j.w->ne0 + 255) / 256);
    }
    plan_jobs[i] = {j.w, j.y, read};
  }
  p.plan = plan_products(std::span<const ProductJob>(plan_jobs.data(), jobs.size()), members, kMinProductRangeBytes,
                         exact ? kExactChunkRows : step_chunk_rows(jobs, p, members));
  for (std::size_t i = 0; i < jobs.size(); ++i)
    MODEL_INVARIANT(jobs[i].group_max == nullptr ||
                    (jobs[i].up == nullptr && jobs[i].group_first != nullptr && p.plan.chunk_rows % kRowSampleStride == 0));
  for (std::size_t t = 0; t < p.plan.ranges; ++t) {
    p.cursor[t].next.store(p.plan.range_first[t], std::memory_order_relaxed);
    p.cursor[t].end = p.plan.range_first[t + 1];
  }
  p.done.store(0, std::memory_order_relaxed);
  p.lead_chunks = p.plan.first[lead];
  p.lead_done.store(0, std::memory_order_relaxed);
  // The h_input stretches: as many 256-value blocks to a stretch as keep
  // every job's stretches within the counters.
  constexpr std::size_t kBlock = 256;
  MODEL_INVARIANT(kBlock % p.plan.chunk_rows == 0);
  std::size_t per = 1;  // blocks to a stretch
  const auto stretches = [&] {
    std::size_t n = 0;
    for (const StepProduct& j : jobs)
      if (j.h_input != nullptr) n += ((j.h.size() + kBlock - 1) / kBlock + per - 1) / per;
    return n;
  };
  for (const StepProduct& j : jobs) MODEL_INVARIANT(j.h_input == nullptr || (!exact && j.up != nullptr));
  while (stretches() > kMaxStepStretches) ++per;
  p.stretch_chunks = per * kBlock / p.plan.chunk_rows;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const StepProduct& j = jobs[i];
    std::size_t n = 0;
    if (j.h_input != nullptr) {
      quantized_rows_for(*j.h_input, 1, j.h.size());
      const std::size_t chunks = p.plan.first[i + 1] - p.plan.first[i];
      n = (chunks + p.stretch_chunks - 1) / p.stretch_chunks;
      for (std::size_t t = 0; t < n; ++t)
        p.stretch_left[p.stretch_first[i] + t].store(
            static_cast<std::uint32_t>(std::min(p.stretch_chunks, chunks - t * p.stretch_chunks)),
            std::memory_order_relaxed);
    }
    p.stretch_first[i + 1] = p.stretch_first[i] + n;
  }
  p.rows_done = rows_done;
  if (rows_done.run != nullptr) {
    const std::size_t chunks = p.plan.first[1];
    for (std::size_t i = 0; i < jobs.size(); ++i) MODEL_INVARIANT(jobs[i].w->ne1 == jobs[0].w->ne1);
    p.group_chunks = (chunks + kMaxStepStretches - 1) / kMaxStepStretches;
    for (std::size_t g = 0; g * p.group_chunks < chunks; ++g) {
      const std::size_t in_group = std::min(p.group_chunks, chunks - g * p.group_chunks);
      p.group_left[g].store(static_cast<std::uint32_t>(jobs.size() * in_group), std::memory_order_relaxed);
    }
  }
}

namespace {

// Rows [r0, r0 + rows) of w against the job's input: on the exact road by
// the rows of its dequantising product, on the fast road through the
// kernels where they take w (as model_matvec_into), else the float road's.
void step_rows(const TensorView& w, const KernelChoice& k, bool kernel, bool packed, bool exact, std::size_t local,
               std::size_t r0, std::size_t rows, std::span<float> y, std::size_t rb, const StepProduct& j) {
  if (exact) {
    tensor_matvec_rows(w, j.x, 1, y, r0, r0 + rows);
  } else if (kernel) {
    const ActRow act{j.input->blocks[0].data(), j.input->blocks[0].size()};
    product_chunk(w, k, packed, local, r0, y.subspan(r0, rows), rb, act);
  } else {
    tensor_matmul_rows(w, j.x, y, r0, r0 + rows);
  }
}

using F8 = float __attribute__((vector_size(32)));

// The groups of kRowSampleStride rows in y[r0, r0 + rows) (r0 a multiple of
// the stride): each one's largest value, NaNs ignored, and first value.
void summarise_groups(std::span<const float> y, std::size_t r0, std::size_t rows, float* group_max,
                      float* group_first) {
  constexpr std::size_t kStride = kRowSampleStride;
  const float ninf = -std::numeric_limits<float>::infinity();
  for (std::size_t g0 = r0; g0 < r0 + rows; g0 += kStride) {
    const float* p = y.data() + g0;
    const std::size_t n = std::min(kStride, r0 + rows - g0);
    float m = ninf;
    std::size_t i = 0;
    if (n == kStride) {
      F8 a[4];
      std::memcpy(a, p, sizeof a);
      F8 b = {ninf, ninf, ninf, ninf, ninf, ninf, ninf, ninf};
      for (const F8& x : a) b = x > b ? x : b;
      for (int k = 0; k < 8; ++k) m = b[k] > m ? b[k] : m;
      i = n;
    }
    for (; i < n; ++i) m = p[i] > m ? p[i] : m;
    group_max[g0 / kStride] = m;
    group_first[g0 / kStride] = p[0];
  }
}

// A member's finished chunks not yet counted into a stretch's or a group's
// counter: its claims run on in order, so most of a member's chunks in a row
// fall in the same stretch and group, and one subtraction a run instead of
// one a chunk keeps the members from taking the counters' cache lines from
// one another at every chunk. Only who runs a stretch's quantising or a
// group's rows_done, and a little later, changes; not what they write.
struct PendingCounts {
  std::size_t job = 0, stretch = 0, group = 0;
  std::uint32_t stretch_n = 0, group_n = 0;
};

// Job i's stretch t counted down by n chunks; the member that counts its
// last quantises the stretch's blocks (the others' rows of h seen through
// the counter).
void stretch_chunks_done(StepProducts& p, std::size_t i, std::size_t t, std::uint32_t n) {
  if (p.stretch_left[p.stretch_first[i] + t].fetch_sub(n, std::memory_order_acq_rel) != n) return;
  const StepProduct& j = p.jobs[i];
  constexpr std::size_t kBlock = 256;
  const std::size_t per = p.stretch_chunks * p.plan.chunk_rows / kBlock, rows = j.h.size();
  std::span<BlockQ8K> blocks(j.h_input->blocks[0]);
  for (std::size_t b = t * per; b < std::min((t + 1) * per, blocks.size()); ++b)
    quantize_q8k_into(std::span<const float>(j.h).subspan(b * kBlock, std::min(kBlock, rows - b * kBlock)),
                      blocks.subspan(b, 1));
}

// Group g counted down by n chunks; the member that counts its last runs
// rows_done on the group's rows.
void group_chunks_done(StepProducts& p, std::size_t g, std::uint32_t n) {
  if (p.group_left[g].fetch_sub(n, std::memory_order_acq_rel) != n) return;
  const std::size_t rows = g * p.group_chunks * p.plan.chunk_rows;
  p.rows_done.run(p.rows_done.ctx, rows, std::min(rows + p.group_chunks * p.plan.chunk_rows, p.plan.rows[0]));
}

// The counts a member holds, given to their counters.
void flush_stretch(StepProducts& p, PendingCounts& q) {
  if (q.stretch_n != 0) stretch_chunks_done(p, q.job, q.stretch, q.stretch_n);
  q.stretch_n = 0;
}

void flush_group(StepProducts& p, PendingCounts& q) {
  if (q.group_n != 0) group_chunks_done(p, q.group, q.group_n);
  q.group_n = 0;
}

// Chunk c of a readied plan, its stretch and group counts held in q.
void step_chunk(StepProducts& p, std::size_t c, PendingCounts& q) {
  const ProductPlan& plan = p.plan;
  std::size_t i = 0;
  while (c >= plan.first[i + 1]) ++i;
  const std::size_t local = c - plan.first[i];
  const std::size_t r0 = local * plan.chunk_rows, rows = std::min(plan.chunk_rows, plan.rows[i] - r0);
  const StepProduct& j = p.jobs[i];
  step_rows(*j.w, p.k[i], p.kernel[i], p.packed[i], p.exact, local, r0, rows, j.y, plan.row_bytes[i], j);
  if (j.group_max != nullptr) summarise_groups(j.y, r0, rows, j.group_max, j.group_first);
  if (j.up != nullptr) {
    step_rows(*j.up, p.ku[i], p.kernel_up[i], p.packed_up[i], p.exact, local, r0, rows, j.u, p.up_bytes[i], j);
    model_detail::silu_times(j.y.data() + r0, j.u.data() + r0, j.h.data() + r0, rows);
    if (j.h_input != nullptr) {
      const std::size_t t = local / p.stretch_chunks;
      if (q.stretch_n != 0 && (q.job != i || q.stretch != t)) flush_stretch(p, q);
      q.job = i;
      q.stretch = t;
      ++q.stretch_n;
    }
  }
  if (p.rows_done.run != nullptr) {
    const std::size_t g = local / p.group_chunks;
    if (q.group_n != 0 && q.group != g) flush_group(p, q);
    q.group = g;
    ++q.group_n;
  }
}

}  // namespace

// The chunks left in a range from which its claims take two at a time.
inline constexpr std::size_t kPairedClaimsLeft = 16;

void run_step_products(const RegionTeam& team, StepProducts& p, bool lead_only) {
  const std::size_t ranges = p.plan.ranges;
  if (ranges == 0) return;
  const std::size_t own = team.index() % ranges;
  std::uint32_t ran = 0;
  PendingCounts q;
  // The lead chunks first, on every member, so that the member waiting for
  // them goes on soon while the others turn to the rest; then the rest.
  for (int pass = p.lead_chunks != 0 ? 0 : 1; pass < (lead_only ? 1 : 2); ++pass) {
    std::uint32_t lead = 0;
    for (std::size_t k = 0; k < ranges; ++k) {
      RangeCursor& r = p.cursor[(own + k) % ranges];
      const std::size_t end = pass == 0 ? std::min(r.end, p.lead_chunks) : r.end;
      // Two chunks a claim while plenty are left in the range, one at a
      // time near its end so that the members still finish together.
      for (std::size_t seen; (seen = r.next.load(std::memory_order_relaxed)) < end;) {
        const std::size_t take = end - seen >= kPairedClaimsLeft ? 2 : 1;
        const std::size_t c0 = r.next.fetch_add(take, std::memory_order_relaxed);
        if (c0 >= r.end) break;
        for (std::size_t c = c0; c < std::min(c0 + take, r.end); ++c) {
          step_chunk(p, c, q);
          ++ran;
          if (c < p.lead_chunks) ++lead;
        }
      }
    }
    // The held counts go first, so that a count of chunks done also covers
    // their stretches' and groups' work.
    flush_stretch(p, q);
    flush_group(p, q);
    if (lead != 0) team.add(p.lead_done, lead);
  }
  if (ran != 0) team.add(p.done, ran);
}

namespace {

// The first of `left` bytes of rows [r0, r0 + rows) of w as a product reads
// them (its repacked groups or its file rows) asked into the caches.
void prefetch_rows(const TensorView& w, bool packed, std::size_t r0, std::size_t rows, std::size_t rb,
                   std::size_t& left) {
  const std::uint8_t* at = nullptr;
  std::size_t n = 0;
  if (packed) {
    const std::uint8_t code = quant_code(w.quant);
    const std::size_t per = rb / x8_block_bytes(code) * x8_group_bytes(code);
    at = w.x8 + r0 / 8 * per;
    n = (rows + 7) / 8 * per;
  } else {
    at = w.data + r0 * rb;
    n = rows * rb;
  }
  n = std::min(n, left);
  left -= n;
  for (std::size_t b = 0; b < n; b += 64) _mm_prefetch(reinterpret_cast<const char*>(at + b), _MM_HINT_T0);
}

}  // namespace

void prefetch_step_products(const StepProducts& p, std::size_t member, std::size_t bytes) {
  const ProductPlan& plan = p.plan;
  if (plan.ranges == 0) return;
  const std::size_t own = member % plan.ranges;
  std::size_t left = bytes, i = 0;
  for (std::size_t c = plan.range_first[own]; c < plan.range_first[own + 1] && left != 0; ++c) {
    while (c >= plan.first[i + 1]) ++i;
    const StepProduct& j = p.jobs[i];
    const std::size_t r0 = (c - plan.first[i]) * plan.chunk_rows, rows = std::min(plan.chunk_rows, plan.rows[i] - r0);
    prefetch_rows(*j.w, p.packed[i], r0, rows, plan.row_bytes[i], left);
    if (j.up != nullptr) prefetch_rows(*j.up, p.packed_up[i], r0, rows, p.up_bytes[i], left);
  }
}

bool model_matmul_quantises(const Model& model, const TensorView& w, std::size_t b) {
  return model.fast_cpu && b > 1 && kernels_for(w).fits(w.ne0);
}

void quantized_rows_for(QuantizedInput& h, std::size_t b, std::size_t n) {
  h.blocks.resize(b);
  const std::size_t nb = (n + 255) / 256;
  for (auto& list : h.blocks) list.resize(nb);
  h.filled = true;
}

void quantize_row_into(QuantizedInput& h, std::size_t j, std::span<const float> row) {
  MODEL_INVARIANT(j < h.blocks.size() && h.blocks[j].size() == (row.size() + 255) / 256);
  quantize_q8k_into(row, h.blocks[j]);
}

std::vector<std::vector<float>> model_matmul(const Model& model, const TensorView& w,
                                             const std::vector<std::vector<float>>& xs, QuantizedInput* holder) {
  std::vector<float> joined;
  joined.reserve(xs.size() * w.ne0);
  for (const auto& x : xs) {
    MODEL_INVARIANT(x.size() == w.ne0);
    joined.insert(joined.end(), x.begin(), x.end());
  }
  std::vector<float> y(xs.size() * w.ne1, 0.0f);
  model_matmul_into(model, w, joined, xs.size(), y, holder);
  std::vector<std::vector<float>> out(xs.size());
  for (std::size_t j = 0; j < xs.size(); ++j)
    out[j].assign(y.begin() + static_cast<std::ptrdiff_t>(j * w.ne1),
                  y.begin() + static_cast<std::ptrdiff_t>((j + 1) * w.ne1));
  return out;
}

}  // namespace torvex

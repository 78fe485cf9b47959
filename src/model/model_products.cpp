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
#include <atomic>

#include "base/pool.hpp"
#include "cpu_moe/gemm_rows.hpp"
#include "cpu_moe/kernels.hpp"
#include "cpu_moe/matvec.hpp"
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

}  // namespace

// The products of one input share out their weight rows as one contiguous
// range of 32-row chunks per pool thread, the ranges holding about equal
// weight bytes: each thread streams its own part of every matrix in the
// group, and the group costs one pool loop. Products too small to pay for a
// thread take fewer ranges (one range runs on the calling thread, no loop).
namespace {

constexpr std::size_t kGroupRows = 32;  // rows per chunk, as the chunk routines count them
static_assert(kGroupRows == kMatvecChunkRows);
constexpr std::size_t kMaxJobs = kMaxGroupJobs;
constexpr std::size_t kMaxRanges = 64;
// Below this many weight bytes a range costs more to hand out than it saves.
constexpr std::size_t kMinRangeBytes = std::size_t{64} << 10;
// Quantised inputs per tile of a product of several inputs.
constexpr std::size_t kTileBytes = std::size_t{256} << 10;

struct GroupPlan {
  std::size_t jobs = 0;
  std::array<std::size_t, kMaxJobs + 1> first{};  // first chunk of each job
  std::array<std::size_t, kMaxJobs> row_bytes{};
  std::array<std::size_t, kMaxJobs> rows{};
  std::size_t ranges = 0;
  std::array<std::size_t, kMaxRanges + 1> range_first{};  // first chunk of each range
};

// Up to max_ranges ranges of at least min_range_bytes each (where the
// product has that many).
GroupPlan plan_group(std::span<const MatvecJob> jobs, std::size_t max_ranges, std::size_t min_range_bytes) {
  MODEL_INVARIANT(jobs.size() <= kMaxJobs);
  GroupPlan p;
  p.jobs = jobs.size();
  std::size_t total = 0;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const TensorView& w = *jobs[i].w;
    p.row_bytes[i] = row_bytes(w.quant, w.ne0);
    p.rows[i] = w.ne1;
    p.first[i + 1] = p.first[i] + (w.ne1 + kGroupRows - 1) / kGroupRows;
    total += p.row_bytes[i] * w.ne1;
  }
  const std::size_t chunks = p.first[p.jobs];
  const std::size_t by_bytes = min_range_bytes ? std::max<std::size_t>(1, total / min_range_bytes) : chunks;
  const std::size_t n = std::min({max_ranges, kMaxRanges, chunks, by_bytes});
  p.ranges = std::max<std::size_t>(n, chunks ? 1 : 0);
  // Range t ends after the chunk where the running byte count reaches
  // (t + 1) / n of the total.
  std::size_t job = 0, acc = 0, t = 1;
  for (std::size_t c = 0; c < chunks && t < p.ranges; ++c) {
    while (c >= p.first[job + 1]) ++job;
    const std::size_t local = c - p.first[job];
    acc += std::min(kGroupRows, p.rows[job] - local * kGroupRows) * p.row_bytes[job];
    while (t < p.ranges && acc * p.ranges >= t * total) p.range_first[t++] = c + 1;
  }
  for (; t <= p.ranges; ++t) p.range_first[t] = chunks;
  return p;
}

// Where the next unclaimed chunk of a range is, on a cache line of its own:
// the range's owner claims from it without touching the other ranges' lines.
struct alignas(64) RangeCursor {
  std::atomic<std::size_t> next{0};
  std::size_t end = 0;
};

// Runs run(job, local chunk, first row, rows) for every chunk of the plan.
// Range t belongs to the pool thread of index t (mod the ranges): each
// thread starts on the same rows every time, claiming their chunks one by
// one, and when its own range is used up it takes the chunks left in the
// following ranges, so a thread that comes late or runs slowly holds back
// at most the chunk it is in. Who runs a chunk changes no value.
template <class Run>
void run_plan(const GroupPlan& p, Run&& run) {
  const auto chunk = [&](std::size_t c) {
    std::size_t job = 0;
    while (c >= p.first[job + 1]) ++job;
    const std::size_t local = c - p.first[job];
    const std::size_t r0 = local * kGroupRows;
    run(job, local, r0, std::min(kGroupRows, p.rows[job] - r0));
  };
  if (p.ranges <= 1) {
    for (std::size_t c = 0; c < p.first[p.jobs]; ++c) chunk(c);
    return;
  }
  RangeCursor cursor[kMaxRanges];
  for (std::size_t t = 0; t < p.ranges; ++t) {
    cursor[t].next.store(p.range_first[t], std::memory_order_relaxed);
    cursor[t].end = p.range_first[t + 1];
  }
  parallel_for(p.ranges, 1, [&](std::size_t, std::size_t) {
    const std::size_t own = pool_thread_index() % p.ranges;
    for (std::size_t k = 0; k < p.ranges; ++k) {
      RangeCursor& r = cursor[(own + k) % p.ranges];
      while (r.next.load(std::memory_order_relaxed) < r.end) {
        const std::size_t c = r.next.fetch_add(1, std::memory_order_relaxed);
        if (c >= r.end) break;
        chunk(c);
      }
    }
  });
}

// The exact products of one input: each row's sum in its own index order.
void exact_group(std::span<const MatvecJob> jobs, std::span<const float> x) {
  for (const MatvecJob& j : jobs) MODEL_INVARIANT(x.size() == j.w->ne0 && j.y.size() == j.w->ne1);
  const GroupPlan p = plan_group(jobs, pool_threads(), kMinRangeBytes);
  run_plan(p, [&](std::size_t i, std::size_t, std::size_t r0, std::size_t rows) {
    tensor_matvec_rows(*jobs[i].w, x, 1, jobs[i].y, r0, r0 + rows);
  });
}

// The kernel-road products of one input whose weights all fit their kernels.
void kernel_group(std::span<const MatvecJob> jobs, std::span<const KernelChoice> k, std::span<const float> x,
                  QuantizedInput& h) {
  for (const MatvecJob& j : jobs) MODEL_INVARIANT(x.size() == j.w->ne0 && j.y.size() == j.w->ne1);
  fill(h, x, 1, x.size());
  const BlockQ8K* act = h.blocks[0].data();
  const std::size_t nact = h.blocks[0].size();
  const GroupPlan p = plan_group(jobs, pool_threads(), kMinRangeBytes);
  run_plan(p, [&](std::size_t i, std::size_t local, std::size_t r0, std::size_t rows) {
    const TensorView& w = *jobs[i].w;
    k[i].chunk(local, jobs[i].y.subspan(r0, rows), w, p.row_bytes[i], act, nact, k[i].one);
  });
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
  MODEL_INVARIANT(jobs.size() <= kMaxJobs);
  if (!model.fast_cpu) {
    exact_group(jobs, x);
    for (const MatvecJob& j : jobs) add_tensor_lora(model.lora, j.w->data, x, j.y);
    return;
  }
  // One pool loop for all weights when every one takes the kernel road.
  std::array<KernelChoice, kMaxJobs> k{};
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
  MODEL_INVARIANT(jobs.size() <= kMaxJobs);
  for (const GluJob& j : jobs) {
    MODEL_INVARIANT(x.size() == j.gate->ne0 && x.size() == j.up->ne0 && j.gate->ne1 == j.up->ne1);
    MODEL_INVARIANT(j.g.size() == j.gate->ne1 && j.u.size() == j.up->ne1 && j.h.size() == j.gate->ne1);
  }
  const auto product = [&](const GluJob& j, std::size_t r0, std::size_t rows) {
    for (std::size_t r = r0; r < r0 + rows; ++r) j.h[r] = model_detail::silu(j.g[r]) * j.u[r];
  };
  // Weights with deltas of their own add them between the products and the
  // product of the two: those take the group, then the pass over the rows.
  bool deltas = false, kernels = true;
  std::array<KernelChoice, kMaxJobs> kg{}, ku{};
  std::array<MatvecJob, kMaxJobs> gates{};
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const GluJob& j = jobs[i];
    deltas = deltas || (!model.lora.deltas.empty() &&
                        (model.lora.deltas.contains(j.gate->data) || model.lora.deltas.contains(j.up->data)));
    kg[i] = kernels_for(*j.gate);
    ku[i] = kernels_for(*j.up);
    kernels = kernels && kg[i].fits(j.gate->ne0) && ku[i].fits(j.up->ne0);
    gates[i] = {j.gate, j.g};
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
  const GroupPlan p = plan_group(std::span<const MatvecJob>(gates.data(), jobs.size()), pool_threads(), kMinRangeBytes);
  if (!model.fast_cpu) {
    run_plan(p, [&](std::size_t i, std::size_t, std::size_t r0, std::size_t rows) {
      const GluJob& j = jobs[i];
      tensor_matvec_rows(*j.gate, x, 1, j.g, r0, r0 + rows);
      tensor_matvec_rows(*j.up, x, 1, j.u, r0, r0 + rows);
      product(j, r0, rows);
    });
    return;
  }
  QuantizedInput own;
  QuantizedInput& hq = holder ? *holder : own;
  fill(hq, x, 1, x.size());
  const BlockQ8K* act = hq.blocks[0].data();
  const std::size_t nact = hq.blocks[0].size();
  run_plan(p, [&](std::size_t i, std::size_t local, std::size_t r0, std::size_t rows) {
    const GluJob& j = jobs[i];
    kg[i].chunk(local, j.g.subspan(r0, rows), *j.gate, p.row_bytes[i], act, nact, kg[i].one);
    ku[i].chunk(local, j.u.subspan(r0, rows), *j.up, row_bytes(j.up->quant, j.up->ne0), act, nact, ku[i].one);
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
  MODEL_INVARIANT(jobs.size() <= kMaxJobs && xs.size() == jobs.size() && holders.size() >= jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i)
    MODEL_INVARIANT(xs[i].size() == jobs[i].w->ne0 && jobs[i].y.size() == jobs[i].w->ne1);
  std::array<KernelChoice, kMaxJobs> k{};
  bool kernels = true;
  for (std::size_t i = 0; kernels && i < jobs.size(); ++i) {
    k[i] = kernels_for(*jobs[i].w);
    kernels = k[i].fits(jobs[i].w->ne0);
  }
  if (model.fast_cpu && !kernels) {
    for (std::size_t i = 0; i < jobs.size(); ++i) model_matvec_into(model, *jobs[i].w, xs[i], jobs[i].y, &holders[i]);
    return;
  }
  const GroupPlan p = plan_group(jobs, pool_threads(), kMinRangeBytes);
  if (!model.fast_cpu) {
    run_plan(p, [&](std::size_t i, std::size_t, std::size_t r0, std::size_t rows) {
      tensor_matvec_rows(*jobs[i].w, xs[i], 1, jobs[i].y, r0, r0 + rows);
    });
  } else {
    for (std::size_t i = 0; i < jobs.size(); ++i) fill(holders[i], xs[i], 1, xs[i].size());
    run_plan(p, [&](std::size_t i, std::size_t local, std::size_t r0, std::size_t rows) {
      const std::vector<BlockQ8K>& act = holders[i].blocks[0];
      k[i].chunk(local, jobs[i].y.subspan(r0, rows), *jobs[i].w, p.row_bytes[i], act.data(), act.size(), k[i].one);
    });
  }
  for (std::size_t i = 0; i < jobs.size(); ++i) add_tensor_lora(model.lora, jobs[i].w->data, xs[i], jobs[i].y);
}

std::vector<float> model_matvec(const Model& model, const TensorView& w, std::span<const float> x,
                                QuantizedInput* holder) {
  std::vector<float> y(w.ne1, 0.0f);
  model_matvec_into(model, w, x, y, holder);
  return y;
}

std::size_t model_matmul_tile(std::size_t blocks_per_input) {
  const std::size_t fit = kTileBytes / (std::max<std::size_t>(1, blocks_per_input) * sizeof(BlockQ8K));
  return std::clamp<std::size_t>(fit / 8 * 8, 8, kMaxMatmulTile);
}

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
  KernelChoice k = kernels_for(w);
  // The 32-value types have no four-column kernel: their one-row kernel's
  // steps for four inputs per pass over a weight row give the same bits.
  if (k.four == nullptr && k.chunk_many == matmul_rows_chunk_dot4) k.four = legacy_rows_x4(k.one);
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
  const std::uint8_t code = quant_code(w.quant);
  const std::size_t rb = row_bytes(w.quant, w.ne0);
  // Each thread takes contiguous ranges of 32-row chunks (a few per thread,
  // so a slow thread holds back little) and runs the inputs against its
  // range one tile at a time: the tile's quantised inputs and the range's
  // weight rows stay in the thread's caches while the other meets them all.
  // Every output depends only on its own weight row and input, so the
  // tiling leaves the values as they are.
  const MatvecJob job[] = {{&w, y}};
  const GroupPlan p = plan_group(job, 4 * pool_threads(), 0);
  parallel_for(p.ranges, 1, [&](std::size_t t0, std::size_t t1) {
    // The chunk's outputs, weight row by input, before they go to y.
    float part[kGroupRows * kMaxMatmulTile];
    for (std::size_t a0 = 0; a0 < b; a0 += tile) {
      const std::size_t n = std::min(tile, b - a0);
      const std::span<const ActRow> tile_acts(acts.data() + a0, n);
      // Eight-row groups against the inputs four at a time where the
      // type's own four-column kernel would run: the same bits, each weight
      // row repacked once per tile.
      const bool batched = gemm_rows_fast_fits(code, w.ne1, n, k);
      for (std::size_t c = p.range_first[t0]; c < p.range_first[t1]; ++c) {
        const std::size_t first = c * kGroupRows;
        const std::size_t rows = std::min(kGroupRows, w.ne1 - first);
        const std::span<float> out(part, rows * n);
        bool done = false;
        if (batched && first * rb <= w.len) {
          const std::span<const std::uint8_t> bytes(w.data + first * rb, std::min(rows * rb, w.len - first * rb));
          done = gemm_rows_fast(code, bytes, rb, tile_acts, w.scale, out);
        }
        if (!done) k.chunk_many(c, out, w, rb, tile_acts, k.four, k.one);
        for (std::size_t a = 0; a < n; ++a) {
          float* dst = y.data() + (a0 + a) * w.ne1 + first;
          for (std::size_t r = 0; r < rows; ++r) dst[r] = part[r * n + a];
        }
      }
    }
  });
  add_deltas();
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

#include "cpu_moe/products.hpp"

#include <immintrin.h>

#include <algorithm>

#include "base/invariant.hpp"
#include "base/transpose8.hpp"
#include "cpu_moe/gemm_rows.hpp"

namespace torvex {

namespace {

// Quantised inputs per tile of a product of several inputs.
constexpr std::size_t kTileBytes = std::size_t{256} << 10;

// A chunk's outputs (part: `rows` weight rows of n inputs each) into y
// (input after input, ne1 values each) at inputs a0 .. and rows first ..:
// eight rows by eight inputs turned over in registers where both counts
// allow, the rest one value at a time. Only moves values.
void part_to_outputs(const float* part, std::size_t rows, std::size_t n, float* y, std::size_t ne1, std::size_t a0,
                     std::size_t first) {
  std::size_t r8 = 0;
  if (n % 8 == 0) {
    for (; r8 + 8 <= rows; r8 += 8)
      for (std::size_t a = 0; a < n; a += 8) {
        // Column k of the eight rows: input a + k's eight outputs.
        __m256 c[8];
        for (std::size_t k = 0; k < 8; ++k) c[k] = _mm256_loadu_ps(part + (r8 + k) * n + a);
        transpose8(c);
        for (std::size_t k = 0; k < 8; ++k) _mm256_storeu_ps(y + (a0 + a + k) * ne1 + first + r8, c[k]);
      }
  }
  for (std::size_t a = 0; a < n; ++a) {
    float* dst = y + (a0 + a) * ne1 + first;
    for (std::size_t r = r8; r < rows; ++r) dst[r] = part[r * n + a];
  }
}

}  // namespace

ProductPlan plan_products(std::span<const ProductJob> jobs, std::size_t max_ranges, std::size_t min_range_bytes,
                          std::size_t chunk_rows) {
  if (jobs.size() > kMaxProductJobs) fatal_slice_end(jobs.size(), kMaxProductJobs);
  const std::size_t kRows = std::max<std::size_t>(1, chunk_rows);
  ProductPlan p;
  p.jobs = jobs.size();
  p.chunk_rows = kRows;
  std::size_t total = 0;
  std::array<std::size_t, kMaxProductJobs> read{};
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const TensorView& w = *jobs[i].w;
    p.row_bytes[i] = row_bytes(w.quant, w.ne0);
    read[i] = jobs[i].read_row_bytes ? jobs[i].read_row_bytes : p.row_bytes[i];
    p.rows[i] = w.ne1;
    p.first[i + 1] = p.first[i] + (w.ne1 + kRows - 1) / kRows;
    total += read[i] * w.ne1;
  }
  const std::size_t chunks = p.first[p.jobs];
  const std::size_t by_bytes = min_range_bytes ? std::max<std::size_t>(1, total / min_range_bytes) : chunks;
  const std::size_t n = std::min({max_ranges, kMaxProductRanges, chunks, by_bytes});
  p.ranges = std::max<std::size_t>(n, chunks ? 1 : 0);
  // Range t ends after the chunk where the running byte count reaches
  // (t + 1) / n of the total.
  std::size_t job = 0, acc = 0, t = 1;
  for (std::size_t c = 0; c < chunks && t < p.ranges; ++c) {
    while (c >= p.first[job + 1]) ++job;
    const std::size_t local = c - p.first[job];
    acc += std::min(kRows, p.rows[job] - local * kRows) * read[job];
    while (t < p.ranges && acc * p.ranges >= t * total) p.range_first[t++] = c + 1;
  }
  for (; t <= p.ranges; ++t) p.range_first[t] = chunks;
  return p;
}

ProductPlan plan_products(std::span<const ProductJob> jobs) {
  return plan_products(jobs, pool_threads(), kMinProductRangeBytes);
}

ProductPlan plan_exact_products(std::span<const ProductJob> jobs) {
  return plan_products(jobs, pool_threads(), kMinProductRangeBytes, kExactChunkRows);
}

bool packed_rows_on(const TensorView& w, const KernelChoice& k) {
  return w.x8 != nullptr && gemm_rows_packed_fits(quant_code(w.quant), w.ne1, k);
}

void packed_rows_product(const TensorView& w, std::size_t r0, std::size_t rows, std::span<const ActRow> acts,
                         std::span<float> out) {
  const std::uint8_t code = quant_code(w.quant);
  const std::size_t nb = row_bytes(w.quant, w.ne0) / x8_block_bytes(code);
  const std::size_t per = nb * x8_group_bytes(code);
  const std::size_t at = r0 / 8 * per;
  if (r0 % 8 != 0 || rows % 8 != 0 || at > w.x8_len) fatal_slice_end(at, w.x8_len);
  (void)gemm_rows_packed(code, std::span<const std::uint8_t>(w.x8 + at, w.x8_len - at), nb, acts, w.scale,
                         out.first(rows * acts.size()));
}

void product_chunk(const TensorView& w, const KernelChoice& k, bool packed, std::size_t local, std::size_t r0,
                   std::span<float> out, std::size_t rb, const ActRow& act) {
  if (packed) {
    packed_rows_product(w, r0, out.size(), std::span<const ActRow>(&act, 1), out);
  } else {
    k.chunk(local, out, w, rb, act.blocks, act.count, k.one);
  }
}

void run_product_chunks(std::span<const ProductJob> jobs, std::span<const KernelChoice> kernels,
                        std::span<const ActRow> acts) {
  const ProductPlan p = plan_products(jobs);
  std::array<bool, kMaxProductJobs> packed{};
  for (std::size_t i = 0; i < jobs.size(); ++i) packed[i] = packed_rows_on(*jobs[i].w, kernels[i]);
  run_product_plan(p, [&](std::size_t i, std::size_t local, std::size_t r0, std::size_t rows) {
    product_chunk(*jobs[i].w, kernels[i], packed[i], local, r0, jobs[i].y.subspan(r0, rows), p.row_bytes[i], acts[i]);
  });
}

std::size_t product_tile(std::size_t blocks_per_input) {
  const std::size_t fit = kTileBytes / (std::max<std::size_t>(1, blocks_per_input) * sizeof(BlockQ8K));
  return std::clamp<std::size_t>(fit / 8 * 8, 8, kMaxProductTile);
}

void run_product_tiled_chunks(const TensorView& w, const KernelChoice& k, std::span<const ActRow> acts,
                              std::span<float> y, std::size_t tile, std::size_t c0, std::size_t c1, bool packed,
                              bool x8_allowed) {
  constexpr std::size_t kRows = kMatvecChunkRows;
  const std::size_t b = acts.size();
  const std::uint8_t code = quant_code(w.quant);
  const std::size_t rb = row_bytes(w.quant, w.ne0);
  const bool x8_on = !packed && x8_allowed;
  const X8Form form = x8_best_form();
  // The chunk's outputs, weight row by input, before they go to y.
  float part[kRows * kMaxProductTile];
  for (std::size_t a0 = 0; a0 < b; a0 += tile) {
    const std::size_t n = std::min(tile, b - a0);
    const std::span<const ActRow> tile_acts(acts.data() + a0, n);
    // Eight-row groups against the inputs where the type's own
    // four-column kernel (or, for the 32-value types, its one-row
    // kernel) would run: the same bits, each weight row repacked once per
    // tile.
    const bool batched = x8_on && gemm_rows_fast_fits(code, w.ne1, n, k);
    for (std::size_t c = c0; c < c1; ++c) {
      const std::size_t first = c * kRows;
      const std::size_t rows = std::min(kRows, w.ne1 - first);
      const std::span<float> out(part, rows * n);
      bool done = false;
      if (packed) {
        packed_rows_product(w, first, rows, tile_acts, out);
        done = true;
      } else if (batched && first * rb <= w.len) {
        const std::span<const std::uint8_t> bytes(w.data + first * rb, std::min(rows * rb, w.len - first * rb));
        done = gemm_rows_fast_form(form, code, bytes, rb, tile_acts, w.scale, out);
      }
      if (!done) k.chunk_many(c, out, w, rb, tile_acts, k.four, k.one);
      part_to_outputs(part, rows, n, y.data(), w.ne1, a0, first);
    }
  }
}

void run_product_tiled(const TensorView& w, const KernelChoice& k, std::span<const ActRow> acts,
                       std::span<float> y, std::size_t tile) {
  // Each thread takes contiguous ranges of 32-row chunks (a few per thread,
  // so a slow thread holds back little) and runs the inputs against its
  // range one tile at a time: the tile's quantised inputs and the range's
  // weight rows stay in the thread's caches while the other meets them all.
  const ProductJob job[] = {{&w, y}};
  const ProductPlan p = plan_products(job, 4 * pool_threads(), 0);
  // The switches read once for all the ranges, not once a range.
  const bool packed = packed_rows_on(w, k), x8_allowed = gemm_rows_fast_allowed();
  parallel_for(p.ranges, 1, [&](std::size_t t0, std::size_t t1) {
    run_product_tiled_chunks(w, k, acts, y, tile, p.range_first[t0], p.range_first[t1], packed, x8_allowed);
  });
}

std::vector<std::size_t> claim_cuts(std::span<const std::size_t> cost, std::size_t members) {
  std::vector<std::size_t> cuts{0};
  if (cost.empty()) return cuts;
  const std::size_t m = std::max<std::size_t>(1, members);
  std::size_t left = 0;
  for (const std::size_t c : cost) left += c;
  const auto target = [&] { return std::max<std::size_t>(1, left / (2 * m)); };
  std::size_t acc = 0, want = target();
  for (std::size_t c = 0; c < cost.size(); ++c) {
    acc += cost[c];
    if (acc >= want || c + 1 == cost.size()) {
      cuts.push_back(c + 1);
      left -= std::min(left, acc);
      acc = 0;
      want = target();
    }
  }
  return cuts;
}

void run_packed_rows_tiled(const TensorView& w, std::span<const ActRow> acts, std::span<float> y, std::size_t tile,
                           std::size_t r0, std::size_t r1) {
  constexpr std::size_t kRows = kMatvecChunkRows;
  const std::size_t b = acts.size();
  r1 = std::min<std::size_t>(r1, w.ne1);
  float part[kRows * kMaxProductTile];
  for (std::size_t a0 = 0; a0 < b; a0 += tile) {
    const std::size_t n = std::min(tile, b - a0);
    const std::span<const ActRow> tile_acts(acts.data() + a0, n);
    for (std::size_t first = r0; first < r1; first += kRows) {
      const std::size_t rows = std::min(kRows, r1 - first);
      packed_rows_product(w, first, rows, tile_acts, std::span<float>(part, rows * n));
      part_to_outputs(part, rows, n, y.data(), w.ne1, a0, first);
    }
  }
}

void run_products_tiled_team(const RegionTeam& team, std::span<const ProductJob> jobs,
                             std::span<const KernelChoice> kernels, std::span<const ActRow> acts, std::size_t tile,
                             std::span<const bool> packed_rows, bool x8_allowed) {
  if (jobs.size() > kMaxProductJobs) fatal_slice_end(jobs.size(), kMaxProductJobs);
  if (packed_rows.size() != jobs.size()) fatal_slice_end(packed_rows.size(), jobs.size());
  const bool packed = std::all_of(packed_rows.begin(), packed_rows.end(), [](bool p) { return p; });
  // Rows kept repacked are cut by their eight-row groups.
  const std::size_t kRows = packed ? 8 : kMatvecChunkRows;
  std::array<std::size_t, kMaxProductJobs + 1> first{};
  for (std::size_t i = 0; i < jobs.size(); ++i) first[i + 1] = first[i] + (jobs[i].w->ne1 + kRows - 1) / kRows;
  std::vector<std::size_t> cost(first[jobs.size()]);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const TensorView& w = *jobs[i].w;
    const std::size_t rb = jobs[i].read_row_bytes ? jobs[i].read_row_bytes : row_bytes(w.quant, w.ne0);
    for (std::size_t c = first[i]; c < first[i + 1]; ++c) cost[c] = std::min(kRows, w.ne1 - (c - first[i]) * kRows) * rb;
  }
  const std::vector<std::size_t> cuts = claim_cuts(cost, team.size());
  team.claimed(cuts.size() - 1, [&](std::size_t t) {
    // The range's chunks job by job, in each job's own chunk numbers.
    for (std::size_t c = cuts[t], job = 0; c < cuts[t + 1];) {
      while (c >= first[job + 1]) ++job;
      const std::size_t end = std::min(cuts[t + 1], first[job + 1]);
      if (packed)
        run_packed_rows_tiled(*jobs[job].w, acts, jobs[job].y, tile, (c - first[job]) * kRows,
                              (end - first[job]) * kRows);
      else
        run_product_tiled_chunks(*jobs[job].w, kernels[job], acts, jobs[job].y, tile, c - first[job],
                                 end - first[job], packed_rows[job], x8_allowed);
      c = end;
    }
  });
}

}  // namespace torvex

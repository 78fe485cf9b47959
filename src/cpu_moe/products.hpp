// The CPU product driver: how the products over quantised weights share out
// their rows on the worker pool. Every CPU product of the program runs
// through here: the main model's, the matrix layer's, and the expert
// workers'.
//
// A group of products (one or more weights, each with its output) is cut
// into 32-row chunks (the exact road's sixty-four), and the chunks into contiguous ranges holding about
// equal weight bytes (plan_products). Range t belongs to the pool thread of
// index t: each thread starts on the same rows every time, claiming their
// chunks one by one from the range's cursor, and when its own range is used
// up it takes the chunks left in the following ranges, so a thread that
// comes late or runs slowly holds back at most the chunk it is in
// (run_product_plan). Products of several inputs against one weight give
// each thread a few ranges and run the inputs against them in tiles, with
// the batched row product where its rule offers it (run_product_tiled).
// Every output depends only on its weight row and its input: ranges, tiles,
// thread count and who runs a chunk change no value.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <span>
#include <vector>

#include "base/pool.hpp"
#include "cpu_moe/kernels.hpp"
#include "cpu_moe/matvec.hpp"
#include "weights/view.hpp"

namespace torvex {

// One weight of a group and the output its rows go to (w.ne1 values).
struct ProductJob {
  const TensorView* w = nullptr;
  std::span<float> y;
  // The bytes a chunk reads per row where it reads more than w's own row
  // (the gate's chunk of a gated product reads the up rows too); 0: w's row.
  // Plans balance their ranges by these.
  std::size_t read_row_bytes = 0;
};

// Most weights one plan takes.
inline constexpr std::size_t kMaxProductJobs = 16;
// Most ranges one plan cuts.
inline constexpr std::size_t kMaxProductRanges = 64;
// Below this many weight bytes a range costs more to hand out than it saves.
inline constexpr std::size_t kMinProductRangeBytes = std::size_t{64} << 10;
// Most inputs of one tile of run_product_tiled.
inline constexpr std::size_t kMaxProductTile = 128;

struct ProductPlan {
  std::size_t jobs = 0;
  std::size_t chunk_rows = kMatvecChunkRows;  // rows of a chunk (the last of a weight may hold fewer)
  std::array<std::size_t, kMaxProductJobs + 1> first{};  // first chunk of each job
  std::array<std::size_t, kMaxProductJobs> row_bytes{};
  std::array<std::size_t, kMaxProductJobs> rows{};
  std::size_t ranges = 0;
  std::array<std::size_t, kMaxProductRanges + 1> range_first{};  // first chunk of each range
  std::size_t chunks() const { return first[jobs]; }
};

// Up to max_ranges ranges of at least min_range_bytes each (where the group
// has that many bytes; 0: no lower bound), range t ending after the chunk
// where the running count of bytes read (read_row_bytes where set) reaches
// (t + 1) / ranges of the total; chunks of `chunk_rows` rows. More than kMaxProductJobs jobs stops the process.
ProductPlan plan_products(std::span<const ProductJob> jobs, std::size_t max_ranges, std::size_t min_range_bytes,
                          std::size_t chunk_rows = kMatvecChunkRows);
// The plan of the products of one input: one range per pool thread, fewer
// for small products (one range runs on the calling thread, no pool loop).
ProductPlan plan_products(std::span<const ProductJob> jobs);
// The same with chunks of kExactChunkRows rows: the exact road's products,
// whose vector form sums sixty-four rows side by side.
inline constexpr std::size_t kExactChunkRows = 64;
ProductPlan plan_exact_products(std::span<const ProductJob> jobs);

// Where the next unclaimed chunk of a range is, on a cache line of its own:
// the range's owner claims from it without touching the other ranges' lines.
struct alignas(64) RangeCursor {
  std::atomic<std::size_t> next{0};
  std::size_t end = 0;
};

// Runs run(job, local chunk, first row, rows) for every chunk of the plan
// (local chunk: the chunk's index within its job, in the plan's chunk rows),
// each chunk exactly once, on the pool as described above.
template <class Run>
void run_product_plan(const ProductPlan& p, Run&& run) {
  const auto chunk = [&](std::size_t c) {
    std::size_t job = 0;
    while (c >= p.first[job + 1]) ++job;
    const std::size_t local = c - p.first[job];
    const std::size_t r0 = local * p.chunk_rows;
    run(job, local, r0, std::min(p.chunk_rows, p.rows[job] - r0));
  };
  if (p.ranges <= 1) {
    for (std::size_t c = 0; c < p.chunks(); ++c) chunk(c);
    return;
  }
  RangeCursor cursor[kMaxProductRanges];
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

// Whether w's rows repacked at load (w.x8) serve its products with kernels
// k (gemm_rows_packed_fits); read once per product, not per chunk.
bool packed_rows_on(const TensorView& w, const KernelChoice& k);
// Rows [r0, r0 + rows) of w (r0 and rows multiples of 8) against the inputs
// from the repacked rows: out[r * acts.size() + a], the bits of the choice's
// routines on the file's rows.
void packed_rows_product(const TensorView& w, std::size_t r0, std::size_t rows, std::span<const ActRow> acts,
                         std::span<float> out);
// One chunk of the kernel road: from the repacked rows when `packed`, else
// through k.chunk.
void product_chunk(const TensorView& w, const KernelChoice& k, bool packed, std::size_t local, std::size_t r0,
                   std::span<float> out, std::size_t rb, const ActRow& act);

// The kernel road of a group: job i's rows through kernels[i]'s chunk
// routine and one-row kernel against the quantised input acts[i], as one
// plan_products plan. Each choice must fit its weight's row length.
void run_product_chunks(std::span<const ProductJob> jobs, std::span<const KernelChoice> kernels,
                        std::span<const ActRow> acts);

// Y (acts.size() rows of w.ne1, input after input) = w times every input:
// a few ranges per pool thread, and per range the inputs a tile at a time
// (1 <= tile <= kMaxProductTile), 32 weight rows per step from the rows
// repacked at load where packed_rows_on(w, k), else through
// gemm_rows_fast where gemm_rows_fast_fits(k) offers it for the tile, else
// through k.chunk_many with k.four and k.one. k must fit w's row length.
void run_product_tiled(const TensorView& w, const KernelChoice& k, std::span<const ActRow> acts,
                       std::span<float> y, std::size_t tile);
// Chunks [c0, c1) of w's 32-row chunks of run_product_tiled on the calling
// thread: the same values. The switches' choices come from the caller,
// read once for a whole run of products rather than for every range:
// `packed` is packed_rows_on(w, k), `x8_allowed` gemm_rows_fast_allowed().
void run_product_tiled_chunks(const TensorView& w, const KernelChoice& k, std::span<const ActRow> acts,
                              std::span<float> y, std::size_t tile, std::size_t c0, std::size_t c1, bool packed,
                              bool x8_allowed);
// Rows [r0, r1) of run_product_tiled over rows kept repacked
// (packed_rows_on(w, k)) on the calling thread, r0 a multiple of eight and
// r1 one or w.ne1: the same values (each eight-row group's outputs are its
// own, whatever range holds it).
void run_packed_rows_tiled(const TensorView& w, std::span<const ActRow> acts, std::span<float> y, std::size_t tile,
                           std::size_t r0, std::size_t r1);
// run_product_tiled of every job's weight (job i through kernels[i]) against
// the same inputs, inside a parallel region: the jobs' 32-row chunks (their
// eight-row groups where every job's rows are kept repacked, so that the
// last ranges are a quarter as long) cut by weight bytes into ranges that
// shrink as the work runs out (claim_cuts), which the members claim one by one. Every member calls it; its outputs are whole
// once the team has met (sync()). The values are run_product_tiled's.
// `packed_rows[i]`: packed_rows_on for job i; `x8_allowed`:
// gemm_rows_fast_allowed(); both read by the caller.
void run_products_tiled_team(const RegionTeam& team, std::span<const ProductJob> jobs,
                             std::span<const KernelChoice> kernels, std::span<const ActRow> acts, std::size_t tile,
                             std::span<const bool> packed_rows, bool x8_allowed);
// Cuts for members of a parallel region that claim ranges of chunks in
// order (RegionTeam::claimed): cost[c] is chunk c's share of the work (its
// weight bytes times its inputs, say). Each range holds about half of what
// is left divided by the members, so the first ranges are large and the
// last ones a chunk or so: the member that claims last keeps the others
// waiting for little more than a chunk. Range t is chunks [cuts[t],
// cuts[t + 1]); cuts holds 0 and cost.size(), and one element (0) when
// there are no chunks.
std::vector<std::size_t> claim_cuts(std::span<const std::size_t> cost, std::size_t members);
// The tile of inputs of `blocks_per_input` 256-value blocks: as many as fit
// a quarter of a typical L2 cache, a multiple of eight, 8 to kMaxProductTile.
std::size_t product_tile(std::size_t blocks_per_input);

}  // namespace torvex

// The parts the forward passes are made of: the tensor products, the
// operators, the layers, the per-layer embeddings and the residual streams.
// For the model's own source files and its tests; the rest of the program
// runs the passes of model.hpp.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/row_summary.hpp"
#include "cpu_moe/products.hpp"
#include "model/model.hpp"

namespace torvex {

// ---- tensor products ------------------------------------------------------
// (The kernel road's row-length rule is the table's `kernel_block_mask`.)

// y (ne1 floats) = w · x (ne0 floats).
void model_matvec_into(const Model& model, const TensorView& w, std::span<const float> x, std::span<float> y,
                       QuantizedInput* holder);
// Several weights times one input, each into its own output: the products of
// model_matvec_into, run as one parallel loop when all take the kernel road.
using MatvecJob = ProductJob;
void model_matvec_group(const Model& model, std::span<const MatvecJob> jobs, std::span<const float> x,
                        QuantizedInput* holder);
// The gate and up products of one input (rows of equal count) into g and u,
// and h[r] = silu(g[r]) * u[r]: one pool loop in which each thread forms h
// over the rows it multiplied; the values of the group and a pass after it.
struct GluJob {
  const TensorView* gate;
  const TensorView* up;
  std::span<float> g, u, h;
};
void model_matvec_glu_group(const Model& model, std::span<const GluJob> jobs, std::span<const float> x,
                            QuantizedInput* holder);
void model_matvec_glu(const Model& model, const TensorView& gate, const TensorView& up, std::span<const float> x,
                      std::span<float> g, std::span<float> u, std::span<float> h, QuantizedInput* holder);
// Several weights, each times its own input (holders[i] quantises xs[i]), in
// one pool loop: the values of model_matvec_into one at a time.
void model_matvec_each(const Model& model, std::span<const MatvecJob> jobs, std::span<const std::span<const float>> xs,
                       std::span<QuantizedInput> holders);
// Most weights a group takes.
inline constexpr std::size_t kMaxGroupJobs = 8;
std::vector<float> model_matvec(const Model& model, const TensorView& w, std::span<const float> x,
                                QuantizedInput* holder);
// Y (b rows of ne1) = w · X (b rows of ne0), rows joined input after input.
void model_matmul_into(const Model& model, const TensorView& w, std::span<const float> x, std::size_t b,
                       std::span<float> y, QuantizedInput* holder);
// The same with the kernel road's inputs taken `tile` at a time against each
// thread's weight rows (1 <= tile <= kMaxMatmulTile; the values do not
// depend on it). model_matmul_into takes model_matmul_tile of the input's
// 256-value blocks: as many inputs as fit a quarter of a typical L2 cache,
// a multiple of eight.
inline constexpr std::size_t kMaxMatmulTile = 128;
void model_matmul_tiled(const Model& model, const TensorView& w, std::span<const float> x, std::size_t b,
                        std::span<float> y, QuantizedInput* holder, std::size_t tile);
std::size_t model_matmul_tile(std::size_t blocks_per_input);
// Whether model_matmul_into(model, w, x, b, y, holder) reads its inputs
// quantised from the holder (the kernel road of two or more inputs): then a
// caller may quantise them itself, a row at a time on any thread while it
// computes them, into a holder readied by quantized_rows_for and filled
// through quantize_row_into before the product runs.
bool model_matmul_quantises(const Model& model, const TensorView& w, std::size_t b);
// Readies h for b inputs of n values and marks it filled.
void quantized_rows_for(QuantizedInput& h, std::size_t b, std::size_t n);
// Input j of h, readied by quantized_rows_for: the blocks the product would make.
void quantize_row_into(QuantizedInput& h, std::size_t j, std::span<const float> row);
// Whether model_matmul_team takes w's product of b inputs: two or more
// inputs and no adapter deltas (on the fast road a weight its kernels do not
// fit takes the float rows model_matmul_into gives it).
bool model_matmul_team_fits(const Model& model, const TensorView& w, std::size_t b);
// The kernel switches, the processor's kernel set and whether repacked rows
// may serve the products, read once for a whole step or a call that runs
// many products: each reading looks up several run switches, too slow for
// every product of every phase.
struct StepKernels {
  KernelSwitches sw;
  KernelCpu cpu;
  bool packed_rows = false;  // gemm_rows_fast_allowed()
  // The kernels select_kernels picks for w under these switches.
  KernelChoice of(const TensorView& w) const;
  // Whether w's products read its repacked rows (packed_rows_on's choice).
  bool packed(const TensorView& w, const KernelChoice& k) const;
};
StepKernels step_kernels_now();
// model_matmul_into of every job's weight against the same b inputs x (each
// job's y b rows of its ne1), inside a parallel region: the jobs' rows cut
// into ranges of about equal weight bytes that the members claim. Every
// member calls it, and the outputs are whole once the team has met. The
// fast road reads the inputs from `holder`, filled beforehand
// (quantized_rows_for, quantize_row_into), with the kernels `now` picks
// (step_kernels_now, read once before the region). The values are
// model_matmul_into's.
void model_matmul_team(const RegionTeam& team, const Model& model, std::span<const MatvecJob> jobs,
                       std::span<const float> x, std::size_t b, const QuantizedInput* holder,
                       const StepKernels& now);
// One product of model_products_team: y (b rows of w.ne1) = w times the b
// inputs x, on the fast road read from their quantised blocks `acts` (b of
// them); for b = 1 the values of model_matvec_into, else those of
// model_matmul_into.
struct TeamProduct {
  const TensorView* w = nullptr;
  std::span<const float> x;
  std::size_t b = 0;
  std::span<float> y;
  const ActRow* acts = nullptr;
};
// Products with inputs of their own (the experts of a chunk), inside a
// parallel region: the rows of all of them cut into ranges of about equal
// weight bytes times one more than the inputs (the rows' one read from
// memory and their passes per input), which the members claim. Every member calls
// it; the outputs are whole once the team has met. No adapter deltas; on
// the fast road every weight fits its kernels.
void model_products_team(const RegionTeam& team, const Model& model, std::span<const TeamProduct> jobs);
// One product of a decode step's region: y = w times the input x, read
// from its quantised blocks `input` (filled beforehand) where w's kernels
// take it, else by the float road's rows. A gated job also takes the up
// weight's same rows and forms h[r] = silu(y[r]) * u[r] over them. The
// values are model_matvec_into's, model_matvec_glu_group's and
// model_matvec_each's on the fast road without adapter deltas.
struct StepProduct {
  const TensorView* w = nullptr;
  std::span<const float> x;
  std::span<float> y;
  const QuantizedInput* input = nullptr;
  const TensorView* up = nullptr;  // gated jobs only
  std::span<float> u, h;
  // When set (a gated job on the fast road): h quantised into it as the
  // products of one input quantise it, each stretch of its 256-value blocks
  // by the member that counts the stretch's last chunk done, so that the next
  // phase's product of h needs no quantising pass of its own.
  QuantizedInput* h_input = nullptr;
  // When set (an ungated job): for every kRowSampleStride rows of y from
  // row 0, their largest value (NaNs ignored) into group_max and the first
  // of them into group_first, each by the member that wrote the rows, so
  // that the row's summary (RowSummary) needs no pass over y of its own.
  float* group_max = nullptr;
  float* group_first = nullptr;
};
// Work on output rows [r0, r1) that every job of a set has finished, run
// by the member that counts the last of their chunks done (a member counts
// a run of its chunks in one group at once; the others' rows seen through
// the group's counter).
struct StepRowsDone {
  void (*run)(void* ctx, std::size_t r0, std::size_t r1) = nullptr;
  void* ctx = nullptr;
};
// Most stretches of h_input blocks, and groups of rows_done rows, one set
// of products counts.
inline constexpr std::size_t kMaxStepStretches = 64;
// Products of one input each, readied on one member of a region and run by
// all (ready_step_products, run_step_products): the weights' 32-row chunks
// cut into ranges of about equal weight bytes, one per member (fewer for
// small products) as the pool's loops cut them; each member claims the
// chunks of its own range one by one and then those left in the others
// (the lead jobs' chunks before all the rest), so a member that comes late
// holds back at most the chunk it is in.
struct StepProducts {
  ProductPlan plan;
  bool exact = false;
  // The chunks of the first jobs (`lead` of ready_step_products), also
  // counted into lead_done as each one finishes: the member that readied
  // the set can go on once they are done and leave the rest to the others.
  std::size_t lead_chunks = 0;
  alignas(64) std::atomic<std::uint32_t> lead_done{0};
  // The h_input stretches: job i's are stretch_first[i] .. stretch_first[i + 1],
  // each of stretch_chunks chunks (the job's last may hold fewer); chunks
  // still to finish in each.
  std::size_t stretch_chunks = 0;
  std::array<std::size_t, kMaxProductJobs + 1> stretch_first{};
  std::array<std::atomic<std::uint32_t>, kMaxStepStretches> stretch_left{};
  // rows_done of ready_step_products: its groups of group_chunks chunks of
  // every job, and the chunks still to finish in each.
  StepRowsDone rows_done;
  std::size_t group_chunks = 0;
  std::array<std::atomic<std::uint32_t>, kMaxStepStretches> group_left{};
  std::array<StepProduct, kMaxProductJobs> jobs{};
  std::array<KernelChoice, kMaxProductJobs> k{}, ku{};
  std::array<bool, kMaxProductJobs> kernel{}, kernel_up{}, packed{}, packed_up{};
  std::array<std::size_t, kMaxProductJobs> up_bytes{};
  RangeCursor cursor[kMaxProductRanges];
  alignas(64) std::atomic<std::uint32_t> done{0};  // chunks finished
};
// Readies p for the jobs (a gated job's up of the gate's shape) for a team
// of `members`, with the kernels `now` picks (those select_kernels and
// packed_rows_on pick under the same switches); the chunks of the first
// `lead` jobs are counted into p.lead_done too; with `rows_done` set (all
// jobs of as many rows), its run for every group of rows as soon as all
// jobs have made them, before p.done counts them. On one thread, while no
// member runs p; allocates nothing once each h_input has held its blocks.
// On the exact road (`exact`) every row takes the dequantising product
// whose sum runs in index order (model_matvec_into's with fast_cpu off) in
// chunks of kExactChunkRows rows, and no input is read quantised (h_input
// must be unset).
void ready_step_products(std::span<const StepProduct> jobs, std::size_t members, StepProducts& p, bool exact,
                         const StepKernels& now, std::size_t lead = 0, StepRowsDone rows_done = {});
// Runs the readied products on a member: claims chunks until none is left,
// the lead chunks first (with `lead_only`, until none of the lead chunks is
// left), counting those
// it ran into p.done (RegionTeam::add). The outputs, and every h_input, are
// whole once p.done reaches p.plan.chunks(); the lead jobs' outputs once
// p.lead_done reaches p.lead_chunks.
void run_step_products(const RegionTeam& team, StepProducts& p, bool lead_only = false);
// Asks the first `bytes` of the weight rows a member's own range of a
// readied set reads (run_step_products' first claims on it) into the
// caches, for a member with nothing to do before the set starts.
void prefetch_step_products(const StepProducts& p, std::size_t member, std::size_t bytes);

std::vector<std::vector<float>> model_matmul(const Model& model, const TensorView& w,
                                             const std::vector<std::vector<float>>& xs, QuantizedInput* holder);

// ---- operators ------------------------------------------------------------

// Indices of `values` by descending value (total order of floats; ties by
// lower index), cut to min(k, n).
std::vector<std::size_t> sorted_indices(std::span<const float> values, std::size_t k);
// The same into `out` (no allocation once it has held values.size() indices).
void sorted_indices_into(std::span<const float> values, std::size_t k, std::vector<std::size_t>& out);

// Rotary embedding of one head vector (at least n_rot values) in place.
void apply_rope(const ModelConfig& config, std::span<float> head, std::uint64_t p, const RopePosition& pos);

// out[i] = x[i] * w[i] / sqrt(eps + sum(x^2) / len(x)) for i below
// min(width, len(x), len(w)); the rest of out (width values) is 0.
void rms_norm_into(std::span<const float> x, std::span<const float> w, float eps, std::span<float> out);

// The first half of attention_core: the normalised (and rotated) query
// heads of one position into qheads (n_head * head_dim) and its k and v rows
// appended to the cache, normalised and rotated.
void attention_append(const Model& model, std::uint64_t layer, std::span<const float> q, std::span<const float> k,
                      std::span<const float> v, AttnCache& cache, std::uint64_t p, const RopePosition& pos,
                      float* qheads, StepScratch& scratch);
// attention_append for the n rows of a prompt chunk at positions
// n_past .. n_past + n - 1 (q, k, v: row r at r * q_row, r * kv width): room
// for the chunk's k and v rows is taken at the cache's end first (its pages
// made present by the pool), then a pool task per row copies its k and v
// rows in and normalises and rotates its query heads (into qheads, row r at
// r * n_head * head_dim) and key heads, with its rotation table in
// scratch[r] (resized to n): the values of attention_append row by row.
void attention_append_rows(const Model& model, std::uint64_t layer, std::size_t n, const float* q,
                           std::size_t q_row, const float* k, const float* v, AttnCache& cache, std::uint64_t n_past,
                           std::span<const RopePosition> pos, float* qheads, std::vector<StepScratch>& scratch);
// attention_append_rows in steps, for the members of a region. The pages
// that room for n more key and value rows will take, as pieces that any
// thread makes present (attention_room_pieces appends them to `out`; none
// where the room must move first); room at the end of the cache for the
// rows, made present by the calling thread alone unless `pieces_made` (a
// room that moves is made present all the same); then row r of them (the
// chunk's first row is cache row `first`, the room's first), filled and
// readied by whichever member holds the row, with its rotation table in s.
// The same values.
struct RoomPiece {
  const std::uint8_t *from, *to;
};
void attention_room_pieces(const Model& model, std::size_t n, const AttnCache& cache, std::vector<RoomPiece>& out);
void make_room_present(const RoomPiece& piece);
void attention_room_rows(const Model& model, std::size_t n, AttnCache& cache, bool pieces_made);
void attention_append_row(const Model& model, std::uint64_t layer, std::size_t r, std::size_t first, const float* q,
                          std::size_t q_row, const float* k, const float* v, AttnCache& cache, std::uint64_t n_past,
                          const RopePosition& pos, float* qheads, StepScratch& s);
// The second half for head h: its query head qh against the cache rows of
// the listed positions (scores: room for one per position), times the
// sigmoid of its gate when the model has one (gate: nullptr otherwise), into
// oh (head_dim values). On the exact road each output sums its weighted
// values (exponentials over their sum) in position order; on the fast road
// the positions go in runs of 32, each with its exponentials from its own
// largest score and its sums from zero, the runs joined in order, scaled
// to the head's largest score, over the joined sum of exponentials. Reads
// the cache only.
void attention_head(const Model& model, std::uint64_t layer, const float* qh, const float* gate,
                    const AttnCache& cache, std::span<const std::uint32_t> positions, std::size_t h, float* scores,
                    float* oh);
// The keys a row of a prompt chunk attends: cache rows first..last.
struct KeyRange {
  std::uint64_t first = 0, last = 0;
};
// Attention of a prompt chunk's n rows on the fast road, their k and v rows
// already cached: qh holds each row's normalised, rotated query heads
// (n_head * head_dim a row), q the raw projection rows (q_row values apart)
// for the output gate. Each key group and block of rows walks the keys in
// tiles with a running maximum and sum, as one task or, when the chunk has
// few blocks, as several over runs of tiles joined afterwards (the values
// equal attention_head's up to rounding, whatever the thread count). out: n
// rows of n_head * head_dim; partial: room for those runs and for each pool
// thread's tiles, kept by the caller from call to call.
void attention_chunk_tiled(const Model& model, std::uint64_t layer, std::size_t n, const float* q,
                           std::size_t q_row, const float* qh, const AttnCache& cache, std::span<const KeyRange> keys,
                           float* out, std::vector<float>& partial);
// Attention of a prompt chunk's n rows on the exact road, their k and v rows
// already cached (qh, q, q_row and out as attention_chunk_tiled's): each row
// and head the bits of attention_head over the row's keys, whatever the
// thread count. A key group's heads of a block of rows go as one task, each
// key and value row read once for all of them.
void attention_chunk_exact(const Model& model, std::uint64_t layer, std::size_t n, const float* q,
                           std::size_t q_row, const float* qh, const AttnCache& cache, std::span<const KeyRange> keys,
                           float* out);
// A piece of a prompt chunk's attention output handed on once it is whole:
// columns [c0, c1) of rows [r0, r1).
struct ColumnsDone {
  void* ctx = nullptr;
  void (*call)(void* ctx, std::size_t r0, std::size_t r1, std::size_t c0, std::size_t c1) = nullptr;
};
// attention_chunk_tiled's tasks for one chunk (plan_chunk_attention), from
// its shape alone; chunk_attention_task runs one of them, on any thread, in
// any order, each running task in a room of its own. The task that ends
// the last key group of a piece of `piece` columns of a block's rows hands
// the piece to `done` (pieces: none without it).
struct ChunkAttention {
  static constexpr std::size_t kKeys = 64;  // keys of a tile
  struct Block {
    std::uint64_t kmin = std::numeric_limits<std::uint64_t>::max(), kmax = 0;
    std::uint64_t first_tile = 0, tiles = 0;
    std::size_t parts = 1, slot = 0;  // slot: the first part's place in the runs
  };
  struct Task {
    std::size_t g, b, part;
    std::uint64_t cost;  // queries times keys read, for the order of the tasks
  };
  std::uint64_t layer = 0;
  std::size_t n = 0, q_row = 0;
  const float *q = nullptr, *qh = nullptr;
  const AttnCache* cache = nullptr;
  std::span<const KeyRange> keys;
  float* out = nullptr;
  std::size_t rb = 0, blocks = 0, nq_most = 0, room = 0, slot_size = 0;
  float *rooms = nullptr, *runs = nullptr;  // in the caller's `partial`
  std::vector<Block> block;
  std::vector<Task> tasks;
  // Parts arrived per (group, block); query key ends per room; key groups
  // left per (block, piece). Kept from call to call.
  std::unique_ptr<std::atomic<std::size_t>[]> arrived;
  std::unique_ptr<std::uint64_t[]> ends;
  std::unique_ptr<std::atomic<std::uint32_t>[]> left;
  std::size_t arrived_n = 0, ends_n = 0, left_n = 0;
  ColumnsDone done;
  std::size_t piece = 0, pieces = 0;
};
// The plan of attention_chunk_tiled's call of the same arguments, with
// `rooms` rooms (one per thread that runs tasks at once) in `partial`.
void plan_chunk_attention(const Model& model, std::uint64_t layer, std::size_t n, const float* q, std::size_t q_row,
                          const float* qh, const AttnCache& cache, std::span<const KeyRange> keys, float* out,
                          std::size_t rooms, std::vector<float>& partial, ChunkAttention& plan, ColumnsDone done = {},
                          std::size_t piece = 0);
void chunk_attention_task(const Model& model, const ChunkAttention& plan, std::size_t task, std::size_t room);
// Whether heads of this much work run on the pool.
bool attention_heads_in_parallel(const ModelConfig& c, std::size_t heads, std::size_t positions);
// The values of attention_head for every head of one position (qheads: the
// normalised, rotated query heads, n_head * head_dim; q: the raw projection
// for the output gate) into out, as one pool loop over tasks: every head's
// scores by runs of positions, then each head's exponentials once all runs
// are scored, then its group's outputs by blocks of 32; on the fast road
// instead a task per run of positions making its scores, exponentials and
// sums whole, then a task per key group joining its runs in order. The
// bits of attention_head whatever the thread count. scores (the
// exponentials, then on the fast road the runs' sums), run_max (the runs'
// maxima, then on the fast road their sums of exponentials), head_sync:
// room kept by the caller.
void attention_heads_split(const Model& model, std::uint64_t layer, const float* qheads, const float* q,
                           const AttnCache& cache, std::span<const std::uint32_t> positions, float* out,
                           std::vector<float>& scores, std::vector<float>& run_max,
                           std::vector<std::uint32_t>& head_sync);

// The floats attention_heads_split's tasks take of `scores` and of
// `run_max` over np positions (a state reserves them for its context).
struct HeadsRoom {
  std::size_t scores = 0, run_max = 0;
};
HeadsRoom attention_heads_room(const Model& model, std::size_t np);

// Attention of one position from its q, k and v projections over the listed
// cache positions; appends k and v to the cache. out: n_head * head_dim. Past
// a few positions the heads and their positions run on the pool
// (attention_heads_split); the values do not depend on it.
void attention_core(const Model& model, std::uint64_t layer, std::span<const float> q, std::span<const float> k,
                    std::span<const float> v, AttnCache& cache, std::span<const std::uint32_t> positions,
                    std::uint64_t p, const RopePosition& pos, std::span<float> out, StepScratch& scratch);

// attention_core of one position as tasks of a decode step's region:
// attention_step_prepare (on one thread, at any time before the ready)
// makes the positions list and the rotation table of the step's position,
// which every layer of the step shares (kept from one layer to the next,
// the list grown by one row from one step to the next);
// attention_step_ready (on one thread) takes room for the new k and v rows
// and readies the room of attention_heads_split's tasks, returning their
// count; attention_step_task runs task i once the ready's effects are
// seen: the first tasks, one per key group, put the group's k and v rows
// into the cache and make its query heads, and the heads' tasks wait for
// them. Every task run once, on any threads, claimed in order: the values
// of attention_core in out.
void attention_step_prepare(const Model& model, std::uint64_t layer, std::uint64_t p, const RopePosition& pos,
                            StepScratch& scratch);
std::size_t attention_step_ready(const Model& model, std::uint64_t layer, std::span<const float> q,
                                 std::span<const float> k, std::span<const float> v, AttnCache& cache, std::uint64_t p,
                                 const RopePosition& pos, std::span<float> out, StepScratch& scratch);
void attention_step_task(const Model& model, std::uint64_t layer, std::span<const float> q, std::span<const float> k,
                         std::span<const float> v, AttnCache& cache, std::span<float> out, StepScratch& scratch,
                         std::size_t i);
// How many of the last tasks attention_step_ready counts wait for every
// run of positions (the fast road's joins, one per key group; none on the
// exact road).
std::size_t attention_step_joins(const Model& model);

// One attention layer position: x (n_embd) to out (n_embd).
Result<void> attention_layer(const Model& model, std::uint64_t layer, std::span<const float> x, AttnCache& cache,
                             std::uint64_t p, const RopePosition& pos, std::span<float> out, StepScratch& scratch);

// The recurrence of one position: updates conv and state; y: ssm_d_inner.
// One position's convolution of channels [c0, c1) of C: per channel the
// products of its K taps (rows of K in conv) with the state's K - 1 columns
// (rows of C, oldest first) and the input, summed from zero in tap order,
// silu of the sum into conv_out; the state moved on by one, the input last.
// The same bits for any range.
void delta_conv_channels(const float* conv, std::size_t K, std::size_t C, const float* qkv, float* state,
                         float* conv_out, std::size_t c0, std::size_t c1);
Result<void> delta_net_core(const Model& model, std::uint64_t layer, std::span<const float> qkv,
                            std::span<const float> z, std::span<const float> beta, std::span<const float> alpha,
                            DeltaCache& cache, std::span<float> y, StepScratch& scratch);
// The same for n positions in order (rows joined position after position):
// the heads run each position of the chunk in one parallel loop.
Result<void> delta_net_chunk(const Model& model, std::uint64_t layer, std::size_t n, std::span<const float> qkv,
                             std::span<const float> z, std::span<const float> beta, std::span<const float> alpha,
                             DeltaCache& cache, std::span<float> y, StepScratch& scratch);
// Whether delta_step_ready and delta_step_task take the recurrence of a
// model of this configuration: no rotation, a convolution of two taps or
// more, every value head reading one of the key groups, at most
// kMaxStepHeads of either.
inline constexpr std::size_t kMaxStepHeads = 256;
bool delta_step_fits(const ModelConfig& c);
// What the tasks of one recurrent layer's decode step share, set by
// delta_step_ready: the parts a value head's rows are cut into and their
// rows (the last part may hold fewer), per key group whether its query and
// key channels are made, per value head the parts still to run.
struct DeltaStepCounters {
  std::size_t parts = 0, part_rows = 0;
  std::array<std::atomic<std::uint32_t>, kMaxStepHeads> group_made{};
  std::array<std::atomic<std::uint32_t>, kMaxStepHeads> parts_left{};
};
// delta_net_core of one position as tasks of a decode step's region:
// delta_step_ready (on one thread) readies the room and the counters and
// returns the count of tasks for `members` threads: first one per key
// group (its query and key channels convolved and normalised), then per
// value head its rows in parts of whole eight-row blocks, as many as make
// about four tasks a member, each with its rows' value channels and the
// head's gates, once its group's task is done; the part that finishes a
// head last runs the head's gated norm. delta_step_task runs one and
// returns the value head whose rows of y (m * hv to (m + 1) * hv, hv =
// ssm_d_inner / ssm_dt_rank) it finished, if any. Every task run once, on
// any threads, claimed in order: the values of delta_net_core in y.
std::size_t delta_step_ready(const Model& model, std::uint64_t layer, DeltaCache& cache, StepScratch& scratch,
                             DeltaStepCounters& counters, std::size_t members);
std::optional<std::size_t> delta_step_task(const Model& model, std::uint64_t layer, std::span<const float> qkv,
                                           std::span<const float> z, std::span<const float> beta,
                                           std::span<const float> alpha, DeltaCache& cache, std::span<float> y,
                                           StepScratch& scratch, DeltaStepCounters& counters, std::size_t task);
Result<void> delta_net_layer(const Model& model, std::uint64_t layer, std::span<const float> x, DeltaCache& cache,
                             std::span<float> out, StepScratch& scratch);

// The router: kept experts with their renormalised weights, ranking order.
// `routes_from_logits` is its second half, over the router's logits (turned
// into probabilities in place).
void routes_from_logits(const ModelConfig& c, std::span<float> logits,
                        std::vector<std::pair<std::uint64_t, float>>& route, std::vector<std::size_t>& order);
void route_experts(const Model& model, std::uint64_t layer, std::span<const float> x,
                   std::vector<std::pair<std::uint64_t, float>>& route, StepScratch& scratch);
Result<void> dense_ffn(const Model& model, std::uint64_t layer, std::span<const float> x, std::span<float> out,
                       StepScratch& scratch);
Result<void> moe_block_ffn(const Model& model, std::uint64_t layer, std::span<const float> x, std::span<float> out,
                           StepScratch& scratch);

// ---- per-layer embeddings and residual streams ---------------------------

// The table rows of a token: its bigram heads, then its trigram heads; the
// history (previous token, the one before; -1 none) advances to the token.
// Empty, and the history unchanged, without a PLE table.
std::vector<std::uint64_t> ple_ngram_rows(const Model& model, std::array<std::int64_t, 2>& history,
                                          std::uint32_t token);
void ple_ngram_rows_into(const Model& model, std::array<std::int64_t, 2>& history, std::uint32_t token,
                         std::vector<std::uint64_t>& rows);
// The token's PLE vector: n_embd values, chunk i the decoded row i of its
// row list (surplus rows ignored, surplus chunks 0); empty without a table.
// Advances the history: call once per processed token, in order. Fails on
// a row past the table.
Result<std::vector<float>> per_layer_embeddings(const Model& model, std::array<std::int64_t, 2>& history,
                                                std::uint32_t token);
Result<void> per_layer_embeddings_into(const Model& model, std::array<std::int64_t, 2>& history,
                                       std::uint32_t token, std::vector<float>& out,
                                       std::vector<std::uint64_t>& rows);
// The layers that carry the PLE block, and the index of a layer's block
// among them (its convolution rows in a state of all blocks).
std::uint64_t ple_block_count(const Model& model);
std::uint64_t ple_block_ordinal(const Model& model, std::uint64_t layer);
// The PLE block of a layer: gated value and dilated causal convolution added
// into the streams (hc_n streams of n_embd values); shifts `conv_state`, the
// layer's own 9 rows of hc_n * n_embd values (oldest first): every block
// convolves over the positions of its own layer.
Result<void> ple_block(const Model& model, std::uint64_t layer, std::span<float> streams, std::span<const float> ple,
                       std::span<float> conv_state, StepScratch& scratch);

// The hyper-connection mix of the streams: the block input `x` (n_embd) and
// the inject values (empty without an inject tensor).
Result<void> hc_mix_streams(const Model& model, const HcTensors& t, std::span<const float> streams,
                            std::vector<float>& x, std::vector<float>& inject, StepScratch& scratch);
// stream c += 2 sigmoid(inject[c] / m) * o for the streams below m = inject
// values.
void hc_write_back(std::span<float> streams, std::span<const float> o, std::span<const float> inject);
// The mHC mix before a block: input `x` (n_embd), post weights (S) and the
// residual mix (S x S, row-major; the identity with 2S logits).
Result<void> mhc_pre(const Model& model, const MhcTensors& t, std::span<const float> streams, std::uint64_t s_count,
                     std::vector<float>& x, std::vector<float>& post, std::vector<float>& res, StepScratch& scratch);
// stream_i = post[i] * o + sum_j res[i][j] * old stream_j.
void mhc_post(std::span<float> streams, std::span<const float> o, std::span<const float> post,
              std::span<const float> res, std::uint64_t s_count, std::vector<float>& old);
// 20 alternating row and column log-normalisations of an S x S logit
// matrix, then exp: a doubly stochastic matrix.
void sinkhorn_mix(std::span<float> m, std::uint64_t s_count);

// ---- layers -----------------------------------------------------------------

// One plain layer on the hidden vector.
Result<void> forward_layer(const Model& model, std::uint64_t layer, std::span<float> hidden, LayerCache& cache,
                           std::uint64_t n_past, const RopePosition& pos, StepScratch& scratch);

// Whether a decode step of the model on this state runs as one parallel
// region (forward_step_region): the fast road without rotations, adapters,
// residual streams or an indexer, every layer an attention or recurrent
// layer with its own kind of cache, a mixture-of-experts block whose
// experts fit one group.
bool step_region_fits(const Model& model, const SequenceState& state);
// forward_step_into's layers and logits (the state's position not yet
// moved on) as one parallel region: the phases of every layer meet at the
// team's barriers, member 0 running the steps of the one row between them,
// the products and the attention or recurrent heads claimed by the members.
// The values are those of forward_layer and output_head_into. False, with
// nothing done, when the region has one member (one thread, or a caller
// inside the pool): the caller takes the layers one by one then. With
// `summary`, it is set to the logits row's summary (none when false), its
// samples in the state's scratch.
Result<bool> forward_step_region(const Model& model, SequenceState& state, std::span<float> hidden,
                                 const RopePosition& pos, std::span<float> logits,
                                 std::optional<RowSummary>* summary = nullptr);

// Final norm and vocabulary product.
Result<void> output_head_into(const Model& model, std::span<const float> hidden, std::span<float> logits,
                              StepScratch& scratch);

}  // namespace torvex

// The inkling2 decode state in video memory: the per-layer tensors and loop
// weights on the first GPU, the key/value rings and short-convolution
// histories of every layer run, the one-token decode workspace and the
// chunk workspace, with the moves of the rows between the host caches and
// the device and the prompt checkpoints.
//
//   auto logits = inkling2_device_decode_step(model, token);  // none: the host path runs
//   if (!logits) ... host step ...
//
// The model owns the state in its `device` slot. Every device operation runs
// under the hybrid context lock; the state and the model are used by one
// thread at a time. The host path calls inkling2_device_to_host first, so
// the host caches are current whenever the host runs (the device copy is
// authoritative while `kv_live` is set).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "backend/backend.hpp"
#include "base/error.hpp"
#include "families/inkling2/checkpoint.hpp"
#include "families/inkling2/device_pool.hpp"
#include "families/inkling2/inkling2.hpp"
#include "family_chat/prompt_inputs.hpp"
#include "mat/context.hpp"

namespace torvex {

// The parts of the one-token decode workspace, in layout order.
enum Inkling2DecodePart : std::size_t {
  kInkHidden, kInkHiddenNext, kInkBlocks, kInkLoopPrevBlocks, kInkLoopPrev, kInkCoreEntry, kInkLoopMsg,
  kInkAttnIn, kInkCtrlOut, kInkCtrlGate, kInkAttnNormed, kInkAttnNormedQ8, kInkQ, kInkRelQ, kInkSink, kInkGate,
  kInkK, kInkV, kInkKTaps, kInkVTaps, kInkAttnOut, kInkAttnProj, kInkFfnIn, kInkFfnCtrlOut, kInkFfnNormed,
  kInkPoolWh, kInkPoolStep, kInkExpertGateUp, kInkExpertDown, kInkRouteIds, kInkFfnNormedQ8, kInkExpertActQ8,
  kInkRouteWts, kInkRouterLogits, kInkArgmaxOut, kInkPosWord, kInkMoeOut, kInkLogits, kInkDecodeParts
};

// The parts of the chunk workspace's scratch, in layout order.
enum Inkling2BatchPart : std::size_t {
  kInbHidden, kInbHiddenNext, kInbBlocks, kInbLoopPrevBlocks, kInbLoopPrev, kInbCoreEntry, kInbLoopMsg,
  kInbAttnIn, kInbCtrlOut, kInbCtrlGate, kInbAttnNormed, kInbAttnNormedQ8, kInbFfnNormedQ8, kInbQ, kInbRelQ,
  kInbSink, kInbGate, kInbK, kInbKConv, kInbV, kInbVConv, kInbKTaps, kInbVTaps, kInbAttnOut, kInbAttnProj,
  kInbFfnIn, kInbFfnCtrlOut, kInbFfnNormed, kInbMoeOut, kInbRouterLogits, kInbRouteIds, kInbRouteWts,
  kInbGateUpScales, kInbExpertGateUp, kInbExpertDown, kInbExpertActQ8, kInkBatchParts
};

// Absolute device addresses of the decode parts (or sizes with base 0).
struct Inkling2DecodeLayout {
  std::array<std::uint64_t, kInkDecodeParts> at{};
  std::uint64_t total = 0;
};
struct Inkling2BatchLayout {
  std::array<std::uint64_t, kInkBatchParts> at{};
  std::uint64_t total = 0;
};

// All routed experts of one layer, contiguous, on one GPU (expert e at e x
// the bytes per expert), with the router and its tables.
struct Inkling2ExpertSlab {
  std::uint64_t device = 0;  // 0: GPU 0, 1: GPU 1
  std::uint64_t gate_up_rows = 0, gate_up_cols = 0, gate_up_expert_bytes = 0;
  std::uint64_t down_rows = 0, down_cols = 0, down_expert_bytes = 0;
  std::shared_ptr<SharedDeviceBuffer> gate_up_scale, down_scale, router, exp_probs_b, gate_up, down;
  DeviceMatrix router_matrix;
  QuantType gate_up_type = QuantType::F32, down_type = QuantType::F32;
};

// One physical layer's small tensors on GPU 0 (f32).
struct Inkling2DeviceLayer {
  GpuBuffer attn_k_conv, attn_v_conv, attn_post_conv, ffn_post_conv;
  std::optional<GpuBuffer> attn_res_query;
  std::uint64_t attn_res_rows = 0;  // rows of attn_res_query (0: none)
  GpuBuffer attn_norms;             // one or three E-wide rows
  std::uint64_t norm_rows = 0;
  GpuBuffer attn_q_clip, attn_rel_bias, attn_rel_clip, ffn_res_query, ffn_norm;
  std::optional<Inkling2ExpertSlab> slab;
};

// One layer run's rings (row of position p: p mod rows) and conv history
// (four sections of L - 1 rows, oldest first: k taps, v taps, attention
// post-conv, FFN post-conv).
struct Inkling2KvRun {
  GpuBuffer k, v, conv;
  std::uint64_t rows = 0;
  bool sliding = false;
};

struct Inkling2LoopBlockDevice {
  GpuBuffer msg_query;           // 4 rows of E f32
  GpuBuffer down, gain, forget;  // f16, the four controllers' matrices one after another
};

// The chunk workspace: the scratch parts of `capacity` tokens, the sliding
// layers' new rows and the save areas of a chunk.
struct Inkling2BatchWorkspace {
  GpuBuffer scratch, host_out, new_k_rows, new_v_rows, conv_snapshot, ring_snapshot;
  // The grouped experts' tables of a chunk (max(40 x capacity x k, 1024)
  // bytes): the gate_up and down block tables (16 bytes a block), the
  // token of each grouped row and the grouped row of each (token, choice).
  GpuBuffer slab_meta;
  // The DSpark feature rows of a chunk of m tokens: four slots of m x E
  // f32 (the rows leaving runs 5, 23 and 41, then the output-normed rows).
  GpuBuffer features;
  // What a verify batch (at most 16 tokens) writes for its commit to take a
  // rejected tail back. verify_save: per K/V run u at u x (S + E) x 128
  // bytes, the batch's inputs of the four short convolutions (16 rows each
  // of k and v, S wide, then of the attention output projection and of the
  // experts' sum, E wide). k_row_saves, v_row_saves: row 16u + t holds the
  // ring row of sliding run u that token t overwrote (cache row format).
  GpuBuffer verify_save, k_row_saves, v_row_saves;
  // The logits of a verify batch, or of the drafter's rows: 16 rows of the
  // output head's row count.
  GpuBuffer logits16;
  std::uint64_t capacity = 0;
  Inkling2BatchLayout layout;
};

// The decode workspace on GPU 1 where the layers whose slab lives there
// compute their experts (laid out without logits), and the chunk workspace
// there for their chunk experts (its ring, snapshot and feature buffers
// token-sized only; none when it found no room).
struct Inkling2RemotePart {
  GpuBuffer decode_buf;
  std::uint64_t device = 1;
  Inkling2DecodeLayout decode;
  std::optional<Inkling2BatchWorkspace> batch;
};

struct Inkling2DeviceState {
  // The expert pool with its CPU worker; none without pool kernels, with a
  // CPU share, with TORVEX_FIXED_EXPERTS, or when it found no room.
  std::unique_ptr<Inkling2ExpertPool> pool;
  std::vector<Inkling2DeviceLayer> layers;
  std::vector<Inkling2LoopBlockDevice> loop_blocks;
  std::vector<Inkling2KvRun> kv_runs;
  GpuBuffer output_res_query, output_norm;
  GpuBuffer decode_buf;
  GpuBuffer attn_partials;
  std::optional<Inkling2BatchWorkspace> batch;
  Inkling2DecodeLayout decode;
  std::uint64_t loop_rank = 0;
  // The GPU-1 part: present when some layer's slab lives on GPU 1.
  std::optional<Inkling2RemotePart> remote;
  // The output head's record on GPU 0 and its row count (V).
  DeviceMatrix output;
  std::uint64_t kv_pos = 0;
  bool kv_live = false;
  // The captured core graph's key (0: none), and whether every layer's
  // experts stay on the device (a slab or pool slots).
  GraphKey core_graph_key = 0;
  bool core_graph_ok = false;
  // The two-GPU form: the looped core recorded as one graph with the layers
  // around it launched directly (TORVEX_DS_NO_SEG_GRAPH keeps it off).
  bool seg_graph_ok = false;
  // The graphs of the pool fast step, one per output (logits, arg-max), and
  // the block count its core segment leaves.
  std::array<GraphKey, 2> fast_graph_keys{};
  std::uint64_t core_graph_blocks = 0;
  // A device step failed after some layer runs: the rings and histories are
  // in an unknown state until the sequence is reset.
  bool unknown = false;
  // Names this state for the checkpoints captured from it.
  std::uint64_t id = 0;
};

// The refusal of every use of a state whose last step failed.
inline constexpr const char* kInkling2UnknownState =
    "inkling2: the decode state is unknown after a failed device step; reset the sequence";

// Removes the state from the model's slot when that holds one; the caller
// puts it back with inkling2_put_device.
std::shared_ptr<Inkling2DeviceState> inkling2_take_device(Inkling2Model& model);
void inkling2_put_device(Inkling2Model& model, std::shared_ptr<Inkling2DeviceState> state);

// The state a device operation runs on, taken out of the model: the one it
// holds, or a new one while the device is not given up (a failed open gives
// it up). Null when there is none; the refusal of a state left unknown by a
// failed step (the state stays in the model).
Result<std::shared_ptr<Inkling2DeviceState>> inkling2_claim_device(Inkling2Model& model);

// ---- The state (device_state.cpp).

// The bench's resident expert slices: the slice cache's `cached` plus, with
// a decode state, 3 x experts for every layer its pool placed; at most
// `total`.
std::uint64_t inkling2_bench_resident(const Inkling2Model& model, std::uint64_t cached, std::uint64_t total);

// True when the model's shape fits the device kernels with loop rank M.
bool inkling2_device_supported(const Inkling2Model& model, std::uint64_t loop_rank);
// The state, or none when the model runs on the host (switches, shape, no
// context, matrices not on GPU 0, or a failed build, which is reported).
std::shared_ptr<Inkling2DeviceState> inkling2_open_device_state(const Inkling2Model& model);
Result<std::shared_ptr<Inkling2DeviceState>> inkling2_build_device_state(const Inkling2Model& model,
                                                                        std::uint64_t full_rows,
                                                                        std::uint64_t position,
                                                                        std::uint64_t loop_rank);
Inkling2DecodeLayout inkling2_decode_scratch_layout(std::uint64_t base, const Inkling2Model& model,
                                                    std::uint64_t loop_rank, std::uint64_t V);
Inkling2BatchLayout inkling2_batch_scratch_layout(std::uint64_t base, const Inkling2Model& model,
                                                  std::uint64_t loop_rank, std::uint64_t T);
// A chunk workspace of T tokens on the back end's device. The GPU-1 form
// (`remote`) keeps only what the experts of a chunk use at full size: its
// rings, snapshots and feature rows are 256 bytes each.
Result<Inkling2BatchWorkspace> inkling2_alloc_batch_workspace(Backend& backend, const Inkling2DeviceState& state,
                                                              const Inkling2Model& model, std::uint64_t T,
                                                              bool remote);
// Makes the chunk workspace hold at least n tokens (the caller holds the
// context lock).
Result<void> inkling2_ensure_batch_workspace(Inkling2DeviceState& state, Backend& backend,
                                             const Inkling2Model& model, std::uint64_t n);
// The same for the GPU-1 part's chunk workspace: reused when it holds n
// tokens, else one of max(budget, n) tokens (no smaller tries). Nothing
// without a GPU-1 part. The caller holds the context lock.
Result<void> inkling2_ensure_remote_batch_workspace(Inkling2DeviceState& state, HybridGpuContext& ctx,
                                                    const Inkling2Model& model, std::uint64_t n);
// An estimate of the device bytes of a whole decode state with `full_rows`
// rows in each full run, a chunk workspace of c tokens and V logit rows.
std::uint64_t inkling2_decode_state_bytes(Backend& backend, const Inkling2Model& model, std::uint64_t full_rows,
                                          std::uint64_t c, std::uint64_t V, std::uint64_t loop_rank);
// After the pool took its slots on one GPU: GPU 0's budget is lowered until
// the budgets leave no more than its free memory beyond what the decode
// state still needs (the larger of `state_bytes`, the largest VRAM margin
// and 512 MiB), so the slice cache cannot take that room later. A failing
// memory query counts as no free memory. The caller holds the context lock.
void inkling2_trim_budget(HybridGpuContext& ctx, std::uint64_t state_bytes);
// Tokens per device chunk: 2048, 512 with several devices, TORVEX_DS_PF_TOKENS.
std::uint64_t inkling2_prefill_token_budget();
// The device address of conv-history section i (0 k, 1 v, 2 attention post,
// 3 FFN post) of a history at `base`.
DevAddr inkling2_conv_hist_offset(DevAddr base, const Inkling2Model& model, std::size_t section);

// ---- K/V residency and checkpoints.

// Grows the full runs' rings so that `position` fits. When GPU 0 lacks the
// room, the expert pool is given up (and built again over the same layers
// after the growth, smaller or not at all: "inkling2: the expert pool was
// rebuilt for {} K/V rows (ok|no room)"), then slabs until it has it.
Result<void> inkling2_ensure_kv_capacity(Inkling2DeviceState& state, const Inkling2Model& model,
                                         std::uint64_t position);
// Moves the rows and histories the device changed since kv_pos down into the
// model's host caches (nothing when kv_live is clear).
Result<void> inkling2_kv_to_host(Inkling2DeviceState& state, Inkling2Model& model, std::uint64_t position);
// The reverse; the caller holds the context lock.
Result<void> inkling2_kv_to_device(Inkling2DeviceState& state, const Inkling2Model& model, Backend& backend,
                                   std::uint64_t position);
// The host forward's hook: the host caches made current before it runs.
Result<void> inkling2_device_to_host(Inkling2Model& model);
// The model reset's hook: the device copy counts as empty.
void inkling2_device_reset(Inkling2Model& model);

// The prompt checkpoints (save_checkpoint, restore_checkpoint): checkpoint.hpp.

// ---- The device layer step and the token (device_step.cpp).

// One layer run of one token at position p; `blocks` is the token's block
// counter.
Result<void> inkling2_device_layer_step(Inkling2DeviceState& state, Inkling2Model& model, std::uint64_t run,
                                        std::uint64_t layer, bool looped, std::uint64_t position,
                                        std::uint64_t& blocks);
// The attention half of one layer run up to the normed expert input (the
// caller holds the lock). With `pos_form` the clips and the attention read
// the position from the workspace's pos_word, the form a recorded graph
// replays at the later positions of its 64-block.
Result<void> inkling2_device_attention(Inkling2DeviceState& state, Backend& backend, HybridGpuContext& ctx,
                                       const Inkling2Model& model, std::uint64_t run, std::uint64_t layer,
                                       bool looped, std::uint64_t position, std::uint64_t& blocks, bool pos_form);
// The expert half on GPU 0 from the layer's slab or its pool slots, with the
// tail; false (nothing launched) when the layer has neither. The caller holds
// the lock.
Result<bool> inkling2_device_moe(Inkling2DeviceState& state, Backend& backend, const Inkling2Model& model,
                                 std::uint64_t run, std::uint64_t layer);
// The expert half of a layer whose slab lives on GPU 1: the normed input
// goes over, the experts run there, their sum comes back, and the tail runs
// on GPU 0. False (nothing done) for any other layer. The caller holds the
// lock.
Result<bool> inkling2_device_moe_remote(Inkling2DeviceState& state, HybridGpuContext& ctx,
                                        const Inkling2Model& model, std::uint64_t run, std::uint64_t layer);
// The expert post-convolution, the residual add and the exchange of the two
// stream parts.
Result<void> inkling2_device_ffn_tail(Inkling2DeviceState& state, Backend& backend, const Inkling2Model& model,
                                      std::uint64_t run, std::uint64_t layer);
// The logits of the residual stream in `hidden` with `blocks` block states
// into the decode workspace's `logits` (the caller holds the lock).
Result<void> inkling2_device_output_logits(Inkling2DeviceState& state, Backend& backend, const Inkling2Model& model,
                                           std::uint64_t blocks);
// The key of the looped core's graph at position p with K block states at
// the core's entry.
GraphKey inkling2_core_graph_key(const Inkling2DeviceState& state, std::uint64_t position, std::uint64_t blocks);
// One token through every layer run: the block count for the output step.
Result<std::uint64_t> inkling2_device_forward(Inkling2DeviceState& state, Inkling2Model& model,
                                              std::uint32_t token);
// The decode step on the device: the token's logits (and the token appended),
// an error of the device work, or none when the model has no device state
// (the host step runs).
std::optional<Result<std::vector<float>>> inkling2_device_decode_step(Inkling2Model& model, std::uint32_t token);
// The same step giving the arg-max token of its logits (four bytes come
// back instead of the logits).
std::optional<Result<std::uint32_t>> inkling2_device_step_argmax(Inkling2Model& model, std::uint32_t token);

// The output head's arg-max for a normalised hidden row of n_embd values on
// the model's decode state, read in place: the row into the decode
// workspace, the head's product, the arg-max over n_vocab and four bytes
// back. None without a state or context, for a row of another width, or on
// any back-end error (the caller computes it on the host). Takes the
// context lock unless the caller holds it.
std::optional<std::uint32_t> inkling2_device_head_argmax(const Inkling2Model& model, std::span<const float> hidden);

// Copies the m rows of width w at `rows` (inside the chunk workspace) into
// the feature slot of run r when r is one of the DSpark capture runs; any
// other run does nothing. Takes the context lock.
Result<void> inkling2_capture_dspark_features(Inkling2DeviceState& state, std::uint64_t run, DevAddr rows,
                                              std::uint64_t m, std::uint64_t width);

// The routed experts of a pooled layer for the n FFN input rows at `input`
// (n x E f32 inside the chunk workspace), on GPU 0 from the pool's slots, the
// experts outside it copied into the group's staging slots for this chunk
// only. It writes the normed rows into ffn_normed (and their int8 copy into
// ffn_normed_q8 when the per-token form reads it) in every case. The grouped
// form (not `gemv_mode`, E and F multiples of 64) runs each expert's rows
// as block products, the missing experts 16 at a time through the two
// halves of the staging slots, copied on the side stream while the
// products of the 16 before them run; the per-token form runs groups of 16
// tokens. True with the output rows in host_out; false, with nothing of the
// experts launched, when the per-token form misses more experts than the
// staging slots hold or the layer's group has no buffer: the host computes
// them from ffn_normed then. The caller holds the lock.
Result<bool> inkling2_prefill_pool_experts(Inkling2DeviceState& state, Backend& backend, const Inkling2Model& model,
                                           std::uint64_t layer, std::uint64_t n, bool gemv_mode, DevAddr input);

// The steps of the pool's chunk experts as plain functions, for their tests.
//
// True when the chunk's experts take the grouped form.
bool inkling2_pool_prefill_grouped(bool gemv_mode, std::uint64_t E, std::uint64_t F);
// The staging slot of the i-th expert of missing chunk c: the two halves of
// the 32 staging slots after the v resident ones alternate.
std::uint64_t inkling2_pool_staging_slot(std::uint64_t v, std::uint64_t c, std::uint64_t i);

// A chunk's routing per expert: the (token, choice) pairs of each expert as
// t x k + j in token order, and the chosen experts in expert order, split
// into those in a resident slot and those outside the pool.
struct Inkling2ChunkRoutes {
  std::vector<std::vector<std::uint32_t>> pairs;
  std::vector<std::uint64_t> pooled, missing;
};
Result<Inkling2ChunkRoutes> inkling2_chunk_routes(std::span<const std::int32_t> ids, std::span<const std::int32_t> slot_map);

// One expert of a grouped chunk: its slot for the chunk (resident or
// staging) and its grouped rows.
struct Inkling2ChunkExpert {
  std::uint64_t expert = 0, slot = 0, first = 0, rows = 0;
};
// The grouped rows of a chunk: segment 0 the pooled experts, segment c + 1
// missing chunk c (16 experts at most, in staging slots); the grouped row's
// token, each (token, choice)'s grouped row, and with a scale list each
// grouped row's gate_up scale.
struct Inkling2GroupedChunk {
  std::vector<std::vector<Inkling2ChunkExpert>> segments;
  std::vector<std::uint32_t> row_token, choice_row;
  std::vector<float> scales;
  std::uint64_t blocks = 0;
};
Inkling2GroupedChunk inkling2_group_chunk(const Inkling2ChunkRoutes& routes, std::span<const std::int32_t> slot_map,
                                          std::uint64_t v, std::uint64_t k, std::span<const float> gate_up_scale);
// A segment's block table: per expert and block of at most 128 of its rows,
// the weight address base + slot x stride + offset, then the block's first
// grouped row in the low 32 bits and its row count in the high 32.
std::vector<std::uint64_t> inkling2_block_table(std::span<const Inkling2ChunkExpert> experts, DevAddr base,
                                                std::uint64_t stride, std::uint64_t offset);

// The order of a grouped chunk with `chunks` missing chunks: the pooled
// segment, the copies of chunks 0 and 1, then each missing segment after
// the wait for its copies, followed by the copies of the chunk two on
// (which reuse the half its products just left).
struct Inkling2StagingStep {
  enum Kind : std::uint8_t { kRun, kStage, kWait } kind;
  std::uint64_t index;  // the segment run, or the chunk staged or waited for
  bool operator==(const Inkling2StagingStep&) const = default;
};
std::vector<Inkling2StagingStep> inkling2_pool_staging_order(std::uint64_t chunks);

// Blocks of at most 128 grouped rows over experts of these row counts.
std::uint64_t inkling2_count_blocks128(std::span<const std::uint64_t> rows);

// The tables of a grouped chunk in their device form: expert by expert in
// index order, each expert's (token, choice) pairs in token order as its
// grouped rows, in blocks of at most 128 rows. `bytes` holds, for B blocks
// and R = n x k pairs, the gate_up block table at 0 and the down block table
// at 16B (16 bytes a block: the expert's weight address, then the block's
// first grouped row in the low 32 bits and its row count in the high 32),
// each grouped row's token (u32) at 32B, and the grouped row of token t's
// choice j (u32) at 32B + 4R + 4(t x k + j). With a scale list, `scales`
// gives each grouped row its expert's gate_up scale.
struct Inkling2GroupedMeta {
  std::uint64_t blocks = 0;
  std::vector<std::uint8_t> bytes;
  std::vector<float> scales;
};
// From the n x k routed ids and each expert's gate_up and down weight
// address; an id outside the layer is an error.
Result<Inkling2GroupedMeta> inkling2_grouped_meta(std::span<const std::int32_t> ids, std::uint64_t k,
                                                  std::span<const DevAddr> gate_up_at,
                                                  std::span<const DevAddr> down_at,
                                                  std::span<const float> gate_up_scale);

// Whether the per-token chunk experts of an n-row chunk read the int8 copy
// of their input rows: gate_up weights that take one, and a chunk that is a
// single group of at most 16 tokens (the copy of several groups' rows is
// laid out as one block, which a group's products cannot address alone).
bool inkling2_chunk_reads_q8_rows(QuantType gate_up_type, std::uint64_t n, bool grouped);
// The weights of a chunk's per-token experts: each product's base address
// and the byte step from one expert id of route_ids to the next.
struct Inkling2TokenExperts {
  QuantType gate_up_type, down_type;
  std::uint64_t gate_up_rows, gate_up_cols, down_rows, down_cols;
  DevAddr gate_up, down;
  std::uint64_t gate_up_stride, down_stride;
};
// The per-token form of a chunk's routed experts over the workspace's
// route_ids, in groups of 16 tokens: gate_up, SiTU (int8 activations where
// the down weights read them), down and the weighted sums into host_out.
// `input_q8`: gate_up reads ffn_normed_q8; `scales`: per-choice gate_up
// scales or 0. The caller holds the context lock.
Result<void> inkling2_token_experts(Backend& b, const Inkling2Model& model, Inkling2BatchWorkspace& ws,
                                    std::uint64_t n, const Inkling2TokenExperts& w, bool input_q8, DevAddr scales);
// The routed experts of a slab layer for the n rows of the workspace's
// ffn_normed (with `gemv_mode` the router runs as GEMV, and the per-token
// form reads ffn_normed_q8 when its weights take an int8 copy), on the back
// end of the GPU that holds the slab, with that GPU's chunk workspace; the
// weighted sums in its host_out. `grouped`: the expert blocks (E and F
// multiples of 64; "prefill meta overflow" before any expert runs when the
// tables outgrow slab_meta); else groups of 16 tokens. The caller holds the
// context lock.
Result<void> inkling2_prefill_slab_experts(Backend& backend, const Inkling2Model& model, std::uint64_t layer,
                                           const Inkling2ExpertSlab& slab, Inkling2BatchWorkspace& ws,
                                           std::uint64_t n, bool gemv_mode, bool grouped);

// ---- The pool fast step (device_fast_step.cpp).

// A decode token as recorded graphs: the logits, or with `argmax` the
// token id (logits empty).
struct Inkling2FastResult {
  std::vector<float> logits;
  std::uint32_t token = 0;
};
// The key of the fast step's graph at position p for one output variant.
GraphKey inkling2_fast_graph_key(const Inkling2DeviceState& state, bool argmax, std::uint64_t position);
// One token at the model's position through the graphs the state's flags
// allow (core_graph_ok: the whole token as one graph; seg_graph_ok: the core
// as one graph, the layers around it direct), then the pool's accounting.
// The caller has checked the token and grown the rows; the token is not
// appended here.
Result<Inkling2FastResult> inkling2_fast_step(Inkling2DeviceState& state, Inkling2Model& model,
                                              std::uint32_t token, bool argmax);
// The graph bodies: the whole token (with the output step and, asked for,
// the arg-max), and the looped core alone (its block count left in
// core_graph_blocks). The caller holds the lock.
Result<void> inkling2_token_graph_body(Inkling2DeviceState& state, Backend& backend, HybridGpuContext& ctx,
                                       const Inkling2Model& model, std::uint64_t position, bool argmax);
Result<void> inkling2_core_segment_body(Inkling2DeviceState& state, Backend& backend, HybridGpuContext& ctx,
                                        const Inkling2Model& model, std::uint64_t position, std::uint64_t blocks);

// ---- The chunk path (device_prefill.cpp).

// One layer run over the m rows of the chunk workspace's `cur` at position p
// (the caller has uploaded them). With `verify` (a batch of at most 16
// tokens) the sliding rows go into the ring token by token, each token
// attends alone, and the save areas take what the commit needs.
Result<void> inkling2_device_prefill(Inkling2DeviceState& state, Inkling2Model& model, std::uint64_t run,
                                     std::uint64_t layer, bool looped, std::uint64_t position, std::uint64_t m,
                                     bool verify, std::uint64_t& blocks);
// The GEMV bound of a layer run or of the output head: runs of up to this
// many tokens take the GEMV forms. 16; 6 for a verify batch on CUDA.
std::uint64_t inkling2_gemv_rows(const Backend& backend, bool verify);
// The host's run of the items a failed device chunk leaves: the last
// item's logits.
using Inkling2HostRest = std::function<Result<std::vector<float>>(std::span<const Inkling2Input>)>;
// The prompt on the device in chunks: the last item's logits, a host error,
// or none when the model has no device state (the host chunk path runs).
// With a DSpark drafter every chunk's features go to its context. A chunk
// that fails on the device is run again on the host from its first item,
// with the host caches as they were before it, by `host_rest` (the plain
// host chunks when empty).
std::optional<Result<std::vector<float>>> inkling2_device_prefill_items(Inkling2Model& model,
                                                                        std::span<const Inkling2Input> items,
                                                                        const Inkling2HostRest& host_rest = {});

// A verify batch on the device: the logits of every token and, asked for,
// the DSpark features (4 x n x E).
struct Inkling2DeviceVerify {
  std::vector<std::vector<float>> rows;
  std::vector<float> features;
};
// A verify batch of 1 to 16 tokens on the device (the tokens are not
// appended: the commit does it), or none when the host verify runs (no
// state, or a device failure, after the rows moved down).
std::optional<Result<Inkling2DeviceVerify>> inkling2_device_verify(Inkling2Model& model,
                                                                   std::span<const std::uint32_t> batch,
                                                                   bool want_features);
// Keeps the first `keep` tokens of the device verify at p0 and appends them:
// the sliding ring rows the rejected tokens overwrote come back from the
// row saves (newest first), and each short-convolution history is rebuilt
// from the batch's snapshot and the saved inputs of the kept tokens. No
// layer runs again. None when the state is gone.
std::optional<Result<void>> inkling2_device_commit(Inkling2Model& model, std::uint64_t p0, std::uint64_t keep,
                                                   std::span<const std::uint32_t> batch);

}  // namespace torvex

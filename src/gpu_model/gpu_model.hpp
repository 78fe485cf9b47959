// The generic model of the main architecture on one GPU device: the records
// of a device shard (uploaded layers, key/value cache and recurrent state per
// slot, named scratch and step buffers), its load, the layer encoding of a
// pass and the decode step entry points.
//
//   GpuModel m = TRY(load_gpu_model(model, std::move(backend), {.ctx = 4096}));
//   std::vector<float> logits = TRY(gpu_step_logits(m, token));
//
// A pass is recorded as a fixed sequence of back-end launches on named
// buffers, captured once per graph key and replayed on later steps; the
// positions reach the kernels through the step-parameter buffers. A
// GpuModel is used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/backend.hpp"
#include "base/error.hpp"
#include "gpu_model/expert_worker.hpp"
#include "gpu_model/experts.hpp"
#include "gpu_model/prefill_plan.hpp"
#include "gpu_model/vocab_subset.hpp"
#include "model/model.hpp"
#include "ngram/drafter.hpp"
#include "saved_state/gpu_state.hpp"

namespace torvex {

// Rows of every step and scratch buffer: one verified token and up to 16
// drafts.
inline constexpr std::uint64_t kStepRows = 17;
// The most drafts of a verify pass on a model with per-layer-embedding
// rings: the ring's convolution finds the rows of a pass only within 8
// positions of its start.
inline constexpr std::uint64_t kPleDraftCap = 7;

// Room for one row of n values as int8 blocks of 32 with headroom, in
// 32-bit words.
constexpr std::uint64_t q8_words(std::uint64_t n) { return n * 9 / 32; }

// The key/value cache of an attention layer: one K and one V buffer per slot.
struct GpuKvCache {
  std::vector<GpuBuffer> k, v;
  bool on_host = false;  // mapped host memory
};

// The recurrent state of a delta-net layer, per slot.
struct GpuRecurrentState {
  std::vector<GpuBuffer> conv, scan;
};

// One mHC mix of a layer: the projection of the normalised streams and its
// logit buffer (32 static floats, the bias, then out_dim floats per row
// from byte 128 on).
struct GpuMhcStage {
  DeviceMatrix w;
  GpuBuffer logits;
  std::uint64_t out_dim = 0;
};

// A hyper-connection mix: one norm row per stream, the low-rank down and up
// projections and the optional inject projection.
struct GpuHcStage {
  GpuBuffer norm;
  DeviceMatrix down, up;
  std::optional<DeviceMatrix> inject;
};

// The per-layer-embedding block of a layer.
struct GpuPleStage {
  DeviceMatrix key, value;
  GpuBuffer norm_key, norm_query, norm_conv, conv;
  std::uint64_t ring_offset = 0;  // bytes of the layer's 16 rows in a slot's PLE ring
};

// The block-sparse indexer of an attention layer: its weights, the pooled
// keys of every slot (one per block of 4 positions) and the byte offset of
// the layer's 16 KiB region in the per-slot raw-key rings.
struct GpuIndexer {
  DeviceMatrix q_proj, k_proj;
  GpuBuffer q_norm, k_norm;
  std::vector<GpuBuffer> pooled;  // per slot, ctx x 128 bytes
  std::uint64_t ring_offset = 0;
};

// The speculation snapshots of a delta-net layer: a verify pass of two or
// more rows keeps its scan inputs (conv output "y", "beta" and "g" rows)
// here, entry i of the convolution series holds the state after token i of
// the pass, entry j of the scan series the state after token j x stride.
struct GpuSpecSnapshots {
  GpuBuffer y, beta, g;
  GpuBuffer conv, scan;
  std::uint64_t conv_count = 0, scan_count = 0, stride = 1;
};

// One decoder layer of a shard. Optional parts are empty where the layer
// has none.
struct GpuLayer {
  std::uint8_t kind = 1;  // 0 recurrent, 1 attention
  std::uint64_t index = 0;  // global layer index
  GpuBuffer attn_norm, post_attention_norm;
  // Attention.
  std::optional<DeviceMatrix> attn_q, attn_k, attn_v, attn_output;
  GpuBuffer attn_q_norm, attn_k_norm, attn_sinks;
  GpuKvCache kv;
  std::optional<GpuIndexer> indexer;
  // Recurrent.
  std::optional<DeviceMatrix> attn_qkv, attn_gate, ssm_beta, ssm_alpha, ssm_out;
  GpuBuffer ssm_dt_bias, ssm_a, ssm_conv1d, ssm_norm;
  GpuRecurrentState state;
  std::optional<GpuSpecSnapshots> spec_snapshots;
  // Dense feed-forward.
  std::optional<DeviceMatrix> ffn_gate, ffn_up, ffn_down;
  // Mixture of experts: the router and the optional shared expert with its
  // gate logit; the routed experts live in the shard's expert cache.
  std::optional<DeviceMatrix> ffn_gate_inp, ffn_gate_inp_shexp, ffn_gate_shexp, ffn_up_shexp, ffn_down_shexp;
  // mHC: the two mixes and the layer's kind (1 enters, 2 leaves the streams).
  std::optional<GpuMhcStage> mhc_attn, mhc_ffn;
  std::uint8_t mhc_kind = 0;
  // Hyper-connections: the mixes before the mixer and the feed-forward block.
  std::optional<GpuHcStage> hc_attn, hc_ffn;
  std::optional<GpuPleStage> ple;
};

// The block-sparse indexer state of a shard: the raw-key rings of every slot
// (n_layer x 16 KiB each, with their snapshot copies), the score, selection
// and block-mask buffers, and the launch figures.
struct GpuQsaState {
  std::vector<GpuBuffer> rings, saved_rings;
  GpuBuffer score, selection, mask;
  std::int32_t top = 0;   // blocks kept: idx_top_k / 4
  std::int32_t nbs = 0;   // score row stride: ctx / 4
  std::int32_t sst = 0;   // selection row stride: idx_top_k + 5
  std::int32_t mw = 0;    // mask words per row: (ctx / 4 + 32) / 32
};

// A sequence parked in host memory (per shard): the current slot's
// recurrent-state buffers whole, in layer order (convolution, then scan),
// and where the sequence stood.
struct SequenceStash {
  std::vector<std::vector<std::uint8_t>> blocks;
  std::uint64_t position = 0;
  std::array<std::uint64_t, 2> ple_context{~std::uint64_t{0}, ~std::uint64_t{0}};
  std::vector<std::uint32_t> tokens;
  std::uint64_t tag = 0;
};

// The EAGLE3 part of a draft head: its own attention and feed-forward
// widths and vocabulary, the target layers whose input rows it reads, the
// projection of those three rows into its hidden input, and its buffers.
struct GpuEagle3 {
  std::array<std::uint64_t, 3> extract_layers{};
  std::uint64_t n_head = 0, n_head_kv = 0, head_dim = 0, n_rot = 0, n_ff = 0, draft_vocab = 0;
  float rope_base = 0, eps = 0;
  bool norm_before_residual = false;
  std::vector<std::int32_t> d2t;  // target token of each draft token
  DeviceMatrix fc, output;
  // Per row of a pass: the three captured target rows, their projection
  // (the rows the head reads), and the head layer's work rows.
  GpuBuffer features, hidden_in, q, k, v, att, attp, gate, up;
};

// The draft head of the last shard: the file's MTP layer or an EAGLE3 head
// (index n_layer, one slot), the projection of (embedding, hidden state)
// pairs into its input, its own positions, and the drafting state of the
// sequence.
struct GpuDraftHead {
  GpuLayer layer;
  std::optional<GpuEagle3> eagle3;
  DeviceMatrix eh_proj;
  GpuBuffer enorm, hnorm, shared_head_norm;
  // Per row: the token embeddings, the (embedding, hidden) pairs, the head's
  // residual stream, its step parameters.
  GpuBuffer emb_rows, concat, input, positions, rope_positions;
  std::uint64_t position = 0;           // positions in the head's cache
  std::uint64_t kv_positions = 0;       // positions its key/value buffers hold
  std::vector<std::uint32_t> pending;   // accepted drafts it has not read
  std::uint16_t mtp_history = 4095;     // the last 12 steps, 1: a draft accepted
  std::uint8_t mtp_skip_steps = 0;
  // The vocabulary share an MTP layer's drafts are picked from while the
  // sequence stays in it: off for the rest of the sequence once more than
  // 4 tokens outside it were fed (an EAGLE3 head has its own vocabulary).
  std::optional<VocabSubset> subset;
  bool vocab_subset_on = false;
  std::uint64_t outside_vocab = 0;
  // The CPU expert worker of a head with routed experts, when some of its
  // experts have no slot: its own mailbox and step sequence, apart from the
  // main layers' worker.
  std::unique_ptr<CpuExpertWorker> worker;
};

// One layer of a DFlash drafter: its norms, products and the key/value
// cache of its one slot.
struct GpuDflashLayer {
  GpuBuffer attn_norm, ffn_norm, q_norm, k_norm;
  DeviceMatrix q, k, v, o, gate, up, down;
  // With convolutions: per path the projection to every row's dynamic taps
  // and the static taps (two halves: before the path's first products and
  // after its last).
  DeviceMatrix attn_conv_proj, mlp_conv_proj;
  GpuBuffer attn_conv_base, mlp_conv_base;
  GpuBuffer k_cache, v_cache;
  bool swa = false;
};

// The DFlash block drafter of a single-device model: its layers read the
// projection of target rows captured after chosen layers (its context, one
// position per target position) and draft a block of tokens at once from
// the last token followed by mask tokens.
struct GpuDflashDrafter {
  DFlashConfig config;
  std::vector<GpuDflashLayer> layers;
  DeviceMatrix fc;
  GpuBuffer hidden_norm, norm;
  // Per row of the last target pass: the J captured target rows.
  GpuBuffer capture;
  // A target with hyper-connection streams: the coefficients that collapse
  // a row's streams into their mean (n_embd x hc_n x kStepRows values, all
  // 12.0, through the streams' mix) and the collapsed rows (kStepRows).
  GpuBuffer collapse, mean;
  // Work rows (kStepRows each): the fused context rows and their norm, the
  // block's residual rows and normalised rows, the attention and
  // feed-forward rows. The key and value rows hold every layer's (the
  // context pass computes all layers' at once), layer after layer.
  GpuBuffer fused, fused_norm, x, xn, q_raw, q, k_raw, k, v, att, attp, mix, gate, up, ye;
  // With convolutions: the dynamic taps of the attention and feed-forward
  // paths, and the convolved rows.
  GpuBuffer attn_taps, mlp_taps, conv;
  // With a candidate selector: its projection, the projected rows of the
  // drafted positions, and the two codebooks (rows of selector_rank values
  // in their file encoding, read on the host): predecessor by the previous
  // token, successor by the candidate.
  DeviceMatrix selector;
  GpuBuffer selector_rows;
  TensorView pred_codebook, succ_codebook;
  // Row positions (u32 position, u32 0): of the block rows, the last block
  // position for every row (the block sees itself whole), of the context
  // rows.
  GpuBuffer block_positions, block_extent, context_positions;
  // The block's picks: per drafted row the arg-max id (an index into the
  // subset while it is used).
  GpuBuffer picks;
  std::uint64_t cur_block = 0;    // block length asked for (adapted after each round)
  std::uint8_t low_rounds = 0;    // consecutive rounds of few accepted drafts
  std::uint64_t ctx_filled = 0;   // target positions in the drafter's context
  // The vocabulary share greedy blocks score while the tokens stay in it:
  // off for the rest of the sequence once more than 4 tokens outside it
  // were fed.
  std::optional<VocabSubset> subset;
  bool vocab_subset_on = false;
  std::uint64_t outside_vocab = 0;
};

// The device snapshot of a slot's fixed-size state: per layer of the shard
// the convolution and scan state of a delta-net layer (empty handles for
// attention layers, whose rows are never copied), the position and the
// per-layer-embedding context at the save. The slot's per-layer-embedding
// and indexer rings keep their snapshot copies beside the live rings.
struct GpuSnapshot {
  std::vector<GpuBuffer> conv, scan;
  std::uint64_t position = 0;
  std::array<std::uint64_t, 2> ple_context{~std::uint64_t{0}, ~std::uint64_t{0}};
};

// The current-sequence fields a slot switch exchanges with the model: the
// sequence and the slot's device snapshot with the prefix it covers.
struct GpuSlotState {
  std::uint64_t position = 0;
  std::int32_t position_offset = 0;
  bool sectioned_positions = false;
  std::array<std::uint64_t, 2> ple_context{~std::uint64_t{0}, ~std::uint64_t{0}};
  std::vector<std::uint32_t> tokens;
  std::uint64_t cached_key = 0;
  std::optional<SequenceStash> stash;
  std::optional<GpuSnapshot> snapshot;
  std::vector<std::uint32_t> snapshot_tokens;
  std::uint64_t snapshot_tag = 0;
};

// The buffers of the batched decode of many slots (a step of several
// slots' rows run as one chunk): the rows' positions (8 bytes a row), per
// layer and row the device addresses of the row's slot buffers (K and V, or
// convolution and scan state; 16 bytes, row-major by layer), the answered
// rows' logits and arg-max tokens, and the attention partials.
struct GpuBatchRows {
  GpuBuffer positions, addresses, logits, tokens, partials;
  std::uint64_t answers = 0;  // the most answered rows of a step (r)
  std::uint64_t rows = 0;     // the most rows of a step (P)
  // Every layer an attention layer with a dense feed-forward block, the
  // whole model on this shard: the step encodes the layers itself.
  bool direct = false;
};

// What the load needs besides the host model and the back end.
struct GpuLoadArgs {
  std::uint64_t ctx = 4096;
  std::uint64_t chunk = 0;
  std::uint64_t margin = 0;
  std::uint64_t draft_len = 0;
  std::uint64_t first = 0;
  std::optional<std::uint64_t> end;  // none: the model's layer count
  std::uint64_t parallel = 1;
};

// The buffers the hyper-connection and per-layer-embedding operations
// resolve by name: each the map's buffer when it holds the name.
struct ScratchRecord {
  std::optional<GpuBuffer> xn, lo, hg, inj, h, hq, emb, pk, pq, pg, pn, pv;
  bool gemm = false;
};

// A copy of a shard's sequence: its position, its per-layer-embedding
// history and the recurrent state of the current slot (nothing to copy on an attention-only shard, whose rows past
// the position are simply overwritten later).
struct GpuSequenceCopy {
  bool taken = false;
  std::uint64_t position = 0;
  std::array<std::uint64_t, 2> ple_context{~std::uint64_t{0}, ~std::uint64_t{0}};
  std::vector<GpuBuffer> conv, scan;  // per recurrent layer, in layer order
};

struct GpuModel {
  // Identity and ownership.
  std::unique_ptr<Backend> backend;
  std::shared_ptr<const Model> model;
  std::uint64_t first_layer = 0;
  std::unique_ptr<GpuModel> next_shard;
  // Layers first_layer .. first_layer + layers.size() - 1.
  std::vector<GpuLayer> layers;
  // Output head (the shard whose range ends at the last layer).
  std::optional<GpuBuffer> output_norm;
  std::optional<DeviceMatrix> output_head;
  std::optional<GpuHcStage> output_hc;
  // Sequence.
  std::uint64_t ctx_len = 0;
  std::uint64_t position = 0;
  std::int32_t position_offset = 0;
  bool sectioned_positions = false;
  std::array<std::uint64_t, 2> ple_context{~std::uint64_t{0}, ~std::uint64_t{0}};
  std::vector<std::uint32_t> tokens;
  std::uint64_t sequence_tag = 0;
  std::uint64_t cached_key = 0;  // the owner tag the held tokens were read under
  std::optional<SequenceStash> stash;
  // Slots and key/value capacity.
  std::vector<GpuSlotState> slots;
  std::uint64_t current_slot = 0;
  std::uint64_t kv_capacity = 0;
  std::vector<std::uint64_t> slot_kv_capacity;
  // The (slot, position) of every row of a rows pass in progress (several
  // slots at once); empty outside one.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> row_table;
  // Speculation.
  std::uint64_t draft_len = 0;
  std::uint64_t snapshot_depth = 0;
  // Prefill: prompts shorter than the threshold run through the decode
  // step; the others in chunks of the plan's capacity (no plan: stepwise).
  std::uint64_t short_prefill_threshold = 32;
  std::optional<PrefillPlan> prefill_plan;
  // The rotary positions of the image batch a chunk runs (set for that
  // chunk only).
  std::optional<PositionPlan> position_plan;
  // The batched decode of many slots (none: steps go through the rows pass).
  std::optional<GpuBatchRows> batch_rows;
  // Prefix reuse: the current slot's device snapshot (every shard; with
  // several slots each slot's is allocated at load), the prefix it covers
  // and its owner tag (first shard), and the prompt cache (first shard).
  std::optional<GpuSnapshot> snapshot;
  std::vector<std::uint32_t> snapshot_tokens;
  std::uint64_t snapshot_tag = 0;
  PromptCache prompt_cache;
  // Set in the graph keys of a further model on the same device (a draft
  // child), so that its passes never replay the main model's graphs.
  GraphKey graph_tag = 0;
  std::uint64_t spec_offered = 0, spec_accepted = 0;  // first shard
  std::optional<NgramDrafter> ngram_drafter;          // first shard
  std::unique_ptr<GpuModel> draft_child;              // last shard
  std::optional<GpuDraftHead> mtp_head;               // last shard
  std::optional<GpuDflashDrafter> dflash;             // the one shard of a single-device chain
  std::vector<std::uint32_t> draft_child_backlog;     // last shard
  // Where the last pass of the current sequence began and the
  // per-layer-embedding context there (for the rewind after a verify pass).
  std::uint64_t pass_start = 0;
  std::array<std::uint64_t, 2> pass_ple_context{~std::uint64_t{0}, ~std::uint64_t{0}};
  // The state before the last verify pass, and the draft child's snapshot.
  GpuSequenceCopy verify_copy, child_snapshot;
  // Buffers.
  std::map<std::string, GpuBuffer, std::less<>> scratch;
  GpuBuffer hidden_rows, logits_rows, step_words, expert_ids, expert_slots, step_positions, rope_positions,
      section_positions;
  std::map<std::uint64_t, GpuBuffer> hadamard_signs;  // by width
  // Routed experts: the resident ones, the CPU worker for the others, and
  // the bookkeeping between steps (experts_runtime.cpp).
  std::optional<ExpertCache> expert_cache;
  std::unique_ptr<CpuExpertWorker> cpu_worker;
  ExpertRuntime experts;
  // The share of the cold experts of a chunk of many slots computed on the
  // CPU; each layer that computed some moves it toward the quicker side.
  double cpu_frac = 0.5;
  // Next-layer prefetch (TORVEX_MOE_PREFETCH on a back end that can): per
  // MoE layer (and the MTP head's, index n_layer) the ids its last row
  // routed to on the previous step, written by the routing; the layer before
  // it hints them into the device's cache.
  std::optional<GpuBuffer> expert_pred;
  // The hidden rows as each MoE layer's combine that waits for the worker
  // finds them (one area per layer of the shard), for the re-run of a
  // combine that gave up waiting.
  GpuBuffer moe_backup;
  std::optional<std::pair<GpuBuffer, GpuBuffer>> host_kv_staging;
  GpuBuffer mhc_init;  // all-ones norm weight over the mHC streams
  // Per slot the per-layer-embedding convolution ring (16 rows of the
  // streams) and its snapshot copy.
  std::vector<std::pair<GpuBuffer, GpuBuffer>> ple_rings;
  std::optional<GpuQsaState> qsa;
  // Counters.
  std::uint64_t combine_miss_count = 0;
  std::uint64_t cpu_moe_layers = 0;
  std::uint64_t cpu_share_layers = 0;  // chunk layers whose CPU share ran
  double pass_seconds = 0, handover_seconds = 0;

  std::uint64_t slot_count() const { return slots.size(); }
  // The current slot's key/value capacity in positions.
  std::uint64_t slot_capacity() const {
    return current_slot < slot_kv_capacity.size() ? slot_kv_capacity[current_slot] : kv_capacity;
  }
};

// Builds one shard of the model on the back end (the back end is dropped
// with everything built so far when the load fails). Errors carry the
// message of the step that failed ("--parallel {}: 1 to 255 slots",
// "tensor {} has type {}, which the {} backend does not support yet", ...).
Result<GpuModel> load_gpu_model(std::shared_ptr<const Model> model, std::unique_ptr<Backend> backend,
                                const GpuLoadArgs& args);

// The names and counts (in floats per row) of the scratch buffers of a
// model, in allocation order.
std::vector<std::pair<std::string, std::uint64_t>> scratch_list(const ModelConfig& c, bool qsa);

ScratchRecord lookup_scratch_buffers(const GpuModel& shard);

// The attention variant of a pass of n rows from position p.
std::int32_t attention_split(std::uint64_t p, std::uint64_t n);
// The graph key of a pass of a shard.
GraphKey pass_graph_key(const GpuModel& shard, std::uint64_t n, std::int32_t split);

// Whether a pass of n rows takes the GEMM forms: TORVEX_VERIFY_GEMM holds a
// decimal N with 1 <= N <= n.
bool use_gemm_path(std::uint64_t n);

// Records the launches of a pass of n rows through the shard's layers and,
// on the last shard, the output stage.
Result<void> encode_layers(GpuModel& shard, std::uint64_t n, std::int32_t split);

// The mixture-of-experts block of layer l in a pass of n rows (moe_block.cpp);
// `rotated`: the pass reads the rotated hidden rows "hr".
// The combine adds into `target` (the hidden rows when 0).
Result<void> encode_moe_block(GpuModel& shard, const GpuLayer& l, std::uint64_t n, bool rotated, DevAddr target = 0);
// The pass again from the shard's layer at `from` (an index into `layers`)
// after its MoE combine gave up waiting: the layer's hidden rows restored
// from before the combine, its feed-forward block again, then the rest.
Result<void> encode_layers_redo(GpuModel& shard, std::uint64_t n, std::int32_t split, std::uint64_t from);
// Every expert of the shard's MoE layers is resident and the back end runs
// the layers without the CPU.
bool moe_layer_gpu_only(const GpuModel& shard);
// The host model carries run-time LoRA adapters: the MoE blocks add the
// deltas of the device's routed down products on the host, so the passes
// are run as recorded, never captured as a graph.
bool model_has_lora(const GpuModel& shard);
// The byte offset of layer l's area in moe_backup.
std::uint64_t moe_backup_offset(const GpuModel& shard, const GpuLayer& l);
// What a draft head pass leaves in the logit rows: nothing, every row's
// logits over the whole vocabulary, or the last row's over the MTP head's
// vocabulary subset only (in the order of its ids).
enum class HeadLogits { None, Vocab, Subset };

// Records the MTP head's pass over n rows (the head's embedding rows and
// positions uploaded): the input stage from the embeddings and the hidden
// rows at `hidden`, the head's layer, and the shared head norm and the
// output head into the logit rows as `logits` asks (an EAGLE3 head's last
// row over its own vocabulary). `redo`: the pass again after the head's MoE
// combine gave up waiting: no input stage, the head's feed-forward block
// from the rows its combine found, then the output.
Result<void> encode_draft_head(GpuModel& shard, std::uint64_t n, DevAddr hidden, HeadLogits logits,
                               std::int32_t split, bool redo = false);

// The EAGLE3 head's hidden input of n rows at `out` (a row of n_embd
// floats each): its projection of each row's three captured target rows
// (3 x n_embd floats a row from `features`). The decode pass and the chunk
// pass both make the rows the head reads this way.
Result<void> eagle3_fuse_rows(GpuModel& shard, DevAddr features, std::uint64_t n, DevAddr out);

// The uploaded sign vector of a rotated file for rows of `width` (a missing
// one is a broken invariant of the load).
DevAddr hadamard_signs_of(const GpuModel& shard, std::uint64_t width);
// `hadamard` of n rows of `width` at `from` (read through the permutation
// `perm` when not 0) into `to`, with the file's block and sign vector.
Result<void> hadamard_rows(GpuModel& shard, DevAddr from, std::uint64_t width, DevAddr perm, DevAddr to,
                           std::uint64_t n);
// The grouping permutation of a dense rotated file's scan output ("hperm"),
// or 0 when the file has none.
DevAddr grouping_perm(const GpuModel& shard);

// The tokens' host embedding rows, each repeated once per hyper-connection
// stream (max(hc_n, 1) x n_embd floats a token).
Result<std::vector<float>> embedding_rows(const Model& model, std::span<const std::uint32_t> tokens);
// Embeds the tokens on the host into the shard's hidden rows.
Result<void> embed_tokens(GpuModel& shard, std::span<const std::uint32_t> tokens);
// Runs the encoded pass of n rows (graph capture or replay), then the
// hand-over to the next shard.
Result<void> run_all_layers(GpuModel& shard, std::uint64_t n);
// The first pass of the chain over the tokens at the current position:
// embedding, step parameters, every layer; the sequence does not advance.
// "verify: {} tokens (1 to {})" and "context full" before any launch.
Result<void> submit_tokens(GpuModel& model, std::span<const std::uint32_t> tokens);
// The sequence of every shard advanced past the tokens of the last pass,
// with each shard's expert bookkeeping unless `count_experts` is false (a
// pass that reads rows again which an earlier pass counted).
Result<void> advance_sequence(GpuModel& model, std::span<const std::uint32_t> tokens, bool count_experts = true);
// The hidden rows of a pass of n rows (and the per-layer-embedding rows)
// from a shard into the next one, through the host.
Result<void> hand_over_rows(GpuModel& shard, std::uint64_t n);
// The shard holding the output head.
GpuModel& last_shard(GpuModel& model);
// After a pass of n rows: repairs a MoE combine that gave up waiting (true:
// part of the pass ran again), or fails.
Result<bool> recover_combine_miss(GpuModel& shard, std::uint64_t n);
// The repair loop behind it, for the layers of `worker` (none: a miss is an
// error): while the back end reports a combine that gave up, the layer that
// carries the mark waits for the worker's answer, the mark is cleared and
// `rerun` records that layer's block and what follows it again; the shard
// is then synchronised. True when anything ran again.
Result<bool> repair_combine_misses(GpuModel& shard, CpuExpertWorker* worker,
                                   const std::function<Result<void>(std::uint64_t layer)>& rerun);
// One token: its logits. "context full ({} tokens; raise --ctx)" before
// anything is launched.
Result<std::vector<float>> gpu_step_logits(GpuModel& model, std::uint32_t token);
// One token at a four-component position (each rotary section at its own
// component): its logits. `row`, when not empty, stands in for the token's
// embedding (an image row of n_embd values); the token still feeds the
// per-layer embeddings. The same checks as gpu_step_logits.
Result<std::vector<float>> gpu_step_sectioned(GpuModel& model, std::uint32_t token, std::span<const float> row,
                                              const std::array<std::int32_t, 4>& position);
// The greedy form of one step: the arg-max of the logits taken on the
// device, only the token id read back; the same checks as gpu_step_logits.
Result<std::uint32_t> gpu_step_argmax(GpuModel& model, std::uint32_t token);
// n tokens of the current sequence in one pass: n rows of logits.
Result<std::vector<std::vector<float>>> gpu_step_tokens(GpuModel& model, std::span<const std::uint32_t> tokens);
// The current sequence emptied: positions 0, recurrent state zeroed, the
// snapshot's prefix dropped.
Result<void> reset_gpu_sequence(GpuModel& model);

}  // namespace torvex

// The generic model of the main architecture on the CPU: the record built
// from an opened model file, the state of one sequence, and the forward
// passes (one position, or a prompt in batched chunks) that turn tokens into
// logits.
//
//   GgufFile file = open_model_gguf(path).value();
//   Model model = load_model(file, {}).value();
//   SequenceState s = alloc_layer_caches(model);
//   std::vector<float> logits = forward_batch(model, s, prompt, nullptr).value();
//   auto [next_logits, hidden] = forward_step(model, s, embed_token(model, t).value(),
//                                             s.next_pos, t).value();
//
// Every tensor a forward pass reads is found, decoded where it is a short
// vector, and checked against the configuration while the model loads
// (errors name the tensor); the passes themselves index nothing that was not
// checked. The model borrows the GgufFile, which must outlive it. A Model is
// read-only during forward passes; a SequenceState belongs to one sequence
// and one pass at a time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/platform.hpp"
#include "base/row_summary.hpp"
#include "config/model_config.hpp"
#include "cpu_moe/q8k.hpp"
#include "model/tensors.hpp"
#include "saved_state/gpu_state.hpp"
#include "weights/adapters.hpp"

namespace torvex {

struct GgufFile;

// Four position components of one token, one per rotary section; all equal
// for a text token.
struct RopePosition {
  std::array<std::int32_t, 4> c{};
  static RopePosition text(std::int64_t p) {
    auto v = static_cast<std::int32_t>(p);
    return RopePosition{{v, v, v, v}};
  }
  bool operator==(const RopePosition&) const = default;
};

// The cache of an attention layer: one row per processed position. The rows
// live in room reserved for the context (alloc_layer_caches with n_ctx);
// a row past that room grows it by at least 256 rows at once. The rows are
// read whole at every step, so they lie on large pages once they fill one.
using CacheRows = std::vector<float, LargePageAllocator<float>>;

struct AttnCache {
  CacheRows k;      // n_head_kv * head_dim per row, normalised and rotated
  CacheRows v;      // n_head_kv * head_dim per row
  CacheRows idx_k;  // idx_head_dim per row, in layers with an indexer
};

// The cache of a recurrent layer; sizes fixed at allocation.
struct DeltaCache {
  std::vector<float> conv;   // (ssm_conv - 1) rows of C channels, oldest first
  std::vector<float> state;  // per value head: hv rows of ssm_d_state values
};

using LayerCache = std::variant<AttnCache, DeltaCache>;

// Once-filled BlockQ8K blocks of an input (one list per input of a batch),
// shared by the products of one input so that it is quantised once.
struct QuantizedInput {
  bool filled = false;
  std::vector<std::vector<BlockQ8K>> blocks;
  // Empty again for another input; keeps its lists.
  void reset() { filled = false; }
};

// Working buffers of the forward passes; sized on first use and reused, so a
// decode step allocates nothing once the sequence has taken one step (rows
// that grow with the position are reserved by alloc_layer_caches).
struct StepScratch {
  std::vector<float> a, f, o, g, xr;       // n_embd
  std::vector<float> q, k, v, att;         // attention
  std::vector<float> qkv, z, bproj, aproj, beta, alpha, y, conv_out;  // recurrent
  std::vector<float> gate, up, h, down, acc;            // feed-forward
  std::vector<float> moe_g, moe_u, moe_h, moe_down;     // the experts of one position, joined
  std::vector<QuantizedInput> hold_each;                // one per expert
  std::vector<float> router, shared_logit;
  std::vector<float> logits_in;
  // Per main layer, where a decode step writes its recurrent layer's state
  // as it was before the step (empty: nowhere), a room the caller lends for
  // the step: the rows are copied on their way through the update.
  std::vector<std::vector<float>> delta_before;
  std::vector<float> logits_max, logits_samples;  // per 32 logits: the largest, the first
  std::vector<float> scores;               // per head scores of one position, then per run its outputs
  std::vector<float> score_max;            // per head and run of positions: the run's largest score (then its sum)
  std::vector<std::uint32_t> head_sync;    // runs scored; per group: heads done or runs joined
  std::vector<float> qh;                   // normalised query heads
  std::vector<float> rope_cos, rope_sin;   // per rotated pair of one position
  // What rope_cos and rope_sin were made from (rope_n_rot 0: nothing yet):
  // the layers of one step reuse the table.
  std::uint64_t rope_n_rot = 0, rope_p = 0;
  float rope_base = 0.0f;
  std::optional<std::array<std::uint64_t, 4>> rope_sections;
  RopePosition rope_pos{};
  std::vector<float> idx_q, idx_key, idx_scores;
  std::vector<std::pair<std::uint64_t, float>> route;
  std::vector<std::uint32_t> positions;
  std::vector<std::size_t> order;          // ranked router or indexer entries
  QuantizedInput hold_a, hold_b;           // reset before each new input
  // Residual streams of the hyper-connection and mHC paths, and the
  // per-layer-embedding rows and vectors of one position.
  std::vector<float> streams, streams_old, normed, hc_z, hc_u, hc_x, inject;
  std::vector<float> mhc_c, mhc_post, mhc_res, mhc_pre;
  std::vector<float> ple, ple_k, ple_v, ple_o, ple_cn;
  std::vector<std::uint64_t> ple_rows;
  // The embedding row of a runner's decode step (n_embd).
  std::vector<float> embedding;
};

// Seconds the batched prompt passes of a state spent in each part: the
// weight products (a mixture-of-experts block whole), the attention and
// delta-rule cores with their cache and state updates, and the rest (norms,
// rotations, residual adds, embeddings). For the benchmarks.
struct PrefillTimes {
  double products = 0, attention = 0, delta = 0, rest = 0;
};

// The state of one sequence on the CPU model.
struct SequenceState {
  std::vector<LayerCache> layers;  // one per main layer
  std::vector<float> ple_conv_state;
  std::uint64_t n_past = 0;
  RopePosition next_pos{};
  std::array<std::int64_t, 2> ple_history{-1, -1};
  StepScratch scratch;
  PrefillTimes prefill_times;
};

// Where rows of the per-layer-embedding n-gram table come from.
enum class PleSource : std::uint8_t { None, Map, Direct };

// The main layer's resolved tensors. Views are checked against the
// configuration at load; `has_*` flags tell optional parts.
struct AttnTensors {
  TensorView q, k, v, o;
  std::span<const float> q_norm, k_norm, sinks;
  bool indexer = false;
  TensorView idx_k, idx_q;
  std::span<const float> idx_q_norm, idx_k_norm;
};
struct DeltaTensors {
  TensorView qkv, gate, beta, alpha, out;
  std::span<const float> dt_bias, a, conv, norm;
};
struct FfnTensors {
  bool moe = false;
  TensorView gate, up, down;  // dense block
  TensorView router;          // n_embd -> n_expert
  TensorView gate_exps, up_exps, down_exps;
  bool shared = false;
  TensorView gate_sh, up_sh, down_sh;
  bool shared_gate = false;
  TensorView gate_inp_sh;
};
// The tensors of one hyper-connection mix ("blk.{}.hc_attn_", "blk.{}.hc_ffn_"
// or "output_hc_" with "norm", "down", "up" and the optional "inject").
struct HcTensors {
  std::span<const float> norm;  // one norm row per stream
  TensorView down, up;
  bool has_inject = false;
  TensorView inject;
};
// The per-layer-embedding block of a hyper-connection layer.
struct PleBlockTensors {
  bool present = false;
  TensorView key, value;
  std::span<const float> norm_key, norm_query, norm_conv;  // one row per stream
  std::span<const float> conv;                             // 4 taps per channel
};
// One mHC mix: logits of pre, post and residual-mix weights.
struct MhcTensors {
  TensorView w;
  std::span<const float> bias;
};
struct LayerTensors {
  LayerKind kind = LayerKind::Attn;
  std::span<const float> attn_norm, ffn_norm;
  AttnTensors attn;
  DeltaTensors delta;
  FfnTensors ffn;
  HcTensors hc_attn, hc_ffn;
  PleBlockTensors ple;
  MhcTensors mhc_attn, mhc_ffn;  // layers with an mHC kind
};

// The MTP (next-n) block after the main layers: an attention layer and the
// projection of (embedding, hidden state) pairs into its input.
struct MtpTensors {
  LayerTensors layer;
  TensorView eh_proj;  // 2 n_embd -> n_embd
  std::span<const float> enorm, hnorm, shared_head_norm;
};

// What the load's repacking of the CPU weights did (pack_rows_for_cpu).
struct PackedRowsStats {
  std::uint64_t tensors = 0;     // matrices repacked
  std::uint64_t bytes = 0;       // their eight-row groups, owned by the weights
  std::uint64_t file_bytes = 0;  // the file rows they stand in for
  std::uint64_t released = 0;    // mapped bytes given back to the file
  double seconds = 0;
};

// With fast_cpu: every two-dimensional matrix of the file whose products
// can read eight-row groups with the same bits (gemm_rows_packed_fits; not
// the embedding table, fused splits or merged adapters), and every stacked
// expert tensor whose experts hold whole eight-row groups at most a
// sixteenth larger than their rows (Q8_0, Q4_K; an expert's view then
// carries its own groups), gets its groups in one room on large pages
// (ModelWeights::rooms), set on its view (x8) by an override; the pages of its file rows
// are then dropped from the process (they come back from the file if
// anything reads them). Every 2 s of repacking logs "weights: repacking for
// the CPU products, {} of {} MB" (file bytes done and in all); at the end it
// logs "weights: {} matrices repacked for the CPU products ({} MB for {} MB
// of file rows) in {:.2f} s" when anything was repacked.
// With `exact` (the exact road's products): the same for the matrices of the
// types whose exact products read the groups (Q8_0, Q4_0; exact_rows_groups),
// whatever the fast road's kernels and switches say.
PackedRowsStats pack_rows_for_cpu(ModelWeights& weights, bool exact);

struct Model {
  ModelConfig config;
  // The file's identity, which saved states are checked against.
  ModelIdentity identity;
  // Per-layer-embedding n-gram table, present exactly when n_embd_ple != 0.
  PleSource ple_source = PleSource::None;
  std::vector<std::uint64_t> ple_multipliers;
  std::vector<std::uint64_t> ple_head_offsets;
  std::vector<std::uint64_t> ple_head_sizes;
  std::uint64_t ple_eos_token = 0;
  std::uint64_t ple_heads_per_ngram = 0;

  ModelWeights weights;
  bool fast_cpu = false;
  PackedRowsStats packed_rows;
  // The --lora adapters; on the fast CPU path their run-time deltas.
  LoraSet lora;
  // Decoded copies of short vectors not stored as aligned F32.
  std::vector<std::vector<float>> owned_floats;

  // Resolved at load.
  TensorView token_embd;
  TensorView output;  // output.weight, or token_embd.weight when tied
  std::span<const float> output_norm;
  std::vector<LayerTensors> layer;
  bool has_indexer = false;
  // The per-layer-embedding table (with a PLE description) and the final
  // mix of a hyper-connection model.
  TensorView ple_table;
  HcTensors output_hc;

  // The file's MTP block, when it has one (the CPU runs none).
  std::optional<MtpTensors> mtp;
  // An external draft model loaded from the companion file.
  std::shared_ptr<Model> draft;
};

// Builds the model from an opened model file. Errors: the configuration
// reader's, the tensor lookups' ("missing tensor {}", "tensor {}: ..."),
// the shape checks ("tensor {}: ..."), the PLE messages ("unsupported PLE
// geometry", "bad PLE metadata", "missing GGUF key {}").
// `lora`: the adapters (path, scale) in command-line order, merged into the
// weights or, with `fast_cpu`, added at run time; their errors end the load.
// `companion`: the opened --draft-model / --mtp-model file: a complete draft
// model (loaded into `draft`, same vocabulary required) or a DFlash, EAGLE3 or
// MTP head recognised into the configuration (model/drafts.hpp).
// `cpu_rows`: the CPU runs the products, so the matrices it reads faster in
// eight-row groups are repacked (pack_rows_for_cpu, on either road); off for
// a model whose products run on a GPU.
Result<Model> load_model(const GgufFile& file, bool fast_cpu,
                         std::span<const std::pair<std::string, float>> lora = {},
                         const GgufFile* companion = nullptr, bool cpu_rows = true);

// A fresh state: empty attention caches, zeroed recurrent states. With
// `n_ctx` the attention caches and the per-position working rows reserve room
// for that many positions, so that decode steps up to it allocate nothing.
SequenceState alloc_layer_caches(const Model& model, std::uint64_t n_ctx = 0);
// The state of a fresh sequence in place: attention rows dropped (their room
// kept), recurrent, convolution and PLE states zeroed, positions back to the
// start. Allocates nothing.
void reset_layer_caches(SequenceState& state);
// Bytes one position takes in the attention caches of a state (keys, values
// and indexer keys of every attention layer).
std::uint64_t state_bytes_per_position(const Model& model);

// Host memory the model holds beyond the mapped file.
std::uint64_t host_ram_bytes(const Model& model);

// The tensors of layer i: a main layer, or at index n_layer the MTP block's
// layer when the model has one; none past them.
const LayerTensors* layer_tensors(const Model& model, std::uint64_t i);

// ---- forward passes -------------------------------------------------------
// (The products, operators and layers they are made of: model/layers.hpp.)

// The embedding of a token (ids past the vocabulary read the last row).
Result<std::vector<float>> embed_token(const Model& model, std::uint32_t token);
Result<void> embed_token_into(const Model& model, std::uint32_t token, std::span<float> out);

struct StepOutput {
  std::vector<float> logits;
  std::vector<float> hidden;
};
// One position through every layer; advances the state. On the
// hyper-connection path `hidden` of the result holds the final streams.
Result<StepOutput> forward_step(const Model& model, SequenceState& state, std::vector<float> hidden,
                                const RopePosition& pos, std::uint32_t token);
// The same into caller-owned buffers (no allocation once the state is warm):
// `hidden` is updated in place, `logits` receives n_vocab values. The
// hyper-connection path leaves `hidden` as given (its streams stay in the
// state's scratch) and needs the token for its per-layer embedding. With
// `summary`, it is set to the summary of the logits row that the step's
// logits product made on its way (none when the step took the layers one by
// one); its samples stay in the state's scratch until the state's next step.
Result<void> forward_step_into(const Model& model, SequenceState& state, std::span<float> hidden,
                               const RopePosition& pos, std::span<float> logits, std::uint32_t token,
                               std::optional<RowSummary>* summary = nullptr);

// Runs the tokens (in chunks of TORVEX_CPU_PREFILL_CHUNK, default 32, when the
// model can batch) and returns the logits of the last one (empty for none).
// `progress` receives the token counts as they are processed. `stop`, when
// given, is asked before each chunk (each token on the unbatched path); once
// it answers true the prefill ends with kPrefillCancelled, the state holding
// the chunks already run.
Result<std::vector<float>> forward_batch(const Model& model, SequenceState& state,
                                         std::span<const std::uint32_t> tokens,
                                         const std::function<void(std::uint64_t)>& progress,
                                         const std::function<bool()>& stop = {});
// The message of a prefill ended by its stop check, and its error (of kind
// `Cancelled`).
inline constexpr std::string_view kPrefillCancelled = "prefill cancelled";
inline Error prefill_cancelled_error() { return Error(std::string(kPrefillCancelled), ErrorKind::Cancelled); }
// The chunk size from TORVEX_CPU_PREFILL_CHUNK's text (none: unset).
std::uint64_t prefill_chunk_size(std::optional<std::string_view> text);
// The shortest prompt forward_batch runs in chunks; a shorter one (a single
// token) goes through the decode step.
inline constexpr std::uint64_t kShortestBatchedPrompt = 2;

}  // namespace torvex

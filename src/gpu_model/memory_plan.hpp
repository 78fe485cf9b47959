// The memory plan of one GPU shard: how many server slots fit and with which
// key/value capacity, the host key/value staging, the margin check, the byte
// budget of the expert cache and the summary lines of a load. Everything here
// is arithmetic over plain records; the loader reads `mem_info` and the
// back end's cache word counts and passes the figures in.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/backend.hpp"
#include "base/error.hpp"
#include "config/model_config.hpp"

namespace torvex {

inline constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
// Memory every plan keeps back beside the margin and the weights, and the
// most the margin check asks to stay free.
inline constexpr std::uint64_t kPlanReserve = std::uint64_t{512} << 20;
// The first capacity of a growing cache, and the smaller one when that does
// not fit every requested slot.
inline constexpr std::uint64_t kGrowStart = 512;
inline constexpr std::uint64_t kGrowStartSmall = 256;

// 16-bit words that n values take in the K and in the V cache of a back end
// (its k_row_words / v_row_words).
struct CacheWords {
  std::function<std::uint64_t(std::uint64_t)> k;
  std::function<std::uint64_t(std::uint64_t)> v;
};
// The word counts of the back end's cache formats.
CacheWords cache_words_of(const Backend& backend);
// The word counts of a K and a V mode (kv_mode_words).
CacheWords cache_words_of(KvMode k, KvMode v);

// What one slot of a shard keeps: the kinds of the shard's layers and the
// sizes of a layer's state.
struct SlotStateShape {
  std::vector<LayerKind> kinds{};          // the shard's layers, first..end-1
  std::uint64_t kv_width = 0;            // n_head_kv x head_dim
  std::uint64_t recurrent_floats = 0;    // convolution + scan state of one Delta layer
  CacheWords words{};
  // Each slot keeps its own snapshot of its Delta state (several slots): the
  // state counts twice.
  bool snapshot_copy = false;
};
// The shape of layers first..end-1 of a model (end clamped to the layer list).
SlotStateShape slot_state_shape(const ModelConfig& config, std::uint64_t first, std::uint64_t end, CacheWords words);

// The speculation snapshot series of one delta-net layer for verify passes
// of up to depth + 1 rows at the back end's stride: its entry counts and the
// floats of each of its buffers (the scan inputs of kStepRows rows, the
// convolution and scan states).
struct SpecSeriesShape {
  std::uint64_t conv_count = 0, scan_count = 0;
  std::uint64_t y_floats = 0, gate_floats = 0, conv_floats = 0, scan_floats = 0;
  std::uint64_t bytes() const;
};
SpecSeriesShape spec_series_shape(const ModelConfig& config, std::uint64_t depth, std::uint64_t stride,
                                  std::uint64_t step_rows);
// Device bytes of the series of the shard's delta-net layers (0 for depth 0).
std::uint64_t spec_series_bytes(const SlotStateShape& shape, const SpecSeriesShape& series, std::uint64_t depth);

// Key/value bytes of one Attn layer of one slot at `capacity` tokens.
std::uint64_t kv_layer_bytes(const SlotStateShape& shape, std::uint64_t capacity);
// Key/value bytes of one slot over all Attn layers of the shard.
std::uint64_t kv_slot_bytes(const SlotStateShape& shape, std::uint64_t capacity);
// Bytes of one slot's state at `capacity` tokens over the shard's layers,
// with its snapshot copy of the Delta state when the shape keeps one; an
// empty shard counts 1. Saturates at the largest count.
std::uint64_t state_bytes_per_slot(const SlotStateShape& shape, std::uint64_t capacity);

// A tensor of the model file and its stored size.
struct TensorBytes {
  std::string_view name;
  std::uint64_t bytes = 0;
};
// The weight bytes slot fitting counts: every tensor of the file except the
// routed experts ("_exps.") and "per_layer_token_embd.weight".
std::uint64_t plan_weights_bytes(std::span<const TensorBytes> tensors);

// The inputs of slot fitting.
struct SlotFitInput {
  std::uint64_t ctx = 0;            // context length in tokens
  std::uint64_t margin = 0;         // device-memory margin, bytes
  std::uint64_t parallel = 1;       // requested slots
  std::uint64_t free0 = 0;          // mem_info free bytes at the start of the load
  std::uint64_t weights_bytes = 0;  // model tensors except routed experts and per-layer token embeddings
  bool has_experts = false;         // n_expert > 0
  bool any_host_kv = false;         // some layer of the model keeps its cache in host memory
  SlotStateShape shard{};
  // Device bytes of the shard's buffers that do not grow with the slots
  // and come out of the same room (the snapshot series of its delta-net
  // layers).
  std::uint64_t shard_fixed_bytes = 0;
};
struct SlotFit {
  std::uint64_t slot_count = 1;
  std::uint64_t kv_capacity = 0;
  bool kv_grows = false;
  std::vector<std::uint64_t> slot_kv_capacity{};  // slot_count entries when kv_grows, else empty
  // The line printed when fewer slots than requested fit.
  std::optional<std::string> warning{};
};
// Fits the slots; fails only for a slot request outside 1..255.
Result<SlotFit> fit_slots(const SlotFitInput& in);
// "--parallel {}: 1 to 255 slots" when outside that range.
Result<void> check_parallel(std::uint64_t parallel);

// The per-slot size S of the host key/value staging pair: the largest K
// buffer among the host-resident ones; none without such a buffer or when
// staging is switched off.
std::optional<std::uint64_t> host_kv_staging_bytes(std::span<const std::uint64_t> host_k_buffer_bytes,
                                                   bool staging_off);
// The line printed when the staging pair could not be allocated.
std::string host_kv_staging_line(std::uint64_t staging_bytes);

// The margin check after everything but the expert slots is on the device.
Result<void> check_margin(std::uint64_t free1, std::uint64_t margin);

struct ExpertBudget {
  std::uint64_t bytes = 0;
  std::optional<std::string> note{};  // the override note of TORVEX_EXPERT_MB
};
// The expert cache's byte budget; `expert_mb` is the text of
// TORVEX_EXPERT_MB (none when unset).
ExpertBudget expert_budget(std::uint64_t free1, std::uint64_t margin, std::optional<std::string_view> expert_mb);
// The end of the layer range the expert cache maps: one past the shard's
// end when the shard carries an MTP head.
std::uint64_t expert_cache_end(std::uint64_t end, bool carries_mtp_head);

// What an expert cache reports for the summary lines.
struct ExpertCacheFigures {
  std::uint64_t pool_bytes = 0;          // the slot pools' byte sizes, summed
  std::uint64_t resident = 0;            // the pools' slot counts, summed
  std::uint64_t experts_per_layer = 0;
  std::vector<std::uint64_t> slot_bytes{};  // one expert slot's size per mapped layer
};
// The figures of the plan line.
struct PlanFigures {
  std::uint64_t free0 = 0;
  std::uint64_t free1 = 0;
  std::uint64_t ctx = 0;
  std::uint64_t kv_capacity = 0;
  std::uint64_t slot_count = 1;
  bool kv_grows = false;
  std::uint64_t kv_slot_bytes = 0;  // kv_slot_bytes(shape, kv_capacity)
  std::uint64_t prefill_bytes = 0;  // the prefill buffers; 0 without them
  std::optional<ExpertCacheFigures> experts{};
};
// "plan: weights+state+scratch ..."
std::string plan_line(const PlanFigures& f);
// "expert traffic: ..."; none without an expert cache.
std::optional<std::string> expert_traffic_line(const std::optional<ExpertCacheFigures>& experts,
                                               std::uint64_t n_expert, std::uint64_t n_expert_used, bool prefetch_on);

// Whether the error (with its causes, any case) reads as memory running out:
// a back end's out-of-memory result, or the plan's VRAM shortfall.
bool memory_ran_out(const Error& e);
// After a failed GPU build: the halved prefill chunk to load again with,
// when the chunk was not given as an option, is above 512 and the error
// reads as memory running out (memory_ran_out); none otherwise.
std::optional<std::uint64_t> retry_chunk_after(const Error& build_error, bool chunk_given, std::uint64_t chunk);
// "prefill chunk {} leaves too little VRAM, loading again with {} (--chunk sets it)"
std::string retry_chunk_line(std::uint64_t chunk, std::uint64_t halved);

}  // namespace torvex

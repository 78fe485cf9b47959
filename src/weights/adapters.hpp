// Low-rank adapters given with --lora: reading adapter files and attaching
// them to a model's weights, either merged into F32 copies of their targets
// or, on the fast CPU path, kept apart as run-time deltas found by the data
// address of the target's view.
//
// An adapter file holds, per target weight name, "{target}.lora_a" with
// dimensions [in, rank] or [in, rank, experts] and "{target}.lora_b" with
// [rank, out] or [rank, out, experts]; "adapter.lora.alpha" scales them. A
// pair adds s * B * A to its target, s = alpha * scale / rank when alpha > 0,
// else scale. Stacked expert weights ("ffn_down_exps.weight") are never
// merged: the routed-expert products add them per expert (add_lora_delta).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "weights/lora.hpp"
#include "weights/weights.hpp"

namespace torvex {

// One adapter pair of a single expert, registered for a weight.
struct LoraDelta {
  std::vector<float> a;  // rank rows of n_in
  std::vector<float> b;  // n_out rows of rank
  std::uint64_t rank = 0;
  float scale = 0.0f;    // the effective factor s
};

// Hashes a weight's data address with a per-process random key.
struct LoraAddressHash {
  std::size_t operator()(const std::uint8_t* p) const;
};

// The adapters of a model and the deltas of the fast CPU path.
struct LoraSet {
  std::vector<LoraAdapter> adapters;  // in command-line order
  std::unordered_map<const std::uint8_t*, std::vector<LoraDelta>, LoraAddressHash> deltas;
};

// Reads one adapter file. Errors: "lora: {}: scale must be finite", the
// opener's, "missing lora_a", "missing lora_b", a refused encoding (context
// "tensor {}"), "lora: {}: rank or dimensions missing", "lora: {}: empty
// dimension", "lora: {}: lora_b rank {} != lora_a rank {}", "lora: {}: expert
// count differs between lora_a and lora_b", "lora: {}: truncated lora_a",
// "lora: {}: truncated lora_b".
Result<LoraAdapter> load_lora_adapter(const std::string& path, float scale);

// Loads the adapters (path, scale) in order and attaches them: stacked expert
// targets are checked against the weights ("lora: target {} is {}x{} with {}
// experts, adapter is {}x{} with {}"), earlier merges are undone, then the
// other targets are merged (apply_lora) or, with `fast_cpu`, registered as
// deltas under their view's data address, with "lora: " notes for targets
// left out. `n_expert` is the configuration's routed expert count.
Result<void> attach_lora(ModelWeights& weights, bool fast_cpu, std::uint64_t n_expert,
                         std::span<const std::pair<std::string, float>> list, LoraSet& set);

// Adds every adapter's delta for `name` to y (the routed-expert products):
// the pair of expert `expert` when `is_expert` and the pair has several,
// else its only one.
void add_lora_delta(const LoraSet& set, std::string_view name, std::span<const float> x, std::span<float> y,
                    bool is_expert, std::uint64_t expert);

// Adds the deltas registered for a weight's data address to its product y
// with input x; nothing when there are none.
void add_tensor_lora(const LoraSet& set, const std::uint8_t* weight, std::span<const float> x, std::span<float> y);

// The host memory the adapters count for: 4 x (in x A matrices + out x B
// matrices) bytes per pair (the rank is not counted).
std::uint64_t lora_host_ram_bytes(const LoraSet& set);

}  // namespace torvex

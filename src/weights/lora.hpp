// Merging low-rank adapters into dense weights at load time: each adapted
// tensor gets an F32 copy with s * B * A added, served from then on under its
// name through the override map.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "weights/weights.hpp"

namespace torvex {

// The A and B matrices of one adapted tensor, one pair per expert.
struct LoraPair {
  std::vector<std::vector<float>> a;  // per expert: rank rows of n_in values
  std::vector<std::vector<float>> b;  // per expert: n_out rows of rank values
  std::uint64_t rank = 0;
  std::uint64_t n_in = 0;   // row length of the target
  std::uint64_t n_out = 0;  // rows of the target
  std::uint64_t n_expert = 1;
};

// One adapter: its pairs by target tensor name, the user's scale and the
// file's alpha (0 or less: none).
struct LoraAdapter {
  std::map<std::string, LoraPair> targets;
  float scale = 1.0f;
  float alpha = 0.0f;
};

// The factor of a pair: scale * alpha / rank when alpha > 0, else scale.
float lora_factor(const LoraAdapter& adapter, const LoraPair& pair);

// Merges every adapter, in order, into F32 copies of its targets. Stacked
// "ffn_down_exps.weight" targets are left to run time; targets with several
// experts, missing targets and shape mismatches are skipped with a "lora: "
// note. Fails, changing nothing, when the F32 copies would not fit in the
// available host memory.
Result<void> apply_lora(ModelWeights& weights, const std::vector<LoraAdapter>& adapters);
// The same with the available memory given (none: no limit).
Result<void> apply_lora_with_ram(ModelWeights& weights, const std::vector<LoraAdapter>& adapters,
                                 std::optional<std::uint64_t> available_bytes);

}  // namespace torvex

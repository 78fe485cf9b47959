// The routed experts of a token run on a device of the hybrid context (see
// routines.hpp for the convention: nothing sends the caller to its CPU
// road), and the user's fixed split of routed experts between CPU and GPU.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "mat/mat.hpp"

namespace torvex {

// One route of a token to an expert: the token's row, its slot (below the
// slots per token c) and the routing weight.
struct TokenRoute {
  std::uint64_t token = 0;
  std::uint64_t slot = 0;
  float weight = 0.0f;
};

// Each expert i (gate i, up i, down i) over the tokens routed to it, with the
// SwiGLU (clamped to `limit` when it is above 0), combined per token by the
// routing weights: T x H floats, T = x / gate cols, H = rows of the downs.
// Streamed experts come through the device's ring of three 64 MiB slots
// while earlier ones compute, where the back end overlaps work; otherwise
// they are staged for the call.
std::optional<std::vector<float>> gpu_moe_experts(std::span<const Mat> gates, std::span<const Mat> ups,
                                                  std::span<const Mat> downs,
                                                  std::span<const std::span<const TokenRoute>> routes,
                                                  std::span<const float> x, std::uint64_t c, float limit);
// The same with fused gate-up matrices (gates first), the situ activation
// and a scale per expert; T = x / H.
std::optional<std::vector<float>> gpu_moe_experts_situ(std::span<const Mat> gate_ups, std::span<const Mat> downs,
                                                       std::span<const float> scales,
                                                       std::span<const std::span<const TokenRoute>> routes,
                                                       std::span<const float> x, std::uint64_t c, float beta,
                                                       float lb);

// The CPU's share of routed experts when the user fixed it: TORVEX_DS_CPU_SHARE
// (a number: fixed with that share), TORVEX_FIXED_EXPERTS (present: fixed).
struct ExpertSplit {
  bool fixed = false;
  float share = 0.0f;
};
// The pair as the switches give it now: a share that is empty or does not
// parse whole as a number gives none ("nan" and "inf" do parse).
ExpertSplit read_expert_split();
// One engine's cell: read on its first use, kept for the process.
struct ExpertSplitCell {
  std::once_flag once;
  ExpertSplit split;
};
ExpertSplit expert_split_switch(ExpertSplitCell& cell);

}  // namespace torvex

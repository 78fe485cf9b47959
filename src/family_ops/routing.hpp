// Expert routing of one token: router logits to the chosen experts and their
// weights. Selection ranks by score plus a per-expert bias; the weights use
// the score alone.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace torvex {

struct Mat;

// One routing choice, in rank order (best first).
struct RoutedExpert {
  std::uint64_t expert = 0;
  float weight = 0.0f;
};

// score_j = sqrt(softplus(logits[j])) (softplus(x) = x above 20, else
// ln(1 + e^x)); experts ranked by score_j + bias[j], largest first, equal keys
// by lower index, NaN keys after every number; the first min(k, n) chosen.
// Weight = scale x score / (sum of the chosen scores + 1e-20) when `normalise`
// and k >= 2, else scale x score. With TORVEX_DS_MARGIN set and 1 <= k < n it
// prints the margin line on standard error. bias must cover every expert.
std::vector<RoutedExpert> deepseek_route_experts(std::span<const float> logits, std::span<const float> bias,
                                                 std::uint64_t k, bool normalise, float scale);

// score_j = sigmoid(logits[j]); experts ranked by score_j + bias[j],
// largest first, equal keys by lower index, NaN keys after every number; the
// first min(k, n) chosen. Weight = scale x score / max(sum of the chosen
// scores, 2^-14) when `normalise`, else scale x score. bias must cover every
// expert.
std::vector<RoutedExpert> glm_route_experts(std::span<const float> logits, std::span<const float> bias,
                                            std::uint64_t k, bool normalise, float scale);

// The margin line: "margin {:.4f} sel=[a, b, ...] next={}" (no newline).
std::string routing_margin_line(float margin, std::span<const std::uint64_t> selected, std::uint64_t next);

// The expert prefetch pass of a MoE block over a chunk's experts (one item
// per distinct expert, ascending), split over the worker pool with the
// layer's stacked gate, up and down matrices. Nothing is read per item, so
// the pass changes no result and no cache state.
void prefetch_weights_par(std::span<const std::uint64_t> experts, const Mat& gate, const Mat& up, const Mat& down,
                          std::uint64_t n_expert);

}  // namespace torvex

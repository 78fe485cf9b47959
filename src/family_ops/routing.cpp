/*
 * Picks the experts for one token and computes their weights from router logits. Both routing
 * functions follow the same path: a score per logit, a sort key of score plus bias, a stable sort
 * of the indices, then weights for the leading ones. They differ in the score function and in how
 * they normalise. The bias decides who is chosen but does not enter the weights directly.
 */
#include "family_ops/routing.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/pool.hpp"
#include "base/run_env.hpp"
#include "mat/mat.hpp"

namespace torvex {

std::string routing_margin_line(float margin, std::span<const std::uint64_t> selected, std::uint64_t next) {
  return fmt::format("margin {:.4f} sel=[{}] next={}", margin, fmt::join(selected, ", "), next);
}

std::vector<RoutedExpert> deepseek_route_experts(std::span<const float> logits, std::span<const float> bias,
                                                 std::uint64_t k, bool normalise, float scale) {
  const std::size_t n = logits.size();
  if (bias.size() < n)
    invariant_broken(fmt::format("expert routing: {} bias values for {} experts", bias.size(), n));
  std::vector<float> score(n), key(n);
  for (std::size_t j = 0; j < n; ++j) {
    const float x = logits[j];
    // Above 20 the term dropped is below e^-20, and skipping exp avoids an overflow to infinity
    // for large logits. A logit of 0 gives ln 2 = 0.693 and a score of about 0.833.
    const float softplus = x > 20.0f ? x : std::log(1.0f + std::exp(x));
    score[j] = std::sqrt(softplus);
    key[j] = score[j] + bias[j];
  }
  std::vector<std::uint64_t> order(n);
  // Starting from ascending indices is what makes the stable sort leave equal keys with the lower
  // index first.
  std::iota(order.begin(), order.end(), 0);
  // Larger keys first; a NaN key after every number, so the order is total.
  std::stable_sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) {
    const float ka = key[a], kb = key[b];
    // Testing a before b makes two NaN keys compare as equivalent; returning true for both orders
    // would break the ordering the sort requires.
    if (std::isnan(ka)) return false;
    if (std::isnan(kb)) return true;
    return ka > kb;
  });
  // The range test keeps order[k - 1] and order[k] valid: the margin is the gap between the last
  // chosen key and the best one left out.
  if (k >= 1 && k < n && run_switch("TORVEX_DS_MARGIN").has_value()) {
    const std::string line =
        routing_margin_line(key[order[k - 1]] - key[order[k]], std::span(order).first(k), order[k]);
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  const std::size_t chosen = std::min<std::uint64_t>(k, n);
  float sum = 0.0f;
  for (std::size_t r = 0; r < chosen; ++r) sum += score[order[r]];
  std::vector<RoutedExpert> out(chosen);
  for (std::size_t r = 0; r < chosen; ++r) {
    const float s = score[order[r]];
    out[r].expert = order[r];
    // The small addend avoids 0 / 0 when every chosen score is 0. The test looks at the requested
    // k, so k = 2 with a single expert still normalises. Chosen scores 0.8 and 0.4 with scale 1
    // give about 0.667 and 0.333.
    out[r].weight = normalise && k >= 2 ? scale * (s / (sum + 1e-20f)) : scale * s;
  }
  return out;
}

std::vector<RoutedExpert> glm_route_experts(std::span<const float> logits, std::span<const float> bias,
                                            std::uint64_t k, bool normalise, float scale) {
  const std::size_t n = logits.size();
  if (bias.size() < n)
    invariant_broken(fmt::format("expert routing: {} bias values for {} experts", bias.size(), n));
  std::vector<float> score(n), key(n);
  for (std::size_t j = 0; j < n; ++j) {
    score[j] = 1.0f / (1.0f + std::exp(-logits[j]));
    key[j] = score[j] + bias[j];
  }
  std::vector<std::uint64_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) {
    const float ka = key[a], kb = key[b];
    // The same ordering as in deepseek_route_experts, with a tested first so that two NaN keys are
    // equivalent.
    if (std::isnan(ka)) return false;
    if (std::isnan(kb)) return true;
    return ka > kb;
  });
  const std::size_t chosen = std::min<std::uint64_t>(k, n);
  float sum = 0.0f;
  for (std::size_t r = 0; r < chosen; ++r) sum += score[order[r]];
  // Below this floor the weights no longer add up to scale: a sum of 2^-15 yields half of it.
  const float denom = std::max(sum, 0.00006103515625f);  // 2^-14
  std::vector<RoutedExpert> out(chosen);
  for (std::size_t r = 0; r < chosen; ++r) {
    const float s = score[order[r]];
    out[r].expert = order[r];
    // Normalising applies for k = 1 too, where a score above the floor gets a weight of about
    // scale whatever its size.
    out[r].weight = normalise ? scale * s / denom : scale * s;
  }
  return out;
}

void prefetch_weights_par(std::span<const std::uint64_t> experts, const Mat&, const Mat&, const Mat&, std::uint64_t) {
  parallel_for(experts.size(), 1, [](std::size_t, std::size_t) {});
}

}  // namespace torvex

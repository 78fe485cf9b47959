/*
 * Computes which part of a layer's cold experts the CPU runs and shifts that part after timed
 * splits; the user's split is read once into the caller's cell and reused.
 */
#include "family_ops/expert_split.hpp"

#include <algorithm>
#include <cmath>

#include "mat/context.hpp"

namespace torvex {

Mat expert_host_view(const Mat& stacked, std::uint64_t e, std::uint64_t n) {
  Mat m = mat_block(stacked, e, n);
  // Drops the handle of this copy only; the stacked matrix keeps its own.
  m.handle.reset();
  return m;
}

float clamp_share(float share) { return std::isnan(share) ? 0.0f : std::clamp(share, 0.0f, 1.0f); }

const ExpertSplit& model_expert_split(std::optional<ExpertSplit>& cell) {
  if (!cell) cell = read_expert_split();
  return *cell;
}

ExpertShare expert_share(std::optional<ExpertSplit>& cell, float adaptive) {
  if (!hybrid_gpu_status()) return {};
  const ExpertSplit& split = model_expert_split(cell);
  return {clamp_share(split.fixed ? split.share : adaptive), split.fixed};
}

std::uint64_t cpu_expert_quota(float share, std::uint64_t cold) {
  const float q = std::round(share * static_cast<float>(cold));
  // The negated test also catches NaN, whose cast to an integer would be undefined.
  if (!(q > 0.0f)) return 0;
  // As a float this literal is 2^64, the first value the cast cannot hold.
  if (q >= 18446744073709551615.0f) return UINT64_MAX;
  return static_cast<std::uint64_t>(q);
}

float adapted_share(float share, double t_dev, double t_cpu) {
  if (!(t_dev + t_cpu > 0)) return share;
  // With a share of 0.5, 3 s on the device and 1 s on the CPU, the step is 0.1 * 2 / 4 and the
  // result 0.55.
  return clamp_share(share + 0.1f * static_cast<float>((t_dev - t_cpu) / (t_dev + t_cpu)));
}

}  // namespace torvex

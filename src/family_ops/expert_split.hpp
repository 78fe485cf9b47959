// The split of a layer's routed experts between the device and the CPU, as
// every family engine with a hybrid device road makes it: plain host views
// of the experts the CPU runs, the CPU's share of the cold experts (the
// user's fixed share or the engine's adaptive one), its quota and the
// adaptation after a timed split.
//
//   const ExpertShare share = expert_share(model.expert_split, model.cpu_share);
//   std::uint64_t quota = cpu_expert_quota(share.value, cold);
//   ... run `quota` cold experts on the CPU (expert_host_view), the rest on the device ...
//   if (!share.fixed && cold > 0) model.cpu_share = adapted_share(model.cpu_share, t_dev, t_cpu);
#pragma once

#include <cstdint>
#include <optional>

#include "mat/experts.hpp"
#include "mat/mat.hpp"

namespace torvex {

// Expert e of a stack of n as a plain host view: its rows and bytes, no
// device handle and no cache lookup. n = 0, e >= n or n not dividing the
// rows stop the process with the tensor's name.
Mat expert_host_view(const Mat& stacked, std::uint64_t e, std::uint64_t n);

// A share as the split takes it: NaN as 0, else clamped to [0, 1].
float clamp_share(float share);

// The CPU's share of the cold experts for one split and whether it stays
// put (a fixed share never adapts).
struct ExpertShare {
  float value = 1.0f;
  bool fixed = true;
};

// Without a hybrid device context the CPU takes every expert ({1, fixed}).
// Otherwise the user's split (TORVEX_DS_CPU_SHARE, TORVEX_FIXED_EXPERTS),
// read into `cell` on the model's first split and kept for its life: when
// fixed, its share; else the engine's `adaptive` share; either through
// clamp_share.
ExpertShare expert_share(std::optional<ExpertSplit>& cell, float adaptive);

// The user's split of the model, read into `cell` on first use.
const ExpertSplit& model_expert_split(std::optional<ExpertSplit>& cell);

// How many of `cold` experts the CPU runs: share x cold rounded half away
// from zero; NaN and negatives give 0, a count past the 64-bit range the
// largest one.
std::uint64_t cpu_expert_quota(float share, std::uint64_t cold);

// The share after a split whose device half took `t_dev` seconds and CPU
// half `t_cpu`: moved by a tenth of (t_dev - t_cpu) / (t_dev + t_cpu) toward
// the faster side, clamped to [0, 1]; unchanged unless the times add up to
// more than 0.
float adapted_share(float share, double t_dev, double t_cpu);

}  // namespace torvex

// The routed experts of one token on the hybrid matrix layer: each expert's
// SwiGLU feed-forward on the token's normalised hidden state, summed with
// the routing weights. The family engines run it for the experts they keep
// on the CPU and for lists whose slices sit on a device.
//
//   std::vector<ExpertRoute> routes = ...;          // the router's order
//   std::vector<float> y = cpu_experts_ffn(routes, x, clamp, n_embd);
//   // As the CPU branch of a fork-join, with the branch's wall time:
//   TimedExperts cpu = cpu_experts_ffn_timed(routes, x, clamp, n_embd);
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "mat/mat.hpp"

namespace torvex {

// One routed expert of one token. The views borrow the expert's slices of
// the layer's stacked tensors (with a device handle when resident); gate and
// up are n_ff x n_in, down n_out x n_ff.
struct ExpertRoute {
  Mat gate;
  Mat up;
  Mat down;
  float weight = 0.0f;
};

// The experts' activation of one gate value g and one up value u. With a
// limit above 1e-6 (NaN is not): g capped at the limit (NaN becomes the
// limit), u clamped to [-limit, limit] (NaN stays), then g / (1 + e^-g) * u.
// Otherwise SiLU(g) * u, as g * (1 / (1 + e^-g)) * u.
float swiglu_clamped(float g, float u, float limit);
// out[i] = swiglu_clamped(g[i], u[i], limit) for every i < out.size(), eight
// values at a time with the bits of the one-value form (g and u hold at
// least out.size() values each).
void swiglu_clamped_each(std::span<const float> g, std::span<const float> u, float limit, std::span<float> out);

// The routing-weighted sum (n_out values, experts added in list order from
// zeros, out = w * d + out) of the experts' outputs on x. Every record has
// the first one's n_ff; x has n_in values. The products run in the cheapest
// form the matrix layer offers: all gate and up products, then all downs, as
// one grouped device call each when every gate has a device handle; else
// one CPU batch on one quantisation of x and one CPU multi-product of the
// downs; else one record at a time (each product on its matrix's device or
// the CPU). Never fails; an empty list gives zeros.
std::vector<float> cpu_experts_ffn(std::span<const ExpertRoute> routes, std::span<const float> x, float limit,
                                   std::size_t n_out);

// cpu_experts_ffn with the wall time it took, for the CPU branch of a
// fork-join.
struct TimedExperts {
  std::vector<float> out;
  float seconds = 0.0f;
};
TimedExperts cpu_experts_ffn_timed(std::span<const ExpertRoute> routes, std::span<const float> x, float limit,
                                   std::size_t n_out);

}  // namespace torvex

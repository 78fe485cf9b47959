// The one-position road of the gemma4 passes on the CPU's fast kernels:
// products of row ranges inside pool items, so that a head's norm and
// rotation and the feed-forward's activation run in the pass that computes
// their rows. Every value has the bits of the general passes in forward.cpp.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "cpu_moe/kernels.hpp"
#include "mat/products.hpp"
#include "families/gemma4/gemma4.hpp"
#include "mat/mat.hpp"
#include "weights/view.hpp"

namespace torvex {

// The feed-forward's gated activation: tanh-approximated GELU of the gate
// times the up value.
inline float gemma4_gated(float g, float u) {
  const float t = std::tanh(g * 0.7978846f * (1.0f + g * (0.044715f * g)));
  return g * 0.5f * (1.0f + t) * u;
}

// The sines and cosines of one position's rotation for head width d, pair i
// at cs[2 i] (sine) and cs[2 i + 1] (cosine); factors divide the angles
// where given (empty: none).
void gemma4_rope_row(float base, std::uint64_t d, std::span<const float> factors, std::uint64_t position, float* cs);

// Per-head norm and rotation of one row of heads (width / d heads), as the
// attention block applies them.
void gemma4_head_norm_rope(float* row, std::uint64_t d, std::span<const float> w, float eps, const float* cs);

// One dense layer at one position on the fast road, x its input and
// output, in two pool passes of its own and the two products of the output
// and down projections: one item per key, value and query head (its rows,
// norm and rotation; whichever item of a key/value group finishes last
// then attends for the group's query heads, so no item waits for
// another), and blocks of gate and up rows with their activation.
// False (nothing changed) for an expert layer, when a projection takes
// another road or when the head width is not a whole number of eight-row
// groups.
bool gemma4_step_dense_layer(Gemma4Model& model, std::size_t layer, std::span<float> x, std::uint64_t position,
                             const CpuRoads& roads);

}  // namespace torvex

// The one-position road of the gemma4 passes on the CPU's fast kernels:
// products of row ranges inside the items of one parallel region, so that
// a head's norm and rotation and the feed-forward's activation run in the
// phase that computes their rows. Every value has the bits of the general
// passes in forward.cpp.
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

// A row of attention scores turned into its weights in place: the largest
// number (NaN skipped) subtracted, exponentials, and each divided by their
// sum in order.
void gemma4_softmax_row(std::span<float> row);

// The sines and cosines of one position's rotation for head width d, pair i
// at cs[2 i] (sine) and cs[2 i + 1] (cosine); factors divide the angles
// where given (empty: none).
void gemma4_rope_row(float base, std::uint64_t d, std::span<const float> factors, std::uint64_t position, float* cs);

// Per-head norm and rotation of one row of heads (width / d heads), as the
// attention block applies them.
void gemma4_head_norm_rope(float* row, std::uint64_t d, std::span<const float> w, float eps, const float* cs);

// Whether layer `layer` takes the one-position road: a dense layer whose
// projections all take the fast road and whose head width is a whole
// number of eight-value vectors.
bool gemma4_step_dense_fits(const Gemma4Model& model, std::size_t layer, const CpuRoads& roads);

// The layers [first, last) at one position on the fast road (every one of
// them fitting), x their input and output, as one parallel region: per
// layer a phase of the key, value and query heads (each head's rows with
// its norm and rotation), one of the scores (every group's query heads
// against a run of stored rows), one of each query head's softmax, one of
// the value sums (a group's heads over runs of output values), then the
// output projection, the gate and up rows with their activation and the
// down projection in blocks of rows. The members follow the phase number
// rather than meeting: the one that finishes a phase's last item runs the
// steps of the one row that ready the next (norms, the residual, quantising
// the products' input) and publishes its number.
void gemma4_step_dense_layers(Gemma4Model& model, std::size_t first, std::size_t last, std::span<float> x,
                              std::uint64_t position, const CpuRoads& roads);

}  // namespace torvex

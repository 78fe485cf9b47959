// The routed experts of a mixture-of-experts layer computed on the CPU for
// token rows whose experts a GPU model does not hold: the CPU expert worker
// runs them for the choices a decode step left to it, the GPU prefill for its
// CPU share of a chunk. Gate and up take the row from n_embd to n_ff_exp,
// silu(gate) * up goes through down back to n_embd; the input rows and the
// activations are rotated on a rotated file, LoRA deltas of the stacked down
// tensor are added per expert, and the weighted outputs summed in choice
// order. Shared experts are not computed here.
//
// All products go through the model's own product driver (layers.hpp): each
// output value depends only on its weight row and its input row, so every
// way of batching below gives the values of one expert and row at a time.
// The drivers run their parallel work on the calling thread's pool.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "model/model.hpp"

namespace torvex {

// One routed choice handed to the CPU.
struct ExpertChoice {
  std::uint64_t id = 0;
  float weight = 0.0f;
};

// One (token row, expert) pair of a batch: the row indexes the batch's input
// rows.
struct RowExpert {
  std::size_t row = 0;
  std::uint64_t id = 0;
  float weight = 0.0f;
};

// The weighted sum over the choices of the expert outputs on x (n_embd
// floats): y = ((0 + w0 d0) + w1 d1) + ..., each product and sum rounded.
// The gate and up products of all choices run as one pool loop, then the
// down products as one more.
std::vector<float> cpu_moe_one_row(const Model& model, std::uint64_t layer, std::span<const float> x,
                                   std::span<const ExpertChoice> choices);

// One weighted sum per input row (rows: rows.size() / n_embd of them), each
// over its own list; a row without choices answers zeros.
std::vector<float> cpu_moe_rows(const Model& model, std::uint64_t layer, std::span<const float> rows,
                                std::span<const std::vector<ExpertChoice>> lists);

// The unweighted output of expert p.id on input row p.row for every pair
// (pairs.size() rows of n_embd). With gate and up of one weight type and
// TORVEX_PAIR_ROWS absent the pairs of one expert run together (its slices
// read once for all its rows); otherwise pair by pair.
std::vector<float> cpu_expert_outputs(const Model& model, std::uint64_t layer, std::span<const float> rows,
                                      std::span<const RowExpert> pairs);

// cpu_expert_outputs and the wall time it took (0 when the clock went back).
struct TimedExpertOutputs {
  std::vector<float> out;
  double seconds = 0.0;
};
TimedExpertOutputs timed_expert_outputs(const Model& model, std::uint64_t layer, std::span<const float> rows,
                                        std::vector<RowExpert> pairs);

}  // namespace torvex

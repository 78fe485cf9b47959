// The forward_step bodies of the stream models (internal to the model).
#pragma once

#include <cstdint>
#include <span>

#include "base/error.hpp"
#include "model/model.hpp"

namespace torvex {

// Hyper-connection path: hc_n copies of `hidden`, per layer the PLE block
// (where the layer has one), the mixer and the mixture-of-experts block
// between mixes and write-backs, then the "output_hc_" mix and output.weight
// (no output norm, no rotation). The final streams stay in the scratch.
Result<void> hc_forward_step(const Model& model, SequenceState& state, std::span<const float> hidden,
                             const RopePosition& pos, std::span<float> logits, std::uint32_t token);
// mHC path: plain layers on the hidden vector, mHC layers on the streams
// (entered and left as their kind says); then the plain output head.
Result<void> mhc_forward_step(const Model& model, SequenceState& state, std::span<float> hidden,
                              const RopePosition& pos, std::span<float> logits);

}  // namespace torvex

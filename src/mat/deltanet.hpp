// Gated delta-net layers on device 0 of the hybrid context (see routines.hpp
// for the convention: nothing / false sends the caller to its CPU road).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mat/mat.hpp"

namespace torvex {

// One layer over T = input / cols tokens. Shapes: nk key heads of dk, nv =
// dt_bias values heads of dv = norm_weight values, Z = 2 nk dk + nv dv
// channels, kw = conv_weights / Z taps; recurrent state nv dv dk floats,
// convolution state (kw - 1) Z floats.
struct DeltanetStep {
  std::uint64_t key = 0;   // the layer's entry in keyed_states
  bool reload = false;     // rebuild the device state from the host state
  bool copy_back = false;  // after the step, the host states get the device's
  // qkv (Z rows), gate (nv dv), beta (nv), decay input (nv), output (H rows).
  std::span<const Mat> mats;
  std::span<const float> input;
  std::span<const float> conv_weights;
  std::span<const float> dt_bias;
  std::span<const float> decay_scale;
  std::span<const float> norm_weight;
  std::span<float> conv_state;
  std::span<float> recurrent_state;
  std::uint64_t nk = 0;
  std::uint64_t dk = 0;
  float eps = 1e-6f;
};
// T x H floats. Runs of at most 4 tokens keep the state after their first
// token as the snapshot commit_device_state restores, and refuse streamed
// matrices. A step that fails after its kernels began leaves the device
// state as it was before the step; the host states change only on success.
std::optional<std::vector<float>> gpu_deltanet_step(const DeltanetStep& step);

// The recurrent core over a prompt chunk whose projections the CPU made;
// both states travel in and out (changed only when the whole run succeeds).
struct DeltanetPrefill {
  std::span<const float> qkv;    // T x Z
  std::span<const float> beta;   // T x nv
  std::span<const float> decay;  // T x nv
  std::span<const float> conv_weights;
  std::span<const float> dt_bias;
  std::span<const float> decay_scale;
  std::span<float> conv_state;
  std::span<float> recurrent_state;
  std::uint64_t nk = 0;
  std::uint64_t dk = 0;
  std::uint64_t dv = 0;
  float eps = 1e-6f;
};
// T x nv x dv floats, the output before the gated norm.
std::optional<std::vector<float>> gpu_deltanet_prefill(const DeltanetPrefill& run);

// Makes the snapshot (the n floats at float offset n) the live state.
bool commit_device_state(std::uint64_t key, std::uint64_t n);
// The device's live states into the host buffers (untouched on false).
bool read_device_state(std::uint64_t key, std::span<float> conv_state, std::span<float> recurrent_state);

}  // namespace torvex

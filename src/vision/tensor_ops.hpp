// The row operations the vision towers share over row matrices (flat f32
// vectors of rows of one width): RMS and layer norms, bias adds, whole-tensor
// decoding, the split of a tower's output into rows, the four feed-forward
// activations, and the upload of a weight with its rows widened to a multiple
// of 64 values for a device back end.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "backend/backend.hpp"
#include "base/error.hpp"
#include "vision/hparams.hpp"
#include "weights/view.hpp"

namespace torvex {

std::vector<float> vision_rms_norm(std::span<const float> x, std::uint64_t width, std::span<const float> w, float eps);
std::vector<float> vision_rms_norm_plain(std::span<const float> x, std::uint64_t width, float eps);
std::vector<float> vision_layer_norm(std::span<const float> x, std::uint64_t width, std::span<const float> w,
                                     std::span<const float> b, float eps);
// Adds the tensor's first row (width values, times its scale) to every row.
void vision_add_bias(std::vector<float>& x, std::uint64_t width, const TensorView& bias);
// ne1 x ne0 values, each row times the scale unless it is exactly 1.
std::vector<float> vision_tensor_f32(const TensorView& t);
Result<std::vector<std::vector<float>>> split_encoder_rows(std::vector<float> flat, std::uint64_t rows,
                                                           std::uint64_t width);
float vision_activation(float x, VisionActivation kind);
// Applies the activation to every value, in parallel.
void vision_activate_all(std::vector<float>& x, VisionActivation kind);

// The device copy of a weight and its uploaded row length (ne0 rounded up to
// a multiple of 64).
Result<std::pair<DeviceMatrix, std::uint64_t>> upload_vision_matrix(Backend& backend, const TensorView& t);

}  // namespace torvex

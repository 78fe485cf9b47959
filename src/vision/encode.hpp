// Image encoding: one decoded picture to one embedding row per merged patch,
// through the preprocessing and the tower of the projector's type.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.hpp"
#include "image/image_source.hpp"
#include "vision/preprocess.hpp"
#include "vision/projector.hpp"

namespace torvex {

// Rows left to right, then top to bottom: row r is cell (r mod grid_w, r div grid_w).
struct VisionEmbeds {
  std::vector<std::vector<float>> rows;
  std::uint64_t grid_w = 0;
  std::uint64_t grid_h = 0;
};

Result<VisionEmbeds> preprocess_image(const VisionProjector& p, const DecodedImage& image);
Result<std::vector<std::vector<float>>> encode_image(const VisionProjector& p, const PreparedImage& image);
// The gemma4uv encoding: normed patch embedding, positions, norms and one
// projection, no encoder blocks.
Result<std::vector<std::vector<float>>> gemma4uv_encode(const VisionProjector& p, const PreparedImage& image);

}  // namespace torvex

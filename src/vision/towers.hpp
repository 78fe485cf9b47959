// The Gemma 4 (gemma4v) and Inkling 2 (inkling2v) vision towers.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "vision/preprocess.hpp"
#include "vision/projector.hpp"

namespace torvex {

Result<std::vector<std::vector<float>>> gemma4_vision_tower(const VisionProjector& p, const PreparedImage& image);
Result<std::vector<std::vector<float>>> inkling2v_tower(const VisionProjector& p, const PreparedImage& image);

// Bilinear interpolation of a grid of C-value positions with pixel centres at
// offsets of 0.5 and the border replicated.
std::vector<float> interpolate_pos_grid(std::span<const float> src, std::uint64_t c, std::uint64_t sw,
                                        std::uint64_t sh, std::uint64_t dw, std::uint64_t dh);
// The two-dimensional rotary embedding of the Inkling 2 tower over T token
// rows of width h (row 0, the class token, unchanged).
void inkling2v_rope(std::vector<float>& x, std::uint64_t width, std::uint64_t gw, std::uint64_t hd);

}  // namespace torvex

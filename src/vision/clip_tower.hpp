// The CLIP / Qwen-VL vision tower of qwen3vl_merger projectors: two patch
// kernel slices over the same patch, a learned square position table resized
// to the patch grid, merge-block token order, pre-norm blocks with
// two-dimensional rotary attention, a post-norm and a two-layer merger of
// m x m patches. One output row per merged patch, in raster order of the
// merged grid.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "vision/preprocess.hpp"
#include "vision/projector.hpp"

namespace torvex {

Result<std::vector<std::vector<float>>> clip_tower(const VisionProjector& p, const PreparedImage& image);

// Triangle-filter resampling of a grid of C-value positions (support widened
// to the downscale factor), row by row.
std::vector<float> resize_bilinear_grid(std::span<const float> src, std::uint64_t c, std::uint64_t sw,
                                        std::uint64_t sh, std::uint64_t tw, std::uint64_t th);
// Turns pairs (i, i + hd/2) of every whole head of a token row: the first
// quarter by the patch row, the rest by the patch column of token t (t in
// merge-block order).
void rope_vision(std::span<float> row, std::uint64_t t, std::uint64_t m, std::uint64_t mw, std::uint64_t hd,
                 float base);
// The encoder blocks on the vision GPU back end: true when they ran there
// and X holds their result. Not built yet: always false, and the tower runs
// its blocks on the CPU.
Result<bool> clip_blocks_gpu(const VisionProjector& p, std::vector<float>& x, std::uint64_t m, std::uint64_t mw,
                             float scale, VisionActivation act);

}  // namespace torvex

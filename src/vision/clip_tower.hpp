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
// and X holds their result. False (X unchanged) without a vision GPU, and
// after any failure, which is reported once on standard error ("vision:
// {:#}; that part runs on the CPU") and keeps later images off this runner
// for the rest of the process. Never an error.
Result<bool> clip_blocks_gpu(const VisionProjector& p, std::vector<float>& x, std::uint64_t m, std::uint64_t mw,
                             float scale, VisionActivation act);
// Clears the runner's failure flag (reset_vision_gpu_state calls it).
void reset_clip_blocks_gpu_failed();

}  // namespace torvex

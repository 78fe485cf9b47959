// Image preprocessing: the target size (smart_resize), corner-aligned
// bilinear resampling, normalisation with the projector's colour statistics,
// the merged-patch grid, and the padding road of inkling2v projectors, which
// keep the picture's size when the bounds allow and pad to whole patches.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "image/image_source.hpp"
#include "vision/hparams.hpp"

namespace torvex {

// Normalised f32 values, width x height x 3, interleaved per pixel.
struct PreparedImage {
  std::vector<float> values;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Patches across and down, merged patches across and down.
struct MergeGrid {
  std::uint64_t patches_w = 0;
  std::uint64_t patches_h = 0;
  std::uint64_t merged_w = 0;
  std::uint64_t merged_h = 0;
};

std::pair<std::uint64_t, std::uint64_t> smart_resize(std::uint64_t a, std::uint64_t b, std::uint64_t factor,
                                                     std::uint64_t min_pixels, std::uint64_t max_pixels);
DecodedImage resize_bilinear_rgb(const DecodedImage& image, std::uint32_t width, std::uint32_t height);
Result<PreparedImage> normalize_rgb(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> bytes,
                                   const std::array<float, 3>& mean, const std::array<float, 3>& std);
Result<PreparedImage> prepare_image(const ClipHparams& hp, const DecodedImage& image);
// (columns, rows) of merged patches for a picture of that size.
Result<std::pair<std::uint64_t, std::uint64_t>> image_grid(const ClipHparams& hp, std::uint64_t width,
                                                           std::uint64_t height);
Result<MergeGrid> merge_grid(const ClipHparams& hp, const PreparedImage& image);

}  // namespace torvex

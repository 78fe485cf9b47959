// The settings of a vision projector file (keys under "clip."): the tower's
// widths and depth, the patch and merge sizes, the pixel bounds and colour
// statistics of the preprocessing, and the kind of tower.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace torvex {

enum class ProjectorType : std::uint8_t { Qwen3vlMerger = 0, Gemma4v = 1, Gemma4uv = 2, Glm4v = 3, Inkling2v = 4 };

// The feed-forward activation of a tower.
enum class VisionActivation : std::uint8_t { GeluTanh = 0, GeluErf = 1, QuickGelu = 2, Silu = 3 };

struct ClipHparams {
  std::string architecture;
  ProjectorType projector_type = ProjectorType::Qwen3vlMerger;
  std::uint64_t embedding_length = 0;
  std::uint64_t head_count = 0;
  std::uint64_t head_dim = 0;
  std::uint64_t block_count = 0;
  std::uint64_t feed_forward_length = 0;
  std::uint64_t image_size = 0;
  std::uint64_t patch_size = 0;
  std::uint64_t spatial_merge_size = 0;
  std::uint64_t projection_dim = 0;
  std::uint64_t image_min_pixels = 0;
  std::uint64_t image_max_pixels = 0;
  float layer_norm_epsilon = 0;
  float rope_base = 10000.0f;
  std::array<float, 3> image_mean{};
  std::array<float, 3> image_std{};
  VisionActivation activation = VisionActivation::GeluTanh;
  std::vector<bool> is_deepstack_layers;
};

}  // namespace torvex

// Tiny vision projector files for tests: random weights of small magnitude
// for each tower type, written through the project's own GGUF writer.
//
//   fixture::TinyProjectorOptions o;            // qwen3vl_merger, h 64, 2 heads
//   o.matrix_type = QuantType::F16;
//   std::string path = fixture::write_tiny_projector(dir, o);
//
// Block and merger matrices take `matrix_type` (falling back as the tiny
// model's matrices do when their rows do not split into its blocks); norms,
// biases, position tables and patch kernels stay F32.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quant/quant_type.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex::fixture {

struct TinyProjectorOptions {
  std::string type = "qwen3vl_merger";  // qwen3vl_merger, gemma4v, gemma4uv, inkling2v
  std::uint32_t n_embd = 64;
  std::uint32_t n_head = 2;
  std::uint32_t n_block = 2;
  std::uint32_t n_ff = 96;
  std::uint32_t patch = 2;
  std::uint32_t merge = 2;          // spatial merge, or the scale factor of gemma4v/gemma4uv
  std::uint32_t projection = 64;    // width of the rows handed to the language model
  std::uint32_t pos_side = 3;       // learned position table side (CLIP, Inkling 2) or n_pos (Gemma 4)
  std::uint64_t min_pixels = 64;
  std::uint64_t max_pixels = 1024;
  bool pre_ln = true;               // CLIP: v.pre_ln tensors
  bool use_gelu = true;
  bool use_silu = false;
  bool std_tensors = true;          // gemma4v: v.std_bias and v.std_scale
  bool fused_qkv_first_block = true;  // inkling2v: block 0 fused, the others separate
  bool layer_scales = true;         // inkling2v: ls1/ls2 on every block
  QuantType matrix_type = QuantType::F32;
  std::uint32_t seed = 7;
  float weight_range = 0.2f;
};

GgufBuilder tiny_projector_builder(const TinyProjectorOptions& o);
std::string write_tiny_projector(const TempDir& dir, const TinyProjectorOptions& o,
                                 std::string_view name = "mmproj-tiny.gguf");

}  // namespace torvex::fixture

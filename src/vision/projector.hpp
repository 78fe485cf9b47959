// Vision projector files: discovery beside a model, opening and checking,
// the "clip." settings, and tensor lookups for the towers.
//
//   VisionProjector p = open_projector_gguf(path).value();
//   TensorView w = mmproj_tensor(p, "v.blk.0.attn_qkv.weight").value();
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "gguf/reader.hpp"
#include "vision/hparams.hpp"
#include "weights/view.hpp"

namespace torvex {

struct VisionProjector {
  GgufFile gguf;
  ClipHparams hparams;
};

// The text name of a projector type ("qwen3vl_merger", ...).
std::string_view projector_type_name(ProjectorType t);

// The first projector (in path order) among the "*.gguf" files of the
// model's folder whose names mark projectors and that pass the projector
// checks (read from their metadata); each candidate that does not prints
// "note: skipping {}: {:#}".
std::optional<std::string> find_mmproj_beside_model(const std::string& model_path);
// The model path when the model file carries a vision tower of its own;
// read from `opened` when the caller has the model file open, else from the
// file's metadata.
std::optional<std::string> model_as_projector(const std::string& model_path, const GgufFile* opened = nullptr);
bool has_embedded_vision_tower(const std::map<std::string, GgufValue>& metadata);

Result<VisionProjector> open_projector_gguf(const std::string& path);
// The checks of open_projector_gguf on the file's metadata only (nothing
// mapped): what discovery asks of each candidate.
Result<void> check_projector_file(const std::string& path);
Result<ClipHparams> read_clip_hparams(const GgufFile& file);

// A tensor of the projector, `cols` values per row (default: its first
// dimension). The view borrows the projector's mapping.
Result<TensorView> mmproj_tensor(const VisionProjector& p, std::string_view name,
                                 std::optional<std::uint64_t> cols = std::nullopt);
Result<std::vector<float>> mmproj_tensor_f32(const VisionProjector& p, std::string_view name);
bool mmproj_has_tensor(const VisionProjector& p, std::string_view name);

Result<std::uint64_t> gguf_required_u64(const GgufFile& file, const std::string& key);
std::optional<std::uint64_t> gguf_optional_u64(const GgufFile& file, const std::string& key);
bool gguf_flag(const GgufFile& file, const std::string& key);
Result<std::array<float, 3>> gguf_f32_triple(const GgufFile& file, const std::string& key);

}  // namespace torvex

/*
 * Turns GGUF metadata into vision settings, decides whether a file can serve as a projector, and
 * hands out its tensors as row views. The small lookups at the top feed read_clip_hparams, which
 * derives sizes, activation and pixel limits; check_projector adds the identity and zero checks
 * around it. Opening a projector and probing a candidate both go through check_projector, so
 * discovery accepts a file by the same rules as the later open. Tensor lookups need an opened
 * projector, because their views point into its data.
 */
#include "vision/projector.hpp"

#include <algorithm>
#include <filesystem>

#include "base/log.hpp"
#include "gguf/model_file.hpp"
#include "quant/dequant.hpp"
#include "quant/quant_type.hpp"
#include "term/discovery.hpp"
#include "weights/products.hpp"

namespace torvex {
namespace {

// Null means the key is absent. The pointer refers into file.metadata, so it must not outlive the
// file object or a change to that entry.
const GgufValue* find_key(const GgufFile& file, const std::string& key) {
  auto it = file.metadata.find(key);
  return it == file.metadata.end() ? nullptr : &it->second;
}

Result<const GgufValue*> get_key(const GgufFile& file, const std::string& key) {
  const GgufValue* v = find_key(file, key);
  if (!v) return fail("missing GGUF key {}", key);
  return v;
}

// Integers as u64 (signed ones when not negative) and Bool as 0 or 1.
std::optional<std::uint64_t> as_count(const GgufValue& v) {
  switch (v.kind()) {
    // Floats are refused even when they hold a whole number, so 2.0 does not pass as a count.
    case GgufKind::F32:
    case GgufKind::F64:
    case GgufKind::Str:
    case GgufKind::Arr: return std::nullopt;
    default: return gguf_value_as_u64(v);
  }
}

// Numbers as f32: floats, unsigned integers, Bool, signed integers when not
// negative.
std::optional<float> as_real(const GgufValue& v) {
  switch (v.kind()) {
    case GgufKind::F32: return std::get<float>(v.v);
    case GgufKind::F64: return static_cast<float>(std::get<double>(v.v));
    case GgufKind::Str:
    case GgufKind::Arr: return std::nullopt;
    default: {
      auto n = gguf_value_as_u64(v);
      if (!n) return std::nullopt;
      // An f32 holds integers exactly only up to 2^24; larger ones are rounded here.
      return static_cast<float>(*n);
    }
  }
}

// Inverse of projector_type_name: it compares the text with the name of each listed type. A new
// projector type needs an entry in this list as well as a case in that switch, or its files are
// reported as not implemented.
std::optional<ProjectorType> parse_projector_type(std::string_view text) {
  for (ProjectorType t : {ProjectorType::Qwen3vlMerger, ProjectorType::Gemma4v, ProjectorType::Gemma4uv,
                          ProjectorType::Glm4v, ProjectorType::Inkling2v})
    if (projector_type_name(t) == text) return t;
  return std::nullopt;
}

// A missing key and a value that is not a string give the same empty text, so callers that must
// tell them apart use get_key first.
std::string text_or_empty(const GgufValue* v) {
  if (!v || !v->str()) return {};
  return *v->str();
}

}  // namespace

std::string_view projector_type_name(ProjectorType t) {
  switch (t) {
    case ProjectorType::Qwen3vlMerger: return "qwen3vl_merger";
    case ProjectorType::Gemma4v: return "gemma4v";
    case ProjectorType::Gemma4uv: return "gemma4uv";
    case ProjectorType::Glm4v: return "glm4v";
    case ProjectorType::Inkling2v: return "inkling2v";
  }
  return "";
}

// Fails both on a missing key and on a value as_count refuses, such as a float or a negative
// integer. A Bool passes as 0 or 1.
Result<std::uint64_t> gguf_required_u64(const GgufFile& file, const std::string& key) {
  const GgufValue* v = TRY(get_key(file, key));
  auto n = as_count(*v);
  if (!n) return fail("{} is not an integer", key);
  return *n;
}

// A key that is present but not a count gives nullopt just like a missing one, so a caller's
// value_or default silently covers both.
std::optional<std::uint64_t> gguf_optional_u64(const GgufFile& file, const std::string& key) {
  const GgufValue* v = find_key(file, key);
  if (!v) return std::nullopt;
  return as_count(*v);
}

// Absent keys and floats, strings or arrays read as false. Signed integers must be above zero, so
// an I32 of -1 is false while any non-zero U32 is true.
bool gguf_flag(const GgufFile& file, const std::string& key) {
  const GgufValue* v = find_key(file, key);
  if (!v) return false;
  switch (v->kind()) {
    case GgufKind::Bool: return std::get<bool>(v->v);
    case GgufKind::U8: return std::get<std::uint8_t>(v->v) != 0;
    case GgufKind::U16: return std::get<std::uint16_t>(v->v) != 0;
    case GgufKind::U32: return std::get<std::uint32_t>(v->v) != 0;
    case GgufKind::U64: return std::get<std::uint64_t>(v->v) != 0;
    case GgufKind::I8: return std::get<std::int8_t>(v->v) > 0;
    case GgufKind::I16: return std::get<std::int16_t>(v->v) > 0;
    case GgufKind::I32: return std::get<std::int32_t>(v->v) > 0;
    case GgufKind::I64: return std::get<std::int64_t>(v->v) > 0;
    default: return false;
  }
}

Result<std::array<float, 3>> gguf_f32_triple(const GgufFile& file, const std::string& key) {
  const GgufValue* v = TRY(get_key(file, key));
  const GgufArray* a = v->arr();
  if (!a) return fail("{} is not an array", key);
  // Only the first three entries are read; longer arrays are accepted and their tail is ignored.
  if (a->size() < 3) return fail("{} has {} entries", key, a->size());
  std::array<float, 3> out{};
  for (int i = 0; i < 3; ++i) {
    auto x = as_real((*a)[i]);
    if (!x) return fail("{} has a non-number", key);
    out[i] = *x;
  }
  return out;
}

// Reads the required keys one after another and stops at the first that is missing or of the wrong
// kind. Zero sizes are not rejected here; check_projector does that afterwards.
Result<ClipHparams> read_clip_hparams(const GgufFile& file) {
  ClipHparams hp;
  hp.architecture = text_or_empty(TRY(get_key(file, "general.architecture")));
  std::string type_text;
  // The second key is consulted only when the first is missing or not a string. A first key with
  // an unknown type name fails without trying the second.
  if (const GgufValue* v = find_key(file, "clip.projector_type"); v && v->str()) type_text = *v->str();
  else if (const GgufValue* w = find_key(file, "clip.vision.projector_type"); w && w->str()) type_text = *w->str();
  auto type = parse_projector_type(type_text);
  if (!type) return fail("projector type '{}' is not implemented", type_text);
  hp.projector_type = *type;
  hp.embedding_length = TRY(gguf_required_u64(file, "clip.vision.embedding_length"));
  hp.head_count = TRY(gguf_required_u64(file, "clip.vision.attention.head_count"));
  hp.block_count = TRY(gguf_required_u64(file, "clip.vision.block_count"));
  hp.feed_forward_length = TRY(gguf_required_u64(file, "clip.vision.feed_forward_length"));
  hp.image_size = TRY(gguf_required_u64(file, "clip.vision.image_size"));
  const std::uint64_t patch = TRY(gguf_required_u64(file, "clip.vision.patch_size"));
  const bool gemma = hp.projector_type == ProjectorType::Gemma4v || hp.projector_type == ProjectorType::Gemma4uv;
  // The merge factor comes from a different key for the two Gemma types, with default 3 instead of
  // 2.
  const std::uint64_t m = gemma ? gguf_optional_u64(file, "clip.vision.projector.scale_factor").value_or(3)
                                : gguf_optional_u64(file, "clip.vision.spatial_merge_size").value_or(2);
  // Gemma4uv folds the merge into the patch: a patch of 16 with factor 3 becomes one patch of 48
  // and a merge size of 1. The product of patch and merge size stays 48 either way.
  if (hp.projector_type == ProjectorType::Gemma4uv) {
    hp.patch_size = patch * m;
    hp.spatial_merge_size = 1;
  } else {
    hp.patch_size = patch;
    hp.spatial_merge_size = m;
  }
  hp.projection_dim = TRY(gguf_required_u64(file, "clip.vision.projection_dim"));
  {
    const std::string key = "clip.vision.attention.layer_norm_epsilon";
    auto eps = as_real(*TRY(get_key(file, key)));
    if (!eps) return fail("{}", key);
    hp.layer_norm_epsilon = *eps;
  }
  hp.image_mean = TRY(gguf_f32_triple(file, "clip.vision.image_mean"));
  hp.image_std = TRY(gguf_f32_triple(file, "clip.vision.image_std"));
  const bool gelu = gguf_flag(file, "clip.use_gelu"), silu = gguf_flag(file, "clip.use_silu");
  // The order decides: Inkling2v ignores both flags, gelu wins when both flags are set, and
  // QuickGelu is what remains when neither is.
  if (hp.projector_type == ProjectorType::Inkling2v) hp.activation = VisionActivation::GeluErf;
  else if (gelu) hp.activation = VisionActivation::GeluTanh;
  else if (silu) hp.activation = VisionActivation::Silu;
  else hp.activation = VisionActivation::QuickGelu;
  hp.rope_base = gemma ? 100.0f : 10000.0f;
  std::uint64_t min_tokens = 8, max_tokens = 4096;
  if (gemma) min_tokens = 40, max_tokens = 280;
  if (hp.projector_type == ProjectorType::Inkling2v) min_tokens = 1;
  // Side in pixels of the square that one merged token covers. It uses the raw patch and factor,
  // so it holds for Gemma4uv too.
  const std::uint64_t f = patch * m;
  // The token limits become pixel limits unless the file sets its own. With patch 16 and factor 2,
  // f is 32 and the defaults are 8 x 1024 = 8192 and 4096 x 1024 = 4194304 pixels; Gemma with
  // patch 16 and factor 3 gets 40 x 2304 = 92160 and 280 x 2304 = 645120.
  hp.image_min_pixels = gguf_optional_u64(file, "clip.vision.image_min_pixels").value_or(min_tokens * f * f);
  hp.image_max_pixels = gguf_optional_u64(file, "clip.vision.image_max_pixels").value_or(max_tokens * f * f);
  // The key is optional, and without it nothing is appended. Each entry keeps its index, as
  // anything but a true Bool is stored as false rather than dropped.
  if (const GgufValue* d = find_key(file, "clip.vision.is_deepstack_layers")) {
    const GgufArray* a = d->arr();
    if (!a) return fail("clip.vision.is_deepstack_layers");
    for (const GgufValue& e : *a) hp.is_deepstack_layers.push_back(e.kind() == GgufKind::Bool && std::get<bool>(e.v));
  }
  // The guard avoids a division by zero; with a head count of 0, head_dim is not assigned. The
  // remainder check makes sure the heads together cover the whole embedding.
  if (hp.head_count != 0) {
    if (hp.embedding_length % hp.head_count != 0)
      return fail("clip: embedding_length {} is not divisible by head_count {}", hp.embedding_length, hp.head_count);
    hp.head_dim = hp.embedding_length / hp.head_count;
  }
  return hp;
}

// True for a language model file that also holds vision settings. An architecture of "clip" marks
// a standalone projector and gives false, as does a missing or non-string architecture.
bool has_embedded_vision_tower(const std::map<std::string, GgufValue>& metadata) {
  auto arch = metadata.find("general.architecture");
  if (arch == metadata.end() || !arch->second.str() || *arch->second.str() == "clip") return false;
  return metadata.contains("clip.vision.embedding_length");
}

namespace {

// The checks of a projector file on its metadata: its kind and the settings
// every encoding divides by.
Result<ClipHparams> check_projector(const GgufFile& file, const std::string& path) {
  // A model with its own tower skips the architecture and general.type tests, which only a
  // standalone projector can meet.
  if (!has_embedded_vision_tower(file.metadata)) {
    const std::string arch = text_or_empty(find_key(file, "general.architecture"));
    if (arch != "clip") return fail("{}: not a CLIP projector (architecture {})", path, arch);
    if (text_or_empty(find_key(file, "general.type")) != "mmproj") return fail("{}: general.type is not mmproj", path);
  }
  ClipHparams hp = TRY(read_clip_hparams(file));
  // Every encoding divides by these or cuts rows of that width.
  if (hp.embedding_length == 0) return fail("{}: clip.vision.embedding_length is 0", path);
  // For Gemma4uv patch_size is already the patch times the scale factor, so a zero scale factor is
  // caught here and not by the merge size check.
  if (hp.patch_size == 0) return fail("{}: clip.vision.patch_size is 0", path);
  if (hp.spatial_merge_size == 0) return fail("{}: the merge size of the projector is 0", path);
  return hp;
}

}  // namespace

// Views from mmproj_tensor point into the gguf held by the result, so keep the projector alive as
// long as they are used.
Result<VisionProjector> open_projector_gguf(const std::string& path) {
  VisionProjector p;
  p.gguf = TRY(open_model_gguf(path));
  p.hparams = TRY(check_projector(p.gguf, path));
  return p;
}

Result<void> check_projector_file(const std::string& path) {
  const GgufFile file = TRY(open_model_metadata(path));
  TRY(check_projector(file, path));
  return {};
}

std::optional<std::string> model_as_projector(const std::string& model_path, const GgufFile* opened) {
  // With the file already open, the answer comes from its metadata and the disk is not touched.
  if (opened) return has_embedded_vision_tower(opened->metadata) ? std::optional<std::string>(model_path) : std::nullopt;
  auto file = open_model_metadata(model_path);
  // An unreadable model file counts as having no tower; the error is dropped, since the caller
  // only asks whether one exists.
  if (!file) return std::nullopt;
  if (!has_embedded_vision_tower(file->metadata)) return std::nullopt;
  return model_path;
}

std::optional<std::string> find_mmproj_beside_model(const std::string& model_path) {
  std::filesystem::path folder = std::filesystem::path(model_path).parent_path();
  // A bare file name has an empty parent path, which stands for the current folder.
  if (folder.empty()) folder = ".";
  std::error_code ec;
  FolderListing listing{std::filesystem::directory_iterator(folder, ec)};
  // A folder that cannot be listed means no projector was found, not an error.
  if (ec) return std::nullopt;
  std::vector<std::filesystem::path> candidates;
  while (auto next = next_gguf_in_dir(listing)) candidates.emplace_back(*next);
  // Directory iteration has no defined order; sorting makes the choice repeatable when several
  // projectors pass.
  std::sort(candidates.begin(), candidates.end());
  for (const auto& c : candidates) {
    auto opened = check_projector_file(c.string());
    if (opened) return c.string();
    log_line(fmt::format("note: skipping {}: {:#}", c.string(), opened.error()));
  }
  return std::nullopt;
}

bool mmproj_has_tensor(const VisionProjector& p, std::string_view name) {
  return p.gguf.tensors.find(std::string(name)) != p.gguf.tensors.end();
}

// Builds a view of rows over the stored bytes without decoding them. Each check guards a later
// step: the type must be decodable, the element count must fit 64 bits, and rows must divide the
// elements evenly and hold whole quant blocks.
Result<TensorView> mmproj_tensor(const VisionProjector& p, std::string_view name, std::optional<std::uint64_t> cols) {
  auto it = p.gguf.tensors.find(std::string(name));
  if (it == p.gguf.tensors.end()) return fail("missing tensor {}", name);
  const TensorInfo& t = it->second;
  const QuantType type = TRY_CTX(quant_type_from_ggml(t.ggml_type), fmt::format("tensor {}", name));
  TRY_CTX(require_decodable(type), fmt::format("tensor {}", name));
  if (t.dims.empty()) return fail("tensor {} has no dimensions", name);
  std::uint64_t elements = 1;
  for (std::uint64_t d : t.dims)
    if (__builtin_mul_overflow(elements, d, &elements)) return fail("tensor {}: too many elements", name);
  // A caller can regroup the dimensions into wider rows. Dims 16, 16, 3, 1152 hold 884736 values:
  // by default that is 55296 rows of 16, with cols 768 it is 1152 rows of 768.
  const std::uint64_t c = cols.value_or(t.dims[0]);
  if (c == 0 || elements % c != 0) return fail("tensor {}: {} elements not divisible by cols {}", name, elements, c);
  // A block shared by two rows would make it impossible to find or decode a row on its own by its
  // byte offset.
  if (c % block_size(type) != 0)
    return fail("tensor {}: rows of {} values do not hold whole {} blocks", name, c, quant_type_name(type));
  const std::uint64_t bytes = row_bytes(type, c) * (elements / c);
  const auto data = TRY_CTX(tensor_bytes_checked(p.gguf, t, bytes), fmt::format("tensor {}", name));
  TensorView v;
  v.data = data.data();
  v.len = data.size();
  v.ne0 = c;
  v.ne1 = elements / c;
  v.scale = 1.0f;
  v.quant = type;
  return v;
}

// Decodes into a vector of its own, so the result stays valid after the projector is gone.
Result<std::vector<float>> mmproj_tensor_f32(const VisionProjector& p, std::string_view name) {
  const TensorView v = TRY(mmproj_tensor(p, name));
  return dequantize_tensor(v);
}

}  // namespace torvex

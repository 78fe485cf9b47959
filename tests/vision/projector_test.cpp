/*
 * Covers reading a vision projector from a GGUF file: its settings, its tensors and how it is
 * found next to a model. Most tests start from a small valid builder, change or remove single
 * metadata keys, write the file to a temporary folder and open it through the real reader.
 * Settings tests look at the parsed values or the exact error, while file tests also cover search
 * order, skipped candidates and tensor row lengths.
 */
#include "vision/projector.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/gguf_fixture.hpp"
#include "support/tiny_projector.hpp"

namespace torvex {
namespace {

using fixture::GgufBuilder;
using fixture::TempDir;

// Replaces an existing key in place and adds it only when absent, so a test can override a builder
// default without writing the key twice.
void set(GgufBuilder& b, const std::string& key, GgufValue v) {
  for (auto& [k, val] : b.metadata)
    if (k == key) {
      val = std::move(v);
      return;
    }
  b.kv(key, std::move(v));
}
void erase(GgufBuilder& b, const std::string& key) {
  std::erase_if(b.metadata, [&](const auto& kv) { return kv.first == key; });
}

// Keeps the metadata of a small projector but drops its tensors, so opening must work on settings
// alone. Merge size and pixel limits are erased to let the per-type defaults show through.
GgufBuilder settings_only(const std::string& type = "qwen3vl_merger") {
  fixture::TinyProjectorOptions o;
  GgufBuilder b = fixture::tiny_projector_builder(o);
  b.tensors.clear();
  set(b, "clip.projector_type", GgufValue::str(type));
  erase(b, "clip.vision.spatial_merge_size");
  erase(b, "clip.vision.image_min_pixels");
  erase(b, "clip.vision.image_max_pixels");
  set(b, "clip.vision.patch_size", GgufValue::u32(16));
  return b;
}

// Returns a copy of the settings, so nothing refers to the opened projector or its folder once
// this function ends.
Result<ClipHparams> read(const GgufBuilder& b) {
  TempDir dir;
  auto p = open_projector_gguf(b.write_to(dir, "p.gguf"));
  if (!p) return fail(std::move(p).error());
  return p->hparams;
}

TEST(ProjectorSettings, PerTypeDefaults) {
  auto q = read(settings_only());
  // Streamed operands are evaluated only when the check fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(q) << fmt::format("{:#}", q.error());
  EXPECT_EQ(q->spatial_merge_size, 2u);
  EXPECT_EQ(q->patch_size, 16u);
  EXPECT_EQ(q->image_min_pixels, 8192u);
  EXPECT_EQ(q->image_max_pixels, 4194304u);
  EXPECT_EQ(q->rope_base, 10000.0f);
  EXPECT_EQ(q->head_dim, 32u);

  auto g = read(settings_only("gemma4v"));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->spatial_merge_size, 3u);
  EXPECT_EQ(g->patch_size, 16u);
  EXPECT_EQ(g->image_min_pixels, 92160u);
  EXPECT_EQ(g->image_max_pixels, 645120u);
  EXPECT_EQ(g->rope_base, 100.0f);

  auto u = read(settings_only("gemma4uv"));
  ASSERT_TRUE(u);
  // The file still says patch size 16, but this type reports 48 with no merging, unlike gemma4v,
  // which keeps 16 with a merge of 3.
  EXPECT_EQ(u->patch_size, 48u);
  EXPECT_EQ(u->spatial_merge_size, 1u);
  EXPECT_EQ(u->image_min_pixels, 92160u);

  GgufBuilder ink = settings_only("inkling2v");
  set(ink, "clip.use_gelu", GgufValue::boolean(false));
  auto i = read(ink);
  ASSERT_TRUE(i);
  EXPECT_EQ(i->activation, VisionActivation::GeluErf);
  EXPECT_EQ(i->image_min_pixels, 1024u);
}

TEST(ProjectorSettings, TypeLookup) {
  GgufBuilder b = settings_only();
  set(b, "clip.projector_type", GgufValue::u32(4));
  set(b, "clip.vision.projector_type", GgufValue::str("gemma4v"));
  auto r = read(b);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->projector_type, ProjectorType::Gemma4v);
  erase(b, "clip.projector_type");
  erase(b, "clip.vision.projector_type");
  auto none = read(b);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "projector type '' is not implemented");
  set(b, "clip.projector_type", GgufValue::str("Gemma4v"));
  auto cased = read(b);
  ASSERT_FALSE(cased);
  EXPECT_EQ(cased.error().message(), "projector type 'Gemma4v' is not implemented");
}

TEST(ProjectorSettings, ValueConversions) {
  // One override per row on top of the valid settings. Notable rules: extra mean entries are
  // tolerated but fewer than three are not, a negative i32 is refused where a negative f32 passes,
  // and a boolean counts as an integer while a float does not.
  struct Case {
    std::string key;
    GgufValue value;
    std::string error;  // empty: reads
  } cases[] = {
      {"clip.vision.image_mean", GgufValue::arr({GgufValue::f32(1), GgufValue::f32(2), GgufValue::f32(3), GgufValue::f32(4)}), ""},
      {"clip.vision.image_mean", GgufValue::arr({GgufValue::f32(1), GgufValue::f32(2)}), "clip.vision.image_mean has 2 entries"},
      {"clip.vision.image_mean", GgufValue::arr({GgufValue::i32(1), GgufValue::i32(-2), GgufValue::i32(3)}), "clip.vision.image_mean has a non-number"},
      {"clip.vision.image_std", GgufValue::arr({GgufValue::f32(1), GgufValue::f32(-2), GgufValue::f32(3)}), ""},
      {"clip.vision.image_std", GgufValue::f32(1), "clip.vision.image_std is not an array"},
      {"clip.vision.block_count", GgufValue::i32(-1), "clip.vision.block_count is not an integer"},
      {"clip.vision.block_count", GgufValue::boolean(true), ""},
      {"clip.vision.block_count", GgufValue::f32(2), "clip.vision.block_count is not an integer"},
      {"clip.vision.attention.layer_norm_epsilon", GgufValue::str("x"), "clip.vision.attention.layer_norm_epsilon"},
      {"clip.vision.attention.layer_norm_epsilon", GgufValue::u8(0), ""},
      {"clip.vision.is_deepstack_layers", GgufValue::u8(1), "clip.vision.is_deepstack_layers"},
      {"clip.vision.attention.head_count", GgufValue::u32(0), ""},
      {"clip.vision.embedding_length", GgufValue::u32(1000), "clip: embedding_length 1000 is not divisible by head_count 16"},
      {"clip.vision.patch_size", GgufValue::u32(0), "p.gguf: clip.vision.patch_size is 0"},
  };
  for (auto& c : cases) {
    GgufBuilder b = settings_only();
    // 1000 / 16 is 62.5, so this head count makes the width indivisible whatever the builder's own
    // count is.
    if (c.key == "clip.vision.embedding_length") set(b, "clip.vision.attention.head_count", GgufValue::u32(16));
    set(b, c.key, c.value);
    auto r = read(b);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.key << ": " << fmt::format("{:#}", r.error());
    } else {
      ASSERT_FALSE(r) << c.key;
      // Matching the end of the message allows for the temporary folder's path in front of
      // "p.gguf: ...".
      EXPECT_TRUE(r.error().message() == c.error || r.error().message().ends_with(c.error))
          << c.key << ": " << r.error().message();
    }
  }
  GgufBuilder b = settings_only();
  set(b, "clip.vision.block_count", GgufValue::boolean(true));
  set(b, "clip.vision.attention.head_count", GgufValue::u32(0));
  set(b, "clip.use_gelu", GgufValue::i8(-1));
  set(b, "clip.vision.is_deepstack_layers", GgufValue::arr({GgufValue::u8(1), GgufValue::u8(0)}));
  auto r = read(b);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->block_count, 1u);
  EXPECT_EQ(r->head_dim, 0u);
  EXPECT_EQ(r->activation, VisionActivation::QuickGelu);
  EXPECT_EQ(r->is_deepstack_layers, (std::vector<bool>{false, false}));  // only Bool true counts
}

TEST(ProjectorFile, ArchitectureAndType) {
  TempDir dir;
  GgufBuilder b = settings_only();
  set(b, "general.type", GgufValue::str("model"));
  auto r = open_projector_gguf(b.write_to(dir, "t.gguf"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), dir.file("t.gguf") + ": general.type is not mmproj");
  set(b, "general.architecture", GgufValue::str("llama"));
  erase(b, "clip.vision.embedding_length");
  r = open_projector_gguf(b.write_to(dir, "a.gguf"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), dir.file("a.gguf") + ": not a CLIP projector (architecture llama)");
  // A model file with a vision tower serves as its own projector, whatever its general.type.
  const std::string plain = b.write_to(dir, "plain.gguf");
  // Without the vision embedding length the file has no tower to offer; adding that one key makes
  // the function return the model's own path.
  EXPECT_FALSE(model_as_projector(plain));
  set(b, "clip.vision.embedding_length", GgufValue::u32(64));
  const std::string model = b.write_to(dir, "model.gguf");
  EXPECT_EQ(model_as_projector(model), model);
  EXPECT_TRUE(open_projector_gguf(model));
  EXPECT_FALSE(model_as_projector(dir.file("absent.gguf")));
}

TEST(ProjectorFile, DiscoveryOrderAndNotes) {
  TempDir dir;
  const std::string model = dir.file("model.gguf");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // search. Its content is no GGUF, which shows that the model's location is enough.
  std::ofstream(model) << "x";
  std::ofstream(dir.file("a-mmproj.gguf")) << "not a gguf file";
  settings_only().write_to(dir, "b-mmproj.gguf");
  std::ofstream(dir.file("MMPROJ-vision.gguf")) << "x";
  testing::internal::CaptureStderr();
  auto found = find_mmproj_beside_model(model);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(found, dir.file("b-mmproj.gguf"));
  EXPECT_NE(err.find("note: skipping " + dir.file("a-mmproj.gguf") + ": "), std::string::npos) << err;
  // The upper-case name is not a candidate, so it is neither opened nor given a skip note.
  EXPECT_EQ(err.find("MMPROJ"), std::string::npos) << err;
  // Once the first file is readable it wins over b-mmproj.gguf, which was the answer only because
  // the first one was skipped.
  settings_only().write_to(dir, "a-mmproj.gguf");
  EXPECT_EQ(find_mmproj_beside_model(model), dir.file("a-mmproj.gguf"));

  // A model named without a folder looks in the current folder.
  const auto here = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto local = find_mmproj_beside_model("model.gguf");
  // The working directory belongs to the whole process, so it is restored before the result is
  // checked.
  std::filesystem::current_path(here);
  EXPECT_EQ(local, "./a-mmproj.gguf");
}

TEST(ProjectorTensors, RowLengthsAndErrors) {
  TempDir dir;
  GgufBuilder b = settings_only();
  b.filled_tensor("v.patch_embd.weight", {16, 16, 3, 1152}, QuantType::F16);
  // Type id 9999 is unknown, yet opening the file succeeds; the error appears only when this
  // tensor is asked for.
  b.tensor("v.odd", {4, 2}, 9999, std::vector<std::uint8_t>(32));
  auto p = open_projector_gguf(b.write_to(dir, "t.gguf"));
  ASSERT_TRUE(p) << fmt::format("{:#}", p.error());
  // A requested row length regroups the elements: 16 * 16 * 3 = 768 per row leaves 1152 rows.
  // Without one, the first stored dimension, 16, is the row length.
  auto v = mmproj_tensor(*p, "v.patch_embd.weight", 768);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->ne0, 768u);
  EXPECT_EQ(v->ne1, 1152u);
  auto natural = mmproj_tensor(*p, "v.patch_embd.weight");
  ASSERT_TRUE(natural);
  EXPECT_EQ(natural->ne0, 16u);
  // 768 * 1152 = 884736 elements leave a remainder when divided by 1000, so no whole number of
  // rows exists.
  auto bad = mmproj_tensor(*p, "v.patch_embd.weight", 1000);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "tensor v.patch_embd.weight: 884736 elements not divisible by cols 1000");
  auto missing = mmproj_tensor(*p, "v.nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing tensor v.nothing");
  auto type = mmproj_tensor(*p, "v.odd");
  ASSERT_FALSE(type);
  EXPECT_EQ(type.error().message(), "tensor v.odd");
}

}  // namespace
}  // namespace torvex

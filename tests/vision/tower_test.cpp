/*
 * Checks the image towers in two ways. check_against_reference writes a tiny projector, runs the
 * same file and pixels through preprocess_image and the NumPy script, and compares the prepared
 * picture, the grid and the rows; those tests are skipped where NumPy is absent. The remaining
 * tests call the towers on prepared images made in place, to pin down error messages and debug
 * output, or call the rotation and resizing helpers on inputs small enough to work out by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "support/random.hpp"
#include "support/tiny_projector.hpp"
#include "vision/clip_tower.hpp"
#include "vision/encode.hpp"
#include "vision/tower_reference.hpp"
#include "vision/towers.hpp"

namespace torvex {
namespace {

using fixture::TempDir;
using fixture::TinyProjectorOptions;

// Three bytes per pixel, repeatable for a given seed. The draw runs up to 256 so that truncation
// can yield 255 as often as other codes; the clip keeps 256 itself from reaching the cast.
std::vector<std::uint8_t> random_rgb(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  std::vector<float> f = fixture::random_floats(std::size_t{w} * h * 3, seed, 0.0f, 256.0f);
  std::vector<std::uint8_t> px(f.size());
  for (std::size_t i = 0; i < f.size(); ++i) px[i] = static_cast<std::uint8_t>(std::min(255.0f, f[i]));
  return px;
}

// Every row within 1e-4 of its largest magnitude.
void expect_rows_match(const std::vector<std::vector<float>>& got, const std::vector<std::vector<double>>& want,
                       const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t r = 0; r < got.size(); ++r) {
    ASSERT_EQ(got[r].size(), want[r].size()) << what;
    // The floor keeps the tolerance above zero for an all-zero row: 1e-4 * 1e-6 = 1e-10.
    double big = 1e-6;
    for (double v : want[r]) big = std::max(big, std::fabs(v));
    for (std::size_t i = 0; i < got[r].size(); ++i)
      ASSERT_NEAR(got[r][i], want[r][i], 1e-4 * big) << what << " row " << r << " value " << i;
  }
}

// The failed assertions here leave only this function, so a caller looping over cases goes on to
// the next one; what names the case in the output.
void check_against_reference(const TinyProjectorOptions& o, std::uint32_t w, std::uint32_t h, const std::string& what) {
  TempDir dir;
  const std::string path = fixture::write_tiny_projector(dir, o);
  auto p = open_projector_gguf(path);
  ASSERT_TRUE(p) << fmt::format("{:#}", p.error());
  const DecodedImage img{w, h, random_rgb(w, h, 11)};
  // The prepared picture is made separately and compared before the rows, so that an error in
  // resizing or normalising shows up as such and not as a wrong tower result.
  auto prepared = prepare_image(p->hparams, img);
  ASSERT_TRUE(prepared);
  auto got = preprocess_image(*p, img);
  ASSERT_TRUE(got) << fmt::format("{:#}", got.error());
  // Each output row has o.projection values, which is how the reference splits its flat output
  // into rows.
  const auto want = fixture::reference_encoding(dir, path, img.pixels, w, h, o.projection);
  ASSERT_EQ(prepared->values.size(), want.prepared.size()) << what;
  for (std::size_t i = 0; i < want.prepared.size(); ++i)
    ASSERT_NEAR(prepared->values[i], want.prepared[i], 1e-6f) << what << " prepared value " << i;
  EXPECT_EQ(got->grid_w, want.grid_w) << what;
  EXPECT_EQ(got->grid_h, want.grid_h) << what;
  expect_rows_match(got->rows, want.rows, what);
}

TEST(ClipTower, MatchesTheReference) {
  if (!fixture::numpy_available()) GTEST_SKIP() << "no python3-numpy";
  struct Case {
    QuantType type;
    bool pre_ln;
    std::uint32_t merge;
    bool silu;
    std::uint32_t w, h;
  } cases[] = {
      {QuantType::F32, true, 2, false, 37, 23},   // resized, 3x3 table enlarged
      {QuantType::F16, false, 2, true, 20, 28},   // no pre-norm, SiLU
      {QuantType::Q8_0, true, 2, false, 30, 30},
      {QuantType::F32, true, 1, false, 9, 5},     // m = 1: raster order, h x h merger
  };
  for (const auto& c : cases) {
    TinyProjectorOptions o;
    o.matrix_type = c.type;
    o.pre_ln = c.pre_ln;
    o.merge = c.merge;
    // Exactly one of the two activation flags is set in each case.
    o.use_gelu = !c.silu;
    o.use_silu = c.silu;
    o.max_pixels = c.merge == 1 ? 256 : 1024;
    o.min_pixels = c.merge == 1 ? 16 : 64;
    check_against_reference(o, c.w, c.h, fmt::format("{} pre_ln {} m {}", quant_type_name(c.type), c.pre_ln, c.merge));
  }
}

TEST(ClipTower, MissingTensorsAndBadTables) {
  TempDir dir;
  TinyProjectorOptions o;
  // Builds a complete projector, removes the tensor called drop and reopens the file. The value()
  // call relies on opening to succeed without that tensor: the refusal has to come from the tower.
  // A name that matches no tensor leaves the projector whole.
  auto without = [&](const std::string& drop, const std::string& name) {
    fixture::GgufBuilder b = fixture::tiny_projector_builder(o);
    std::erase_if(b.tensors, [&](const auto& t) { return t.name == drop; });
    return open_projector_gguf(b.write_to(dir, name)).value();
  };
  PreparedImage img{std::vector<float>(16 * 16 * 3, 0.1f), 16, 16};
  struct Case {
    std::string drop, message;
  } cases[] = {
      {"v.patch_embd.weight.1", "missing tensor v.patch_embd.weight.1"},
      {"v.pre_ln.bias", "missing tensor v.pre_ln.bias"},
      {"v.blk.1.ffn_down.bias", "missing tensor v.blk.1.ffn_down.bias"},
  };
  int k = 0;
  for (const auto& c : cases) {
    // The counter gives each case its own file, so no projector is written over an earlier one.
    auto r = clip_tower(without(c.drop, fmt::format("p{}.gguf", k++)), img);
    ASSERT_FALSE(r) << c.drop;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Without v.pre_ln.weight the pre-norm is skipped and its bias not asked for.
  fixture::GgufBuilder b = fixture::tiny_projector_builder(o);
  std::erase_if(b.tensors, [](const auto& t) { return t.name.starts_with("v.pre_ln."); });
  EXPECT_TRUE(clip_tower(open_projector_gguf(b.write_to(dir, "nopre.gguf")).value(), img));

  // A table of 1023 positions is not square.
  fixture::GgufBuilder t = fixture::tiny_projector_builder(o);
  // The old table goes first, so that the file holds just one tensor of this name.
  std::erase_if(t.tensors, [](const auto& x) { return x.name == "v.position_embd.weight"; });
  // 32 * 32 = 1024, so 1023 positions fall one short of a square.
  std::vector<float> table(64 * 1023, 0.0f);
  t.f32_tensor("v.position_embd.weight", {64, 1023}, table);
  auto r = clip_tower(open_projector_gguf(t.write_to(dir, "table.gguf")).value(), img);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "position_embd is not square");

  // 18 leaves 2 over when divided by 4, while 16 divides evenly, so the width alone causes the
  // refusal.
  PreparedImage odd{std::vector<float>(18 * 16 * 3, 0.0f), 18, 16};
  auto bad = clip_tower(without("nothing", "all.gguf"), odd);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "image 18x16 is not aligned to 4");
}

TEST(ClipTower, DebugLines) {
  TempDir dir;
  const VisionProjector p = open_projector_gguf(fixture::write_tiny_projector(dir, {})).value();
  PreparedImage img{std::vector<float>(8 * 8 * 3, 0.25f), 8, 8};
  testing::internal::CaptureStderr();
  ASSERT_TRUE(clip_tower(p, img));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Being set is enough to turn the lines on, even with an empty value. The silent run must come
  // before this, and the tower has to look at the variable anew on each call: a setting remembered
  // from the first run would fail the test.
  fixture::ScopedEnv debug("TORVEX_VISION_DEBUG", "");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(clip_tower(p, img));
  const std::string err = testing::internal::GetCapturedStderr();
  // rfind with position 0 matches only at the start, so this line must be the very first output.
  EXPECT_EQ(err.rfind("inp_pos_emb sum = ", 0), 0u) << err;
  EXPECT_NE(err.find("\ninp_pos_emb row0 first3 = ["), std::string::npos) << err;
  EXPECT_NE(err.find("] last3 = ["), std::string::npos) << err;
}

TEST(ClipTower, RopeTurnsByRowThenColumn) {
  // hd = 8: half 4, sec 2; pairs 0, 1 turn by the patch row, 2, 3 by the column.
  // Token 5 with m = 2, mw = 3: dx 1, dy 0, b 1: column 3, row 0.
  std::vector<float> row(8);
  for (int i = 0; i < 8; ++i) row[i] = static_cast<float>(i + 1);
  std::vector<float> turned = row;
  rope_vision(turned, 5, 2, 3, 8, 10000.0f);
  EXPECT_EQ(turned[0], row[0]);  // row 0: no turn
  EXPECT_EQ(turned[1], row[1]);
  // ts = 10000^(-1/2) = 0.01, so at column 3 pair 2 turns by 3 and pair 3 by 0.03 radians.
  const float ts = std::pow(10000.0f, -2.0f / 4.0f);
  const float a2 = std::pow(ts, 0.0f) * 3.0f, a3 = std::pow(ts, 1.0f) * 3.0f;
  // Value i is paired with value i + 4, half a head away, not with its neighbour: 2 goes with 6
  // and 3 with 7.
  EXPECT_FLOAT_EQ(turned[2], std::cos(a2) * row[2] - std::sin(a2) * row[6]);
  EXPECT_FLOAT_EQ(turned[7], row[3] * std::sin(a3) + std::cos(a3) * row[7]);
  // A token at row 1, column 0 turns only the row pairs.
  std::vector<float> t2 = row;
  // Token 2 is the third of the first 2 x 2 block, which is filled row by row: dx 0, dy 1.
  rope_vision(t2, 2, 2, 3, 8, 10000.0f);
  EXPECT_NE(t2[0], row[0]);
  EXPECT_EQ(t2[2], row[2]);
}

TEST(ClipTower, GridResize) {
  // Same size: a copy. Enlarging a 2 x 1 grid of one channel to 4 x 1
  // interpolates; reducing 4 x 1 to 2 x 1 averages pairs.
  std::vector<float> two = {0.0f, 4.0f};
  EXPECT_EQ(resize_bilinear_grid(two, 1, 2, 1, 2, 1), two);
  auto four = resize_bilinear_grid(two, 1, 2, 1, 4, 1);
  // Samples sit at pixel centres: output i reads source position (i + 0.5) / 2 - 0.5, that is
  // -0.25, 0.25, 0.75 and 1.25. The outer two are held at the edge values 0 and 4.
  EXPECT_EQ(four, (std::vector<float>{0.0f, 1.0f, 3.0f, 4.0f}));
  std::vector<float> src = {0.0f, 2.0f, 4.0f, 6.0f};
  auto half = resize_bilinear_grid(src, 1, 4, 1, 2, 1);
  // When reducing, the triangle filter widens by the factor 2. Output 0 is centred at 1.0 and the
  // first three source centres lie 0.5, 0.5 and 1.5 away, giving weights 0.75, 0.75 and 0.25;
  // dividing by their sum gives 2.5 / 1.75.
  EXPECT_FLOAT_EQ(half[0], (0.0f * 0.75f + 2.0f * 0.75f + 4.0f * 0.25f) / 1.75f);
}


TEST(OtherTowers, MatchTheReference) {
  if (!fixture::numpy_available()) GTEST_SKIP() << "no python3-numpy";
  struct Case {
    std::string type;
    QuantType matrix;
    std::uint32_t w, h;
    bool extras;  // gemma4v: std tensors; inkling2v: layer scales
  } cases[] = {
      {"gemma4v", QuantType::F32, 25, 19, true},
      {"gemma4v", QuantType::F16, 18, 30, false},
      {"gemma4uv", QuantType::F32, 26, 14, true},
      {"inkling2v", QuantType::F32, 21, 13, true},   // padded, not resized
      {"inkling2v", QuantType::Q8_0, 40, 40, false},  // resized to the bound, then padded
  };
  for (const auto& c : cases) {
    TinyProjectorOptions o;
    o.type = c.type;
    o.matrix_type = c.matrix;
    o.std_tensors = c.extras;
    o.layer_scales = c.extras;
    o.merge = c.type == "inkling2v" ? 2 : 3;
    o.pos_side = c.type == "inkling2v" ? 3 : 16;
    // Only the F16 case of gemma4v runs with SiLU; the others use GELU.
    o.use_gelu = c.type != "gemma4v" || c.matrix == QuantType::F32;
    o.use_silu = !o.use_gelu;
    check_against_reference(o, c.w, c.h, fmt::format("{} {}", c.type, quant_type_name(c.matrix)));
  }
}

TEST(OtherTowers, Refusals) {
  TempDir dir;
  auto open = [&](TinyProjectorOptions o, const std::string& drop, const std::string& name) {
    fixture::GgufBuilder b = fixture::tiny_projector_builder(o);
    std::erase_if(b.tensors, [&](const auto& t) { return t.name == drop; });
    return open_projector_gguf(b.write_to(dir, name)).value();
  };
  TinyProjectorOptions ink;
  ink.type = "inkling2v";
  ink.merge = 1;
  PreparedImage img{std::vector<float>(8 * 8 * 3, 0.1f), 8, 8};
  auto r = inkling2v_tower(open(ink, "", "i1.gguf"), img);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "inkling2v: spatial_merge_size must be > 1");

  TinyProjectorOptions uv;
  uv.type = "gemma4uv";
  uv.merge = 3;
  uv.pos_side = 4;
  // With patches merged 3 x 3 this is a small valid picture of 2 x 1 output cells at 6 pixels a
  // cell, used where the refusal must come from a missing tensor and not from the size.
  PreparedImage six{std::vector<float>(12 * 6 * 3, 0.1f), 12, 6};
  r = gemma4uv_encode(open(uv, "v.patch_norm.2.bias", "u1.gguf"), six);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "missing tensor v.patch_norm.2.bias");
  PreparedImage wide{std::vector<float>(30 * 6 * 3, 0.1f), 30, 6};  // 5 patch columns, a table of 4
  r = gemma4uv_encode(open(uv, "", "u2.gguf"), wide);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("larger than the position table"), std::string::npos) << r.error().message();

  TinyProjectorOptions g4;
  g4.type = "gemma4v";
  g4.merge = 3;
  g4.pos_side = 12;
  r = gemma4_vision_tower(open(g4, "v.blk.1.ffn_up.weight", "g1.gguf"), six);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "missing tensor v.blk.1.ffn_up.weight");
  // Debug lines: the per-block ones come from block 0 only.
  fixture::ScopedEnv debug("TORVEX_VISION_DEBUG", "");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(gemma4_vision_tower(open(g4, "", "g2.gguf"), six));
  const std::string err = testing::internal::GetCapturedStderr();
  // The first and last match coincide as long as the line is not repeated by a later block.
  EXPECT_EQ(err.find("g4 ln1 sum = "), err.rfind("g4 ln1 sum = ")) << err;
  for (const char* line : {"g4 inp sum = ", "g4 pos sum = ", "g4 vit sum = ", "g4 std sum = ", "g4 row0 first3 = ["})
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
}

TEST(OtherTowers, PositionGridAndRope) {
  // A 2 x 2 grid spread over 4 x 4: column 0 takes only source column 0,
  // column 1 takes 0.75 of column 0 and 0.25 of column 1.
  const std::vector<float> src = {0.0f, 4.0f, 0.0f, 4.0f};
  auto out = interpolate_pos_grid(src, 1, 2, 2, 4, 4);
  EXPECT_EQ(out[0], 0.0f);
  // Output column 1 reads source position 1.5 * 2 / 4 - 0.5 = 0.25, so it is 0.75 * 0 + 0.25 * 4 =
  // 1.
  EXPECT_EQ(out[1], 1.0f);
  EXPECT_EQ(out[3], 4.0f);
  EXPECT_EQ(interpolate_pos_grid(src, 1, 2, 2, 2, 2), src);
  // hd 6: pairs (0, 1) and (3, 4) turn, 2 and 5 stay; the class token stays.
  std::vector<float> x(3 * 6);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i + 1);
  auto y = x;
  inkling2v_rope(y, 6, 2, 6);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(y[i], x[i]);
  EXPECT_NE(y[6], x[6]);  // patch (0, 0) turns by theta: positions count from 1
  EXPECT_EQ(y[6 + 2], x[6 + 2]);
  EXPECT_EQ(y[6 + 5], x[6 + 5]);
  // Here neighbours form a pair, unlike in rope_vision. The first patch is at position 1 and its
  // first pair has frequency 1, so 7 and 8 turn by one radian.
  EXPECT_FLOAT_EQ(y[6], std::cos(1.0f) * x[6] - std::sin(1.0f) * x[7]);
}

}  // namespace
}  // namespace torvex

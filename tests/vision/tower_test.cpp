#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "support/random.hpp"
#include "support/tiny_projector.hpp"
#include "vision/clip_tower.hpp"
#include "vision/encode.hpp"
#include "vision/tower_reference.hpp"

namespace torvex {
namespace {

using fixture::TempDir;
using fixture::TinyProjectorOptions;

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
    double big = 1e-6;
    for (double v : want[r]) big = std::max(big, std::fabs(v));
    for (std::size_t i = 0; i < got[r].size(); ++i)
      ASSERT_NEAR(got[r][i], want[r][i], 1e-4 * big) << what << " row " << r << " value " << i;
  }
}

void check_against_reference(const TinyProjectorOptions& o, std::uint32_t w, std::uint32_t h, const std::string& what) {
  TempDir dir;
  const std::string path = fixture::write_tiny_projector(dir, o);
  auto p = open_projector_gguf(path);
  ASSERT_TRUE(p) << fmt::format("{:#}", p.error());
  const DecodedImage img{w, h, random_rgb(w, h, 11)};
  auto prepared = prepare_image(p->hparams, img);
  ASSERT_TRUE(prepared);
  auto got = preprocess_image(*p, img);
  ASSERT_TRUE(got) << fmt::format("{:#}", got.error());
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
  std::erase_if(t.tensors, [](const auto& x) { return x.name == "v.position_embd.weight"; });
  std::vector<float> table(64 * 1023, 0.0f);
  t.f32_tensor("v.position_embd.weight", {64, 1023}, table);
  auto r = clip_tower(open_projector_gguf(t.write_to(dir, "table.gguf")).value(), img);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "position_embd is not square");

  PreparedImage odd{std::vector<float>(18 * 16 * 3, 0.0f), 18, 16};
  auto bad = clip_tower(without("nothing", "all.gguf"), odd);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "image 18x16 is not aligned to 4");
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
  const float ts = std::pow(10000.0f, -2.0f / 4.0f);
  const float a2 = std::pow(ts, 0.0f) * 3.0f, a3 = std::pow(ts, 1.0f) * 3.0f;
  EXPECT_FLOAT_EQ(turned[2], std::cos(a2) * row[2] - std::sin(a2) * row[6]);
  EXPECT_FLOAT_EQ(turned[7], row[3] * std::sin(a3) + std::cos(a3) * row[7]);
  // A token at row 1, column 0 turns only the row pairs.
  std::vector<float> t2 = row;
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
  EXPECT_EQ(four, (std::vector<float>{0.0f, 1.0f, 3.0f, 4.0f}));
  std::vector<float> src = {0.0f, 2.0f, 4.0f, 6.0f};
  auto half = resize_bilinear_grid(src, 1, 4, 1, 2, 1);
  EXPECT_FLOAT_EQ(half[0], (0.0f * 0.75f + 2.0f * 0.75f + 4.0f * 0.25f) / 1.75f);
}

}  // namespace
}  // namespace torvex

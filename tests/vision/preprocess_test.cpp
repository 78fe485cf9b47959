/*
 * Pins down how an image gets from decoded RGB bytes to normalised floats and a patch grid. Sizes
 * are first rounded to a multiple of patch size times merge size within pixel limits, then pixels
 * are resized or padded and normalised, and the grid is counted from the resulting size. Two
 * parameter sets cover the two policies, stretching to the target size and padding up to it.
 */
#include "vision/preprocess.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace torvex {
namespace {

TEST(SmartResize, Examples) {
  // Input sides, rounding factor, pixel limits and expected sides. Shrinking rounds down to stay
  // under the maximum: 4000x3000 scales to about 2365x1774, then to 73 * 32 and 55 * 32. Growing
  // rounds up to reach the minimum: 50x40 scales to about 101x81, then to 4 * 32 and 3 * 32.
  struct Case {
    std::uint64_t a, b, factor, min, max, want_a, want_b;
  } cases[] = {
      {1360, 784, 32, 8192, 4194304, 1376, 800},   // 42.5 and 24.5 round up
      {1920, 1080, 32, 8192, 4194304, 1920, 1088},
      {4000, 3000, 32, 8192, 4194304, 2336, 1760},  // shrinks
      {50, 40, 32, 8192, 4194304, 128, 96},         // grows
      {1, 1, 32, 8192, 4194304, 96, 96},
      {0, 500, 32, 8192, 4194304, 32, 32},
      {1920, 1080, 48, 92160, 645120, 1056, 576},
      {64, 64, 32, 4096, 4096, 64, 64},   // area equal to both bounds stays
      {640, 480, 32, 0, 0, 32, 32},       // max 0 shrinks everything
      {10, 10, 0, 0, 1000, 10, 10},       // factor 0 counts as 1
      {300, 200, 28, 0, 3211264, 308, 196},
  };
  for (const auto& c : cases) {
    auto [a, b] = smart_resize(c.a, c.b, c.factor, c.min, c.max);
    EXPECT_EQ(a, c.want_a) << c.a << "x" << c.b << " factor " << c.factor;
    EXPECT_EQ(b, c.want_b) << c.a << "x" << c.b << " factor " << c.factor;
  }
}

TEST(ResizeBilinear, CornerAlignedSampling) {
  DecodedImage two{2, 1, {0, 10, 20, 255, 100, 200}};
  // Corner alignment maps the three outputs to source positions 0, 0.5 and 1, so the middle red is
  // 127.5, rounded to 128. A single output column samples position 0.
  DecodedImage three = resize_bilinear_rgb(two, 3, 1);
  EXPECT_EQ(three.pixels, (std::vector<std::uint8_t>{0, 10, 20, 128, 55, 110, 255, 100, 200}));
  EXPECT_EQ(resize_bilinear_rgb(two, 1, 1).pixels, (std::vector<std::uint8_t>{0, 10, 20}));
  EXPECT_EQ(resize_bilinear_rgb(two, 2, 1).pixels, two.pixels);
  // 2 x 2 to 3 x 3: the centre is the mean of the four corners.
  DecodedImage sq{2, 2, {0, 0, 0, 100, 0, 0, 0, 0, 0, 100, 0, 0}};
  DecodedImage big = resize_bilinear_rgb(sq, 3, 3);
  EXPECT_EQ(big.pixels[(1 * 3 + 1) * 3], 50);
  EXPECT_EQ(big.pixels[(2 * 3 + 2) * 3], 100);
}

TEST(Normalize, ValuesAndSizeCheck) {
  std::vector<std::uint8_t> px = {0, 255, 51};
  // Bytes are divided by 255 before mean and deviation apply: 0 gives -1, 255 gives 1 and 51 gives
  // (0.2 - 0.5) / 0.5 = -0.6.
  auto r = normalize_rgb(1, 1, px, {0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->values[0], -1.0f);
  EXPECT_EQ(r->values[1], 1.0f);
  EXPECT_FLOAT_EQ(r->values[2], (51.0f / 255.0f - 0.5f) / 0.5f);
  std::vector<std::uint8_t> hundred(100);
  // A 6x6 RGB image needs 6 * 6 * 3 = 108 bytes, so 100 must be refused.
  auto bad = normalize_rgb(6, 6, hundred, {}, {1, 1, 1});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "image buffer has 100 bytes for 6x6");
}

// Patch size 16 and merge 2 make the rounding factor 32.
ClipHparams qwen_like() {
  ClipHparams hp;
  hp.projector_type = ProjectorType::Qwen3vlMerger;
  hp.patch_size = 16;
  hp.spatial_merge_size = 2;
  hp.image_min_pixels = 8192;
  hp.image_max_pixels = 4194304;
  hp.image_mean = {0.5f, 0.5f, 0.5f};
  hp.image_std = {0.5f, 0.5f, 0.5f};
  return hp;
}

// Patch size 14 with the inherited merge of 2 makes the factor 28.
ClipHparams inkling_like() {
  ClipHparams hp = qwen_like();
  hp.projector_type = ProjectorType::Inkling2v;
  hp.patch_size = 14;
  hp.image_min_pixels = 999999;  // plays no part
  hp.image_max_pixels = 3211264;
  return hp;
}

DecodedImage solid(std::uint32_t w, std::uint32_t h, std::uint8_t v) {
  // Widening one side to size_t first keeps the byte count from wrapping in 32-bit arithmetic.
  return DecodedImage{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3, v)};
}

TEST(PrepareImage, ResizesNormalisesAndGrids) {
  const ClipHparams hp = qwen_like();
  auto p = prepare_image(hp, solid(50, 40, 255));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->width, 128u);
  EXPECT_EQ(p->height, 96u);
  EXPECT_EQ(p->values.size(), 128u * 96 * 3);
  EXPECT_EQ(p->values[7], 1.0f);
  auto grid = image_grid(hp, p->width, p->height);
  ASSERT_TRUE(grid);
  EXPECT_EQ(*grid, (std::pair<std::uint64_t, std::uint64_t>{4, 3}));
  // The grid call applies the resize rule itself: 1920x1080 becomes 1920x1088, which is 60 by 34
  // blocks of 32.
  auto g2 = image_grid(hp, 1920, 1080);
  ASSERT_TRUE(g2);
  EXPECT_EQ(*g2, (std::pair<std::uint64_t, std::uint64_t>{60, 34}));
}

TEST(PrepareImage, InklingPadsInsteadOfStretching) {
  const ClipHparams hp = inkling_like();
  DecodedImage img = solid(1000, 700, 0);
  img.pixels[((699 * 1000) + 999) * 3] = 255;  // bottom-right red
  auto p = prepare_image(hp, img);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->width, 1008u);
  EXPECT_EQ(p->height, 700u);
  const float black = (0.0f - 255.0f * 0.5f) / (255.0f * 0.5f);
  // Padding acts like a byte value of -1, just below black, so padded pixels stay distinct from
  // real black ones.
  const float pad = (-1.0f - 255.0f * 0.5f) / (255.0f * 0.5f);
  EXPECT_EQ(p->values[0], black);
  // The marked source pixel keeps its row and column, but the row stride is now 1008 instead of
  // 1000.
  EXPECT_EQ(p->values[(699 * 1008 + 999) * 3], 1.0f);
  for (std::uint32_t x = 1000; x < 1008; ++x) EXPECT_EQ(p->values[(5 * 1008 + x) * 3 + 1], pad) << x;
  EXPECT_NEAR(pad, -1.0078431f, 1e-6f);
  auto grid = image_grid(hp, 1000, 700);
  ASSERT_TRUE(grid);
  EXPECT_EQ(*grid, (std::pair<std::uint64_t, std::uint64_t>{36, 25}));
  auto big_grid = image_grid(hp, 4000, 3000);
  ASSERT_TRUE(big_grid);
  EXPECT_EQ(*big_grid, (std::pair<std::uint64_t, std::uint64_t>{2044 / 28, 1540 / 28}));

  // Above the pixel limit the image is scaled down first: about 2069x1552 becomes 73 * 28 = 2044
  // by 55 * 28 = 1540.
  auto shrunk = prepare_image(hp, solid(4000, 3000, 9));
  ASSERT_TRUE(shrunk);
  EXPECT_EQ(shrunk->width, 2044u);
  EXPECT_EQ(shrunk->height, 1540u);

  ClipHparams unbounded = hp;
  // Here a maximum of 0 means no limit, so both sides are only padded up: 3000 to 108 * 28 and
  // 2000 to 72 * 28.
  unbounded.image_max_pixels = 0;
  auto kept = prepare_image(unbounded, solid(3000, 2000, 9));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->width, 3024u);
  EXPECT_EQ(kept->height, 2016u);
}

TEST(MergeGrid, AlignmentAndSize) {
  ClipHparams hp;
  hp.patch_size = 48;
  hp.spatial_merge_size = 1;
  // The pixel values are left empty, since the grid is worked out from the dimensions alone.
  PreparedImage p{{}, 100, 48};
  auto r = merge_grid(hp, p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "image 100x48 is not aligned to 48");
  // 0 is a multiple of 48 and passes the alignment test, so a separate check has to catch it.
  p.width = 0;
  r = merge_grid(hp, p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "image 0x48 is too small for the 1x1 merge");
  hp.patch_size = 16;
  hp.spatial_merge_size = 2;
  p = PreparedImage{{}, 96, 64};
  r = merge_grid(hp, p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->patches_w, 6u);
  EXPECT_EQ(r->patches_h, 4u);
  EXPECT_EQ(r->merged_w, 3u);
  EXPECT_EQ(r->merged_h, 2u);
  // A merge size of 0 must return an error instead of reaching a division.
  hp.spatial_merge_size = 0;
  EXPECT_FALSE(merge_grid(hp, p));
}

}  // namespace
}  // namespace torvex

/*
 * Expands short hand-made prompts with expand_vision_prompt and compares tokens, four-part
 * positions and image spans with values worked out by hand. Grids are pairs of width then height,
 * used up in prompt order, one for each VS that is followed by IP. The last test hands an expanded
 * prompt on to mark_image_tokens, which finds the images through the spans.
 */
#include "vision/splice.hpp"

#include <gtest/gtest.h>

namespace torvex {
namespace {

using P = std::array<std::int32_t, 4>;
using Grids = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
constexpr std::uint32_t A = 1, B = 2, VS = 10, IP = 11, VE = 12;

TEST(ExpandVisionPrompt, OneImage) {
  const std::vector<std::uint32_t> in = {A, VS, IP, VE, B};
  const Grids grids = {{3, 2}};
  auto r = expand_vision_prompt(in, VS, VE, grids, IP);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->tokens, (std::vector<std::uint32_t>{A, VS, IP, IP, IP, IP, IP, IP, VE, B}));
  // The image starts at base 2, and the patch at row r, column c gets {2, 2 + r, 2 + c, 0}, so the
  // last one is {2, 3, 4, 0}. Text resumes at 2 + max(3, 2) = 5, not at 2 + 6.
  EXPECT_EQ(r->positions, (std::vector<P>{{0, 0, 0, 0}, {1, 1, 1, 1}, {2, 2, 2, 0}, {2, 2, 3, 0}, {2, 2, 4, 0},
                                          {2, 3, 2, 0}, {2, 3, 3, 0}, {2, 3, 4, 0}, {5, 5, 5, 5}, {6, 6, 6, 6}}));
  EXPECT_EQ(r->next_position, 7);
  ASSERT_EQ(r->spans.size(), 1u);
  EXPECT_EQ(r->spans[0].first, 2u);
  EXPECT_EQ(r->spans[0].grid_w, 3u);
  EXPECT_EQ(r->spans[0].grid_h, 2u);
}

TEST(ExpandVisionPrompt, TwoImagesInARowAndShapes) {
  const std::vector<std::uint32_t> in = {VS, IP, VS, IP};
  const Grids grids = {{2, 2}, {1, 1}};
  auto r = expand_vision_prompt(in, VS, VE, grids, IP);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->positions, (std::vector<P>{{0, 0, 0, 0}, {1, 1, 1, 0}, {1, 1, 2, 0}, {1, 2, 1, 0}, {1, 2, 2, 0},
                                          {3, 3, 3, 3}, {4, 4, 4, 0}}));
  EXPECT_EQ(r->next_position, 5);
  ASSERT_EQ(r->spans.size(), 2u);
  EXPECT_EQ(r->spans[1].first, 6u);
  for (const Grids& g : {Grids{{4, 1}}, Grids{{1, 4}}}) {
    const std::vector<std::uint32_t> one = {A, VS, IP, B};
    auto w = expand_vision_prompt(one, VS, VE, g, IP);
    ASSERT_TRUE(w);
    // A is at 0, VS at 1 and the image base is 2, so B lands on 2 + 4 = 6 whichever side is the
    // long one.
    EXPECT_EQ(w->positions.back()[0], 1 + 5);
  }
  // An image-pad token without a vision-start stays one ordinary token.
  const std::vector<std::uint32_t> lone = {A, IP, B};
  auto plain = expand_vision_prompt(lone, VS, VE, {}, IP);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->tokens, lone);
  EXPECT_EQ(plain->next_position, 3);
}

TEST(ExpandVisionPrompt, Errors) {
  struct Case {
    std::vector<std::uint32_t> tokens;
    Grids grids;
    std::string message;
  } cases[] = {
      {{A, VS}, {{1, 1}}, "vision_start without image_pad"},
      {{VS, A}, {{1, 1}}, "vision_start is followed by 1, expected image_pad 11"},
      {{VS, IP, VS, IP}, {{1, 1}}, "prompt has more images than --image"},
      {{A}, {{1, 1}}, "1 image grid(s) unused"},
      {{VS, IP}, {{0, 3}}, "image grid is empty"},
  };
  for (const auto& c : cases) {
    auto r = expand_vision_prompt(c.tokens, VS, VE, c.grids, IP);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(MarkImageTokens, Tags) {
  const std::vector<std::uint32_t> in = {A, VS, IP, VE, VS, IP};
  const Grids grids = {{2, 1}, {1, 1}};
  auto p = expand_vision_prompt(in, VS, VE, grids, IP).value();
  // The expected marks are the two key halves XORed, with the top bit set: 1 ^ 2 = 3 and 7 ^ 7 =
  // 0. The third key has no image and changes nothing.
  const std::vector<std::uint64_t> keys = {(std::uint64_t{1} << 32) | 2, (std::uint64_t{7} << 32) | 7, 99};
  auto marked = mark_image_tokens(p, keys);
  EXPECT_EQ(marked[2], 3u + 0x80000000u);
  // Only the first token of a span carries the mark.
  EXPECT_EQ(marked[3], IP);
  EXPECT_EQ(marked[p.spans[1].first], 0x80000000u);
  // With one key for two images, the second image keeps its plain pad token.
  EXPECT_EQ(mark_image_tokens(p, std::span<const std::uint64_t>(keys).first(1))[p.spans[1].first], IP);
}

}  // namespace
}  // namespace torvex

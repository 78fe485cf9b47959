/*
 * Rewrites a prompt in one pass, pairing each vision-start token with the next grid in order and
 * carrying a running position through text and images. The recorded spans are what
 * mark_image_tokens later uses to find each image's first pad, so it needs the prompt that the
 * expansion produced.
 */
#include "vision/splice.hpp"

#include <algorithm>

namespace torvex {

Result<VisionPrompt> expand_vision_prompt(std::span<const std::uint32_t> tokens, std::uint32_t vs, std::uint32_t,
                                          std::span<const std::pair<std::uint64_t, std::uint64_t>> grids,
                                          std::uint32_t ip) {
  VisionPrompt out;
  std::int64_t p = 0;
  std::size_t next_grid = 0;
  auto pos = [](std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t d) {
    return std::array<std::int32_t, 4>{static_cast<std::int32_t>(a), static_cast<std::int32_t>(b),
                                       static_cast<std::int32_t>(c), static_cast<std::int32_t>(d)};
  };
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::uint32_t t = tokens[i];
    if (t != vs) {
      out.tokens.push_back(t);
      out.positions.push_back(pos(p, p, p, p));
      ++p;
      continue;
    }
    // Starts and grids must match one to one: too few grids fails here, leftover ones after the
    // loop.
    if (next_grid == grids.size()) return fail("prompt has more images than --image");
    const auto [w, h] = grids[next_grid];
    if (w == 0 || h == 0) return fail("image grid is empty");
    out.tokens.push_back(t);
    out.positions.push_back(pos(p, p, p, p));
    if (i + 1 == tokens.size()) return fail("vision_start without image_pad");
    if (tokens[i + 1] != ip) return fail("vision_start is followed by {}, expected image_pad {}", tokens[i + 1], ip);
    ++next_grid;
    // The image's positions begin right after its vision-start token; time stays at s for all its
    // pads.
    const std::int64_t s = p + 1;
    // Must be recorded before the pads are pushed, so that the size is the index of the first pad.
    out.spans.push_back(ImageSpan{out.tokens.size(), w, h});
    for (std::uint64_t k = 0; k < w * h; ++k) {
      out.tokens.push_back(ip);
      out.positions.push_back(pos(s, s + static_cast<std::int64_t>(k / w), s + static_cast<std::int64_t>(k % w), 0));
    }
    // Moves on by the longer side, not by the token count. A 3x2 grid after a start at 5 has s =
    // 6, rows 6 to 7, columns 6 to 8, and the next token gets 9 although six pads were added.
    p = s + static_cast<std::int64_t>(std::max(w, h));
    ++i;  // past the image-pad token
  }
  if (next_grid < grids.size()) return fail("{} image grid(s) unused", grids.size() - next_grid);
  out.next_position = static_cast<std::int32_t>(p);
  return out;
}

// Key 0x0000000100000002 gives 1 XOR 2 = 3, hence 0x80000003. The set top bit keeps tags apart
// from token ids below 2^31.
std::uint32_t image_tag(std::uint64_t key) {
  return static_cast<std::uint32_t>((key >> 32) ^ key) | 0x80000000u;
}

std::vector<std::uint32_t> mark_image_tokens(const VisionPrompt& prompt, std::span<const std::uint64_t> keys) {
  std::vector<std::uint32_t> out = prompt.tokens;
  // Spans without a key keep their pad token, and surplus keys are ignored.
  const std::size_t n = std::min(prompt.spans.size(), keys.size());
  for (std::size_t i = 0; i < n; ++i) out[prompt.spans[i].first] = image_tag(keys[i]);
  return out;
}

}  // namespace torvex

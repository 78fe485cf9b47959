// The splice of images into a tokenized prompt: each vision-start token
// followed by one image-pad token grows into grid_w x grid_h image-pad tokens
// with (time, row, column, 0) positions; the image tags that let a prompt
// cache tell images apart.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "vision/vision_prompt.hpp"

namespace torvex {

Result<VisionPrompt> expand_vision_prompt(std::span<const std::uint32_t> tokens, std::uint32_t vision_start,
                                          std::uint32_t vision_end,
                                          std::span<const std::pair<std::uint64_t, std::uint64_t>> grids,
                                          std::uint32_t image_pad);
// The upper 32 bits of the key XOR its lower 32 bits, with bit 31 set.
std::uint32_t image_tag(std::uint64_t key);
// The tokens with the first token of span i replaced by the tag of key i.
std::vector<std::uint32_t> mark_image_tokens(const VisionPrompt& prompt, std::span<const std::uint64_t> keys);

}  // namespace torvex

// Prompts with images on the GPU model: text runs through the prefill
// driver, image rows in place of their tokens' embeddings through the chunk
// pass (rows whose rotary sections each take their own position component,
// coalesced into a position plan) or one at a time through the decode step,
// and the prompt's prefix reused as for text prompts, each image told apart
// by its content.
//
//   auto [logits, reused] = TRY(gpu_prefill_with_images(m, prompt, images, keep, no_between_chunks()));
//
// Used by the thread that owns the model.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "gpu_model/gpu_model.hpp"
#include "gpu_model/prefill.hpp"
#include "model/vision_forward.hpp"

namespace torvex {

// The content key of an image: a hash of its grid and its embedding rows'
// bits, so two images share a key only when their rows are the same.
std::uint64_t image_content_key(const ImageSpan& span, std::span<const std::vector<float>> rows);

// The prompt's tokens with every image row's token replaced by a tag of its
// image's content key (31 bits of the key, turned by 31 bits per row, with
// the top bit set): a prefix holding image rows matches another prompt's
// only where the images' rows are the same. `keys` holds one key per span.
std::vector<std::uint32_t> tag_image_rows(const VisionPrompt& prompt, std::span<const std::uint64_t> keys);

// The first steps of an image prompt: the rows checked against the prompt
// and the model ("an empty prompt" for no tokens), the rows pass's table
// cleared, the draft heads and draft child dropped for good. Returns the
// prompt's tokens tagged by tag_image_rows with the images' content keys.
Result<std::vector<std::uint32_t>> begin_image_prompt(GpuModel& model, const VisionPrompt& prompt,
                                                      std::span<const std::vector<std::vector<float>>> images);
// After the whole prompt: the sequence's tokens are the tagged ones and the
// decode steps go on at the prompt's next position on every shard.
void end_image_prompt(GpuModel& model, const VisionPrompt& prompt, std::vector<std::uint32_t> tagged);

// A checked prompt with images (`images`: one list of rows per span) on the
// current slot: the longest kept prefix of the tagged tokens within the
// first min(keep, length - 1) is reused, the rest read (the first `keep`
// positions then kept in the device snapshot), and the decode steps go on
// at the prompt's next position. The draft heads and draft child are
// dropped for good. Returns the last logits and the reused positions.
Result<std::pair<std::vector<float>, std::uint64_t>> gpu_prefill_with_images(
    GpuModel& model, const VisionPrompt& prompt, std::span<const std::vector<std::vector<float>>> images,
    std::uint64_t keep, const BetweenChunks& between);

// Positions [start, end) of the prompt: text runs through gpu_prefill,
// image rows in batches of the plan's capacity (never a span's last row
// within the range) or one at a time, with `between` (then the entry slot
// current again) at most every 64 rows and between batches. Returns the
// logits of the last position (empty when none ran). "context full ({}
// tokens; raise --ctx)" before rows that would pass the context.
Result<std::vector<float>> prefill_vision_range(GpuModel& model, const VisionPrompt& prompt,
                                                std::span<const std::vector<std::vector<float>>> images,
                                                std::uint64_t start, std::uint64_t end, const BetweenChunks& between);

}  // namespace torvex

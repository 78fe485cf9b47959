// A prompt with images through the CPU model, one position at a time: image
// rows stand in for the embeddings of their image-pad tokens and every token
// takes its four-component position.
#pragma once

#include <functional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "model/model.hpp"
#include "vision/vision_prompt.hpp"

namespace torvex {

// The prompt's image rows against its spans and the model's width: one list
// per span, each with at least grid_w x grid_h rows of n_embd values inside
// the prompt, one position per token; the refusal names the image.
Result<void> check_vision_rows(const Model& model, const VisionPrompt& prompt,
                               std::span<const std::vector<std::vector<float>>> images);
// The image row that stands in for token `a` of a checked prompt, or none
// for a text token.
const std::vector<float>* vision_row_of(const VisionPrompt& prompt,
                                        std::span<const std::vector<std::vector<float>>> images, std::size_t a);

// The logits of the last token (empty for an empty prompt); afterwards the
// state continues from next_position in every component. `images` holds one
// list of rows per span, each with at least grid_w x grid_h rows of the
// model's width; anything else is refused before a step runs. `stop`, when
// set, is asked before every token; once it answers true the prefill ends
// with kPrefillCancelled, the state holding the tokens run so far.
Result<std::vector<float>> forward_vision_prompt_cpu(const Model& model, SequenceState& state,
                                                     const VisionPrompt& prompt,
                                                     std::span<const std::vector<std::vector<float>>> images,
                                                     const std::function<bool()>& stop = {});

}  // namespace torvex

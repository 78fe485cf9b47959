/*
 * Runs a prompt token by token through the CPU model, feeding an image row instead of a token
 * embedding wherever an image span covers the position. Rows and spans are checked first, because
 * the lookup then indexes them without comparing against the row count. All steps share one
 * sequence state, so the tokens must run in prompt order.
 */
#include "model/vision_forward.hpp"

#include "base/log.hpp"

namespace torvex {

Result<void> check_vision_rows(const Model& model, const VisionPrompt& prompt,
                               std::span<const std::vector<std::vector<float>>> images) {
  const std::uint64_t width = model.config.n_embd;
  if (images.size() != prompt.spans.size())
    return fail("{} image(s) of rows for {} image span(s) of the prompt", images.size(), prompt.spans.size());
  if (prompt.positions.size() != prompt.tokens.size())
    return fail("{} positions for {} prompt tokens", prompt.positions.size(), prompt.tokens.size());
  for (std::size_t j = 0; j < images.size(); ++j) {
    const ImageSpan& s = prompt.spans[j];
    const std::uint64_t need = s.grid_w * s.grid_h;
    if (images[j].size() < need) return fail("image {} has {} rows for a {}x{} grid", j + 1, images[j].size(), s.grid_w, s.grid_h);
    if (s.first + need > prompt.tokens.size()) return fail("image {} runs past the end of the prompt", j + 1);
    // Only the rows the grid uses are measured; extra rows are accepted and never read.
    for (std::uint64_t r = 0; r < need; ++r)
      if (images[j][r].size() != width)
        return fail("image {} has rows of {} values; the model's embedding width is {}", j + 1, images[j][r].size(), width);
  }
  return {};
}

const std::vector<float>* vision_row_of(const VisionPrompt& prompt,
                                        std::span<const std::vector<std::vector<float>>> images, std::size_t a) {
  for (std::size_t j = 0; j < prompt.spans.size() && j < images.size(); ++j) {
    const ImageSpan& s = prompt.spans[j];
    // A span with first 5 and a 3x2 grid covers tokens 5 to 10, so token 7 takes row 2. Where
    // spans overlap, the earlier one wins.
    if (a >= s.first && a < s.first + s.grid_w * s.grid_h) return &images[j][a - s.first];
  }
  return nullptr;
}

Result<std::vector<float>> forward_vision_prompt_cpu(const Model& model, SequenceState& state,
                                                     const VisionPrompt& prompt,
                                                     std::span<const std::vector<std::vector<float>>> images,
                                                     const std::function<bool()>& stop) {
  TRY(check_vision_rows(model, prompt, images));
  std::vector<float> logits;
  for (std::size_t a = 0; a < prompt.tokens.size(); ++a) {
    if (stop && stop()) return fail(prefill_cancelled_error());
    const std::uint32_t t = prompt.tokens[a];
    std::vector<float> hidden;
    // The row is copied because the step below consumes `hidden`, while the caller's images stay
    // as they are.
    if (const std::vector<float>* image = vision_row_of(prompt, images, a))
      hidden = *image;
    else
      hidden = TRY(embed_token(model, t));
    StepOutput out = TRY(forward_step(model, state, std::move(hidden), RopePosition{prompt.positions[a]}, t));
    logits = std::move(out.logits);
    add_prefill_progress(1);
  }
  // Taken from the prompt, not counted from its tokens. A failed or cancelled run returns before
  // this line.
  state.next_pos = RopePosition::text(prompt.next_position);
  return logits;
}

}  // namespace torvex

/*
 * Turns prompt text and its images into a list of positions, and decides how much of an already
 * computed prompt can be kept. Both tokenizing functions check the image lists, put one image id
 * in the ids per image, and leave it to a shared expansion to swap that id for the image's rows.
 * The resulting list is what the reuse step takes as its items, passing the uncovered tail to the
 * session. Failures travel back as Result, so a mismatch between images and prompt ends the work
 * before any position is returned.
 */
#include "family_chat/prompt_inputs.hpp"

#include <algorithm>

#include "family_chat/family_chat.hpp"

namespace torvex {

using family_chat_detail::split_pieces;

namespace {

std::size_t image_count(const ImagePatches* images) { return images != nullptr ? images->grids.size() : 0; }

// The expansion counts images by their grids but also indexes rows with that count, so unequal
// lists would read past the end of rows.
Result<void> check_image_lists(const ImagePatches* images) {
  if (images != nullptr && images->grids.size() != images->rows.size()) return fail("image count mismatch");
  return {};
}

Result<std::uint32_t> required_token(const ModelTokenizer& tokenizer, std::string_view text) {
  const std::optional<std::uint32_t> id = tokenizer.token_id(text);
  if (!id) return fail("tokenizer has no {}", text);
  return *id;
}

}  // namespace

Result<std::vector<PromptPosition>> expand_image_positions(std::span<const std::uint32_t> ids,
                                                           std::uint32_t image_id, const ImagePatches* images) {
  const std::size_t n = image_count(images);
  // Every image that fills its slot has as many rows as positions, so the
  // rows bound the list (a grid is never trusted for a size).
  std::size_t total = ids.size();
  // The sum also counts the image ids that get replaced, so it is slightly high: 5 ids with one
  // image of 3 rows reserve 8 and use 7.
  for (std::size_t j = 0; j < n; ++j) total += images->rows[j].size();
  std::vector<PromptPosition> out;
  out.reserve(total);
  std::size_t j = 0;
  for (const std::uint32_t id : ids) {
    // Once the images are used up, a further image id is kept as an ordinary token with no row.
    if (id != image_id || j >= n) {
      out.push_back({id, {}});
      continue;
    }
    const auto& grid = images->grids[j];
    const auto& rows = images->rows[j];
    // The product is taken in 128 bits because it can wrap in 64: a grid of 2^32 by 2^32 would
    // come out as 0 and match an empty row list.
    const unsigned __int128 tokens = static_cast<unsigned __int128>(grid[0]) * grid[1];
    if (tokens != rows.size()) {
      // A product too large for 64 bits is reported as its two factors, since the cast in the
      // message below would cut it.
      if (tokens > UINT64_MAX) return fail("image {}: {} rows for {}x{} tokens", j, rows.size(), grid[0], grid[1]);
      return fail("image {}: {} rows for {} tokens", j, rows.size(), static_cast<std::uint64_t>(tokens));
    }
    for (const std::vector<float>& row : rows) out.push_back({image_id, row});
    ++j;
  }
  // Images without a slot in the ids are an error, as the model would otherwise run without them
  // unnoticed.
  if (j != n) return fail("used {} of {} image(s)", j, n);
  return out;
}

Result<std::vector<Gemma4Input>> gemma4_tokenize_with_images(const ModelTokenizer& tokenizer,
                                                             std::string_view prompt, const ImagePatches* images) {
  TRY(check_image_lists(images));
  const std::size_t n = image_count(images);
  const std::uint32_t open = TRY(required_token(tokenizer, "<|image>"));
  const std::uint32_t image = TRY(required_token(tokenizer, "<|image|>"));
  const std::uint32_t close = TRY(required_token(tokenizer, "<image|>"));
  const std::vector<std::string_view> pieces = split_pieces(prompt, "<image>");
  const std::size_t markers = pieces.size() - 1;
  // Zero markers is allowed with any number of images, since they then go in front. Once markers
  // appear, their number has to match, so a marker without images fails too.
  if (markers != 0 && markers != n)
    return fail("prompt has {} <image> placeholder(s) for {} image(s)", markers, n);
  // The braces make a list holding the one id 2; parentheses would make two zeros.
  std::vector<std::uint32_t> ids{2};
  const auto append_image = [&] { ids.insert(ids.end(), {open, image, close}); };
  if (markers == 0) {
    for (std::size_t i = 0; i < n; ++i) append_image();
    const std::vector<std::uint32_t> text = TRY(tokenizer.encode(prompt));
    ids.insert(ids.end(), text.begin(), text.end());
  } else {
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      if (k > 0) append_image();
      // The pieces are encoded one by one, so the marker text itself is not tokenized and no token
      // can span an image.
      const std::vector<std::uint32_t> text = TRY(tokenizer.encode(pieces[k]));
      ids.insert(ids.end(), text.begin(), text.end());
    }
  }
  return expand_image_positions(ids, image, images);
}

Result<std::vector<Inkling2Input>> inkling2_tokenize_with_images(const ModelTokenizer& tokenizer,
                                                                 std::string_view prompt,
                                                                 const ImagePatches* images) {
  TRY(check_image_lists(images));
  const std::size_t n = image_count(images);
  // Without images the prompt is encoded as it stands and the placeholder token is not required,
  // so a tokenizer lacking it still works for text.
  if (n == 0) {
    const std::vector<std::uint32_t> ids = TRY(tokenizer.encode(prompt));
    std::vector<Inkling2Input> out;
    out.reserve(ids.size());
    for (const std::uint32_t id : ids) out.push_back({id, {}});
    return out;
  }
  constexpr std::string_view kPlaceholder = "<|unused_200054|>";
  constexpr std::string_view kImagePart = "<|message_user|><|content_image|><|unused_200054|><|end_message|>";
  const std::uint32_t placeholder = TRY(required_token(tokenizer, kPlaceholder));
  std::string text;
  // The first form found wins. A prompt that already has placeholders, as inkling2_render_prompt
  // writes them, is left alone; otherwise "<image>" markers become whole image messages; with
  // neither, those messages go before the text.
  if (prompt.find(kPlaceholder) != std::string_view::npos) {
    text = prompt;
  } else if (prompt.find("<image>") != std::string_view::npos) {
    const std::vector<std::string_view> pieces = split_pieces(prompt, "<image>");
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      if (k > 0) text.append(kImagePart);
      text.append(pieces[k]);
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) text.append(kImagePart);
    text.append(prompt);
  }
  const std::vector<std::uint32_t> ids = TRY(tokenizer.encode(text));
  // Counting after encoding covers all three forms with one check. With equal counts, the
  // expansion below gives each placeholder its own image.
  const auto count = static_cast<std::size_t>(std::count(ids.begin(), ids.end(), placeholder));
  if (count != n) return fail("prompt has {} image placeholder(s) for {} image(s)", count, n);
  return expand_image_positions(ids, placeholder, images);
}

namespace {

bool starts_with_ids(std::span<const std::uint32_t> ids, std::span<const std::uint32_t> head) {
  return head.size() <= ids.size() && std::equal(head.begin(), head.end(), ids.begin());
}

// Images of the prompt that start before `end`.
std::size_t spans_before(std::span<const PromptImageSpan> spans, std::size_t end) {
  return static_cast<std::size_t>(
      std::count_if(spans.begin(), spans.end(), [&](const PromptImageSpan& s) { return s.first < end; }));
}

// Whether the first k keys held equal the first k images of the prompt.
bool keys_match(std::span<const ImageKey> held, std::span<const PromptImageSpan> spans, std::size_t k) {
  if (held.size() < k) return false;
  for (std::size_t i = 0; i < k; ++i)
    if (held[i] != spans[i].key) return false;
  return true;
}

}  // namespace

Result<PrefixReuse> inkling2_reuse_prefix(PrefixSession& session, const PrefixReuseInputs& in) {
  const std::span<const std::uint32_t> history = session.history();
  // The history must be strictly shorter than the prompt, because the logits come from running at
  // least one more position. With 10 ids held and a prompt of 14 that extends them, 10 are reused
  // and 4 are run. An equal prompt falls through to the saved one, whose logits are stored.
  if (history.size() < in.prompt.size() && starts_with_ids(in.prompt, history) &&
      keys_match(in.cached_keys, in.spans, spans_before(in.spans, history.size()))) {
    const std::size_t reused = history.size();
    std::vector<float> logits = TRY(session.prefill(in.items.subspan(reused)));
    return PrefixReuse{reused, std::move(logits)};
  }
  if (in.checkpoint && starts_with_ids(in.prompt, in.checkpoint->tokens)) {
    const SavedPrompt& saved = *in.checkpoint;
    const std::size_t reused = saved.tokens.size();
    if (keys_match(saved.image_keys, in.spans, spans_before(in.spans, reused))) {
      // The caches go back first, because prefill continues from whatever history they hold.
      // Running the tail before this would append it to the wrong prompt.
      TRY(session.restore_checkpoint());
      // Nothing is left to run when the prompt equals the saved one, so its stored logits are
      // copied out as the answer.
      if (reused == in.prompt.size())
        return PrefixReuse{reused, std::vector<float>(saved.logits.begin(), saved.logits.end())};
      std::vector<float> logits = TRY(session.prefill(in.items.subspan(reused)));
      return PrefixReuse{reused, std::move(logits)};
    }
  }
  // Neither prefix fits, so the caches are emptied before the whole prompt is run; otherwise it
  // would be added after the old history.
  session.reset();
  std::vector<float> logits = TRY(session.prefill(in.items));
  return PrefixReuse{0, std::move(logits)};
}

}  // namespace torvex

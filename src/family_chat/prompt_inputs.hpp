// Prompt positions with image rows, and the reuse of a cached prompt prefix.
//
// A family prompt that carries images becomes a list of positions: each a
// token id, and for an image position the embedding row that replaces the
// token's embedding. Rows are referenced, never copied: the list must not
// outlive the images it was made from.
//
//   ImagePatches images{grids, rows};
//   std::vector<PromptPosition> in = TRY(gemma4_tokenize_with_images(tok, prompt, &images));
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex {

// One prompt position: a token id, and for an image position its row.
struct PromptPosition {
  std::uint32_t token = 0;
  std::span<const float> row;  // empty: the token's own embedding
};
using Gemma4Input = PromptPosition;
using Inkling2Input = PromptPosition;

// The images of a prompt: per image its patch grid (rows, columns) and its
// embedding rows, as two parallel lists.
struct ImagePatches {
  std::span<const std::array<std::uint64_t, 2>> grids;
  std::span<const std::vector<std::vector<float>>> rows;
};

// Token ids to positions: each `image_id` met while images remain becomes
// its image's rows (as many as the grid's product); every other id one
// position. Errors "image {}: {} rows for {} tokens", "used {} of {} image(s)".
Result<std::vector<PromptPosition>> expand_image_positions(std::span<const std::uint32_t> ids,
                                                           std::uint32_t image_id, const ImagePatches* images);

// The gemma4 prompt as positions: the id 2 first, then each "<image>" marker
// as "<|image>", the image's rows, "<image|>" (with no marker, all images
// before the text). `images` may be null.
Result<std::vector<Gemma4Input>> gemma4_tokenize_with_images(const ModelTokenizer& tokenizer,
                                                             std::string_view prompt, const ImagePatches* images);

// The inkling2 prompt as positions: every "<|unused_200054|>" placeholder
// becomes its image's rows. `images` may be null.
Result<std::vector<Inkling2Input>> inkling2_tokenize_with_images(const ModelTokenizer& tokenizer,
                                                                 std::string_view prompt,
                                                                 const ImagePatches* images);

// ---- prefix reuse ----------------------------------------------------------------

// The identity of an image, compared byte for byte.
using ImageKey = std::array<std::uint8_t, 8>;

// Where an image of the prompt starts, and which image it is.
struct PromptImageSpan {
  std::size_t first = 0;
  ImageKey key{};
};

// A saved prompt: its ids, the logits of its last position, and the keys of
// the images it holds (kept beside it by the server's answerer).
struct SavedPrompt {
  std::span<const std::uint32_t> tokens;
  std::span<const float> logits;
  std::span<const ImageKey> image_keys;
};

// The engine side of the reuse: its caches and the ids they hold.
class PrefixSession {
 public:
  virtual ~PrefixSession() = default;
  // The ids the caches hold, in order.
  virtual std::span<const std::uint32_t> history() const = 0;
  // Runs the positions after the history; the logits of the last one.
  virtual Result<std::vector<float>> prefill(std::span<const PromptPosition> items) = 0;
  // Puts the caches back to the saved prompt.
  virtual Result<void> restore_checkpoint() = 0;
  // Empties the caches and the history.
  virtual void reset() = 0;
};

struct PrefixReuseInputs {
  std::span<const std::uint32_t> prompt;         // the new prompt's ids
  std::span<const PromptImageSpan> spans;              // its images, in prompt order
  std::span<const ImageKey> cached_keys;         // the images the caches hold, in order
  std::span<const PromptPosition> items;         // one per prompt id
  std::optional<SavedPrompt> checkpoint;         // the saved prompt, when there is one
};

struct PrefixReuse {
  std::size_t reused = 0;
  std::vector<float> logits;  // of the last prompt position
};

// Keeps what it can of the computed prompt: the live caches when the prompt
// extends them, else the saved prompt when the prompt extends it (or equals
// it), else a fresh start. Afterwards the caches hold the whole prompt.
Result<PrefixReuse> inkling2_reuse_prefix(PrefixSession& session, const PrefixReuseInputs& in);

}  // namespace torvex

// Images of a command or a chat request: loading them through the projector
// with a per-process cache of the last call's encodings, the vision markers
// put into the prompt, and the prompt input a request's images make.
//
//   auto images = load_cli_images(refs, projector).value();
//   VisionPrompt p = insert_vision_markers(tokenizer, grids_of(images), prompt).value();
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "term/cli.hpp"
#include "tokenizer/tokenizer.hpp"
#include "vision/encode.hpp"
#include "vision/vision_prompt.hpp"

namespace torvex {

struct LoadedImage {
  std::uint64_t key = 0;  // image_key of (projector path, reference)
  VisionEmbeds embeds;
};

// SipHash-1-3 (keys 0) over the projector path's components (separators and
// "." components skipped) and their byte count as 8 bytes, then the
// reference's bytes and one 0xff byte.
std::uint64_t image_key(std::string_view projector_path, std::string_view reference);

// Who a call's images belong to and how long their fetches may take.
struct ImageLoadOptions {
  // The cache keeps each owner's encodings apart (a request's API key name):
  // one owner's call neither reuses nor drops another's.
  std::string owner;
  // All fetches of the call together; none: each fetch its own 30 s.
  std::optional<std::chrono::milliseconds> fetch_budget;
  // A failed call puts the owner's cached encodings back as they were
  // (otherwise it leaves none of them).
  bool keep_on_failure = false;
};

// The owners whose last call's encodings the cache keeps (the newest).
inline constexpr std::size_t kImageCacheOwners = 8;
// A chat request's images: how many, and how long fetching them all may take.
inline constexpr std::size_t kRequestImageLimit = 16;
inline constexpr std::chrono::milliseconds kRequestImageFetchBudget{60'000};

// Each reference in order: taken from the cache when the owner's previous
// call encoded the same (projector path, reference), else fetched and
// encoded ("image: {}x{} tokens encoded in {:.1} s"). The cache then holds
// exactly this call's images for the owner; a failed call leaves none of
// the owner's, or, with `keep_on_failure`, the owner's as they were before.
Result<std::vector<LoadedImage>> load_cli_images(std::span<const std::string> references,
                                                 const std::string& projector_path,
                                                 const ImageLoadOptions& options = {});
// Drops the cached encodings (tests).
void clear_image_cache();

std::vector<std::pair<std::uint64_t, std::uint64_t>> image_grids(std::span<const LoadedImage> images);

// "<|vision_start|><|image_pad|><|vision_end|>" per image at each "<image>"
// (or in front of a prompt without one), tokenized and expanded.
Result<VisionPrompt> insert_vision_markers(const ModelTokenizer& tokenizer,
                                           std::span<const std::pair<std::uint64_t, std::uint64_t>> grids,
                                           std::string_view prompt);

// What a chat request's prompt becomes: plain tokens, or with images the
// expanded prompt and the images' rows and keys.
struct PromptInput {
  std::vector<std::uint32_t> tokens;
  std::optional<VisionPrompt> vision;
  std::vector<LoadedImage> images;
  std::uint64_t size() const { return vision ? vision->tokens.size() : tokens.size(); }
};

// For references from the network: at most kRequestImageLimit of them, only
// "data:" URLs and http(s) addresses, never file paths; checked before
// anything is fetched.
Result<void> check_request_image_references(std::span<const std::string> references);

// The prompt input of a request: without images the tokens of the text;
// with images the projector of the options ("image input needs --mmproj"
// without one), the loaded images and the markers. References are checked
// with check_request_image_references first; the images load for `owner`
// within kRequestImageFetchBudget.
Result<PromptInput> build_prompt_input(std::span<const std::string> references, const Engine& e,
                                       const std::string& model_path, const ModelTokenizer& tokenizer,
                                       std::string_view prompt, std::string_view owner = {});
// The prompt tokens that input would hold, images counted by their tokens.
Result<std::uint64_t> count_prompt_tokens(std::span<const std::string> references, const Engine& e,
                                          const std::string& model_path, const ModelTokenizer& tokenizer,
                                          std::string_view prompt, std::string_view owner = {});

}  // namespace torvex

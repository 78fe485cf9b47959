// Bodies of the model-running commands and the pieces of their output.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "engine/images.hpp"
#include "term/cli.hpp"

namespace torvex {

Result<void> run_score(cli::Score& cmd);
Result<void> run_perplexity(cli::Perplexity& cmd);
Result<void> run_generate(cli::Generate& cmd);

struct Runner;
class ModelTokenizer;

// The generic path of `generate` after engine construction: prefill, the
// streamed reply on standard output, then the statistics on standard error.
Result<void> generate_on_runner(Runner& runner, const ModelTokenizer& tokenizer, const Engine& e,
                                std::string_view prompt, std::span<const std::uint32_t> ids, std::uint64_t n);
// A prompt with images: the expanded prompt and the loaded images in its order.
struct ImagePrompt {
  const VisionPrompt* prompt = nullptr;
  std::span<const LoadedImage> images;
};
// The same from a prompt with images (plain_ids is used when it has none).
Result<void> generate_on_runner(Runner& runner, const ModelTokenizer& tokenizer, const Engine& e,
                                std::string_view prompt, const ImagePrompt& with_images, std::uint64_t n,
                                std::span<const std::uint32_t> plain_ids = {});

// Tokens per second that never reads NaN or infinity: 0 for no tokens, the
// seconds at least 1e-9 otherwise.
double tokens_per_second(std::uint64_t tokens, double seconds);
// "\nprompt {} tok {:.2} tok/s | gen {} tok {:.2} tok/s".
std::string generation_stats_line(std::uint64_t prompt_tokens, double prefill_seconds, std::uint64_t generated,
                                  double gen_seconds);

// The text of `prompt`, or all of standard input for exactly "-".
Result<std::string> read_prompt_text(const std::string& prompt);

}  // namespace torvex

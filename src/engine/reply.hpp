// Reply streaming: token after token from a prefilled runner to a text sink,
// whole characters at a time, following the <think> block and closing it
// when a thinking budget runs out.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "ops/sampler.hpp"

namespace torvex {

struct Runner;
class ModelTokenizer;
struct Engine;

// Where the prompt leaves the reply: outside a think block, inside one, or
// with think tracking and the budget off.
enum class ThinkStart : std::uint8_t { Outside, Inside, Off };
enum class SinkAnswer : std::uint8_t { GoOn, Stop };
// Receives each new piece of text (always ending in a whole character).
using TextSink = std::function<Result<SinkAnswer>(std::string_view piece)>;

struct ReplyTokens {
  std::vector<std::uint32_t> tokens;
  bool stopped = false;  // a stop id or the sink ended it; false at the limit
};

// One reply after the prompt's prefill. `logits` holds the last logits and is
// replaced by every step. `mtp` asks for drafts, which the CPU runner never
// makes. Errors of sampling, steps, encoding and the sink end the call.
Result<ReplyTokens> stream_reply(Runner& runner, const ModelTokenizer& tokenizer, bool mtp, Sampler& sampler,
                                 std::vector<float>& logits, std::uint64_t limit, ThinkStart think_start,
                                 std::uint64_t thinking_budget, const TextSink& sink);

// True when `token` is one of `stop_ids` (compared 16 at a time).
bool is_stop_id(std::span<const std::uint32_t> stop_ids, std::uint32_t token);

// The sampling settings of the options (--temp, --top-k, ...).
SamplingSettings sampling_settings(const Engine& e);

// The sampler of the options: their settings, an empty history, and the
// generator state of --seed, else of the wall-clock time in nanoseconds.
Sampler sampler_from_options(const Engine& e);

// The sampler of one request: the options' settings under the request's
// overlay, and the generator state of the request's seed when it gives one,
// else as sampler_from_options.
Sampler request_sampler(const Engine& e, const SamplingOverlay& overlay, std::optional<std::uint64_t> seed);

// The token budget of a reply: the smaller of the request's value and the
// server's limit (whichever are given), and of the context left after the
// prompt. 0 means the prompt leaves no room.
std::uint64_t reply_token_budget(std::optional<std::uint64_t> requested, std::optional<std::uint64_t> server_limit,
                                 std::uint64_t context, std::uint64_t prompt_tokens);

// The text after the last "</think>" (all of it without one), trimmed.
std::string text_after_think(std::string_view text);

}  // namespace torvex

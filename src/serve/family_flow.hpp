// The chat answers of a family engine: one flow for every family, from the
// parsed request to the answer on the socket, with the family's own pieces
// (prompt, tool-call reader, stop ids, limits) handed in.
//
// The flow shares the main engine's request parsing (the router parses before
// it calls), stop strings and tool-call hold-back (`StreamFilter`), decode
// constraints, event-stream head and keep-alives; only the family chunk
// format is its own (no "id", no "created").
//
//   FamilyChat chat{.family = "hy_v4_flash", .served_name = name, .context_limit = ctx,
//                   .stop_ids = tokenizer->stop_ids(), .render = render_hy4, .tool_tag = "<tool_calls:opensource>",
//                   .parse_tools = hy4_parse_tool_calls};
//   ChatCompletionHandler handler = make_family_chat_handler(engine, tokenizer, std::move(chat));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "chat/tool_calls.hpp"
#include "engine/families.hpp"
#include "json/json.hpp"
#include "serve/chat_request.hpp"
#include "serve/socket.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex {

// What a family engine gives the flow: its sequence state and the ids it
// holds. Calls come from one thread, one request at a time.
class FamilyEngine {
 public:
  virtual ~FamilyEngine() = default;
  // The ids the sequence state holds, in order (prefill and step append).
  virtual std::span<const std::uint32_t> token_history() const = 0;
  // Empties the sequence state and the history.
  virtual void reset() = 0;
  // Feeds ids after the history; the logits after the last one.
  virtual Result<std::vector<float>> prefill(std::span<const std::uint32_t> ids) = 0;
  // Feeds one token; the logits after it.
  virtual Result<std::vector<float>> step(std::uint32_t token) = 0;
};

// A family's part of the flow.
struct FamilyChat {
  std::string family;       // the architecture, as messages name it
  std::string served_name;  // "model" of every answer
  std::uint64_t context_limit = 0;
  std::vector<std::uint32_t> stop_ids;    // end an answer; never counted or fed back
  bool stop_ids_in_constraints = false;   // also added to the request's constraints
  // The prompt text of a request.
  std::function<std::string(const ChatRequest&)> render;
  // The ids of the prompt text; none: the tokenizer's encoding.
  std::function<Result<std::vector<std::uint32_t>>(const ModelTokenizer&, std::string_view)> tokenize;
  std::string tool_tag;  // where held-back tool-call text begins; empty: no detection
  // The family's tool-call reader; none: requests with tools are refused.
  std::function<std::optional<ParsedReply>(std::string_view)> parse_tools;
  std::uint64_t prompt_margin = 1;  // the largest prompt is context_limit - prompt_margin
  std::uint64_t limit_margin = 0;   // the limit a refusal names is context_limit - limit_margin
  bool keep_alive_while_decoding = true;
  std::chrono::milliseconds keep_alive{15'000};
};

// One request: constraints, prompt, tokens, prefix reuse, prefill, decode and
// the answer on the socket. Errors before anything is written come back as
// the error; once the flow has written the stream head, a failed prefill or
// step ends the stream with an error event and the outcome's finish "error".
Result<ChatOutcome> answer_family_chat(FamilyEngine& engine, const ModelTokenizer& tokenizer,
                                       const FamilyChat& chat, const ChatRequest& request, const Socket& socket);

// The answerer the family's serve set-up returns.
ChatCompletionHandler make_family_chat_handler(std::shared_ptr<FamilyEngine> engine,
                                               std::shared_ptr<const ModelTokenizer> tokenizer, FamilyChat chat);

// One chunk of a family stream, without "timings" and "usage".
JsonValue build_family_chunk(std::string_view served_name, JsonValue delta, std::optional<std::string_view> finish);
// The calls of an answer ("call_{i}"): with `streaming`, the delta
// {"tool_calls": [...]} whose entries carry "index"; otherwise the whole
// answer's message (content null when empty).
JsonValue family_tool_calls_json(std::span<const ParsedToolCall> calls, std::string_view content, bool streaming);

}  // namespace torvex

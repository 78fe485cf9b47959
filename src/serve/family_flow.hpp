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

#include <array>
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
#include "chat_api/chat_request.hpp"
#include "engine/families.hpp"
#include "engine/family_engine.hpp"
#include "http/socket.hpp"
#include "json/json.hpp"
#include "ops/sampler.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex {

// One request: constraints, prompt, tokens, prefix reuse, prefill, decode and
// the answer on the socket. Errors before anything is written come back as
// the error; once the flow has written the stream head, a failed prefill or
// step ends the stream with an error event and the outcome's finish "error".
Result<ChatOutcome> answer_family_chat(FamilyEngine& engine, const ModelTokenizer& tokenizer,
                                       const FamilyChat& chat, const ChatRequest& request, const Socket& socket);

// The answerer the family's serve set-up returns.
ChatCompletionHandler make_family_chat_handler(std::shared_ptr<FamilyEngine> engine,
                                               std::shared_ptr<const ModelTokenizer> tokenizer, FamilyChat chat);
// The service of a family model loaded by its serve entry: that answerer
// over its sequence, tokenizer and chat format, with its context, the run's
// switch defaults held for as long as the answerer lives.
FamilyService make_family_service(FamilyModel model);

// One chunk of a family stream: model_chunk_json with the served name (no
// "id" or "created"), without "timings" and "usage".
JsonValue build_family_chunk(std::string_view served_name, JsonValue delta, std::optional<std::string_view> finish);
// The calls of an answer ("call_{i}"): with `streaming`, the delta
// {"tool_calls": [...]} whose entries carry "index"; otherwise the whole
// answer's message (content null when empty).
JsonValue family_tool_calls_json(std::span<const ParsedToolCall> calls, std::string_view content, bool streaming);

}  // namespace torvex

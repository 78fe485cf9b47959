// The bytes of a main-engine chat answer: the chunk objects and events of the
// OpenAI stream, the Messages API stream with its content blocks, the whole
// JSON answers of both shapes, and the token callback that turns each new
// piece of decoded text into events while the reply streams.
//
// Every JSON object here is a JsonValue: its members go out compact, in
// ascending byte order of their keys.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "chat/prompt.hpp"
#include "chat/stream.hpp"
#include "chat/tool_calls.hpp"
#include "http/socket.hpp"
#include "json/json.hpp"
#include "serve/books.hpp"

namespace torvex {

// An object of the given members.
JsonValue object_of(std::initializer_list<std::pair<const char*, JsonValue>> members);

// What every chunk of one answer repeats.
struct ChunkContext {
  std::string id;  // "chatcmpl-{n}"
  std::uint64_t created = 0;
  std::string model;
};

// A "chat.completion.chunk" with the members every stream's chunk has:
// "choices" (the one choice: "delta", "finish_reason", null when absent, and
// "index" 0), "model" and "object". The family engines' chunks are these.
JsonValue model_chunk_json(std::string_view model, JsonValue delta, std::optional<std::string_view> finish);
// The same with the request's "created" and "id".
JsonValue build_chunk_json(const ChunkContext& ctx, JsonValue delta, std::optional<std::string_view> finish);
// "data: {json}\n\n".
Result<void> write_sse_data(const Socket& s, const JsonValue& value);
// "event: {type}\ndata: {json}\n\n".
Result<void> write_typed_sse_event(const Socket& s, const JsonValue& event);
// A reasoning chunk, then a content chunk; empty parts send nothing.
Result<void> write_reasoning_delta(const Socket& s, const ChunkContext& ctx, const ThinkParts& parts);

// The tool-call deltas to send for the calls parsed so far: a new call is
// announced ("call_{n}_{i}", empty arguments), then only argument text that
// extends what was sent goes out. `streamed_arguments` holds what was sent.
std::vector<JsonValue> tool_calls_json(std::span<const ParsedToolCall> calls,
                                       std::vector<std::string>& streamed_arguments, std::uint64_t request_number);

// ---- Messages API ---------------------------------------------------------------

struct MessagesStreamState {
  enum class Block : std::uint8_t { None, Text, Thinking };
  ThinkSplitter splitter;
  std::uint64_t next_index = 0;
  Block open = Block::None;
};

Result<void> write_messages_block(MessagesStreamState& st, const Socket& s, bool thinking, std::string_view text);
Result<void> close_messages_block(MessagesStreamState& st, const Socket& s);
Result<void> write_messages_split(MessagesStreamState& st, const Socket& s, const ThinkParts& parts);
Result<void> finish_messages_stream(MessagesStreamState& st, const Socket& s, std::string_view text);

JsonValue message_start_event(std::uint64_t request_number, std::string_view model, std::uint64_t prompt_tokens,
                              std::uint64_t cached_tokens);
// The block of a tool call: "toolu_{n}_{i}", the arguments parsed (an empty
// object when they are not JSON).
JsonValue tool_use_block(std::uint64_t request_number, std::uint64_t index, const ParsedToolCall& call);
JsonValue content_blocks_json(std::string_view reasoning, std::string_view content, std::vector<JsonValue> tool_uses);

// ---- Whole answers and the end of a stream --------------------------------------------

// A fresh splitter over the whole text (inside the reasoning from the start
// when the prompt opened it), flushed; the parts joined.
ThinkParts split_reply_text(bool starts_inside, std::string_view text);
JsonValue tool_call_message_json(std::uint64_t request_number, bool starts_inside, const ParsedReply& reply);

struct ReplyOutcome {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t cached_tokens = 0;
  std::uint64_t completion_tokens = 0;
  bool stopped = false;  // an end token or a stop string ended it
};

// The tool calls of a finished reply (none without the tools-on flag), and
// whether the full parser found them.
struct FinalCalls {
  std::optional<ParsedReply> reply;
  bool parsed_whole = false;
};
FinalCalls final_tool_calls(const ToolCallFormat& format, std::string_view text, std::span<const OrderedJson> tools,
                            bool tools_on);
// "tool_calls"/"stop"/"length", or "tool_use"/"end_turn"/"max_tokens".
std::string finish_reason(const FinalCalls& calls, bool stopped, bool messages_api);

JsonValue openai_usage_json(const ReplyOutcome& o);
JsonValue messages_usage_json(const ReplyOutcome& o);

// ---- The token callback -------------------------------------------------------------

// One answer's streaming state; the route owns it for the life of the request.
struct StreamReplyContext {
  SharedStats* stats = nullptr;
  std::uint64_t pieces = 0;
  const Socket* socket = nullptr;
  StreamFilter filter;
  std::span<const OrderedJson> tools;
  bool stream = false;
  bool messages_api = false;
  ChunkContext chunk;
  ThinkSplitter splitter;  // OpenAI answers
  MessagesStreamState messages;
  std::chrono::steady_clock::time_point last_write;
  bool tools_on = false;
  ToolCallFormat format;
  std::vector<std::string> streamed_arguments;
  std::uint64_t request_number = 0;
  // The clock of the keep-alive comments (tests inject one); none: steady.
  std::function<std::chrono::steady_clock::time_point()> now;
  std::chrono::seconds keep_alive{15};
};

enum class PieceAnswer : std::uint8_t { GoOn, Stop };
// Counts the piece, asks whether the client is still there (every piece:
// a departed client stops the reply at the next token), filters it and
// writes what may be sent. Fails with "client closed the connection" or a
// write error.
Result<PieceAnswer> stream_token_callback(StreamReplyContext& c, std::string_view piece);

// The end of a successful answer: the held-back text or the final tool
// calls, then the last chunk with usage and timings and "data: [DONE]" (or
// "message_delta" and "message_stop"); without streaming the whole body.
struct AnswerEnd {
  ReplyOutcome outcome;
  JsonValue timings;
  FinalCalls calls;
  std::string finish;
  bool starts_inside = false;
};
Result<void> write_answer_end(StreamReplyContext& c, const AnswerEnd& end);

}  // namespace torvex

/*
 * Turns a reply's text, tool calls and token counts into JSON and sends it in two shapes, chat
 * completion chunks or typed message events, streamed or whole. While decoding runs,
 * stream_token_callback takes each piece through the stop filter, then the think splitter, then a
 * writer; write_answer_end runs once afterwards and sends what is left. Both work on one
 * StreamReplyContext, whose filter text, splitters, open block and record of sent arguments carry
 * over from piece to piece. That carried state is how the end knows what the client already has,
 * so the end must get the same context as the callback. A failed write returns at once through
 * TRY.
 */
#include "serve/chat_wire.hpp"

#include <fmt/format.h>

#include "serve/respond.hpp"
#include "slot/slot_link.hpp"

namespace torvex {

// Initializer list elements are const, so each value is copied into the object even when the
// caller moved it into the list. For large values, build the object with set and std::move
// instead.
JsonValue object_of(std::initializer_list<std::pair<const char*, JsonValue>> members) {
  JsonValue o = JsonValue::object();
  for (const auto& [k, v] : members) o.set(k, v);
  return o;
}

namespace {

// Parses an arguments text as JSON (sorted members); an empty object when
// it is not JSON.
JsonValue arguments_value(std::string_view text) {
  auto v = json_read(text);
  // Text that is valid JSON but not an object, such as [1], passes through as it is; only
  // unreadable text becomes {}.
  return v ? std::move(*v) : JsonValue::object();
}

}  // namespace

JsonValue model_chunk_json(std::string_view model, JsonValue delta, std::optional<std::string_view> finish) {
  JsonValue choice = JsonValue::object();
  choice.set("delta", std::move(delta));
  // Without a finish reason the member is still present, as null. Only the closing chunk from
  // write_answer_end carries a text here.
  choice.set("finish_reason", finish ? JsonValue(*finish) : JsonValue());
  choice.set("index", 0);
  JsonValue choices = JsonValue::array();
  choices.push_back(std::move(choice));
  JsonValue chunk = JsonValue::object();
  chunk.set("choices", std::move(choices));
  chunk.set("model", JsonValue(model));
  chunk.set("object", "chat.completion.chunk");
  return chunk;
}

// Adds the two members that stay the same through one reply, so a client can tie its chunks
// together.
JsonValue build_chunk_json(const ChunkContext& ctx, JsonValue delta, std::optional<std::string_view> finish) {
  JsonValue chunk = model_chunk_json(ctx.model, std::move(delta), finish);
  chunk.set("created", ctx.created);
  chunk.set("id", ctx.id);
  return chunk;
}

Result<void> write_sse_data(const Socket& s, const JsonValue& value) {
  std::string text = "data: ";
  json_write_compact(value, text);
  // The blank line ends the event. The JSON has to stay on one line, because a raw line break
  // inside it would split the data field.
  text += "\n\n";
  return send_all(s, text);
}

Result<void> write_typed_sse_event(const Socket& s, const JsonValue& event) {
  const JsonValue* type = event.find("type");
  // The event line repeats the JSON's own type, so the two cannot differ. A missing or non-text
  // type gives an empty name.
  const std::string name = type && type->as_string() ? *type->as_string() : std::string();
  std::string text = fmt::format("event: {}\ndata: ", name);
  json_write_compact(event, text);
  text += "\n\n";
  return send_all(s, text);
}

// One split can hold both kinds of text, and then two chunks go out, reasoning first. Empty parts
// send nothing, so a piece the splitter fully holds back causes no write here.
Result<void> write_reasoning_delta(const Socket& s, const ChunkContext& ctx, const ThinkParts& parts) {
  if (!parts.reasoning.empty())
    TRY(write_sse_data(s, build_chunk_json(ctx, object_of({{"reasoning_content", parts.reasoning}}), std::nullopt)));
  if (!parts.content.empty())
    TRY(write_sse_data(s, build_chunk_json(ctx, object_of({{"content", parts.content}}), std::nullopt)));
  return {};
}

// Compares the calls parsed so far with what was already sent and returns only the difference. The
// size of streamed_arguments is the number of calls announced, so callers must pass the full list
// in the same order each time and keep the vector for the whole reply.
std::vector<JsonValue> tool_calls_json(std::span<const ParsedToolCall> calls,
                                       std::vector<std::string>& streamed_arguments, std::uint64_t request_number) {
  std::vector<JsonValue> out;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const ParsedToolCall& call = calls[i];
    // A call seen for the first time is announced with its id, name and empty arguments; later
    // deltas carry only the index, so the client matches them by it.
    if (i == streamed_arguments.size()) {
      out.push_back(object_of({{"function", object_of({{"arguments", ""}, {"name", call.name}})},
                               {"id", fmt::format("call_{}_{}", request_number, i)},
                               {"index", static_cast<std::uint64_t>(i)},
                               {"type", "function"}}));
      streamed_arguments.emplace_back();
    }
    if (i >= streamed_arguments.size()) break;  // a call beyond one not yet announced
    std::string& sent = streamed_arguments[i];
    // Sent text cannot be taken back, so only a true extension goes out. With {"a":1 sent and
    // {"a":12} now parsed, the delta is 2}. Equal, shorter or differing arguments send nothing and
    // leave the record as it was.
    if (sent.size() < call.arguments.size() && call.arguments.starts_with(sent)) {
      out.push_back(object_of({{"function", object_of({{"arguments", call.arguments.substr(sent.size())}})},
                               {"index", static_cast<std::uint64_t>(i)}}));
      sent = call.arguments;
    }
  }
  return out;
}

// ---- Messages API -------------------------------------------------------------------

Result<void> close_messages_block(MessagesStreamState& st, const Socket& s) {
  if (st.open == MessagesStreamState::Block::None) return {};
  const bool thinking = st.open == MessagesStreamState::Block::Thinking;
  st.open = MessagesStreamState::Block::None;
  // A thinking block gets a signature delta, here empty, before its stop event; a text block goes
  // straight to the stop.
  if (thinking)
    TRY(write_typed_sse_event(s, object_of({{"delta", object_of({{"signature", ""}, {"type", "signature_delta"}})},
                                            {"index", st.next_index},
                                            {"type", "content_block_delta"}})));
  TRY(write_typed_sse_event(s, object_of({{"index", st.next_index}, {"type", "content_block_stop"}})));
  ++st.next_index;
  return {};
}

// Keeps one block open and switches only when the kind of text changes. Thinking "a", then text
// "b", gives start, delta, signature delta and stop at index 0, then start and delta at index 1.
// Empty text returns early so that it never opens a block.
Result<void> write_messages_block(MessagesStreamState& st, const Socket& s, bool thinking, std::string_view text) {
  if (text.empty()) return {};
  const auto want = thinking ? MessagesStreamState::Block::Thinking : MessagesStreamState::Block::Text;
  if (st.open != want) {
    TRY(close_messages_block(st, s));
    JsonValue block = thinking ? object_of({{"signature", ""}, {"thinking", ""}, {"type", "thinking"}})
                               : object_of({{"text", ""}, {"type", "text"}});
    TRY(write_typed_sse_event(
        s, object_of({{"content_block", std::move(block)}, {"index", st.next_index}, {"type", "content_block_start"}})));
    // Set only once the start event is out, so a failed write does not leave a block marked open
    // that the client never saw.
    st.open = want;
  }
  JsonValue delta = thinking ? object_of({{"thinking", text}, {"type", "thinking_delta"}})
                             : object_of({{"text", text}, {"type", "text_delta"}});
  return write_typed_sse_event(
      s, object_of({{"delta", std::move(delta)}, {"index", st.next_index}, {"type", "content_block_delta"}}));
}

Result<void> write_messages_split(MessagesStreamState& st, const Socket& s, const ThinkParts& parts) {
  TRY(write_messages_block(st, s, true, parts.reasoning));
  return write_messages_block(st, s, false, parts.content);
}

// Pushes the last text, then flushes what the splitter still holds, then closes the block. Closing
// has to come last, since either write may open a new block.
Result<void> finish_messages_stream(MessagesStreamState& st, const Socket& s, std::string_view text) {
  TRY(write_messages_split(st, s, think_split_push(st.splitter, text)));
  TRY(write_messages_split(st, s, think_split_finish(st.splitter)));
  return close_messages_block(st, s);
}

JsonValue message_start_event(std::uint64_t request_number, std::string_view model, std::uint64_t prompt_tokens,
                              std::uint64_t cached_tokens) {
  // Input counts only tokens not read from the cache: 100 prompt tokens with 80 cached give 20.
  // The comparison keeps the unsigned subtraction from wrapping when cached is the larger.
  const std::uint64_t input = prompt_tokens > cached_tokens ? prompt_tokens - cached_tokens : 0;
  // Sent before any output exists, so the stop reason is null and the output count 0;
  // write_answer_end supplies both in its message_delta event.
  JsonValue message = object_of({{"content", JsonValue::array()},
                                 {"id", fmt::format("msg_{}", request_number)},
                                 {"model", model},
                                 {"role", "assistant"},
                                 {"stop_reason", JsonValue()},
                                 {"stop_sequence", JsonValue()},
                                 {"type", "message"},
                                 {"usage", object_of({{"cache_read_input_tokens", cached_tokens},
                                                      {"input_tokens", input},
                                                      {"output_tokens", 0}})}});
  return object_of({{"message", std::move(message)}, {"type", "message_start"}});
}

// The index is the call's place among the calls, not its content block index: call 0 of request 7
// is toolu_7_0 wherever its block stands. Input is a JSON value here, while the chat completion
// shape keeps arguments as text.
JsonValue tool_use_block(std::uint64_t request_number, std::uint64_t index, const ParsedToolCall& call) {
  return object_of({{"id", fmt::format("toolu_{}_{}", request_number, index)},
                    {"input", arguments_value(call.arguments)},
                    {"name", call.name},
                    {"type", "tool_use"}});
}

// Block order is thinking, text, tool uses, the same order the streamed form gives. Empty parts
// are left out, so an empty reply gives an empty array.
JsonValue content_blocks_json(std::string_view reasoning, std::string_view content, std::vector<JsonValue> tool_uses) {
  JsonValue blocks = JsonValue::array();
  if (!reasoning.empty())
    blocks.push_back(object_of({{"signature", ""}, {"thinking", reasoning}, {"type", "thinking"}}));
  if (!content.empty()) blocks.push_back(object_of({{"text", content}, {"type", "text"}}));
  for (JsonValue& b : tool_uses) blocks.push_back(std::move(b));
  return blocks;
}

// ---- Whole answers ------------------------------------------------------------------------

ThinkParts split_reply_text(bool starts_inside, std::string_view text) {
  ThinkSplitter s(starts_inside);
  ThinkParts a = think_split_push(s, text);
  ThinkParts b = think_split_finish(s);
  return {a.reasoning + b.reasoning, a.content + b.content};
}

// Ids follow the same call_request_index pattern as the streamed deltas. Content is null when
// nothing but calls and reasoning remains, and reasoning_content is left out when empty.
JsonValue tool_call_message_json(std::uint64_t request_number, bool starts_inside, const ParsedReply& reply) {
  const ThinkParts parts = split_reply_text(starts_inside, reply.content);
  JsonValue calls = JsonValue::array();
  for (std::size_t i = 0; i < reply.calls.size(); ++i)
    calls.push_back(object_of(
        {{"function", object_of({{"arguments", reply.calls[i].arguments}, {"name", reply.calls[i].name}})},
         {"id", fmt::format("call_{}_{}", request_number, i)},
         {"type", "function"}}));
  JsonValue m = JsonValue::object();
  m.set("content", parts.content.empty() ? JsonValue() : JsonValue(parts.content));
  if (!parts.reasoning.empty()) m.set("reasoning_content", parts.reasoning);
  m.set("role", "assistant");
  m.set("tool_calls", std::move(calls));
  return m;
}

// Tries the strict parse of the whole text first and falls back to the calls that were closed. A
// reply is returned only if it holds at least one call, so callers can read has_value as "there
// are calls".
FinalCalls final_tool_calls(const ToolCallFormat& format, std::string_view text, std::span<const OrderedJson> tools,
                            bool tools_on) {
  FinalCalls out;
  if (!tools_on) return out;
  out.reply = parse_tool_calls(format, text, tools);
  if (out.reply && !out.reply->calls.empty()) {
    out.parsed_whole = true;
    return out;
  }
  out.reply = parse_closed_tool_calls(format, text, tools);
  // An empty call list must not survive, or the answer would be written as a tool call answer
  // without calls.
  if (out.reply && out.reply->calls.empty()) out.reply.reset();
  return out;
}

// Calls from the fallback parse name the reason only if the reply stopped by itself. A reply cut
// at the token limit after one closed call therefore reports length or max_tokens, although that
// call is still written.
std::string finish_reason(const FinalCalls& calls, bool stopped, bool messages_api) {
  if (calls.reply && (stopped || calls.parsed_whole)) return messages_api ? "tool_use" : "tool_calls";
  if (stopped) return messages_api ? "end_turn" : "stop";
  return messages_api ? "max_tokens" : "length";
}

// Cached tokens are part of prompt_tokens here, not an addition: 100 prompt, 80 cached and 20
// completion tokens total 120.
JsonValue openai_usage_json(const ReplyOutcome& o) {
  return object_of({{"completion_tokens", o.completion_tokens},
                    {"prompt_tokens", o.prompt_tokens},
                    {"prompt_tokens_details", object_of({{"cached_tokens", o.cached_tokens}})},
                    {"total_tokens", o.prompt_tokens + o.completion_tokens}});
}

// Cached and fresh input are counted apart here, so the same 100 prompt tokens with 80 cached read
// as 80 and 20.
JsonValue messages_usage_json(const ReplyOutcome& o) {
  return object_of({{"cache_creation_input_tokens", 0},
                    {"cache_read_input_tokens", o.cached_tokens},
                    {"input_tokens", o.prompt_tokens > o.cached_tokens ? o.prompt_tokens - o.cached_tokens : 0},
                    {"output_tokens", o.completion_tokens}});
}

// ---- The token callback ---------------------------------------------------------------

namespace {

// A clock set in the context replaces the steady clock. Every last_write stamp and keep-alive
// comparison here goes through this, so they share one time base.
std::chrono::steady_clock::time_point now_of(const StreamReplyContext& c) {
  return c.now ? c.now() : std::chrono::steady_clock::now();
}

// Each delta goes out in a chunk of its own. It can be called repeatedly with a growing list,
// because streamed_arguments remembers what went out.
Result<void> write_tool_deltas(StreamReplyContext& c, std::span<const ParsedToolCall> calls) {
  for (JsonValue& delta : tool_calls_json(calls, c.streamed_arguments, c.request_number)) {
    JsonValue list = JsonValue::array();
    list.push_back(std::move(delta));
    TRY(write_sse_data(*c.socket, build_chunk_json(c.chunk, object_of({{"tool_calls", std::move(list)}}), std::nullopt)));
    c.last_write = now_of(c);
  }
  return {};
}

}  // namespace

// Runs for each decoded piece and tells the decode loop whether to go on. The token is counted
// before anything can fail. The socket may be null only when nothing is streamed.
Result<PieceAnswer> stream_token_callback(StreamReplyContext& c, std::string_view piece) {
  if (c.stats) c.stats->with([](ServerStats& s) { ++s.live_tokens; });
  ++c.pieces;
  // Checked even when the answer is not streamed, so decoding ends early for a client that has
  // gone.
  if (c.socket && client_left(*c.socket)) return fail(client_closed_error());
  // Must run before the tool call parse below, which reads the text the filter has gathered. The
  // result is only what may be shown now; the rest waits in the filter.
  const std::string passable = stream_filter_push(c.filter, piece);
  if (c.stream) {
    if (!passable.empty()) {
      const ThinkParts parts =
          think_split_push(c.messages_api ? c.messages.splitter : c.splitter, passable);
      if (c.messages_api) TRY(write_messages_split(c.messages, *c.socket, parts));
      else TRY(write_reasoning_delta(*c.socket, c.chunk, parts));
      // A write counts as a sign of life, so the keep-alive interval starts again from here.
      c.last_write = now_of(c);
    } else if (now_of(c) - c.last_write >= c.keep_alive) {
      TRY(write_keep_alive(*c.socket));
      c.last_write = now_of(c);
    }
    // Parses the whole gathered text again on each piece and sends what is new. The messages shape
    // instead gets its tool blocks complete in write_answer_end.
    if (!c.messages_api && c.tools_on)
      TRY(write_tool_deltas(c, parse_partial_tool_calls(c.format, c.filter.text, c.tools)));
  }
  // Decided after the writes, so text that was passed ahead of the stop still reaches the client.
  return c.filter.stopped ? PieceAnswer::Stop : PieceAnswer::GoOn;
}

// Writes the end in one of four forms, by stream and by shape. The socket must not be null. Calls
// are present exactly when end.calls.reply has a value.
Result<void> write_answer_end(StreamReplyContext& c, const AnswerEnd& end) {
  const Socket& s = *c.socket;
  const bool has_calls = end.calls.reply.has_value();
  if (c.stream && !c.messages_api) {
    if (!has_calls) {
      // Without calls, text the filter held back turns out to be ordinary text and is sent now,
      // followed by what the splitter holds.
      const std::string pending(stream_filter_pending(c.filter));
      TRY(write_reasoning_delta(s, c.chunk, think_split_push(c.splitter, pending)));
      TRY(write_reasoning_delta(s, c.chunk, think_split_finish(c.splitter)));
    } else {
      // Sends only what the callback had not sent yet; calls already sent in full add nothing.
      TRY(write_tool_deltas(c, end.calls.reply->calls));
    }
    // The closing chunk has an empty delta and carries the finish reason, timings and usage. The
    // end marker travels in the same send.
    JsonValue last = build_chunk_json(c.chunk, JsonValue::object(), end.finish);
    last.set("timings", end.timings);
    last.set("usage", openai_usage_json(end.outcome));
    std::string text = "data: ";
    json_write_compact(last, text);
    text += "\n\ndata: [DONE]\n\n";
    return send_all(s, text);
  }
  if (c.stream) {
    // With calls, the filter's held text is left out and an empty string is passed, but the
    // splitter is still flushed and the open block closed. That leaves next_index free for the
    // first tool block.
    TRY(finish_messages_stream(c.messages, s, has_calls ? std::string() : std::string(stream_filter_pending(c.filter))));
    if (has_calls) {
      for (std::size_t i = 0; i < end.calls.reply->calls.size(); ++i) {
        // If thinking took index 0 and text index 1, next_index is 2 and two calls get 2 and 3.
        const std::uint64_t index = c.messages.next_index + i;
        JsonValue block = tool_use_block(c.request_number, i, end.calls.reply->calls[i]);
        // The input is copied out before it is replaced, since find points into the block. The
        // start event then shows an empty input, and the arguments follow whole in one delta.
        JsonValue input = block.find("input") ? *block.find("input") : JsonValue::object();
        block.set("input", JsonValue::object());
        TRY(write_typed_sse_event(
            s, object_of({{"content_block", std::move(block)}, {"index", index}, {"type", "content_block_start"}})));
        TRY(write_typed_sse_event(
            s, object_of({{"delta", object_of({{"partial_json", json_compact(input)}, {"type", "input_json_delta"}})},
                          {"index", index},
                          {"type", "content_block_delta"}})));
        TRY(write_typed_sse_event(s, object_of({{"index", index}, {"type", "content_block_stop"}})));
      }
    }
    // Only the output count is given here; the input counts belong to the message_start event.
    TRY(write_typed_sse_event(
        s, object_of({{"delta", object_of({{"stop_reason", end.finish}, {"stop_sequence", JsonValue()}})},
                      {"timings", end.timings},
                      {"type", "message_delta"},
                      {"usage", object_of({{"output_tokens", end.outcome.completion_tokens}})}})));
    return write_typed_sse_event(s, object_of({{"type", "message_stop"}}));
  }

  // Whole answers.
  if (!c.messages_api) {
    JsonValue message;
    if (has_calls) {
      message = tool_call_message_json(c.request_number, end.starts_inside, *end.calls.reply);
    } else {
      const ThinkParts parts = split_reply_text(end.starts_inside, c.filter.text);
      message = JsonValue::object();
      // Without calls, content stays a text even when empty, unlike the tool call message, which
      // uses null.
      message.set("content", parts.content);
      if (!parts.reasoning.empty()) message.set("reasoning_content", parts.reasoning);
      message.set("role", "assistant");
    }
    JsonValue choice = object_of({{"finish_reason", end.finish}, {"index", 0}, {"message", std::move(message)}});
    JsonValue choices = JsonValue::array();
    choices.push_back(std::move(choice));
    JsonValue answer = object_of({{"choices", std::move(choices)},
                                  {"created", c.chunk.created},
                                  {"id", c.chunk.id},
                                  {"model", c.chunk.model},
                                  {"object", "chat.completion"},
                                  {"timings", end.timings},
                                  {"usage", openai_usage_json(end.outcome)}});
    return write_json_response(false, s, "200 OK", std::move(answer));
  }
  // With calls, the text comes from the parser, which separated it from the calls; otherwise it is
  // all the filter gathered.
  const ThinkParts parts = split_reply_text(end.starts_inside, has_calls ? end.calls.reply->content : c.filter.text);
  std::vector<JsonValue> uses;
  if (has_calls)
    for (std::size_t i = 0; i < end.calls.reply->calls.size(); ++i)
      uses.push_back(tool_use_block(c.request_number, i, end.calls.reply->calls[i]));
  JsonValue answer = object_of({{"content", content_blocks_json(parts.reasoning, parts.content, std::move(uses))},
                                {"id", fmt::format("msg_{}", c.request_number)},
                                {"model", c.chunk.model},
                                {"role", "assistant"},
                                {"stop_reason", end.finish},
                                {"stop_sequence", JsonValue()},
                                {"timings", end.timings},
                                {"type", "message"},
                                {"usage", messages_usage_json(end.outcome)}});
  return write_json_response(false, s, "200 OK", std::move(answer));
}

}  // namespace torvex

// Chat request bodies: the one parser that turns a chat-completions body into
// a ChatRequest, checking every member it reads, in a fixed order so that a
// client always sees the error of the earliest bad member.
//
//   ChatRequest r = TRY(parse_chat_request(body));
//
// The Messages API body is first rewritten into a chat-completions body
// (chat_api/messages_api.hpp) and then parsed here too. Messages and tools keep
// the member order the client wrote (OrderedJson); "response_format" is
// compiled into a grammar here, once per request, before any engine work.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "chat/prompt.hpp"
#include "grammar/constraints.hpp"
#include "grammar/grammar.hpp"
#include "json/json.hpp"
#include "ops/sampler.hpp"

namespace torvex {

inline constexpr std::size_t kMaxStopStrings = 16;
inline constexpr std::size_t kMaxStopBytes = 256;

// The sampling members (temperature, top_k, ...) are the request's overlay
// of the server's settings.
struct ChatRequest : SamplingOverlay {
  std::vector<ChatMessage> messages;
  // Each {"type": "function", "function": {"name", "description", "parameters"}}.
  std::vector<OrderedJson> tools;
  bool use_tools = true;  // false only for "tool_choice": "none"
  std::optional<std::uint64_t> max_tokens;
  std::vector<std::string> stop;
  std::shared_ptr<const Grammar> grammar;  // from "grammar" or "response_format"
  std::optional<bool> enable_thinking;
  std::optional<std::string> reasoning_effort;
  std::optional<std::uint64_t> thinking_budget;
  bool stream = false;
  bool include_usage = false;
  std::optional<bool> preserve_thinking;
  std::optional<std::uint64_t> seed;
  std::vector<BiasEntry> logit_bias;
  bool head_sent = false;  // set by the router when the stream head is already out
  std::uint64_t owner = 0;  // set by the router: the sender's `KeyIdentity::key_id`
};

Result<ChatRequest> parse_chat_request(std::string_view body);

// Member readers of an object (null and absent give none).
// "{key} must be an integer >= {minimum}" for anything but a non-negative
// integer at or above the minimum.
Result<std::optional<std::uint64_t>> read_integer_field(const OrderedJson& object, std::string_view key,
                                                        std::uint64_t minimum);
// "{key} must be {range_text}" for anything but a number whose 64-bit value
// passes the test; the value rounded to 32 bits.
Result<std::optional<float>> read_number_field(const OrderedJson& object, std::string_view key,
                                               bool (*in_range)(double), std::string_view range_text);

// One element of "messages": role, content text with one "<image>" marker
// per image, image references, tool calls, reasoning text.
Result<ChatMessage> parse_chat_message(const OrderedJson& message);
// One entry of an assistant message's "tool_calls".
Result<ToolCall> parse_message_tool_call(const OrderedJson& entry);
// One element of "tools" in the normal form.
Result<OrderedJson> parse_tool_spec(const OrderedJson& element);

// "logit_bias": an object (members in byte order of their keys) or an array
// of [key, bias] pairs.
Result<std::vector<BiasEntry>> parse_logit_bias(const OrderedJson& value);
Result<BiasEntry> parse_logit_bias_pair(const OrderedJson& entry);
Result<BiasEntry> parse_logit_bias_member(std::string_view key, const OrderedJson& value);
Result<std::variant<std::uint32_t, std::string>> parse_logit_bias_key(const OrderedJson& value);

// The body's "response_format" (null when absent); a body that holds it twice
// fails with the reader's duplicate-member error.
Result<OrderedJson> read_response_format(std::string_view body);

// A number as the plain decimal text with the fewest digits that read back
// as the same value, never with an exponent ("2", "0.25",
// "1000000000000000000000"); zero (also -0) is "0".
std::string plain_decimal_text(double x);

}  // namespace torvex

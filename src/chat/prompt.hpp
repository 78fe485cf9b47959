// Conversation records and the prompt dialects of the generic model family.
//
// A model's chat template is never executed: it is only scanned for marker
// texts that pick one of four fixed dialects (ToolCallFormat), and the prompt
// of a conversation is written by hand-coded rules for that dialect.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.hpp"

namespace torvex {

struct ToolCall {
  std::string name;
  OrderedJson arguments;  // as a rule an Object
};

struct ChatMessage {
  std::string role;  // "system", "user", "assistant", "tool", "developer" or any other word
  std::string content;
  std::vector<ToolCall> tool_calls;
  std::vector<std::string> images;                // image references; the renderers ignore them
  std::optional<std::string> reasoning_content;   // absent differs from empty
};

// A message with a role and a content text only.
ChatMessage chat_message(std::string role, std::string content);

// The prompt and tool-call dialect of a generic model.
struct ToolCallFormat {
  enum class Kind : std::uint8_t { Xml, Json, Ds, Flint };
  Kind kind = Kind::Xml;
  bool reasoning = false;  // Json: replies split into reasoning and answer
  bool hybrid = false;     // Json: thinking can be switched off at the generation prompt

  static ToolCallFormat xml() { return {Kind::Xml, false, false}; }
  static ToolCallFormat json(bool reasoning, bool hybrid) { return {Kind::Json, reasoning, hybrid}; }
  static ToolCallFormat ds() { return {Kind::Ds, false, false}; }
  static ToolCallFormat flint() { return {Kind::Flint, false, false}; }
  bool operator==(const ToolCallFormat&) const = default;
};

// "Xml", "Ds", "Flint", or "Json { reasoning: true, hybrid: false }".
std::string tool_call_format_text(const ToolCallFormat& format);

// Picks the dialect from marker texts of the chat template (none: Xml).
ToolCallFormat detect_tool_call_format(std::optional<std::string_view> chat_template);

// The reasoning and the answer of an assistant message, from its
// reasoning_content or from a think block in `content`.
std::pair<std::string, std::string> split_reasoning(const ChatMessage& message, std::string_view content);

// The prompt text of a conversation. `tools` are the request's tool entries
// as the client sent them.
std::string render_chat_prompt(const ToolCallFormat& format, std::span<const ChatMessage> messages,
                               std::span<const OrderedJson> tools, bool thinking, bool preserve_thinking,
                               bool add_generation_prompt);

// The prompt that continues the last (unfinished, call-free) assistant reply;
// none when the conversation does not end with such a reply.
std::optional<std::string> render_prefill_prompt(const ToolCallFormat& format,
                                                 std::span<const ChatMessage> messages,
                                                 std::span<const OrderedJson> tools, bool thinking,
                                                 bool preserve_thinking);

// Whether a user content is a whole "<tool_response>" block (at least 16
// bytes, opening and closing tag).
bool wrapped_tool_response(std::string_view content);
// Index of the last user message that is not a wrapped tool response (its
// content trimmed first when `trim`); the last index when there is none (0
// for no messages).
std::size_t last_query_index(std::span<const ChatMessage> messages, bool trim);

// Messages at the front whose role is exactly "system".
std::size_t count_leading_system(std::span<const ChatMessage> messages);

// Contents of user, tool, system and developer messages in the Flint dialect:
// NULs, " thinking" and "</think>" removed, role tokens escaped as "&lt;|user|&gt;".
std::string flint_clean_text(std::string_view text);

// Fixed texts of the dialects, exposed for the renderers and their tests.
namespace prompt_text {
extern const std::string_view json_tools_head;
extern const std::string_view json_tools_foot;
extern const std::string_view xml_tools_head;
extern const std::string_view xml_tools_rules;
extern const std::string_view ds_effort;
extern const std::string_view ds_tools_rules;
extern const std::string_view ds_schemas_closing;
extern const std::string_view flint_tools_foot;
}  // namespace prompt_text

namespace chat_detail {
// Dialect bodies of render_chat_prompt.
std::string render_ds(std::span<const ChatMessage> messages, std::span<const OrderedJson> tools, bool thinking,
                      bool preserve_thinking, bool add_generation_prompt);
std::string render_flint(std::span<const ChatMessage> messages, std::span<const OrderedJson> tools,
                         bool add_generation_prompt);
}  // namespace chat_detail

}  // namespace torvex

// The family engines' own prompt formats and tool-call readers.
//
// Each renderer is a pure function from a conversation (and a few switches)
// to one prompt text; each reader a pure function from a finished reply to
// its tool calls. The family folders call them from their terminal chats and
// server answerers; nothing here keeps state between calls.
//
//   std::string prompt = hy4_render_prompt(messages, tools, /*thinking=*/true, std::nullopt);
//   auto ids = TRY(tokenizer.encode(prompt));
//   if (auto reply = hy4_parse_tool_calls(generated)) send_calls(reply->calls);
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chat/prompt.hpp"
#include "chat/tool_calls.hpp"
#include "json/json.hpp"

namespace torvex {

// ---- terminal chat turns -------------------------------------------------------

// The messages of one terminal chat turn: the system text when given (first
// turn only), then the user line.
std::vector<ChatMessage> family_turn_messages(const std::optional<std::string>& system, std::string_view line,
                                              bool first);
// A later turn's text from its rendering: `marker` (which ends the reply the
// previous turn left open), then the rendering after its first `marker` (the
// whole rendering when it holds none).
std::string family_later_turn(std::string_view rendering, std::string_view marker);

// ---- glm5-next -----------------------------------------------------------------

std::string glm_render_prompt(std::span<const ChatMessage> messages, std::span<const OrderedJson> tools);
// The calls of a reply after its last "</think>": "<tool_call>" blocks of a
// name and "<arg_key>k</arg_key><arg_value>v</arg_value>" pairs, only white
// space between blocks. A value is a JSON string when the request's tool
// declares the parameter a string, else its JSON (a JSON string of the raw
// text when it is none). All or nothing; the content is the text before the
// first block, trailing white space removed.
std::optional<ParsedReply> glm_parse_tool_calls(std::string_view reply, std::span<const OrderedJson> tools);

// ---- gemma4 --------------------------------------------------------------------

// One turn of the gemma4 prompt: a role and its content.
using RoleText = std::pair<std::string, std::string>;
std::string gemma4_render_prompt(std::span<const RoleText> turns, bool thinking);

// ---- hy_v4_flash ---------------------------------------------------------------

// The tools text of the system turn (only called with tools).
std::string hy4_tools_block(std::span<const OrderedJson> tools);
// `preserve_thinking`: the request's choice, none when it made none.
std::string hy4_render_prompt(std::span<const ChatMessage> messages, std::span<const OrderedJson> tools,
                              bool thinking, std::optional<bool> preserve_thinking);
// The calls of a finished reply; none when it holds no call block or an
// argument lacks its key end or value start.
std::optional<ParsedReply> hy4_parse_tool_calls(std::string_view reply);

// ---- raon1 ---------------------------------------------------------------------

std::string raon_render_prompt(std::span<const ChatMessage> messages, std::span<const OrderedJson> tools,
                               bool thinking, std::optional<bool> preserve_thinking);
// Malformed calls are skipped; none when no call is left.
std::optional<ParsedReply> raon_parse_tool_calls(std::string_view reply);

// ---- zuzuzur1 ------------------------------------------------------------------

// The reasoning-effort paragraph of an effort text (exact comparison).
std::string_view kolibri_effort_paragraph(std::string_view effort);
std::string kolibri_render_prompt(std::span<const ChatMessage> messages, std::span<const OrderedJson> tools,
                                  std::string_view effort, bool preserve_thinking);
// One unreadable call, or one without a string name, gives none.
std::optional<ParsedReply> kolibri_parse_tool_calls(std::string_view reply);

// ---- zodudozu4 -----------------------------------------------------------------

// The type notation of a tool's parameter schema. `indent` is written before
// every member line; "$ref" pointers resolve against `root`; `ref_stack`
// holds the references being expanded on the current path (the same on
// return as on entry). Never fails: what it does not understand is "any".
std::string schema_type_notation(const OrderedJson& schema, std::string_view indent, const OrderedJson& root,
                                 std::vector<std::string>& ref_stack);
// The literal form of a "const" value.
std::string literal_notation(const OrderedJson& value);
std::string gigachat4_render_prompt(std::span<const ChatMessage> messages, std::span<const OrderedJson> tools,
                                    bool thinking);

// ---- inkling2 ------------------------------------------------------------------

// `effort` is written as given in the effort line.
std::string inkling2_render_prompt(std::span<const ChatMessage> messages, std::span<const OrderedJson> tools,
                                   std::string_view effort);
// Appends the image and text parts of one user or tool message.
void inkling2_message_parts(std::string& out, std::string_view header, std::string_view content,
                            std::size_t image_count);

namespace family_chat_detail {
// The "function" member of a tool entry, else null.
const OrderedJson& tool_function(const OrderedJson& tool);
// A tool-call argument as prompt text: a string's characters, else its
// json_write text.
std::string argument_text(const OrderedJson& value);
// The pieces of `text` between every occurrence of `sep` (empty ones kept).
std::vector<std::string_view> split_pieces(std::string_view text, std::string_view sep);
// The text read as one JSON value, else the text as a JSON string.
OrderedJson json_or_string(std::string_view text);

// The turn markers of the formats that open a turn with "<|im_start|>".
inline constexpr std::string_view kImStart = "<|im_start|>";
inline constexpr std::string_view kImEnd = "<|im_end|>\n";
// Tool message `i` of `messages` as those formats write it: a run of tool
// results forms one user turn, each result in its "<tool_response>" block.
void append_im_tool_result(std::string& out, std::span<const ChatMessage> messages, std::size_t i,
                           std::string_view content);

// The call bodies of a reply: the text after the last "</think>" from its
// first "<tool_call>" on, cut at every "<tool_call>", each body up to its
// "</tool_call>"; with the reply's content before them.
struct ToolCallBodies {
  std::string content;
  std::vector<std::string_view> bodies;
};
// No value when the reply holds no "<tool_call>" after its reasoning.
std::optional<ToolCallBodies> tool_call_bodies(std::string_view reply);
}  // namespace family_chat_detail

}  // namespace torvex

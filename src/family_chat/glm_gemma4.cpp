// The glm5-next and gemma4 prompt formats.
#include <iterator>

#include <fmt/core.h>

#include "base/text.hpp"
#include "family_chat/family_chat.hpp"

namespace torvex {

using family_chat_detail::argument_text;
using family_chat_detail::split_pieces;
using family_chat_detail::tool_function;

namespace {

constexpr std::string_view kGlmToolsHead =
    "<|system|>\n# Tools\n\nYou may call one or more functions to assist with the user query.\n\n"
    "You are provided with function signatures within <tools></tools> XML tags:\n<tools>";
constexpr std::string_view kGlmToolsFoot =
    "\n</tools>\n\nFor each function call, output the function name and arguments within the following XML "
    "format:\n<tool_call>{function-name}<arg_key>{arg-key-1}</arg_key><arg_value>{arg-value-1}</arg_value>"
    "<arg_key>{arg-key-2}</arg_key><arg_value>{arg-value-2}</arg_value>...</tool_call>";

// Reasoning and answer of a glm assistant message.
std::pair<std::string_view, std::string_view> glm_split(const ChatMessage& m) {
  // The reasoning field wins: when it is set, the whole content is the answer, even if it holds
  // "</think>". Without it the first "</think>" splits the content, and text before the nearest
  // "<think>" ahead of it is dropped, so "x<think>a</think>b" gives "a" and "b". Both results are
  // views into m and must not outlive it.
  const std::string_view content = m.content;
  const std::size_t close = content.find("</think>");
  if (close == std::string_view::npos)
    return {m.reasoning_content ? std::string_view(*m.reasoning_content) : std::string_view(), content};
  if (m.reasoning_content) return {*m.reasoning_content, content};
  std::string_view head = content.substr(0, close);
  const std::size_t open = head.rfind("<think>");
  if (open != std::string_view::npos) head = head.substr(open + 7);
  return {head, content.substr(close + 8)};
}

}  // namespace

// Ends with an open think tag, so the model's reply starts inside its reasoning. A role other than
// user, tool or assistant is written as a system turn.
std::string glm_render_prompt(std::span<const ChatMessage> messages, std::span<const OrderedJson> tools) {
  std::string out = "[gMASK]<sop><|system|>Reasoning Effort: Max";
  if (!tools.empty()) {
    out.append(kGlmToolsHead);
    for (const OrderedJson& tool : tools) {
      out.push_back('\n');
      json_write(tool_function(tool), out);
    }
    out.append(kGlmToolsFoot);
  }
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const ChatMessage& m = messages[i];
    if (m.role == "user") {
      out.append("<|user|>").append(m.content);
    } else if (m.role == "tool") {
      // A run of tool messages shares one observation header: tool, tool, user writes the header
      // once, then two responses.
      if (i == 0 || messages[i - 1].role != "tool") out.append("<|observation|>");
      out.append("<tool_response>").append(m.content).append("</tool_response>");
    } else if (m.role == "assistant") {
      const auto [reasoning, answer] = glm_split(m);
      // The think pair is written even when the reasoning is empty. The answer is trimmed, while
      // the reasoning goes in as it stands.
      out.append("<|assistant|><think>").append(reasoning).append("</think>").append(trim_unicode_space(answer));
      for (const ToolCall& call : m.tool_calls) {
        out.append("<tool_call>").append(call.name);
        // Arguments that are not an object add nothing, leaving a call with just its name.
        if (const OrderedJson::Object* args = call.arguments.as_object()) {
          for (const auto& [key, value] : *args)
            out.append("<arg_key>").append(key).append("</arg_key><arg_value>").append(argument_text(value))
                .append("</arg_value>");
        }
        out.append("</tool_call>");
      }
    } else {
      out.append("<|system|>").append(m.content);
    }
  }
  out.append("<|assistant|><think>");
  return out;
}

namespace {

// A model turn without its thought channels.
std::string drop_thought_channels(std::string_view content) {
  std::string kept;
  for (std::string_view piece : split_pieces(content, "<channel|>")) {
    // A piece ends where a channel was closed, so whatever follows the opener in it is thought:
    // "a<|channel>t<channel|>b" keeps "a" and "b". An opener that is never closed drops the rest
    // of the content, and a closer without an opener simply disappears.
    const std::size_t open = piece.find("<|channel>");
    kept.append(open == std::string_view::npos ? piece : piece.substr(0, open));
  }
  return kept;
}

}  // namespace

std::string gemma4_render_prompt(std::span<const RoleText> turns, bool thinking) {
  std::string out;
  // Only the first turn can merge with the thinking switch into one system turn. The loop below
  // then starts at 1 so that turn is not written twice; later system turns keep their own place
  // and role name.
  const bool system = !turns.empty() && (turns[0].first == "system" || turns[0].first == "developer");
  if (thinking || system) {
    out.append("<|turn>system\n");
    if (thinking) out.append("<|think|>\n");
    if (system) out.append(trim_unicode_space(turns[0].second));
    out.append("<turn|>\n");
  }
  for (std::size_t i = system ? 1 : 0; i < turns.size(); ++i) {
    const auto& [role, content] = turns[i];
    const std::string_view written = role == "assistant" ? std::string_view("model") : std::string_view(role);
    std::string text;
    if (written == "model") {
      text = drop_thought_channels(content);
    } else {
      text = content;
    }
    fmt::format_to(std::back_inserter(out), "<|turn>{}\n{}<turn|>\n", written, trim_unicode_space(text));
  }
  out.append("<|turn>model\n");
  // Without thinking the prompt already holds an empty, closed thought channel, so the reply
  // continues after it.
  if (!thinking) out.append("<|channel>thought\n<channel|>");
  return out;
}

}  // namespace torvex

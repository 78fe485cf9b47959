// The raon1 prompt format and its tool-call reader.
#include "base/text.hpp"
#include "chat/text_util.hpp"
#include "family_chat/family_chat.hpp"

namespace torvex {

using chat_detail::trim_end_lf;
using chat_detail::trim_start_lf;
using family_chat_detail::append_im_tool_result;
using family_chat_detail::argument_text;
using family_chat_detail::json_or_string;
using family_chat_detail::kImEnd;
using family_chat_detail::kImStart;
using family_chat_detail::split_pieces;
using family_chat_detail::tool_call_bodies;
using family_chat_detail::ToolCallBodies;

namespace {

// Stops right after "<tools>" with no newline, because the tool loop puts a newline before each
// tool. It opens the system turn itself, so kImStart must not be added in front of it.
constexpr std::string_view kRaonToolsHead =
    "<|im_start|>system\n# Tools\n\nYou have access to the following functions:\n\n<tools>";
// Closes the tool list but leaves the system turn open, so that the caller's system text can still
// follow before kImEnd.
constexpr std::string_view kRaonToolsRules =
    "\n</tools>\n\nIf you choose to call a function ONLY reply in the following format with NO suffix:\n\n"
    "<tool_call>\n<function=example_function_name>\n<parameter=example_parameter_1>\nvalue_1\n</parameter>\n"
    "<parameter=example_parameter_2>\nThis is the value for the second parameter\nthat can span\nmultiple lines\n"
    "</parameter>\n</function>\n</tool_call>\n\n<IMPORTANT>\nReminder:\n- Function calls MUST follow the "
    "specified format: an inner <function=...></function> block must be nested within <tool_call></tool_call> "
    "XML tags\n- Required parameters MUST be specified\n- You may provide optional reasoning for your function "
    "call in natural language BEFORE the function call, but NOT after\n- If there is no function call "
    "available, answer the question like normal with your current knowledge and do not tell the user about "
    "function calls\n</IMPORTANT>";

}  // namespace

// Writes the opening system turn, then walks the messages in order, then leaves an assistant turn
// open for the model to continue. Contents are handled as trimmed views into the caller's messages
// and copied only when appended. A message whose role is none of the four tested adds nothing.
std::string raon_render_prompt(std::span<const ChatMessage> messages, std::span<const OrderedJson> tools,
                               bool thinking, std::optional<bool> preserve_thinking) {
  std::string out;
  // Only a system message in first place goes into the opening turn; later ones get turns of their
  // own in the loop.
  const bool system = !messages.empty() && messages[0].role == "system";
  const std::string_view system_text = system ? trim_unicode_space(messages[0].content) : std::string_view();
  if (!tools.empty()) {
    out.append(kRaonToolsHead);
    for (const OrderedJson& tool : tools) {
      out.push_back('\n');
      json_write(tool, out);
    }
    out.append(kRaonToolsRules);
    if (!system_text.empty()) out.append("\n\n").append(system_text);
    out.append(kImEnd);
  } else if (system) {
    out.append(kImStart).append("system\n").append(system_text).append(kImEnd);
  }
  const std::size_t last_query = last_query_index(messages, true);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const ChatMessage& m = messages[i];
    const std::string_view c = trim_unicode_space(m.content);
    if (m.role == "user") {
      out.append(kImStart).append("user\n").append(c).append(kImEnd);
    } else if (m.role == "tool") {
      append_im_tool_result(out, messages, i, c);
    } else if (m.role == "system") {
      // Message 0 was already written above, so repeating it here would show the system text
      // twice.
      if (i > 0) out.append(kImStart).append("system\n").append(c).append(kImEnd);
    } else if (m.role == "assistant") {
      std::string_view reasoning;
      std::string_view body = c;
      // A set reasoning_content wins even when it is empty; the content is then shown whole,
      // including a think block it may hold.
      if (m.reasoning_content) {
        reasoning = *m.reasoning_content;
      } else if (c.starts_with("<think>") && c.find("</think>") != std::string_view::npos) {
        const std::size_t close = c.find("</think>");
        // The offsets are the tag lengths, 7 and 8. For "<think>a</think>b", close is 8, the
        // reasoning is the one character at 7 and the body starts at 16.
        reasoning = trim_end_lf(trim_start_lf(c.substr(7, close - 7)));
        body = trim_start_lf(c.substr(close + 8));
      }
      out.append(kImStart).append("assistant\n");
      const std::string_view shown = trim_unicode_space(reasoning);
      // An unset preserve_thinking compares unequal to false and so acts like true. Only an
      // explicit false limits reasoning to the turns after last_query; the others then get the
      // empty think block.
      if ((preserve_thinking != false || i > last_query) && !shown.empty())
        out.append("<think>\n").append(shown).append("\n</think>\n\n");
      else
        out.append("<think></think>\n\n");
      out.append(body);
      for (std::size_t k = 0; k < m.tool_calls.size(); ++k) {
        const ToolCall& call = m.tool_calls[k];
        // Later calls are one newline apart; the first is set off by a blank line, but only if
        // there is visible text before it.
        if (k > 0)
          out.push_back('\n');
        else if (!trim_unicode_space(body).empty())
          out.append("\n\n");
        out.append("<tool_call>\n<function=").append(call.name).append(">\n");
        if (const OrderedJson::Object* args = call.arguments.as_object()) {
          for (const auto& [key, value] : *args)
            out.append("<parameter=").append(key).append(">\n").append(argument_text(value))
                .append("\n</parameter>\n");
        }
        out.append("</function>\n</tool_call>");
      }
      out.append(kImEnd);
    }
  }
  out.append(kImStart).append("assistant\n").append(thinking ? "<think>\n" : "<think></think>\n\n");
  return out;
}

// Reads each call body on its own and skips one without a complete function tag, so a malformed
// call does not lose the others.
std::optional<ParsedReply> raon_parse_tool_calls(std::string_view reply) {
  const std::optional<ToolCallBodies> found = tool_call_bodies(reply);
  if (!found) return std::nullopt;
  ParsedReply out;
  for (const std::string_view body : found->bodies) {
    const std::size_t fn = body.find("<function=");
    if (fn == std::string_view::npos) continue;
    const std::size_t name_end = body.find('>', fn + 10);
    if (name_end == std::string_view::npos) continue;
    std::string_view function_body = body.substr(name_end + 1);
    // With no closing tag, find gives npos and substr keeps everything to the end, so a cut-off
    // call is still read.
    function_body = function_body.substr(0, function_body.find("</function>"));
    OrderedJson args = OrderedJson::object();
    const std::vector<std::string_view> params = split_pieces(function_body, "<parameter=");
    for (std::size_t a = 1; a < params.size(); ++a) {
      const std::size_t key_end = params[a].find('>');
      if (key_end == std::string_view::npos) continue;
      std::string_view value = params[a].substr(key_end + 1);
      value = value.substr(0, value.find("</parameter>"));
      args.set(std::string(trim_unicode_space(params[a].substr(0, key_end))),
               json_or_string(trim_unicode_space(value)));
    }
    // For "<function=f>" at fn 0, name_end is 11, so the name has 11 - 0 - 10 = 1 character.
    out.calls.push_back(
        {std::string(trim_unicode_space(body.substr(fn + 10, name_end - fn - 10))), json_sorted_compact_text(args)});
  }
  // If every body was skipped, the result is the same as for a reply without calls.
  if (out.calls.empty()) return std::nullopt;
  out.content = found->content;
  return out;
}

}  // namespace torvex

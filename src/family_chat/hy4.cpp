// The hy_v4_flash prompt format and its tool-call reader.
#include "base/text.hpp"
#include "family_chat/family_chat.hpp"

namespace torvex {

using family_chat_detail::argument_text;
using family_chat_detail::json_or_string;
using family_chat_detail::split_pieces;
using family_chat_detail::tool_function;

namespace {

constexpr std::string_view kStart = "<｜hy_start:opensource｜>";
constexpr std::string_view kMiddle = "<｜hy_middle:opensource｜>";
constexpr std::string_view kEnd = "<｜hy_end:opensource｜>";
constexpr std::string_view kToolsHead =
    "# Tools\n\nYou may call one or more functions to assist with the user query.\n\nYou are provided with "
    "function signatures within <tools></tools> XML tags:\n<tools>\n";
constexpr std::string_view kToolsFoot =
    "\n</tools>\n\nFor function call returns, you should first print <tool_calls:opensource>\nFor each function "
    "call, you should return object like:\n<tool_call:opensource>{function-name}<arg_key:opensource>{arg-key-1}"
    "</arg_key:opensource><arg_value:opensource>{arg-value-1}</arg_value:opensource><arg_key:opensource>"
    "{arg-key-2}</arg_key:opensource><arg_value:opensource>{arg-value-2}</arg_value:opensource>..."
    "</tool_call:opensource>\nAt the end of function call returns, you should print </tool_calls:opensource>";

void append_header(std::string& out, std::string_view role) { out.append(kStart).append(role).append(kMiddle); }

}  // namespace

std::string hy4_tools_block(std::span<const OrderedJson> tools) {
  std::string out(kToolsHead);
  for (std::size_t i = 0; i < tools.size(); ++i) {
    if (i > 0) out.push_back('\n');
    json_write(tool_function(tools[i]), out);
  }
  out.append(kToolsFoot);
  return out;
}

std::string hy4_render_prompt(std::span<const ChatMessage> messages, std::span<const OrderedJson> tools,
                              bool thinking, std::optional<bool> preserve_thinking) {
  const std::string effort =
      std::string("<｜reasoning_mode:opensource｜>reasoning_effort:") + (thinking ? "high" : "no_think");
  // Built once here because two places may need it: the system turn made up below, or the caller's
  // own system message in the loop.
  const std::string tools_text = tools.empty() ? std::string() : hy4_tools_block(tools);
  std::string out;
  // Tools and effort have to sit in a system turn at the front. When the caller gave none, one is
  // made up here; otherwise the loop adds both to message 0. The two conditions exclude each
  // other, so the effort line is written exactly once.
  if (messages.empty() || messages[0].role != "system") {
    append_header(out, "system");
    out.append(tools_text).append(effort).append(kEnd);
  }
  std::optional<std::size_t> last_user;
  for (std::size_t i = 0; i < messages.size(); ++i)
    if (messages[i].role == "user") last_user = i;
  // Old reasoning is kept throughout when there is no user message to measure from. Otherwise the
  // caller's choice decides, and without one, having tools means keeping it.
  const bool keep_all = !last_user || preserve_thinking.value_or(!tools.empty());

  for (std::size_t i = 0; i < messages.size(); ++i) {
    const ChatMessage& m = messages[i];
    const bool tool = m.role == "tool";
    // Neighbouring tool messages form one turn: the first writes the header, and the last writes
    // the end mark at the bottom of the loop. Both tests must agree, or a header would lack its
    // end.
    if (!(tool && i > 0 && messages[i - 1].role == "tool")) append_header(out, m.role);
    if (tool) {
      out.append("<tool_response:opensource>").append(m.content).append("</tool_response:opensource>");
    } else if (m.role == "system" && i == 0) {
      if (!tools.empty()) {
        out.append(tools_text);
        // The blank line separates the tools text from the caller's own, so it is left out when
        // that message is empty.
        if (!m.content.empty()) out.append("\n\n").append(m.content);
      } else {
        out.append(m.content);
      }
      out.append(effort);
    } else if (m.role == "assistant") {
      // Take user, assistant, user, assistant, so last_user is 2. The reasoning at index 3 is kept
      // and that at index 1 is dropped unless keep_all is set. With thinking off, no reasoning is
      // kept at all.
      const bool keep = thinking && m.reasoning_content && !m.reasoning_content->empty() &&
                        ((last_user && i > *last_user) || keep_all);
      // The tag pair stays even when the reasoning is left out, so an assistant turn has the same
      // shape either way.
      out.append("<think:opensource>");
      if (keep) out.append(*m.reasoning_content);
      out.append("</think:opensource>").append(m.content);
      if (!m.tool_calls.empty()) {
        out.append("<tool_calls:opensource>");
        for (const ToolCall& call : m.tool_calls) {
          out.append("<tool_call:opensource>").append(call.name);
          if (const OrderedJson::Object* args = call.arguments.as_object()) {
            for (const auto& [key, value] : *args)
              out.append("<arg_key:opensource>").append(key).append("</arg_key:opensource><arg_value:opensource>")
                  .append(argument_text(value)).append("</arg_value:opensource>");
          }
          out.append("</tool_call:opensource>");
        }
        out.append("</tool_calls:opensource>");
      }
    } else {
      out.append(m.content);
    }
    if (!(tool && i + 1 < messages.size() && messages[i + 1].role == "tool")) out.append(kEnd);
  }
  // When the last message is from the assistant, no new turn is opened and the prompt ends with
  // that message's end mark.
  if (messages.empty() || messages.back().role != "assistant") {
    append_header(out, "assistant");
    out.append("<think:opensource>");
    // Closing the tag at once makes the reply start with the answer; with thinking on it is left
    // open for the model to fill.
    if (!thinking) out.append("</think:opensource>");
  }
  return out;
}

std::optional<ParsedReply> hy4_parse_tool_calls(std::string_view reply) {
  constexpr std::string_view kThinkEnd = "</think:opensource>";
  constexpr std::string_view kBlockOpen = "<tool_calls:opensource>";
  constexpr std::string_view kKeyEnd = "</arg_key:opensource>";
  constexpr std::string_view kValueOpen = "<arg_value:opensource>";
  constexpr std::string_view kValueEnd = "</arg_value:opensource>";
  // The search for calls starts after the last think end tag, so call tags that the model merely
  // mentions in its reasoning are not read as calls. Without that tag the whole reply is searched.
  const std::size_t think = reply.rfind(kThinkEnd);
  const std::size_t from = think == std::string_view::npos ? 0 : think + kThinkEnd.size();
  const std::size_t block = reply.find(kBlockOpen, from);
  if (block == std::string_view::npos) return std::nullopt;
  std::string_view region = reply.substr(block + kBlockOpen.size());
  // A missing end tag makes find return npos, and substr then keeps everything to the end, so a
  // reply cut short can still yield its calls. The call and value end tags below are treated the
  // same way.
  region = region.substr(0, region.find("</tool_calls:opensource>"));

  ParsedReply out;
  const std::vector<std::string_view> pieces = split_pieces(region, "<tool_call:opensource>");
  // Piece 0 is the text before the first call tag and belongs to no call, hence the start at 1.
  // The same holds for the key pieces below, where part 0 is the function name.
  for (std::size_t p = 1; p < pieces.size(); ++p) {
    const std::string_view body = pieces[p].substr(0, pieces[p].find("</tool_call:opensource>"));
    const std::vector<std::string_view> parts = split_pieces(body, "<arg_key:opensource>");
    OrderedJson args = OrderedJson::object();
    for (std::size_t a = 1; a < parts.size(); ++a) {
      const std::string_view part = parts[a];
      const std::size_t key_end = part.find(kKeyEnd);
      // A key without its end tag, or without a value tag after it, rejects the whole reply,
      // including calls already read. The caller gets either the full list or nothing.
      if (key_end == std::string_view::npos) return std::nullopt;
      const std::size_t value_open = part.find(kValueOpen, key_end + kKeyEnd.size());
      if (value_open == std::string_view::npos) return std::nullopt;
      std::string_view value = part.substr(value_open + kValueOpen.size());
      value = value.substr(0, value.find(kValueEnd));
      args.set(std::string(part.substr(0, key_end)), json_or_string(value));
    }
    // With "f<arg_key:opensource>..." the name is "f". A call without keys still counts, with an
    // empty object as its arguments.
    out.calls.push_back({std::string(trim_unicode_space(parts[0])), json_sorted_compact_text(args)});
  }
  if (out.calls.empty()) return std::nullopt;
  // The content is what lies between the reasoning and the call block. Text after the block is not
  // returned.
  out.content = std::string(trim_unicode_space(reply.substr(from, block - from)));
  return out;
}

}  // namespace torvex

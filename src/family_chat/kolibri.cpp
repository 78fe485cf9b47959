// The zuzuzur1 prompt format and its tool-call reader.
#include "base/text.hpp"
#include "chat/text_util.hpp"
#include "family_chat/family_chat.hpp"

namespace torvex {

using chat_detail::trim_end_lf;
using chat_detail::trim_start_lf;
using family_chat_detail::append_im_tool_result;
using family_chat_detail::kImEnd;
using family_chat_detail::kImStart;
using family_chat_detail::tool_call_bodies;
using family_chat_detail::ToolCallBodies;

namespace {

constexpr std::string_view kKolibriToolsHead =
    "\n\n# Tools\n\nYou may call one or more functions to assist with the user query.\n\nYou are provided with "
    "function signatures within <tools></tools> XML tags:\n<tools>";
constexpr std::string_view kKolibriToolsFoot =
    "\n</tools>\n\nFor each function call, return a json object with function name and arguments within "
    "<tool_call></tool_call> XML tags:\n<tool_call>\n{\"name\": <function-name>, \"arguments\": "
    "<args-json-object>}\n</tool_call>";

}  // namespace

// Unlisted values, "high" and the empty string among them, get the high paragraph, so this cannot
// fail.
std::string_view kolibri_effort_paragraph(std::string_view effort) {
  if (effort == "low" || effort == "minimal")
    return "Reasoning effort is set to low. Think briefly through only the essential steps in the user's "
           "language, then proceed directly to the answer.";
  if (effort == "medium")
    return "Reasoning effort is set to medium. Think through the task methodically in the user's language, check "
           "key assumptions, and provide a well-supported answer.";
  if (effort == "none") return "Reasoning is disabled. Proceed straight to answering according to the user's instructions.";
  return "Reasoning effort is set to high. Think carefully through the task in the user's language, validate key "
         "assumptions, consider plausible alternatives, and prioritize correctness and clarity.";
}

std::string kolibri_render_prompt(std::span<const ChatMessage> messages, std::span<const OrderedJson> tools,
                                  std::string_view effort, bool preserve_thinking) {
  std::string out = "<|im_start|>system\n";
  // A leading system message is merged into the opening system turn, which exists even without
  // one. The loop skips index 0 in that case, so the text is not repeated; a system message
  // further on gets a turn of its own.
  if (!messages.empty() && messages[0].role == "system") out.append(messages[0].content).append("\n\n");
  out.append("# Reasoning effort\n\n").append(kolibri_effort_paragraph(effort));
  if (!tools.empty()) {
    out.append(kKolibriToolsHead);
    for (const OrderedJson& tool : tools) {
      out.push_back('\n');
      json_write(tool, out);
    }
    out.append(kKolibriToolsFoot);
  }
  out.append(kImEnd);
  // Assistant turns after this index show their reasoning; earlier ones show it only with
  // preserve_thinking.
  const std::size_t last_query = last_query_index(messages, false);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const ChatMessage& m = messages[i];
    if (m.role == "system" && i == 0) continue;
    if (m.role == "assistant") {
      const std::string_view content = m.content;
      std::optional<std::string_view> reasoning;
      std::string_view body = content;
      // A set reasoning field leaves the content whole. Otherwise the last "</think>" splits it,
      // and the reasoning starts after the nearest "<think>" before it: "<think>a</think>b" gives
      // reasoning "a" and body "b". With neither, reasoning stays unset and the body is the full
      // content.
      if (m.reasoning_content) {
        reasoning = *m.reasoning_content;
      } else if (const std::size_t close = content.rfind("</think>"); close != std::string_view::npos) {
        std::string_view head = trim_end_lf(content.substr(0, close));
        const std::size_t open = head.rfind("<think>");
        if (open != std::string_view::npos) head = head.substr(open + 7);
        reasoning = head;
        body = content.substr(close + 8);
      }
      out.append("<|im_start|>assistant\n");
      // The block is written even when there is no reasoning to show. For older turns it is left
      // out, and since body was already cut after "</think>", reasoning found in the content does
      // not slip through there.
      if (preserve_thinking || i > last_query) {
        out.append("<think>\n");
        if (reasoning && !trim_unicode_space(*reasoning).empty())
          out.append(trim_end_lf(trim_start_lf(*reasoning)));
        out.append("\n</think>\n\n");
      }
      const std::string_view shown = trim_start_lf(body);
      out.append(shown);
      for (std::size_t k = 0; k < m.tool_calls.size(); ++k) {
        // Line breaks go between items, not before the first: text "hi" with two calls gets a
        // break before both, while empty text gets one just before the second.
        if (!shown.empty() || k > 0) out.push_back('\n');
        out.append("<tool_call>\n{\"name\": \"").append(m.tool_calls[k].name).append("\", \"arguments\": ");
        json_write(m.tool_calls[k].arguments, out);
        out.append("}\n</tool_call>");
      }
      out.append(kImEnd);
    } else if (m.role == "tool") {
      append_im_tool_result(out, messages, i, m.content);
    } else {
      out.append(kImStart).append(m.role).push_back('\n');
      out.append(m.content).append(kImEnd);
    }
  }
  out.append("<|im_start|>assistant\n");
  // This is the same text the loop writes for a turn with empty reasoning, so disabled reasoning
  // looks like a finished, empty think block and the reply starts at the answer.
  if (effort == "none") out.append("<think>\n\n</think>\n\n");
  return out;
}

std::optional<ParsedReply> kolibri_parse_tool_calls(std::string_view reply) {
  // The bodies are views into reply, which has to stay alive until the loop is done.
  const std::optional<ToolCallBodies> found = tool_call_bodies(reply);
  if (!found) return std::nullopt;
  ParsedReply out;
  for (const std::string_view body : found->bodies) {
    auto value = json_parse_text(trim_unicode_space(body));
    // One body that is not JSON, or has no string name, rejects the whole reply, so the caller
    // does not get part of the calls.
    if (!value) return std::nullopt;
    const OrderedJson* name = value->find("name");
    if (name == nullptr || !name->is_string()) return std::nullopt;
    // Missing arguments become the text null. A JSON string is taken as argument text already
    // written out and is passed on without its quotes, so "{\"a\":1}" becomes {"a":1}. Other
    // values are written again in sorted, compact form.
    std::string arguments = "null";
    if (const OrderedJson* args = value->find("arguments")) {
      arguments = args->is_string() ? *args->as_string() : json_sorted_compact_text(*args);
    }
    out.calls.push_back({*name->as_string(), std::move(arguments)});
  }
  if (out.calls.empty()) return std::nullopt;
  out.content = found->content;
  return out;
}

}  // namespace torvex

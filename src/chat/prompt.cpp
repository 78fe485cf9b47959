/*
 * Turns a conversation into one prompt string in the dialect that marker texts of the chat
 * template select. The detected format drives a switch in render_chat_prompt; the Json and Xml
 * bodies are written here, while Ds and Flint go to chat_detail. Both bodies here write system
 * text and tools first, then walk the messages once, then add the optional opening of a new reply.
 * The index of the last real user question decides which assistant turns may still show their
 * reasoning. Prefill uses the same rendering and cuts the end marker, so that the last reply stays
 * open.
 */
#include "chat/prompt.hpp"

#include <fmt/core.h>

#include "base/text.hpp"
#include "chat/text_util.hpp"

namespace torvex {

using chat_detail::trim_end_lf;
using chat_detail::trim_start_lf;

ChatMessage chat_message(std::string role, std::string content) {
  ChatMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

std::string tool_call_format_text(const ToolCallFormat& format) {
  switch (format.kind) {
    case ToolCallFormat::Kind::Xml: return "Xml";
    case ToolCallFormat::Kind::Json:
      return fmt::format("Json {{ reasoning: {}, hybrid: {} }}", format.reasoning, format.hybrid);
    case ToolCallFormat::Kind::Ds: return "Ds";
    case ToolCallFormat::Kind::Flint: return "Flint";
  }
  // Reached only by a kind outside the enum; render_chat_prompt falls back to Xml in the same way.
  return "Xml";
}

ToolCallFormat detect_tool_call_format(std::optional<std::string_view> chat_template) {
  if (!chat_template) return ToolCallFormat::xml();
  const std::string_view t = *chat_template;
  if (t.find("｜DSML｜") != std::string_view::npos) return ToolCallFormat::ds();
  // Both markers are required; with just one of them the later tests decide.
  if (t.find("<|observation|>") != std::string_view::npos && t.find("<|begin_of_text|>") != std::string_view::npos)
    return ToolCallFormat::flint();
  // This test has to come before the tool_call one. The Xml dialect wraps its function tag in a
  // tool_call tag, so a template with both would otherwise be taken for Json.
  if (t.find("<function=") != std::string_view::npos) return ToolCallFormat::xml();
  if (t.find("<tool_call>") != std::string_view::npos) {
    return ToolCallFormat::json(t.find("reasoning_content") != std::string_view::npos,
                                t.find("enable_thinking") != std::string_view::npos);
  }
  return ToolCallFormat::xml();
}

std::pair<std::string, std::string> split_reasoning(const ChatMessage& message, std::string_view content) {
  // A reasoning_content that is present wins even when empty, and think tags in the content then
  // stay in the answer.
  if (message.reasoning_content) return {*message.reasoning_content, std::string(content)};
  const std::size_t first_close = content.find("</think>");
  if (first_close == std::string_view::npos) return {std::string(), std::string(content)};
  // The reasoning ends at the first closing tag and starts after the nearest opening tag before
  // it, or at the start of the content when there is none. The answer starts after the last
  // closing tag. With "a", close, "b", close, "c" the result is "a" and "c". The offsets 7 and 8
  // are the lengths of the opening and closing tags.
  std::string_view before = trim_end_lf(content.substr(0, first_close));
  const std::size_t open = before.rfind("<think>");
  if (open != std::string_view::npos) before = before.substr(open + 7);
  const std::size_t last_close = content.rfind("</think>");
  return {std::string(trim_start_lf(before)), std::string(trim_start_lf(content.substr(last_close + 8)))};
}

bool wrapped_tool_response(std::string_view content) {
  return content.size() >= 16 && content.starts_with("<tool_response>") && content.ends_with("</tool_response>");
}

std::size_t last_query_index(std::span<const ChatMessage> messages, bool trim) {
  // The test runs before the decrement, so the unsigned index never wraps, not even for an empty
  // list.
  for (std::size_t i = messages.size(); i-- > 0;) {
    const ChatMessage& m = messages[i];
    if (m.role != "user") continue;
    const std::string_view c = trim ? trim_unicode_space(m.content) : std::string_view(m.content);
    if (!wrapped_tool_response(c)) return i;
  }
  // With the last index as fallback, no message lies after the "query", so the test i > last_query
  // fails for all of them.
  return messages.empty() ? 0 : messages.size() - 1;
}

namespace {

constexpr std::string_view kImStart = "<|im_start|>";
constexpr std::string_view kImEnd = "<|im_end|>\n";

void append_turn(std::string& out, std::string_view role, std::string_view text) {
  out.append(kImStart);
  out.append(role);
  out.push_back('\n');
  out.append(text);
  out.append(kImEnd);
}

std::string render_json(const ToolCallFormat& format, std::span<const ChatMessage> messages,
                        std::span<const OrderedJson> tools, bool thinking, bool add_generation_prompt) {
  std::string out;
  const bool first_system = !messages.empty() && messages[0].role == "system";
  // With tools, a system message at index 0 shares one turn with the tool list; without tools it
  // gets its own turn. Either way it is written here, before the loop.
  if (!tools.empty()) {
    out.append("<|im_start|>system\n");
    if (first_system) {
      out.append(messages[0].content);
      out.append("\n\n");
    }
    out.append(prompt_text::json_tools_head);
    for (const OrderedJson& tool : tools) {
      out.push_back('\n');
      json_write(tool, out);
    }
    out.append(prompt_text::json_tools_foot);
  } else if (first_system) {
    append_turn(out, "system", messages[0].content);
  }

  // Contents are tested untrimmed here, while render_xml trims first. A wrapped tool response with
  // a blank in front therefore counts as a real question in this dialect only.
  const std::size_t last_query = last_query_index(messages, false);
  const std::size_t n = messages.size();
  for (std::size_t i = 0; i < n; ++i) {
    const ChatMessage& m = messages[i];
    if (m.role == "user") {
      append_turn(out, "user", m.content);
    } else if (m.role == "system") {
      // Index 0 was already written above the loop; writing it again would repeat the system text.
      if (i != 0) append_turn(out, "system", m.content);
    } else if (m.role == "tool") {
      // Neighbouring tool messages share one user turn: the first of a run opens it and the last
      // closes it. For two results in a row the header and the end marker appear once, with two
      // response blocks between them.
      if (i == 0 || messages[i - 1].role != "tool") out.append("<|im_start|>user");
      out.append("\n<tool_response>\n");
      out.append(m.content);
      out.append("\n</tool_response>");
      if (i + 1 == n || messages[i + 1].role != "tool") out.append(kImEnd);
    } else if (m.role == "assistant") {
      std::string answer;
      if (format.reasoning) {
        auto [reasoning, split_answer] = split_reasoning(m, m.content);
        answer = std::move(split_answer);
        // Reasoning is shown only after the last question. The final message gets a think block
        // even when its reasoning is empty; an earlier one needs some reasoning text.
        if (i > last_query && (i + 1 == n || !reasoning.empty())) {
          const std::string_view a = trim_start_lf(answer);
          out.append("<|im_start|>assistant\n<think>\n");
          out.append(trim_end_lf(trim_start_lf(reasoning)));
          out.append("\n</think>\n\n");
          out.append(a);
          // The trimmed text replaces the answer so that the emptiness test before the first tool
          // call sees what was really written.
          answer = std::string(a);
        } else {
          out.append("<|im_start|>assistant\n");
          out.append(answer);
        }
      } else {
        answer = m.content;
        out.append("<|im_start|>assistant\n");
        out.append(answer);
      }
      for (std::size_t k = 0; k < m.tool_calls.size(); ++k) {
        const ToolCall& call = m.tool_calls[k];
        // The newline separates a call from the answer or from the call before it. With an empty
        // answer the first call follows the role line directly, which already ends in a newline.
        if (k > 0 || !answer.empty()) out.push_back('\n');
        out.append("<tool_call>\n{\"name\": \"");
        out.append(call.name);
        out.append("\", \"arguments\": ");
        json_write(call.arguments, out);
        out.append("}\n</tool_call>");
      }
      out.append(kImEnd);
    }
  }

  if (add_generation_prompt) {
    // An empty, closed think block makes the reply start past the reasoning. Only a hybrid format
    // gets it; for others the thinking flag has no effect here.
    if (format.hybrid && !thinking) {
      out.append("<|im_start|>assistant\n<think>\n\n</think>\n\n");
    } else {
      out.append("<|im_start|>assistant\n");
    }
  }
  return out;
}

std::string render_xml(std::span<const ChatMessage> messages, std::span<const OrderedJson> tools,
                       bool thinking, bool preserve_thinking, bool add_generation_prompt) {
  std::string out;
  // Counts the leading system messages, which are merged into one text with a newline between
  // them: "A" and "B" become "A\nB". The main loop starts at this index, so they are not written
  // twice.
  std::size_t run = 0;
  std::string system;
  while (run < messages.size() && messages[run].role == "system") {
    if (run > 0) system.push_back('\n');
    system.append(trim_unicode_space(messages[run].content));
    ++run;
  }
  if (!tools.empty()) {
    out.append(prompt_text::xml_tools_head);
    for (const OrderedJson& tool : tools) {
      out.push_back('\n');
      json_write(tool, out);
    }
    out.append("\n</tools>");
    out.append(prompt_text::xml_tools_rules);
    // The system text follows the tool rules here, whereas render_json puts it ahead of the tools.
    if (!system.empty()) {
      out.append("\n\n");
      out.append(system);
    }
    out.append(kImEnd);
  } else if (!system.empty()) {
    append_turn(out, "system", system);
  }

  const std::size_t last_query = last_query_index(messages, true);
  const std::size_t n = messages.size();
  for (std::size_t i = run; i < n; ++i) {
    const ChatMessage& m = messages[i];
    const std::string_view c = trim_unicode_space(m.content);
    if (m.role == "user") {
      append_turn(out, "user", c);
    } else if (m.role == "tool") {
      if (i > 0 && messages[i - 1].role != "tool") out.append("<|im_start|>user");
      out.append("\n<tool_response>\n");
      out.append(c);
      out.append("\n</tool_response>");
      if (i + 1 == n || messages[i + 1].role != "tool") out.append(kImEnd);
    } else if (m.role == "assistant") {
      auto [reasoning, answer] = split_reasoning(m, c);
      // Unlike in render_json, the think block is written even when the reasoning is empty, and
      // preserve_thinking keeps it for older turns too.
      if (preserve_thinking || i > last_query) {
        out.append("<|im_start|>assistant\n<think>\n");
        out.append(trim_unicode_space(reasoning));
        out.append("\n</think>\n\n");
      } else {
        out.append("<|im_start|>assistant\n");
      }
      out.append(answer);
      for (std::size_t k = 0; k < m.tool_calls.size(); ++k) {
        const ToolCall& call = m.tool_calls[k];
        if (k == 0) {
          // A blank line sets the first call off from the answer, but only if the answer has
          // visible text. Later calls are separated by a single newline.
          if (!trim_unicode_space(answer).empty()) out.append("\n\n");
        } else {
          out.push_back('\n');
        }
        out.append("<tool_call>\n<function=");
        out.append(call.name);
        out.append(">\n");
        // Arguments that are not an object give a function block without parameters.
        if (const auto* members = call.arguments.as_object()) {
          for (const auto& [key, value] : *members) {
            out.append("<parameter=");
            out.append(key);
            out.append(">\n");
            out.append(json_prompt_text(value));
            out.append("\n</parameter>\n");
          }
        }
        out.append("</function>\n</tool_call>");
      }
      out.append(kImEnd);
    } else {
      // Takes system messages after the leading run and every other role, such as "developer".
      // render_json writes nothing for roles beyond its four.
      append_turn(out, "system", c);
    }
  }

  if (add_generation_prompt) {
    // Both forms open a think block; with thinking off it is closed at once, so the reply starts
    // with the answer.
    out.append(thinking ? "<|im_start|>assistant\n<think>\n" : "<|im_start|>assistant\n<think>\n\n</think>\n\n");
  }
  return out;
}

}  // namespace

std::string render_chat_prompt(const ToolCallFormat& format, std::span<const ChatMessage> messages,
                               std::span<const OrderedJson> tools, bool thinking, bool preserve_thinking,
                               bool add_generation_prompt) {
  switch (format.kind) {
    case ToolCallFormat::Kind::Json: return render_json(format, messages, tools, thinking, add_generation_prompt);
    case ToolCallFormat::Kind::Ds:
      return chat_detail::render_ds(messages, tools, thinking, preserve_thinking, add_generation_prompt);
    case ToolCallFormat::Kind::Flint: return chat_detail::render_flint(messages, tools, add_generation_prompt);
    // Leaves the switch so that Xml and a kind outside the enum share the return below.
    case ToolCallFormat::Kind::Xml: break;
  }
  return render_xml(messages, tools, thinking, preserve_thinking, add_generation_prompt);
}

std::size_t count_leading_system(std::span<const ChatMessage> messages) {
  std::size_t n = 0;
  while (n < messages.size() && messages[n].role == "system") ++n;
  return n;
}

std::optional<std::string> render_prefill_prompt(const ToolCallFormat& format,
                                                 std::span<const ChatMessage> messages,
                                                 std::span<const OrderedJson> tools, bool thinking,
                                                 bool preserve_thinking) {
  if (messages.empty()) return std::nullopt;
  const ChatMessage& last = messages.back();
  // A reply that carries tool calls counts as finished and cannot be continued.
  if (last.role != "assistant" || !last.tool_calls.empty()) return std::nullopt;
  // No generation prompt is asked for, because the last reply is itself the open turn; adding one
  // would start a second reply behind it.
  std::string text = render_chat_prompt(format, messages, tools, thinking, preserve_thinking, false);
  std::string_view end_marker;
  switch (format.kind) {
    case ToolCallFormat::Kind::Xml:
    case ToolCallFormat::Kind::Json: end_marker = kImEnd; break;
    // Must stay equal to kDsEnd, which render_ds writes after each assistant turn; otherwise the
    // marker would remain and the reply would read as ended.
    case ToolCallFormat::Kind::Ds: end_marker = "<｜end▁of▁sentence｜>"; break;
    // render_flint writes nothing after a reply, so there is nothing to cut.
    case ToolCallFormat::Kind::Flint: break;
  }
  // For Xml and Json the marker includes its newline, so a prompt ending in "Hi" plus the marker
  // ends in "Hi" exactly.
  if (!end_marker.empty() && std::string_view(text).ends_with(end_marker)) {
    text.resize(text.size() - end_marker.size());
  }
  return text;
}

}  // namespace torvex

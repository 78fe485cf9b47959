// The Ds dialect (full-width markers, tool calls in invoke blocks) and the
// Flint dialect (role tokens, tool calls in key and value tags).
#include <string>
#include <string_view>
#include <vector>

#include "chat/prompt.hpp"
#include "chat/text_util.hpp"

namespace torvex {

namespace {

constexpr std::string_view kDsBegin = "<｜begin▁of▁sentence｜>";
constexpr std::string_view kDsEnd = "<｜end▁of▁sentence｜>";
constexpr std::string_view kDsSystem = "<｜System｜>";
constexpr std::string_view kDsUser = "<｜User｜>";
constexpr std::string_view kDsAssistant = "<｜Assistant｜>";

// One step of the Ds prompt; the kind tells which of the other fields is in use. The text view and
// the message pointer refer to the caller's messages, which must outlive the turn.
struct DsTurn {
  enum class Kind { System, User, Assistant };
  Kind kind;
  std::string_view text;           // system turn
  std::vector<std::string> parts;  // user turn
  bool has_user = false;           // user turn holds a user message
  const ChatMessage* message = nullptr;  // assistant turn
};

void append_ds_invoke(std::string& out, const ToolCall& call) {
  out.append("<｜DSML｜ invoke name=\"");
  out.append(call.name);
  out.append("\">\n");
  if (const auto* members = call.arguments.as_object()) {
    bool first = true;
    for (const auto& [key, value] : *members) {
      if (!first) out.push_back('\n');
      first = false;
      out.append("<｜DSML｜ parameter name=\"");
      out.append(key);
      // The string attribute keeps types apart, since texts are written without quotes: the number
      // 3 and the text "3" both appear as 3, the first marked false and the second true.
      if (const std::string* s = value.as_string()) {
        out.append("\" string=\"true\">");
        out.append(*s);
      } else {
        out.append("\" string=\"false\">");
        json_write(value, out);
      }
      out.append("</｜DSML｜ parameter>");
    }
  }
  out.append("\n</｜DSML｜ invoke>");
}

}  // namespace

namespace chat_detail {

std::string render_ds(std::span<const ChatMessage> messages, std::span<const OrderedJson> tools, bool thinking,
                      bool preserve_thinking, bool add_generation_prompt) {
  std::vector<DsTurn> turns;
  // The tool rules are written only by a system turn at index 0, so an empty one is put there when
  // the conversation does not start with its own. Without it the tools would be missing from the
  // prompt.
  if (!tools.empty() && (messages.empty() || messages[0].role != "system")) {
    turns.push_back(DsTurn{DsTurn::Kind::System, {}, {}, false, nullptr});
  }
  for (const ChatMessage& m : messages) {
    if (m.role == "system") {
      turns.push_back(DsTurn{DsTurn::Kind::System, m.content, {}, false, nullptr});
    } else if (m.role == "user" || m.role == "tool") {
      // Consecutive user and tool messages collect in one user turn, each as its own part.
      // has_user is set only by a real user message, so a turn of tool results alone is not taken
      // for a new question.
      if (turns.empty() || turns.back().kind != DsTurn::Kind::User) {
        turns.push_back(DsTurn{DsTurn::Kind::User, {}, {}, false, nullptr});
      }
      DsTurn& turn = turns.back();
      if (m.role == "user") {
        turn.parts.push_back(m.content);
        turn.has_user = true;
      } else {
        turn.parts.push_back("<tool_result>" + m.content + "</tool_result>");
      }
    } else if (m.role == "assistant") {
      turns.push_back(DsTurn{DsTurn::Kind::Assistant, {}, {}, false, &m});
    }
  }

  // The last user turn: the last system turn or user turn with a user message;
  // a leading system turn alone does not count.
  long last_user = -1;
  // For system, user, assistant, tool, assistant the turns are 0 to 4. Turn 3 holds only a tool
  // result and is passed over, so last_user is 1 and both assistant turns lie after it.
  for (std::size_t j = turns.size(); j-- > 0;) {
    const DsTurn& t = turns[j];
    if (t.kind == DsTurn::Kind::System || (t.kind == DsTurn::Kind::User && t.has_user)) {
      // The value is signed for this case: with -1 every turn lies after the last user turn, so
      // all reasoning is kept when thinking is on.
      last_user = (j == 0 && t.kind == DsTurn::Kind::System) ? -1 : static_cast<long>(j);
      break;
    }
  }
  // With tools present, the reasoning of older turns stays in the prompt even without
  // preserve_thinking.
  const bool keep_all = preserve_thinking || !tools.empty();

  std::string out(kDsBegin);
  for (std::size_t j = 0; j < turns.size(); ++j) {
    const DsTurn& t = turns[j];
    const long jl = static_cast<long>(j);
    // Thinking puts the system marker and the effort text in front even when the first turn is not
    // a system turn. The system case below writes the marker only for j > 0, which keeps it from
    // appearing twice at the start.
    if (j == 0 && (thinking || t.kind == DsTurn::Kind::System)) {
      out.append(kDsSystem);
      if (thinking) out.append(prompt_text::ds_effort);
    }
    switch (t.kind) {
      case DsTurn::Kind::System:
        if (j > 0) out.append(kDsSystem);
        out.append(t.text);
        if (j == 0 && !tools.empty()) {
          out.append("\n\n");
          out.append(prompt_text::ds_tools_rules);
          for (std::size_t k = 0; k < tools.size(); ++k) {
            if (k > 0) out.push_back('\n');
            // Only the "function" member of a tool entry is written, while the other dialects
            // write the whole entry.
            json_write(json_get(tools[k], "function"), out);
          }
          out.append(prompt_text::ds_schemas_closing);
        }
        break;
      case DsTurn::Kind::User:
        out.append(kDsUser);
        for (std::size_t k = 0; k < t.parts.size(); ++k) {
          if (k > 0) out.append("\n\n");
          out.append(t.parts[k]);
        }
        break;
      case DsTurn::Kind::Assistant: {
        const ChatMessage& m = *t.message;
        auto [reasoning, answer] = split_reasoning(m, m.content);
        // The opening think tag, or a bare closing tag when no reasoning is shown, was written at
        // the end of the turn before. This branch therefore adds only the reasoning and its
        // closing tag.
        if (thinking && (jl > last_user || keep_all)) {
          out.append(reasoning);
          out.append("</think>");
        }
        out.append(answer);
        if (!m.tool_calls.empty()) {
          out.append("\n\n<｜DSML｜ calls>\n");
          for (std::size_t k = 0; k < m.tool_calls.size(); ++k) {
            if (k > 0) out.push_back('\n');
            append_ds_invoke(out, m.tool_calls[k]);
          }
          out.append("\n</｜DSML｜ calls>");
        }
        // render_prefill_prompt removes this marker from the end of the text, so nothing may be
        // written after it for a final assistant turn.
        out.append(kDsEnd);
        break;
      }
    }
    // A system turn at index 0 does not open a reply; a later one does, like a user turn.
    const bool opens = t.kind == DsTurn::Kind::User || (t.kind == DsTurn::Kind::System && j > 0);
    const bool last = j + 1 == turns.size();
    if (opens && ((last && add_generation_prompt) || (!last && turns[j + 1].kind == DsTurn::Kind::Assistant))) {
      out.append(kDsAssistant);
      // This test has to agree with the one in the assistant case. Here j is the turn before the
      // reply, hence >= instead of >: with last_user 3, turn 3 opens the think block and assistant
      // turn 4 fills and closes it.
      out.append(thinking && (jl >= last_user || keep_all) ? "<think>" : "</think>");
    }
  }
  return out;
}

std::string render_flint(std::span<const ChatMessage> messages, std::span<const OrderedJson> tools,
                         bool add_generation_prompt) {
  // The tool text is built up front but held back until the first message that is not a system
  // message, so it lands behind the leading system messages.
  std::string block;
  if (!tools.empty()) {
    block.append("<|system|>\n");
    block.append(prompt_text::json_tools_head);
    for (const OrderedJson& tool : tools) json_write(tool, block);
    block.append(prompt_text::flint_tools_foot);
  }
  bool pending = !tools.empty();
  std::string out;
  for (const ChatMessage& m : messages) {
    if (pending && m.role != "system") {
      out.append(block);
      pending = false;
    }
    if (m.role == "user") {
      out.append("<|user|>");
      out.append(flint_clean_text(m.content));
    } else if (m.role == "tool") {
      out.append("<|observation|><tool_response>");
      out.append(flint_clean_text(m.content));
      out.append("</tool_response>");
    } else if (m.role == "system") {
      out.append("<|system|>");
      out.append(flint_clean_text(m.content));
    } else if (m.role == "developer") {
      out.append("<|developer|>");
      out.append(flint_clean_text(m.content));
    } else if (m.role == "assistant") {
      out.append("<|assistant|>");
      auto [reasoning, answer] = split_reasoning(m, m.content);
      // Empty reasoning leaves out the whole block, both the opening text and the closing tag.
      // flint_clean_text strips these same two texts from the contents of the other roles, while
      // assistant text is written unchanged.
      if (!reasoning.empty()) {
        out.append(" thinking");
        out.append(reasoning);
        out.append("</think>");
      }
      out.append(answer);
      for (const ToolCall& call : m.tool_calls) {
        out.append("<tool_call>");
        out.append(call.name);
        // Arguments that are not an object give a call with the name alone. Texts go in without
        // quotes, other values as JSON.
        if (const auto* members = call.arguments.as_object()) {
          for (const auto& [key, value] : *members) {
            out.append("<arg_key>");
            out.append(key);
            out.append("</arg_key><arg_value>");
            if (const std::string* s = value.as_string()) {
              out.append(*s);
            } else {
              json_write(value, out);
            }
            out.append("</arg_value>");
          }
        }
        out.append("</tool_call>");
      }
    }
  }
  // Still pending when there were no messages or only system ones; the tools then come last, ahead
  // of the generation prompt.
  if (pending) out.append(block);
  if (add_generation_prompt) out.append("<|assistant|>");
  return out;
}

}  // namespace chat_detail

std::string flint_clean_text(std::string_view text) {
  static constexpr std::string_view kRoleTokens[] = {
      "<|begin_of_text|>", "<|end_of_text|>", "<|system|>",      "<|developer|>",
      "<|user|>",          "<|assistant|>",   "<|observation|>",
  };
  std::string cur;
  cur.reserve(text.size());
  // NULs go first, so that a token interrupted by one is whole again when the searches below run.
  for (char c : text) {
    if (c != '\0') cur.push_back(c);
  }
  std::string next;
  chat_detail::append_replaced(next, cur, " thinking", "");
  cur.clear();
  // Both removals come before the escapes, because taking text out can join its two sides into a
  // role token, which the loop below then still finds.
  chat_detail::append_replaced(cur, next, "</think>", "");
  for (std::string_view token : kRoleTokens) {
    std::string escaped = "&lt;";
    // Drops the outer angle brackets: an 8-byte token keeps its 6 inner bytes. The escaped form
    // holds no opening bracket, so a later pass cannot match it again.
    escaped.append(token.substr(1, token.size() - 2));
    escaped.append("&gt;");
    // append_replaced adds to its target, so the buffer has to be emptied first. After the swap
    // `cur` holds the newest text, which the next pass reads and the function returns.
    next.clear();
    chat_detail::append_replaced(next, cur, token, escaped);
    cur.swap(next);
  }
  return cur;
}

}  // namespace torvex

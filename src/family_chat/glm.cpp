// The glm5-next prompt format and its tool-call reader.
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "family_chat/family_chat.hpp"

namespace torvex {

using family_chat_detail::argument_text;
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
  const std::string_view content = m.content;
  const std::size_t close = content.find("</think>");
  // Without a closing tag the whole content is the answer, and the reasoning can only come from
  // the separate field.
  if (close == std::string_view::npos)
    return {m.reasoning_content ? std::string_view(*m.reasoning_content) : std::string_view(), content};
  // When the separate field is set it is the reasoning, and the content is returned whole, tags
  // included.
  if (m.reasoning_content) return {*m.reasoning_content, content};
  std::string_view head = content.substr(0, close);
  // Text before the opening tag is discarded. Without an opener everything up to the first closing
  // tag is reasoning, which fits a reply whose opener was already part of the prompt.
  const std::size_t open = head.rfind("<think>");
  if (open != std::string_view::npos) head = head.substr(open + 7);
  return {head, content.substr(close + 8)};
}

}  // namespace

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
      // One marker opens a run of tool results; those that follow directly add only their own
      // response tags.
      if (i == 0 || messages[i - 1].role != "tool") out.append("<|observation|>");
      out.append("<tool_response>").append(m.content).append("</tool_response>");
    } else if (m.role == "assistant") {
      const auto [reasoning, answer] = glm_split(m);
      // The think tags are written even when the reasoning is empty. The answer is trimmed, the
      // reasoning is not.
      out.append("<|assistant|><think>").append(reasoning).append("</think>").append(trim_unicode_space(answer));
      for (const ToolCall& call : m.tool_calls) {
        out.append("<tool_call>").append(call.name);
        if (const OrderedJson::Object* args = call.arguments.as_object()) {
          for (const auto& [key, value] : *args)
            out.append("<arg_key>").append(key).append("</arg_key><arg_value>").append(argument_text(value))
                .append("</arg_value>");
        }
        out.append("</tool_call>");
      }
    } else {
      // Every role not handled above is written as a system message, at its place in the
      // conversation.
      out.append("<|system|>").append(m.content);
    }
  }
  // The tag stays open, so the reply begins inside the reasoning and carries only the closing tag.
  out.append("<|assistant|><think>");
  return out;
}

namespace {

std::string_view skip_unicode_space(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    // Decoding moves next past one code point, and pos follows only if that was a space. Malformed
    // bytes end the skipping and stay in the result.
    const auto cp = utf8_decode(s, next);
    if (!cp || !is_unicode_space(*cp)) break;
    pos = next;
  }
  return s.substr(pos);
}

// Whether the tool's schema declares the argument a string.
bool string_parameter(std::span<const OrderedJson> tools, std::string_view function, std::string_view key) {
  // Only tools wrapped under "function" are considered, and the first with a matching name
  // decides. A missing link in the chain, or a type that is not a plain string, such as a list of
  // types, gives false.
  for (const OrderedJson& tool : tools) {
    const OrderedJson* fn = tool.find("function");
    if (fn == nullptr) continue;
    const OrderedJson* name = fn->find("name");
    if (name == nullptr || !name->is_string() || *name->as_string() != function) continue;
    const OrderedJson* params = fn->find("parameters");
    const OrderedJson* props = params ? params->find("properties") : nullptr;
    const OrderedJson* prop = props ? props->find(key) : nullptr;
    const OrderedJson* type = prop ? prop->find("type") : nullptr;
    return type != nullptr && type->is_string() && *type->as_string() == "string";
  }
  return false;
}

// Takes `tag` off the front of `s`; false when it is not there.
bool take(std::string_view& s, std::string_view tag) {
  if (!s.starts_with(tag)) return false;
  s.remove_prefix(tag.size());
  return true;
}

// The text before `tag` (which is taken off too); none without it.
std::optional<std::string_view> until(std::string_view& s, std::string_view tag) {
  // On a miss the input is left unchanged; on success it starts right after the tag.
  const std::size_t at = s.find(tag);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view before = s.substr(0, at);
  s.remove_prefix(at + tag.size());
  return before;
}

// Reads the inside of one call: the name up to the first key tag, then key and value pairs that
// must follow each other with nothing in between. A block without a key tag is a call with no
// arguments.
std::optional<ParsedToolCall> glm_call(std::string_view block, std::span<const OrderedJson> tools) {
  const std::size_t first_key = block.find("<arg_key>");
  ParsedToolCall call;
  call.name = std::string(trim_unicode_space(block.substr(0, first_key)));
  OrderedJson args = OrderedJson::object();
  std::string_view rest = first_key == std::string_view::npos ? std::string_view{} : block.substr(first_key);
  // The key tag has nine characters, so a rest of eight or fewer cannot hold another pair.
  // Whatever is left is rejected after the loop. Each round consumes at least its tags, so the
  // loop ends.
  while (rest.size() > 8) {
    if (!take(rest, "<arg_key>")) return std::nullopt;
    const auto key = until(rest, "</arg_key>");
    if (!key || !take(rest, "<arg_value>")) return std::nullopt;
    const auto value = until(rest, "</arg_value>");
    if (!value) return std::nullopt;
    // The schema decides how the text is read: 42 stays the text "42" for a parameter declared as
    // string, and otherwise goes through the JSON reading.
    args.set(std::string(*key), string_parameter(tools, call.name, *key) ? OrderedJson(*value)
                                                                         : family_chat_detail::json_or_string(*value));
  }
  if (!rest.empty()) return std::nullopt;
  call.arguments = json_write(args);
  return call;
}

}  // namespace

std::optional<ParsedReply> glm_parse_tool_calls(std::string_view text, std::span<const OrderedJson> tools) {
  const std::size_t think = text.rfind("</think>");
  // The search starts after the last closing think tag, so a call that is only mentioned in the
  // reasoning is not taken for a real one.
  const std::size_t from = think == std::string_view::npos ? 0 : think + 8;
  const std::size_t open = text.find("<tool_call>", from);
  if (open == std::string_view::npos) return std::nullopt;
  ParsedReply out;
  std::string_view rest = text.substr(open);
  while (true) {
    // Whitespace is allowed between calls and after the last one. Any other text there makes the
    // whole parse fail, and calls already read are dropped with it.
    rest = skip_unicode_space(rest);
    if (rest.empty()) break;
    if (!take(rest, "<tool_call>")) return std::nullopt;
    const auto block = until(rest, "</tool_call>");
    if (!block) return std::nullopt;
    auto call = glm_call(*block, tools);
    if (!call) return std::nullopt;
    out.calls.push_back(std::move(*call));
  }
  if (out.calls.empty()) return std::nullopt;
  // Everything before the first call is kept, including reasoning and its tags; only whitespace at
  // the end is removed.
  out.content = std::string(trim_unicode_space_end(text.substr(0, open)));
  return out;
}

}  // namespace torvex

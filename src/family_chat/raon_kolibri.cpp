// The raon1 and zuzuzur1 prompt formats and their tool-call readers.
#include "base/text.hpp"
#include "chat/text_util.hpp"
#include "family_chat/family_chat.hpp"

namespace torvex {

using chat_detail::trim_end_lf;
using chat_detail::trim_start_lf;
using family_chat_detail::argument_text;
using family_chat_detail::json_or_string;
using family_chat_detail::split_pieces;

namespace {

constexpr std::string_view kImStart = "<|im_start|>";
// Includes the newline after the marker, so turns follow each other without a separator of their
// own.
constexpr std::string_view kImEnd = "<|im_end|>\n";

constexpr std::string_view kRaonToolsHead =
    "<|im_start|>system\n# Tools\n\nYou have access to the following functions:\n\n<tools>";
// Begins with the newline that ends the last tool's line. The system turn stays open behind it for
// the caller's own system text.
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

// Begins with a blank line because it continues a system turn that already holds the effort
// paragraph, unlike kRaonToolsHead, which opens its turn.
constexpr std::string_view kKolibriToolsHead =
    "\n\n# Tools\n\nYou may call one or more functions to assist with the user query.\n\nYou are provided with "
    "function signatures within <tools></tools> XML tags:\n<tools>";
constexpr std::string_view kKolibriToolsFoot =
    "\n</tools>\n\nFor each function call, return a json object with function name and arguments within "
    "<tool_call></tool_call> XML tags:\n<tool_call>\n{\"name\": <function-name>, \"arguments\": "
    "<args-json-object>}\n</tool_call>";

// A run of tool results forms one user turn.
void append_tool_result(std::string& out, std::span<const ChatMessage> messages, std::size_t i,
                        std::string_view content) {
  // No newline follows "user" here, since each response block starts with one. For tool messages
  // at 3 and 4, message 3 opens the turn and message 4 closes it.
  if (i == 0 || messages[i - 1].role != "tool") out.append(kImStart).append("user");
  out.append("\n<tool_response>\n").append(content).append("\n</tool_response>");
  if (i + 1 >= messages.size() || messages[i + 1].role != "tool") out.append(kImEnd);
}

// The call bodies of a reply: the text after the last "</think>" from its
// first "<tool_call>" on, cut at every "<tool_call>", each body up to its
// "</tool_call>"; with the reply's content before them.
struct CallBodies {
  // An owned copy of the trimmed text between the reasoning and the first call.
  std::string content;
  // Views into the reply passed to call_bodies, usable only as long as that text lives.
  std::vector<std::string_view> bodies;
};

// Searching from the last "</think>" keeps a "<tool_call>" quoted in the reasoning from being
// taken as a call. For "</think>Hi<tool_call>X</tool_call>", from is 8 and block is 10, which
// gives the content "Hi" and the single body "X".
std::optional<CallBodies> call_bodies(std::string_view reply) {
  const std::size_t think = reply.rfind("</think>");
  const std::size_t from = think == std::string_view::npos ? 0 : think + 8;
  const std::size_t block = reply.find("<tool_call>", from);
  if (block == std::string_view::npos) return std::nullopt;
  CallBodies out{std::string(trim_unicode_space(reply.substr(from, block - from))), {}};
  const std::vector<std::string_view> pieces = split_pieces(reply.substr(block), "<tool_call>");
  // Piece 0 is what stands before the first marker, so the loop starts at 1. A body without its
  // closing tag runs to the end of its piece.
  for (std::size_t p = 1; p < pieces.size(); ++p) out.bodies.push_back(pieces[p].substr(0, pieces[p].find("</tool_call>")));
  return out;
}

}  // namespace

// Renders the whole conversation into one string. Tools and the first system message share the
// opening turn, runs of tool results share a user turn, and the text ends inside an assistant
// turn. Unknown roles are left out.
std::string raon_render_prompt(std::span<const ChatMessage> messages, std::span<const OrderedJson> tools,
                               bool thinking, std::optional<bool> preserve_thinking) {
  std::string out;
  const bool system = !messages.empty() && messages[0].role == "system";
  const std::string_view system_text = system ? trim_unicode_space(messages[0].content) : std::string_view();
  // Tools force a system turn even without a system message; the caller's text then comes after
  // the rules, and only if something is left of it after trimming.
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
      append_tool_result(out, messages, i, c);
    } else if (m.role == "system") {
      if (i > 0) out.append(kImStart).append("system\n").append(c).append(kImEnd);
    } else if (m.role == "assistant") {
      std::string_view reasoning;
      std::string_view body = c;
      // Think tags in the content are looked for only when no separate reasoning was given, and
      // only if the trimmed content starts with one.
      if (m.reasoning_content) {
        reasoning = *m.reasoning_content;
      } else if (c.starts_with("<think>") && c.find("</think>") != std::string_view::npos) {
        const std::size_t close = c.find("</think>");
        reasoning = trim_end_lf(trim_start_lf(c.substr(7, close - 7)));
        body = trim_start_lf(c.substr(close + 8));
      }
      out.append(kImStart).append("assistant\n");
      const std::string_view shown = trim_unicode_space(reasoning);
      // The optional has three states: unset and true keep the reasoning of every assistant turn,
      // while false keeps it only for messages with an index above last_query. Reasoning that is
      // blank after trimming gets the empty block in either case.
      if ((preserve_thinking != false || i > last_query) && !shown.empty())
        out.append("<think>\n").append(shown).append("\n</think>\n\n");
      else
        out.append("<think></think>\n\n");
      out.append(body);
      for (std::size_t k = 0; k < m.tool_calls.size(); ++k) {
        const ToolCall& call = m.tool_calls[k];
        if (k > 0)
          out.push_back('\n');
        else if (!trim_unicode_space(body).empty())
          out.append("\n\n");
        out.append("<tool_call>\n<function=").append(call.name).append(">\n");
        // Arguments that are not a JSON object give a function block without parameters.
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
  // With thinking on, the block is left open for the model to fill. Otherwise it is already
  // closed, in the same form that past turns without reasoning have.
  out.append(kImStart).append("assistant\n").append(thinking ? "<think>\n" : "<think></think>\n\n");
  return out;
}

// Turns each "<function=...>" body into a name and a JSON text of its parameters. Incomplete
// bodies or parameters are passed over one at a time; the result is empty only when no call
// remains.
std::optional<ParsedReply> raon_parse_tool_calls(std::string_view reply) {
  const std::optional<CallBodies> found = call_bodies(reply);
  if (!found) return std::nullopt;
  ParsedReply out;
  for (const std::string_view body : found->bodies) {
    const std::size_t fn = body.find("<function=");
    if (fn == std::string_view::npos) continue;
    // 10 is the length of "<function=", so the search for '>' starts at the first character of the
    // name.
    const std::size_t name_end = body.find('>', fn + 10);
    if (name_end == std::string_view::npos) continue;
    std::string_view function_body = body.substr(name_end + 1);
    function_body = function_body.substr(0, function_body.find("</function>"));
    OrderedJson args = OrderedJson::object();
    const std::vector<std::string_view> params = split_pieces(function_body, "<parameter=");
    for (std::size_t a = 1; a < params.size(); ++a) {
      const std::size_t key_end = params[a].find('>');
      if (key_end == std::string_view::npos) continue;
      std::string_view value = params[a].substr(key_end + 1);
      // A value ends at its closing tag or, without one, where the next parameter or the function
      // body ends.
      value = value.substr(0, value.find("</parameter>"));
      // Trimming removes the newlines that the prompt format puts around a value, and with them
      // any outer white space of the value itself.
      args.set(std::string(trim_unicode_space(params[a].substr(0, key_end))),
               json_or_string(trim_unicode_space(value)));
    }
    out.calls.push_back(
        {std::string(trim_unicode_space(body.substr(fn + 10, name_end - fn - 10))), json_sorted_compact_text(args)});
  }
  if (out.calls.empty()) return std::nullopt;
  out.content = found->content;
  return out;
}

// Any effort not tested here, "high" included, falls through to the high paragraph, so an unknown
// word is not reported. The returned views point to literals and stay valid.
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

// Always starts with a system turn, since the effort paragraph has to stand somewhere even when
// there are no messages. Unlike the raon1 renderer, it leaves system, user and tool contents
// untrimmed.
std::string kolibri_render_prompt(std::span<const ChatMessage> messages, std::span<const OrderedJson> tools,
                                  std::string_view effort, bool preserve_thinking) {
  std::string out = "<|im_start|>system\n";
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
  const std::size_t last_query = last_query_index(messages, false);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const ChatMessage& m = messages[i];
    // Its text is already in the opening turn; a system message further on goes through the last
    // branch.
    if (m.role == "system" && i == 0) continue;
    if (m.role == "assistant") {
      const std::string_view content = m.content;
      std::optional<std::string_view> reasoning;
      std::string_view body = content;
      if (m.reasoning_content) {
        reasoning = *m.reasoning_content;
      } else if (const std::size_t close = content.rfind("</think>"); close != std::string_view::npos) {
        // The last closing tag splits reasoning from body, and the reasoning starts after the last
        // opening tag before it. Without an opening tag the whole head counts: "a</think>b" gives
        // reasoning "a" and body "b".
        std::string_view head = trim_end_lf(content.substr(0, close));
        const std::size_t open = head.rfind("<think>");
        if (open != std::string_view::npos) head = head.substr(open + 7);
        reasoning = head;
        body = content.substr(close + 8);
      }
      out.append("<|im_start|>assistant\n");
      // A turn that qualifies gets a think block even if there is no reasoning to put in it; an
      // older turn gets no block at all, where the raon1 format would write an empty one.
      if (preserve_thinking || i > last_query) {
        out.append("<think>\n");
        // The blank test ignores all white space, but the text is written with only its outer
        // newlines removed, so leading spaces survive.
        if (reasoning && !trim_unicode_space(*reasoning).empty())
          out.append(trim_end_lf(trim_start_lf(*reasoning)));
        out.append("\n</think>\n\n");
      }
      const std::string_view shown = trim_start_lf(body);
      out.append(shown);
      for (std::size_t k = 0; k < m.tool_calls.size(); ++k) {
        // One newline stands between text and call or between two calls; a call that opens the
        // turn gets none, as the turn header already ends in one.
        if (!shown.empty() || k > 0) out.push_back('\n');
        out.append("<tool_call>\n{\"name\": \"").append(m.tool_calls[k].name).append("\", \"arguments\": ");
        json_write(m.tool_calls[k].arguments, out);
        out.append("}\n</tool_call>");
      }
      out.append(kImEnd);
    } else if (m.role == "tool") {
      append_tool_result(out, messages, i, m.content);
    } else {
      // Takes user messages, later system messages and any other role, whose name is written as it
      // stands.
      out.append(kImStart).append(m.role).push_back('\n');
      out.append(m.content).append(kImEnd);
    }
  }
  out.append("<|im_start|>assistant\n");
  // Only "none" closes the think block in advance; for every other effort the model begins the
  // turn itself.
  if (effort == "none") out.append("<think>\n\n</think>\n\n");
  return out;
}

// Stricter than the raon1 reader: one body that is not JSON, or that has no string "name", rejects
// the whole reply, including calls already read.
std::optional<ParsedReply> kolibri_parse_tool_calls(std::string_view reply) {
  const std::optional<CallBodies> found = call_bodies(reply);
  if (!found) return std::nullopt;
  ParsedReply out;
  for (const std::string_view body : found->bodies) {
    auto value = json_parse_text(trim_unicode_space(body));
    if (!value) return std::nullopt;
    const OrderedJson* name = value->find("name");
    if (name == nullptr || !name->is_string()) return std::nullopt;
    // A call without "arguments" is accepted and carries the JSON text null.
    std::string arguments = "null";
    if (const OrderedJson* args = value->find("arguments")) {
      // A string is taken as argument text already and passed on unquoted; any other value is
      // written out as sorted compact JSON.
      arguments = args->is_string() ? *args->as_string() : json_sorted_compact_text(*args);
    }
    out.calls.push_back({*name->as_string(), std::move(arguments)});
  }
  if (out.calls.empty()) return std::nullopt;
  out.content = found->content;
  return out;
}

}  // namespace torvex

/*
 * Cuts replies and renderings at fixed markers and converts tool arguments between text and JSON.
 * Several results are views or references into the input, which must outlive them.
 */
#include "family_chat/family_chat.hpp"

#include "base/text.hpp"

namespace torvex::family_chat_detail {

const OrderedJson& tool_function(const OrderedJson& tool) {
  // Static, because the returned reference must outlive the call.
  static const OrderedJson kNull;
  const OrderedJson* f = tool.find("function");
  return f != nullptr ? *f : kNull;
}

std::string argument_text(const OrderedJson& value) {
  if (const std::string* s = value.as_string()) return *s;
  return json_write(value);
}

// n separators give n + 1 pieces, so empty text gives one empty piece. sep must not be empty, or
// pos would never advance.
std::vector<std::string_view> split_pieces(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = text.find(sep, pos);
    if (hit == std::string_view::npos) break;
    pieces.push_back(text.substr(pos, hit - pos));
    pos = hit + sep.size();
  }
  pieces.push_back(text.substr(pos));
  return pieces;
}

OrderedJson json_or_string(std::string_view text) {
  auto value = json_parse_text(text);
  if (value) return std::move(*value);
  return OrderedJson(std::string(text));
}

void append_im_tool_result(std::string& out, std::span<const ChatMessage> messages, std::size_t i,
                           std::string_view content) {
  // The neighbours' roles decide the turn's ends: with tool messages at 3 and 4, 3 opens the turn
  // and 4 closes it.
  if (i == 0 || messages[i - 1].role != "tool") out.append(kImStart).append("user");
  out.append("\n<tool_response>\n").append(content).append("\n</tool_response>");
  if (i + 1 >= messages.size() || messages[i + 1].role != "tool") out.append(kImEnd);
}

std::optional<ToolCallBodies> tool_call_bodies(std::string_view reply) {
  const std::size_t think = reply.rfind("</think>");
  // Skips the 8 characters of "</think>", so a call tag inside the reasoning is ignored.
  const std::size_t from = think == std::string_view::npos ? 0 : think + 8;
  const std::size_t block = reply.find("<tool_call>", from);
  if (block == std::string_view::npos) return std::nullopt;
  ToolCallBodies out{std::string(trim_unicode_space(reply.substr(from, block - from))), {}};
  const std::vector<std::string_view> pieces = split_pieces(reply.substr(block), "<tool_call>");
  // Piece 0 is the empty text before the first tag. A body without its closing tag runs to the end
  // of its piece, since substr accepts npos as a length.
  for (std::size_t p = 1; p < pieces.size(); ++p) out.bodies.push_back(pieces[p].substr(0, pieces[p].find("</tool_call>")));
  return out;
}

}  // namespace torvex::family_chat_detail

namespace torvex {

std::vector<ChatMessage> family_turn_messages(const std::optional<std::string>& system, std::string_view line,
                                              bool first) {
  std::vector<ChatMessage> messages;
  if (first && system) messages.push_back(chat_message("system", *system));
  messages.push_back(chat_message("user", std::string(line)));
  return messages;
}

// With marker M, the rendering aMb gives Mb, and ab gives Mab.
std::string family_later_turn(std::string_view rendering, std::string_view marker) {
  const std::size_t at = rendering.find(marker);
  std::string out(marker);
  out += at == std::string_view::npos ? rendering : rendering.substr(at + marker.size());
  return out;
}

}  // namespace torvex

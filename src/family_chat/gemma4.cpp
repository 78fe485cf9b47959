// The gemma4 prompt format.
#include <iterator>

#include <fmt/core.h>

#include "base/text.hpp"
#include "family_chat/family_chat.hpp"

namespace torvex {

using family_chat_detail::split_pieces;

namespace {

// A model turn without its thought channels.
std::string drop_thought_channels(std::string_view content) {
  std::string kept;
  for (std::string_view piece : split_pieces(content, "<channel|>")) {
    // Pieces end at each closing tag, so what follows an opener within a piece is thought text:
    // "a<|channel>x<channel|>b" yields "a<|channel>x" and "b", kept as "ab". An opener that is not
    // closed drops everything up to the end.
    const std::size_t open = piece.find("<|channel>");
    kept.append(open == std::string_view::npos ? piece : piece.substr(0, open));
  }
  return kept;
}

}  // namespace

std::string gemma4_render_prompt(std::span<const RoleText> turns, bool thinking) {
  std::string out;
  // Only the first turn can fill this block, and the loop below then starts at 1 so that it is not
  // written twice. With thinking on, the block is written even without such a turn.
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
  // An empty, already closed thought channel makes the reply start directly with the answer.
  if (!thinking) out.append("<|channel>thought\n<channel|>");
  return out;
}

}  // namespace torvex

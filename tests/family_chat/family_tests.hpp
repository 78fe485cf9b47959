// Conversation builders shared by the family prompt tests.
#pragma once

#include <string>
#include <vector>

#include "chat/prompt.hpp"
#include "json/json.hpp"

namespace torvex::family_test {

inline OrderedJson json(std::string_view text) {
  auto v = json_parse_text(text);
  if (!v) throw std::runtime_error(v.error().full());
  return std::move(*v);
}

inline ChatMessage msg(std::string role, std::string content) { return chat_message(std::move(role), std::move(content)); }

inline ChatMessage reasoned(std::string content, std::string reasoning) {
  ChatMessage m = msg("assistant", std::move(content));
  m.reasoning_content = std::move(reasoning);
  return m;
}

inline ChatMessage calling(std::string content, std::vector<std::pair<std::string, std::string>> calls,
                           std::optional<std::string> reasoning = std::nullopt) {
  ChatMessage m = msg("assistant", std::move(content));
  m.reasoning_content = std::move(reasoning);
  for (auto& [name, args] : calls) m.tool_calls.push_back({std::move(name), json(args)});
  return m;
}

// The worked example of the family formats: system S, user U, an assistant
// turn with reasoning R, no content and one call W(city = Paris), a tool
// result Q.
inline std::vector<ChatMessage> worked_conversation() {
  return {msg("system", "S"), msg("user", "U"), calling("", {{"W", R"({"city": "Paris"})"}}, "R"), msg("tool", "Q")};
}

// The one tool of the worked example; its function object is written F below.
inline std::vector<OrderedJson> worked_tools() { return {json(R"({"type": "function", "function": {"name": "get"}})")}; }
inline constexpr std::string_view kF = R"({"name": "get"})";
inline constexpr std::string_view kT = R"({"type": "function", "function": {"name": "get"}})";

}  // namespace torvex::family_test

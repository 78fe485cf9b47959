// Chat requests and answers in tests: a greedy body of messages, the JSON of
// a body, a member's text by path, the events of a stream and a delta member
// joined over them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.hpp"

namespace torvex::test {

// A greedy body of (role, content) messages without thinking, its replies
// held to `grammar` when one is given.
inline std::string greedy_chat_body(const std::vector<std::pair<std::string, std::string>>& messages,
                                    std::uint64_t max_tokens, std::string_view grammar = {}) {
  JsonValue list = JsonValue::array();
  for (const auto& [role, content] : messages) {
    JsonValue one = JsonValue::object();
    one.set("role", role);
    one.set("content", content);
    list.push_back(std::move(one));
  }
  JsonValue kwargs = JsonValue::object();
  kwargs.set("enable_thinking", false);
  JsonValue b = JsonValue::object();
  b.set("messages", std::move(list));
  b.set("temperature", 0);
  b.set("max_tokens", max_tokens);
  if (!grammar.empty()) b.set("grammar", std::string(grammar));
  b.set("chat_template_kwargs", std::move(kwargs));
  return json_compact(b);
}

// The value of `text`; a failure of the running test (and null) when it is
// no JSON.
inline JsonValue answer_json(const std::string& text) {
  auto v = json_read(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : JsonValue();
}

// The member at `path` (array elements by their index, "0"): a string's
// text, any other value compact, "<none>" when the path leads nowhere.
inline std::string text_at(const JsonValue& v, std::initializer_list<std::string_view> path) {
  const JsonValue* cur = &v;
  for (std::string_view key : path) {
    if (!cur) return "<none>";
    if (const auto* arr = cur->as_array()) {
      const std::size_t i = std::stoul(std::string(key));
      cur = i < arr->size() ? &(*arr)[i] : nullptr;
    } else {
      cur = cur->find(key);
    }
  }
  if (!cur) return "<none>";
  return cur->as_string() ? *cur->as_string() : json_compact(*cur);
}

// The data of every "data: " line of an event stream, "[DONE]" excluded.
inline std::vector<JsonValue> stream_events(const std::string& body) {
  std::vector<JsonValue> out;
  std::size_t pos = 0;
  while ((pos = body.find("data: ", pos)) != std::string::npos) {
    const std::size_t end = body.find("\n\n", pos);
    const std::string data = body.substr(pos + 6, end - pos - 6);
    pos = end;
    if (data != "[DONE]") out.push_back(answer_json(data));
  }
  return out;
}

// One delta member joined over the events of a chat completions stream.
inline std::string joined_delta(const std::vector<JsonValue>& events, std::string_view member) {
  std::string out;
  for (const JsonValue& e : events) {
    const std::string t = text_at(e, {"choices", "0", "delta", member});
    if (t != "<none>") out += t;
  }
  return out;
}

// The values of a file of JSON lines (a --usage-log file); none when it
// cannot be read.
inline std::vector<JsonValue> json_lines(const std::string& path) {
  std::vector<JsonValue> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(answer_json(line));
  return out;
}

}  // namespace torvex::test

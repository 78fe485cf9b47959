#include "chat_api/messages_api.hpp"

#include <gtest/gtest.h>

#include <string>

#include "chat_api/chat_request.hpp"

namespace torvex {
namespace {

std::string translated(std::string_view body) {
  auto r = translate_messages_request(body);
  return r ? *r : "error: " + r.error().full();
}

TEST(MessagesApi, Translations) {
  struct Case {
    std::string body;
    std::string chat;
  };
  const Case cases[] = {
      {R"({"system":[{"type":"text","text":"a"},{"type":"image","source":{"url":"u"}},{"type":"text","text":"b"}],"messages":[]})",
       R"({"messages":[{"role":"system","content":"a\nb"}]})"},
      {R"({"system":"","messages":[]})", R"({"messages":[]})"},
      {R"({"messages":[{"role":"user","content":"hi"}]})",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})"},
      {R"({"messages":[{"role":"user","content":""}]})",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":""}]}]})"},
      {R"({"messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"image","source":{"type":"url","url":"u"}},{"type":"text","text":"b"}]}]})",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"},{"type":"image_url","image_url":{"url":"u"}}]}]})"},
      {R"({"messages":[{"role":"user","content":[{"type":"image","source":{"type":"base64","data":"xyz"}},{"type":"image","source":{"type":"base64"}},{"type":"image","source":{"type":"base64","data":""}}]}]})",
       R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,xyz"}}]}]})"},
      {R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"no"}],"is_error":true},{"type":"text","text":"ok"}]}]})",
       R"({"messages":[{"role":"tool","tool_call_id":"t1","content":"Error: no"},{"role":"user","content":[{"type":"text","text":"ok"}]}]})"},
      {R"({"messages":[{"role":"user","content":[{"type":"tool_result","content":"r","is_error":"true"}]}]})",
       R"({"messages":[{"role":"tool","tool_call_id":null,"content":"r"}]})"},
      {R"({"messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"x"},{"type":"thinking","thinking":"y"},{"type":"tool_use","id":"c1","name":"f","input":{"a":1}}]}]})",
       R"({"messages":[{"role":"assistant","content":"","reasoning_content":"xy","tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":{"a":1}}}]}]})"},
      {R"({"messages":[{"role":"user","content":[{"type":"tool_use","id":"c","name":"f","input":{}},{"type":"text","text":"t"}]},{"role":"assistant","content":[{"type":"tool_result","content":"x"},{"type":"text","text":"a"},{"type":"image","source":{"url":"u"}},{"type":"text","text":"b"}]}]})",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"t"}]},{"role":"assistant","content":"a\nb"}]})"},
      {R"({"messages":[{"role":"system","content":"s"},{"role":"narrator","content":[1,{"type":"text","text":"n"}]}]})",
       R"({"messages":[{"role":"system","content":[{"type":"text","text":"s"}]},{"role":"narrator","content":[{"type":"text","text":"n"}]}]})"},
      {R"({"messages":[],"tools":[{"name":"f","input_schema":{"type":"object"}},{"name":"g"},5],"tool_choice":{"type":"any"}})",
       R"({"messages":[],"tools":[{"type":"function","function":{"name":"f","description":null,"parameters":{"type":"object"}}}],"tool_choice":"required"})"},
      {R"({"messages":[],"tools":[{"name":"g"}],"tool_choice":{"type":"auto"}})", R"({"messages":[],"tools":[]})"},
      {R"({"messages":[],"tool_choice":{"type":"tool","name":"f"}})",
       R"({"messages":[],"tool_choice":{"type":"function","function":{"name":"f"}}})"},
      {R"({"messages":[],"tool_choice":{"type":"none"}})", R"({"messages":[],"tool_choice":"none"})"},
      {R"({"messages":[],"thinking":{"type":"enabled","budget_tokens":1024}})",
       R"({"messages":[],"chat_template_kwargs":{"enable_thinking":true},"thinking_budget":1024})"},
      {R"({"messages":[],"thinking":{"type":"disabled","budget_tokens":1024}})",
       R"({"messages":[],"chat_template_kwargs":{"enable_thinking":false}})"},
      {R"({"stream":true,"stop_sequences":["END"],"max_tokens":null,"model":"m","metadata":{},"seed":1,"top_k":3,"temperature":0.5,"top_p":1,"min_p":0,"messages":[]})",
       R"({"messages":[],"temperature":0.5,"top_p":1,"min_p":0,"top_k":3,"stop":["END"],"stream":true})"},
      {R"({"messages":["x"]})", "error: message without role"},
      {R"({"messages":[{}]})", "error: message without role"},
      {R"({"messages":[{"role":"user"}]})", "error: bad content"},
      {R"({"messages":{}})", "error: messages must be an array of messages"},
      {R"({"model":"m"})", "error: missing messages"},
      {R"([{"messages":[]}])", "error: missing messages"},
  };
  for (const Case& c : cases) EXPECT_EQ(translated(c.body), c.chat) << c.body;
  EXPECT_NE(translated("{").find(" at line 1 column "), std::string::npos);
}

// A translated body goes through the chat parser: the two shapes end in the
// same request.
TEST(MessagesApi, TranslatedBodiesParse) {
  auto chat = translate_messages_request(
      R"({"model":"x","system":"be brief","max_tokens":20,"stop_sequences":["END"],"thinking":{"type":"enabled","budget_tokens":64},)"
      R"("tools":[{"name":"f","description":"d","input_schema":{"type":"object"}}],)"
      R"("messages":[{"role":"user","content":"hi"},{"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"f","input":{"a":1}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"42"}]}]})");
  ASSERT_TRUE(chat) << chat.error().full();
  auto r = parse_chat_request(*chat);
  ASSERT_TRUE(r) << r.error().full();
  ASSERT_EQ(r->messages.size(), 4u);
  EXPECT_EQ(r->messages[0].role, "system");
  EXPECT_EQ(r->messages[1].content, "hi");
  ASSERT_EQ(r->messages[2].tool_calls.size(), 1u);
  EXPECT_EQ(r->messages[3].role, "tool");
  EXPECT_EQ(r->messages[3].content, "42");
  EXPECT_EQ(r->max_tokens, 20u);
  EXPECT_EQ(r->stop, (std::vector<std::string>{"END"}));
  EXPECT_EQ(r->enable_thinking, true);
  EXPECT_EQ(r->thinking_budget, 64u);
  EXPECT_EQ(r->tools.size(), 1u);
  // An empty message list passes the translation and fails in the parser.
  auto empty = parse_chat_request(*translate_messages_request(R"({"messages":[]})"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().full(), "no messages");
}

}  // namespace
}  // namespace torvex

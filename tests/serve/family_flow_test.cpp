// The family chat flow with a scripted family engine over socket pairs:
// whole and streamed answers, stop ids and stop strings, prefix reuse, tool
// calls through a family reader, refusals and a departed client.
#include "serve/family_flow.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "family_chat/family_chat.hpp"
#include "serve/family_engine_script.hpp"
#include "support/byte_tokenizer.hpp"

namespace torvex {
namespace {

using test::kEnd;

ModelTokenizer byte_tokenizer() { return fixture::byte_tokenizer({"<|end|>"}); }

std::vector<std::uint32_t> bytes_of(std::string_view s) { return fixture::byte_ids(s); }

using test::ScriptedFamilyEngine;
using ScriptedEngine = ScriptedFamilyEngine;

FamilyChat plain_chat() {
  FamilyChat chat;
  chat.family = "raon1";
  chat.served_name = "tiny-family";
  chat.context_limit = 256;
  chat.stop_ids = {kEnd};
  chat.render = [](const ChatRequest& r) {
    std::string out;
    for (const ChatMessage& m : r.messages) out += m.role + ":" + m.content + "\n";
    return out;
  };
  chat.tool_tag = "<tool_call>";
  chat.parse_tools = raon_parse_tool_calls;
  return chat;
}

ChatRequest ask(std::string text, bool stream) {
  ChatRequest r;
  r.messages.push_back(chat_message("user", std::move(text)));
  r.stream = stream;
  return r;
}

struct Answered {
  Result<ChatOutcome> outcome;
  std::string wire;  // everything the client received
};

Answered run(ScriptedEngine& engine, const FamilyChat& chat, const ChatRequest& request, bool client_left = false) {
  const ModelTokenizer tok = byte_tokenizer();
  auto pair = socket_pair();
  if (!pair) throw std::runtime_error(pair.error().full());
  auto& [server, client] = *pair;
  if (client_left) client.close();
  Answered a{answer_family_chat(engine, tok, chat, request, server), {}};
  server.close();
  if (client.valid()) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(client.fd(), buf, sizeof buf)) > 0) a.wire.append(buf, static_cast<std::size_t>(n));
  }
  return a;
}

JsonValue body_of(const std::string& wire) {
  const std::size_t at = wire.find("\r\n\r\n");
  EXPECT_NE(at, std::string::npos) << wire;
  EXPECT_TRUE(wire.starts_with("HTTP/1.1 200 OK\r\n")) << wire;
  return json_read(wire.substr(at + 4)).value();
}

// The "data: " events of a stream, in order ("[DONE]" as a string).
std::vector<std::string> events_of(const std::string& wire) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = wire.find("data: ", pos)) != std::string::npos) {
    const std::size_t end = wire.find("\n\n", pos);
    out.push_back(wire.substr(pos + 6, end - pos - 6));
    pos = end;
  }
  return out;
}

std::string content_of(const std::vector<std::string>& events) {
  std::string out;
  for (const std::string& e : events) {
    if (e == "[DONE]") continue;
    const JsonValue v = json_read(e).value();
    const JsonValue& delta = *(*v.find("choices")->as_array())[0].find("delta");
    if (const JsonValue* c = delta.find("content")) out += *c->as_string();
  }
  return out;
}

TEST(FamilyFlow, WholeAnswer) {
  ScriptedEngine engine;
  engine.script = bytes_of("Hello");
  engine.script.push_back(kEnd);
  const Answered a = run(engine, plain_chat(), ask("hi", false));
  ASSERT_TRUE(a.outcome) << a.outcome.error().full();
  EXPECT_EQ(a.outcome->finish, "stop");
  EXPECT_EQ(a.outcome->prompt_tokens, 8u);  // "user:hi\n"
  EXPECT_EQ(a.outcome->completion_tokens, 5u);
  const JsonValue body = body_of(a.wire);
  const std::string text = json_compact(body);
  EXPECT_TRUE(text.starts_with(R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"Hello",)"
                               R"("role":"assistant"}}],"model":"tiny-family","object":"chat.completion","timings":{)"))
      << text;
  EXPECT_NE(text.find(R"("usage":{"completion_tokens":5,"prompt_tokens":8,"prompt_tokens_details":{"cached_tokens":0},)"
                      R"("total_tokens":13}})"),
            std::string::npos)
      << text;
  EXPECT_EQ(body.find("id"), nullptr);
  // The stop id was neither fed back nor counted; the history holds the rest.
  EXPECT_EQ(engine.history.size(), 8u + 5u);
}

TEST(FamilyFlow, StreamedAnswer) {
  ScriptedEngine engine;
  engine.script = bytes_of("Hi!");
  engine.script.push_back(kEnd);
  const Answered a = run(engine, plain_chat(), ask("x", true));
  ASSERT_TRUE(a.outcome);
  EXPECT_TRUE(a.wire.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n")) << a.wire;
  const std::vector<std::string> events = events_of(a.wire);
  ASSERT_EQ(events.size(), 5u) << a.wire;
  EXPECT_EQ(events[0],
            R"({"choices":[{"delta":{"content":"H"},"finish_reason":null,"index":0}],"model":"tiny-family","object":"chat.completion.chunk"})");
  EXPECT_EQ(content_of(events), "Hi!");
  EXPECT_TRUE(events[3].starts_with(R"({"choices":[{"delta":{},"finish_reason":"stop","index":0}],"model":"tiny-family",)"
                                    R"("object":"chat.completion.chunk","timings":{)"))
      << events[3];
  EXPECT_NE(events[3].find(R"("usage":{"completion_tokens":3,)"), std::string::npos);
  EXPECT_EQ(events[4], "[DONE]");
  EXPECT_NE(a.wire.find("\n\ndata: [DONE]\n\n"), std::string::npos);

  // The early keep-alive already wrote the head: no second one.
  ScriptedEngine again;
  again.script = {kEnd};
  ChatRequest sent = ask("x", true);
  sent.head_sent = true;
  const Answered b = run(again, plain_chat(), sent);
  ASSERT_TRUE(b.outcome);
  EXPECT_TRUE(b.wire.starts_with("data: {")) << b.wire;
  const std::vector<std::string> only = events_of(b.wire);
  ASSERT_EQ(only.size(), 2u);  // a first stop id: the last chunk and the end marker
  EXPECT_EQ(b.outcome->completion_tokens, 0u);
}

// A family whose stream ends apart: with include_usage the usage comes once
// more, alone, between the last chunk and the end marker; a family without
// that end ignores include_usage.
TEST(FamilyFlow, UsageChunkAtTheStreamedEnd) {
  struct Case {
    bool usage_chunk;
    bool include_usage;
    bool stream;
    std::size_t events;  // "Ok", the last chunk, [the usage chunk], [DONE]
  };
  for (const Case c : {Case{true, true, true, 5}, Case{true, false, true, 4}, Case{false, true, true, 4},
                       Case{true, true, false, 0}}) {
    SCOPED_TRACE(testing::Message() << c.usage_chunk << c.include_usage << c.stream);
    ScriptedEngine engine;
    engine.script = bytes_of("Ok");
    engine.script.push_back(kEnd);
    FamilyChat chat = plain_chat();
    chat.usage_chunk = c.usage_chunk;
    ChatRequest request = ask("x", c.stream);
    request.include_usage = c.include_usage;
    const Answered a = run(engine, chat, request);
    ASSERT_TRUE(a.outcome);
    if (!c.stream) {
      // The whole answer is the usual single body.
      EXPECT_EQ(json_compact(*body_of(a.wire).find("model")), R"("tiny-family")");
      EXPECT_EQ(a.wire.find("[DONE]"), std::string::npos);
      continue;
    }
    const std::vector<std::string> events = events_of(a.wire);
    ASSERT_EQ(events.size(), c.events) << a.wire;
    EXPECT_EQ(content_of({events.begin(), events.begin() + 3}), "Ok");
    const JsonValue last = json_read(events[2]).value();
    ASSERT_NE(last.find("usage"), nullptr) << events[2];
    EXPECT_NE(last.find("timings"), nullptr);
    if (c.events == 5) {
      EXPECT_EQ(events[3], R"({"choices":[],"model":"tiny-family","object":"chat.completion.chunk","usage":)" +
                               json_compact(*last.find("usage")) + "}");
    }
    EXPECT_EQ(events.back(), "[DONE]");
    EXPECT_TRUE(a.wire.ends_with("}\n\ndata: [DONE]\n\n")) << a.wire;
  }
}

// A family's own tokenizing step: its rows reach the prefill beside the ids
// after the reused prefix, and its errors end the call unchanged.
TEST(FamilyFlow, PromptRowsReachThePrefill) {
  FamilyChat chat = plain_chat();
  chat.tokenize = [](const ModelTokenizer& tok, const ChatRequest& r, std::string_view prompt) -> Result<FamilyPrompt> {
    if (r.messages.front().content == "fail") return fail("image 0: no such picture");
    FamilyPrompt p{tok.encode(prompt).value(), {}};
    p.rows.resize(p.ids.size());
    p.rows[1] = {1.0f, 2.0f};  // an image position
    if (r.messages.front().content == "short") p.rows.pop_back();
    return p;
  };
  ScriptedEngine engine;
  engine.script = {kEnd};
  Answered a = run(engine, chat, ask("hi", false));
  ASSERT_TRUE(a.outcome) << a.outcome.error().full();
  ASSERT_EQ(engine.prefill_rows.size(), 1u);
  EXPECT_EQ(engine.prefill_rows[0], 8u);  // one entry per id of "user:hi\n"

  a = run(engine, chat, ask("fail", false));
  ASSERT_FALSE(a.outcome);
  EXPECT_EQ(a.outcome.error().full(), "image 0: no such picture");
  a = run(engine, chat, ask("short", false));
  ASSERT_FALSE(a.outcome);
  EXPECT_EQ(a.outcome.error().full(), "the raon1 prompt has 10 image row entries for 11 ids");
  EXPECT_EQ(engine.prefills.size(), 1u);
}

TEST(FamilyFlow, StopStringsAcrossPieces) {
  for (const bool stream : {false, true}) {
    ScriptedEngine engine;
    engine.script = bytes_of("abcdef");
    ChatRequest r = ask("x", stream);
    r.stop = {"bcd"};
    const Answered a = run(engine, plain_chat(), r);
    ASSERT_TRUE(a.outcome);
    EXPECT_EQ(a.outcome->finish, "stop");
    EXPECT_EQ(a.outcome->completion_tokens, 4u);
    if (stream)
      EXPECT_EQ(content_of(events_of(a.wire)), "a");
    else
      EXPECT_EQ(*body_of(a.wire).find("choices")->as_array()->at(0).find("message")->find("content")->as_string(), "a");
  }
}

TEST(FamilyFlow, LengthBudgetAndPrefixReuse) {
  ScriptedEngine engine;
  engine.script = bytes_of("zzzz");
  ChatRequest r = ask("hi", false);
  r.max_tokens = 1;
  Answered a = run(engine, plain_chat(), r);
  ASSERT_TRUE(a.outcome);
  EXPECT_EQ(a.outcome->finish, "length");
  EXPECT_EQ(engine.steps, 0);  // no step after the last allowed token
  EXPECT_EQ(engine.history.size(), 8u);

  // The same request again: no reuse of an equal prompt.
  a = run(engine, plain_chat(), r);
  EXPECT_EQ(a.outcome->cached_tokens, 0u);
  // A prompt that extends what the engine holds reuses it.
  r.messages.push_back(chat_message("user", "more"));
  a = run(engine, plain_chat(), r);
  EXPECT_EQ(a.outcome->cached_tokens, 8u);
  EXPECT_EQ(engine.prefills.back(), bytes_of("user:more\n"));

  // Too long a prompt names the limit.
  FamilyChat small = plain_chat();
  small.context_limit = 8;
  small.limit_margin = 0;
  const Answered refused = run(engine, small, ask("hi", false));
  ASSERT_FALSE(refused.outcome);
  EXPECT_EQ(refused.outcome.error().full(),
            "prompt is too long: 8 tokens, the limit is 8 (the request exceeds the available context size; raise --ctx)");
  EXPECT_TRUE(refused.wire.empty());
}

TEST(FamilyFlow, ToolCalls) {
  const std::string call = "<tool_call>\n<function=get>\n<parameter=city>\nParis\n</parameter>\n</function>\n</tool_call>";
  ChatRequest r = ask("x", true);
  r.tools.push_back(json_parse_text(R"({"type": "function", "function": {"name": "get"}})").value());
  {
    ScriptedEngine engine;
    engine.script = bytes_of("Sure." + call);
    engine.script.push_back(kEnd);
    const Answered a = run(engine, plain_chat(), r);
    ASSERT_TRUE(a.outcome);
    EXPECT_EQ(a.outcome->finish, "tool_calls");
    const std::vector<std::string> events = events_of(a.wire);
    EXPECT_EQ(content_of(events), "Sure.");  // the call text is held back
    bool delta_seen = false;
    for (const std::string& e : events)
      delta_seen |= e.find(R"("delta":{"tool_calls":[{"function":{"arguments":"{\"city\":\"Paris\"}","name":"get"},)"
                           R"("id":"call_0","index":0,"type":"function"}]})") != std::string::npos;
    EXPECT_TRUE(delta_seen) << a.wire;
  }
  {
    ScriptedEngine engine;
    engine.script = bytes_of(call);
    engine.script.push_back(kEnd);
    ChatRequest whole = r;
    whole.stream = false;
    const Answered a = run(engine, plain_chat(), whole);
    ASSERT_TRUE(a.outcome);
    const std::string text = json_compact(body_of(a.wire));
    EXPECT_NE(text.find(R"("message":{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":)"
                        R"("{\"city\":\"Paris\"}","name":"get"},"id":"call_0","type":"function"}]})"),
              std::string::npos)
        << text;
  }
  {
    // tool_choice "none": the call text is ordinary content.
    ScriptedEngine engine;
    engine.script = bytes_of(call);
    engine.script.push_back(kEnd);
    ChatRequest off = r;
    off.use_tools = false;
    const Answered a = run(engine, plain_chat(), off);
    EXPECT_EQ(a.outcome->finish, "stop");
    EXPECT_EQ(content_of(events_of(a.wire)), call);
  }
  {
    // Text the reader rejects goes out as content at the end of the stream.
    ScriptedEngine engine;
    engine.script = bytes_of("<tool_call>oops");
    engine.script.push_back(kEnd);
    const Answered a = run(engine, plain_chat(), r);
    EXPECT_EQ(a.outcome->finish, "stop");
    EXPECT_EQ(content_of(events_of(a.wire)), "<tool_call>oops");
  }
}

TEST(FamilyFlow, ToolsRefusedWhereTheFamilyHasNoReader) {
  FamilyChat chat = plain_chat();
  chat.family = "gemma4";
  chat.parse_tools = nullptr;
  ChatRequest with_tools = ask("x", true);
  with_tools.tools.push_back(json_parse_text(R"({"type": "function", "function": {"name": "f"}})").value());
  with_tools.use_tools = false;  // refused all the same
  ChatRequest with_result = ask("x", false);
  with_result.messages.push_back(chat_message("tool", "42"));
  for (const ChatRequest* r : {&with_tools, &with_result}) {
    ScriptedEngine engine;
    engine.history = {1, 2};
    const Answered a = run(engine, chat, *r);
    ASSERT_FALSE(a.outcome);
    EXPECT_EQ(a.outcome.error().full(), "tools are not supported for gemma4");
    EXPECT_TRUE(a.wire.empty());
    EXPECT_EQ(engine.resets, 0);  // the state is left untouched
  }
}

TEST(FamilyFlow, DepartedClient) {
  ScriptedEngine engine;
  engine.script = bytes_of("a long answer that nobody reads");
  ChatRequest r = ask("x", true);
  r.max_tokens = 20;
  const Answered a = run(engine, plain_chat(), r, /*client_left=*/true);
  ASSERT_TRUE(a.outcome);  // the tokens used are still counted
  EXPECT_EQ(a.outcome->finish, "length");
  EXPECT_EQ(a.outcome->completion_tokens, 1u);
  EXPECT_EQ(engine.steps, 0);
}

}  // namespace
}  // namespace torvex

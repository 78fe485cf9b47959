// The family chat flow with a scripted family engine over socket pairs:
// whole and streamed answers, stop ids and stop strings, prefix reuse, tool
// calls through a family reader, refusals and a departed client.
#include "serve/family_flow.hpp"
#include "serve/respond.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <sys/ioctl.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "family_chat/family_chat.hpp"
#include "term/cli.hpp"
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

Answered run(ScriptedEngine& engine, const FamilyChat& chat, const ChatRequest& request, bool client_left = false,
             const std::function<void(const Socket& client)>& opened = {}) {
  const ModelTokenizer tok = byte_tokenizer();
  auto pair = socket_pair();
  if (!pair) throw std::runtime_error(pair.error().full());
  auto& [server, client] = *pair;
  if (client_left) client.close();
  if (opened) opened(client);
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
    FamilyPrompt p{tok.encode(prompt).value(), {}, {}};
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

// A family without vision refuses a request with an image, naming itself and
// the projector it lacks, before anything is read; one whose prompt step
// reads images gets the request.
TEST(FamilyFlow, ImagesNeedAFamilyThatReadsThem) {
  ChatRequest r = ask("what is this?", false);
  r.messages.front().images = {"data:image/png;base64,AAAA"};
  ScriptedEngine engine;
  engine.script = {kEnd};
  Answered a = run(engine, plain_chat(), r);
  ASSERT_FALSE(a.outcome);
  EXPECT_EQ(a.outcome.error().full(), "image input is not supported for raon1: the model has no vision projector");
  EXPECT_TRUE(engine.prefills.empty());
  EXPECT_TRUE(a.wire.empty());

  FamilyChat seeing = plain_chat();
  seeing.takes_images = true;
  a = run(engine, seeing, r);
  EXPECT_TRUE(a.outcome) << a.outcome.error().full();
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

// The history belongs to the key that built it: another key's prompt,
// however well it repeats the history, starts from a fresh state, and so
// does the first key's next turn after it.
TEST(FamilyFlow, PrefixReuseStaysWithItsKey) {
  ScriptedEngine engine;
  engine.script = bytes_of("ok");
  ChatRequest alice = ask("secret", false);
  alice.owner = 11;
  alice.max_tokens = 1;
  ASSERT_TRUE(run(engine, plain_chat(), alice).outcome);
  ChatRequest guess = alice;
  guess.owner = 22;
  guess.messages.push_back(chat_message("user", "mine"));
  const Answered bob = run(engine, plain_chat(), guess);
  ASSERT_TRUE(bob.outcome);
  EXPECT_EQ(bob.outcome->cached_tokens, 0u);
  EXPECT_EQ(engine.prefills.back(), bytes_of("user:secret\nuser:mine\n"));
  // Bob's own next turn reuses his history.
  guess.messages.push_back(chat_message("user", "more"));
  EXPECT_EQ(run(engine, plain_chat(), guess).outcome->cached_tokens, bob.outcome->prompt_tokens);
  // Alice's turn after bob's: nothing of bob's state is hers.
  alice.messages.push_back(chat_message("user", "again"));
  EXPECT_EQ(run(engine, plain_chat(), alice).outcome->cached_tokens, 0u);
}

// A history that the prompt repeats only in part (a reply rendered other
// than it was decoded) is cut where the two part when the engine can cut
// it, and reset when it cannot; the prompt's last id is always fed.
TEST(FamilyFlow, AHistoryIsCutWhereThePromptParts) {
  struct Case {
    bool can_cut;
    std::uint64_t cached;
  };
  const std::size_t held = bytes_of("user:hi\n").size();
  for (const Case c : {Case{true, held}, Case{false, 0}}) {
    SCOPED_TRACE(c.can_cut);
    ScriptedEngine engine;
    engine.can_cut = c.can_cut;
    engine.script = bytes_of("xyz");
    ChatRequest r = ask("hi", false);
    r.max_tokens = 3;
    ASSERT_TRUE(run(engine, plain_chat(), r).outcome);  // holds "user:hi\nxy"
    r.messages.push_back(chat_message("assistant", "Q"));
    const Answered next = run(engine, plain_chat(), r);
    ASSERT_TRUE(next.outcome);
    EXPECT_EQ(next.outcome->cached_tokens, c.cached);
    const std::vector<std::uint32_t> whole = bytes_of("user:hi\nassistant:Q\n");
    EXPECT_EQ(engine.prefills.back(), std::vector<std::uint32_t>(whole.begin() + static_cast<std::ptrdiff_t>(c.cached),
                                                                 whole.end()));
    // The same prompt again: all but its last id is reused from the cut.
    if (c.can_cut) {
      EXPECT_EQ(run(engine, plain_chat(), r).outcome->cached_tokens, whole.size() - 1);
    }
  }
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

// Hangs up the client once it has fed `prefills_before_leaving` prefills.
class LeavingEngine : public ScriptedEngine {
 public:
  int client = -1;
  std::size_t prefills_before_leaving = 1;
  Result<std::vector<float>> prefill(std::span<const std::uint32_t> ids,
                                     std::span<const std::vector<float>> rows) override {
    auto logits = ScriptedEngine::prefill(ids, rows);
    if (prefills.size() == prefills_before_leaving) ::shutdown(client, SHUT_RDWR);
    return logits;
  }
};

// A client that left is asked after before the prefill, between the prompt's
// pieces and at every piece of the reply, streamed or whole (where nothing
// is written before the end): its request reads no more of its prompt and
// takes no more steps, and is booked as cut with the tokens it used.
TEST(FamilyFlow, DepartedClient) {
  struct Case {
    const char* name;
    bool left_before;                 // hung up before the request is answered
    std::uint64_t prefill_chunk;      // "user:x\n" is 7 ids
    std::size_t prefills_before_leaving;
    std::size_t prefills, prompt_tokens, completion_tokens;
  };
  const Case cases[] = {
      {"while waiting", true, 1024, 0, 0, 0, 0},
      {"between the prompt's pieces", false, 3, 1, 1, 3, 0},
      {"after the prompt", false, 1024, 1, 1, 7, 1},
  };
  for (const Case& c : cases)
    for (const bool stream : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, stream ? "streamed" : "whole"));
      LeavingEngine engine;
      engine.script = bytes_of("a long answer that nobody reads");
      engine.prefills_before_leaving = c.prefills_before_leaving;
      FamilyChat chat = plain_chat();
      chat.prefill_chunk = c.prefill_chunk;
      ChatRequest r = ask("x", stream);
      r.max_tokens = 20;
      const Answered a =
          run(engine, chat, r, c.left_before, [&](const Socket& client) { engine.client = client.fd(); });
      ASSERT_TRUE(a.outcome);  // the tokens used are still counted
      EXPECT_EQ(a.outcome->finish, "cut");
      EXPECT_EQ(engine.prefills.size(), c.prefills);
      EXPECT_EQ(a.outcome->prompt_tokens, c.prompt_tokens);
      EXPECT_EQ(a.outcome->completion_tokens, c.completion_tokens);
      EXPECT_EQ(engine.steps, 0);
      if (c.left_before) {
        EXPECT_EQ(engine.history.size(), 0u);
      }
    }
  // A family whose answers end with "stop" on every end the piece callback
  // asks for books the departed client's reply with "stop".
  FamilyChat stopping = plain_chat();
  stopping.stop_on_any_piece_end = true;
  ScriptedEngine again;
  again.script = bytes_of("a long answer that nobody reads");
  ChatRequest r = ask("x", true);
  r.max_tokens = 20;
  const Answered b = run(again, stopping, r, /*client_left=*/true);
  ASSERT_TRUE(b.outcome);
  EXPECT_EQ(b.outcome->finish, "stop");
}

// Notes at its first step how many bytes the client has been sent: the
// prefill, and the keep-alives its writer wrote meanwhile, are over by then.
class DecodeMarkingEngine : public ScriptedEngine {
 public:
  int client_fd = -1;
  std::optional<std::size_t> sent_before_decoding;
  Result<std::vector<float>> step(std::uint32_t token) override {
    if (!sent_before_decoding) {
      int pending = 0;
      if (::ioctl(client_fd, FIONREAD, &pending) != 0) pending = -1;
      sent_before_decoding = static_cast<std::size_t>(std::max(pending, 0));
    }
    return ScriptedEngine::step(token);
  }
};

// Keep-alives while decoding: with no quiet time allowed, one for every
// piece a stop string holds back, unless the family turns them off. The
// prefill's writer runs with the same zero quiet time, so how many it writes
// depends on the scheduler: only what the client got after the prefill counts.
TEST(FamilyFlow, KeepAlivesWhileDecodingOnlyWhereTheFamilyWantsThem) {
  constexpr std::size_t kPieces = 200;
  for (const bool wanted : {true, false}) {
    SCOPED_TRACE(wanted);
    FamilyChat chat = plain_chat();
    chat.keep_alive = std::chrono::milliseconds(0);
    chat.keep_alive_while_decoding = wanted;
    DecodeMarkingEngine engine;
    engine.script = bytes_of("a");
    ChatRequest r = ask("x", true);
    std::string held(kPieces + 1, 'a');
    held += 'X';
    r.stop = {held};  // holds back every piece
    r.max_tokens = kPieces;
    const Answered a = run(engine, chat, r, false, [&](const Socket& client) { engine.client_fd = client.fd(); });
    ASSERT_TRUE(a.outcome);
    EXPECT_EQ(a.outcome->completion_tokens, kPieces);
    ASSERT_TRUE(engine.sent_before_decoding);
    ASSERT_LE(*engine.sent_before_decoding, a.wire.size());
    const std::string decoding = a.wire.substr(*engine.sent_before_decoding);
    std::size_t comments = 0;
    for (std::size_t at = decoding.find(": keep-alive"); at != std::string::npos;
         at = decoding.find(": keep-alive", at + 1))
      ++comments;
    if (wanted) {
      EXPECT_GE(comments, kPieces - 1);  // the first piece's step comes before any decoding keep-alive
    } else {
      EXPECT_EQ(comments, 0u);
    }
  }
}

}  // namespace
}  // namespace torvex

namespace torvex {
namespace {

// A scripted engine that drafts: every draft step feeds the token and says
// the script's next token as its kept draft (once per `every` steps), the
// way a verified draft comes back.
class DraftingEngine : public ScriptedEngine {
 public:
  int draft_steps = 0;
  std::optional<Result<FamilyDraftStep>> draft_step(std::uint32_t token,
                                                   std::span<const std::uint32_t> stop_ids) override {
    ++draft_steps;
    history.push_back(token);
    // The token after `token` is the script's next; it is kept unless it is a stop id.
    const std::uint32_t draft = script[std::min(next, script.size() - 1)];
    if (std::find(stop_ids.begin(), stop_ids.end(), draft) != stop_ids.end()) {
      ++next;
      FamilyDraftStep plain;
      plain.logits.assign(257, 0.0f);
      plain.logits[draft] = 5.0f;
      return plain;
    }
    history.push_back(draft);
    ++next;
    FamilyDraftStep s;
    s.accepted = draft;
    s.logits.assign(257, 0.0f);
    s.logits[script[std::min(next, script.size() - 1)]] = 5.0f;
    ++next;
    return s;
  }
};

FamilyChat thinking_chat() {
  FamilyChat chat = plain_chat();
  chat.reasoning_split = [](const ChatRequest& r) { return r.enable_thinking.value_or(true); };
  return chat;
}

// The reply up to the first "</think>" is reasoning (here it comes one byte
// a token, so the marker spans many pieces); the content loses its leading
// white space.
TEST(FamilyFlow, ReasoningSplitAtTheFirstThinkEnd) {
  const auto scripted = [](std::string_view text) {
    ScriptedEngine e;
    e.script = bytes_of(text);
    e.script.push_back(kEnd);
    return e;
  };
  ScriptedEngine whole = scripted("a<b</think>  \n Hello</think>");
  Answered a = run(whole, thinking_chat(), ask("hi", false));
  ASSERT_TRUE(a.outcome) << a.outcome.error().full();
  JsonValue message = *(*body_of(a.wire).find("choices")->as_array())[0].find("message");
  EXPECT_EQ(*message.find("reasoning_content")->as_string(), "a<b");
  EXPECT_EQ(*message.find("content")->as_string(), "Hello</think>");

  ScriptedEngine streamed = scripted("ab</think> Hi");
  a = run(streamed, thinking_chat(), ask("hi", true));
  ASSERT_TRUE(a.outcome);
  std::string reasoning;
  for (const std::string& e : events_of(a.wire)) {
    if (e == "[DONE]") continue;
    const JsonValue v = json_read(e).value();
    if (const JsonValue* r = (*v.find("choices")->as_array())[0].find("delta")->find("reasoning_content"))
      reasoning += *r->as_string();
  }
  EXPECT_EQ(reasoning, "ab");
  EXPECT_EQ(content_of(events_of(a.wire)), "Hi");

  // Never closed: all reasoning, no content, also a tail that looked like
  // the start of the marker. Thinking off: no split at all.
  ScriptedEngine open = scripted("just thinking </thi");
  a = run(open, thinking_chat(), ask("hi", false));
  message = *(*body_of(a.wire).find("choices")->as_array())[0].find("message");
  EXPECT_EQ(*message.find("reasoning_content")->as_string(), "just thinking </thi");
  EXPECT_EQ(*message.find("content")->as_string(), "");
  ScriptedEngine off = scripted(" x</think> y");
  ChatRequest r = ask("hi", false);
  r.enable_thinking = false;
  a = run(off, thinking_chat(), r);
  message = *(*body_of(a.wire).find("choices")->as_array())[0].find("message");
  EXPECT_EQ(message.find("reasoning_content"), nullptr);
  EXPECT_EQ(*message.find("content")->as_string(), " x</think> y");
}

// An engine that drafts takes the draft step while two more tokens fit and
// no constraints are given; a kept draft is emitted without a step of its
// own; the reply is the same text.
TEST(FamilyFlow, DraftStepsKeepTheReply) {
  DraftingEngine e;
  e.script = bytes_of("abcde");
  e.script.push_back(kEnd);
  Answered a = run(e, plain_chat(), ask("hi", false));
  ASSERT_TRUE(a.outcome) << a.outcome.error().full();
  JsonValue message = *(*body_of(a.wire).find("choices")->as_array())[0].find("message");
  EXPECT_EQ(*message.find("content")->as_string(), "abcde");
  EXPECT_EQ(a.outcome->finish, "stop");
  EXPECT_EQ(e.draft_steps, 3);  // a+b, c+d, e (its draft is the stop id)
  EXPECT_EQ(e.steps, 0);

  // With a budget of 2 no draft fits; with a logit bias none is tried.
  DraftingEngine small;
  small.script = bytes_of("abc");
  ChatRequest r = ask("hi", false);
  r.max_tokens = 2;
  a = run(small, plain_chat(), r);
  EXPECT_EQ(small.draft_steps, 0);
  EXPECT_EQ(small.steps, 1);
  DraftingEngine biased;
  biased.script = bytes_of("abc");
  biased.script.push_back(kEnd);
  r = ask("hi", false);
  r.logit_bias.push_back({.key = std::uint32_t{'z'}, .bias = -1.0f});
  a = run(biased, plain_chat(), r);
  EXPECT_EQ(biased.draft_steps, 0);
  EXPECT_EQ(*(*(*body_of(a.wire).find("choices")->as_array())[0].find("message")).find("content")->as_string(), "abc");
}

// An engine that verifies several drafts in one pass: every run feeds the
// token and keeps up to room - 1 of the script's next tokens (never past
// 3, never a stop id).
class RunDraftingEngine : public ScriptedEngine {
 public:
  std::vector<std::uint64_t> rooms;
  std::optional<Result<FamilyDraftRun>> draft_run(std::uint32_t token, std::span<const std::uint32_t> stop_ids,
                                                 std::uint64_t room) override {
    rooms.push_back(room);
    history.push_back(token);
    FamilyDraftRun run;
    while (run.accepted.size() + 1 < std::min<std::uint64_t>(room, 4) && next < script.size() &&
           std::find(stop_ids.begin(), stop_ids.end(), script[next]) == stop_ids.end()) {
      run.accepted.push_back(script[next]);
      history.push_back(script[next++]);
    }
    run.logits.assign(257, 0.0f);
    run.logits[script[std::min(next, script.size() - 1)]] = 5.0f;
    ++next;
    return run;
  }
};

// Kept drafts are emitted in order without steps of their own, the budget
// cuts them, and the room told to the engine is what the answer may still
// take.
TEST(FamilyFlow, DraftRunsKeepTheReplyAndTheBudget) {
  RunDraftingEngine e;
  e.script = bytes_of("abcdefghij");
  e.script.push_back(kEnd);
  Answered a = run(e, plain_chat(), ask("hi", false));
  ASSERT_TRUE(a.outcome) << a.outcome.error().full();
  EXPECT_EQ(*(*(*body_of(a.wire).find("choices")->as_array())[0].find("message")).find("content")->as_string(),
            "abcdefghij");
  EXPECT_EQ(a.outcome->finish, "stop");
  EXPECT_EQ(a.outcome->completion_tokens, 10u);
  EXPECT_EQ(e.steps, 0);
  // a+bcd, e+fgh, i+j: the budget of 256 - prompt leaves plenty of room.
  EXPECT_EQ(e.rooms.size(), 3u);

  RunDraftingEngine cut;
  cut.script = bytes_of("abcdefghij");
  ChatRequest r = ask("hi", false);
  r.max_tokens = 6;
  a = run(cut, plain_chat(), r);
  ASSERT_TRUE(a.outcome);
  EXPECT_EQ(*(*(*body_of(a.wire).find("choices")->as_array())[0].find("message")).find("content")->as_string(),
            "abcdef");
  EXPECT_EQ(a.outcome->finish, "length");
  // a with room 5 (keeps b, c, d), then e with room 1: a plain step at most.
  ASSERT_FALSE(cut.rooms.empty());
  EXPECT_EQ(cut.rooms[0], 5u);
}

// A prompt too long with a logit_bias outside the vocabulary: the family
// that builds its constraints after the length check names the length.
TEST(FamilyFlow, ConstraintsAfterTheLengthCheckWhereTheFamilySaysSo) {
  ChatRequest r = ask(std::string(300, 'x'), false);
  r.logit_bias.push_back({.key = std::uint32_t{100000}, .bias = -1.0f});
  FamilyChat early = plain_chat(), late = plain_chat();
  late.constraints_after_length = true;
  ScriptedEngine a, b;
  Answered first = run(a, early, r), second = run(b, late, r);
  ASSERT_FALSE(first.outcome);
  ASSERT_FALSE(second.outcome);
  const std::string too_long = prompt_too_long_message(306, 256);  // "user:" + 300 + "\n"
  EXPECT_NE(first.outcome.error().full(), too_long);
  EXPECT_EQ(second.outcome.error().full(), too_long);
}

}  // namespace
}  // namespace torvex

namespace torvex {
namespace {

// Message markers ('^' header, '#' thinking, '@' tool, '|' text here): the
// header is dropped, thinking goes out as reasoning, each tool message is one
// JSON call; markers are never shown but count as completion tokens.
TEST(FamilyFlow, MessageMarkersSplitTheReply) {
  FamilyChat chat = plain_chat();
  chat.parse_tools = nullptr;
  chat.tool_tag.clear();
  chat.marker = [](std::uint32_t t) -> std::optional<FamilyReplyMode> {
    switch (t) {
      case '^': return FamilyReplyMode::Header;
      case '#': return FamilyReplyMode::Thinking;
      case '@': return FamilyReplyMode::Tool;
      case '|': return FamilyReplyMode::Text;
      default: return std::nullopt;
    }
  };
  const std::string reply = R"(^model#mull it|Hello@{"name":"f","args":{"x":1}}@nonsense|!)";
  ChatRequest r = ask("hi", false);
  r.tools.push_back(json_parse_text(R"({"type": "function", "function": {"name": "f"}})").value());
  ScriptedEngine engine;
  engine.script = bytes_of(reply);
  engine.script.push_back(kEnd);
  Answered a = run(engine, chat, r);
  ASSERT_TRUE(a.outcome) << a.outcome.error().full();
  EXPECT_EQ(a.outcome->finish, "tool_calls");
  EXPECT_EQ(a.outcome->completion_tokens, reply.size());
  const std::string text = json_compact(body_of(a.wire));
  EXPECT_NE(text.find(R"("message":{"content":"Hello!","reasoning_content":"mull it","role":"assistant",)"
                      R"("tool_calls":[{"function":{"arguments":"{\"x\":1}","name":"f"},"id":"call_0","type":"function"}]})"),
            std::string::npos)
      << text;

  // Streamed, with the tools off: the tool text is content.
  ScriptedEngine streamed;
  streamed.script = bytes_of(reply);
  streamed.script.push_back(kEnd);
  ChatRequest off = r;
  off.stream = true;
  off.use_tools = false;
  a = run(streamed, chat, off);
  ASSERT_TRUE(a.outcome);
  EXPECT_EQ(a.outcome->finish, "stop");
  std::string reasoning;
  for (const std::string& e : events_of(a.wire)) {
    if (e == "[DONE]") continue;
    const JsonValue v = json_read(e).value();
    if (const JsonValue* x = (*v.find("choices")->as_array())[0].find("delta")->find("reasoning_content"))
      reasoning += *x->as_string();
  }
  EXPECT_EQ(reasoning, "mull it");
  EXPECT_EQ(content_of(events_of(a.wire)), R"(Hello{"name":"f","args":{"x":1}}nonsense!)");
}

}  // namespace
}  // namespace torvex

namespace torvex {
namespace {

std::optional<FamilyReplyMode> byte_marker(std::uint32_t t) {
  switch (t) {
    case '^': return FamilyReplyMode::Header;
    case '#': return FamilyReplyMode::Thinking;
    case '@': return FamilyReplyMode::Tool;
    case '|': return FamilyReplyMode::Text;
    default: return std::nullopt;
  }
}

FamilyChat marker_chat() {
  FamilyChat chat = plain_chat();
  chat.parse_tools = nullptr;
  chat.tool_tag.clear();
  chat.marker = byte_marker;
  return chat;
}

std::string message_member(const Answered& a, std::string_view name) {
  const JsonValue body = body_of(a.wire);
  const JsonValue* v = (*body.find("choices")->as_array())[0].find("message")->find(name);
  return v && v->as_string() ? std::string(*v->as_string()) : std::string();
}

// After its first prefill the engine goes on with the script at
// `after_close` once anything more is prefilled (the forced close).
class ClosingEngine : public ScriptedEngine {
 public:
  std::size_t after_close = 0;
  Result<std::vector<float>> prefill(std::span<const std::uint32_t> ids,
                                     std::span<const std::vector<float>> rows) override {
    if (history.empty()) return ScriptedEngine::prefill(ids, rows);
    prefills.emplace_back(ids.begin(), ids.end());
    history.insert(history.end(), ids.begin(), ids.end());
    next = after_close;
    return logits();
  }
};

// A thinking message that reaches the budget is closed by force: the token
// and the closing ids are fed unseen and uncounted, and the reply goes on
// as text. The request's budget replaces the server's; 0 is no budget.
TEST(FamilyFlow, ThinkingBudgetClosesTheThoughtByForce) {
  struct Case {
    std::uint64_t server_budget;
    std::optional<std::uint64_t> request_budget;
    std::string forced_close;
    std::string reasoning, content;
    std::size_t completion;
  };
  const std::string script = "#abcdefXYZ";  // thinking "abcdef", then "XYZ"
  const Case cases[] = {
      {3, std::nullopt, "~|", "abc", "XYZ", 7},   // '#', a, b, c, then X, Y, Z
      {100, 2, "~|", "ab", "XYZ", 6},             // the request's budget holds
      {3, 0, "~|", "abcdefXYZ", "", 10},          // a request's 0: no budget
      {0, std::nullopt, "~|", "abcdefXYZ", "", 10},
      {3, std::nullopt, "", "abcdefXYZ", "", 10},  // no closing text: no budget
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.server_budget, c.request_budget.value_or(99), c.forced_close));
    FamilyChat chat = marker_chat();
    chat.thinking_budget = c.server_budget;
    chat.forced_close = c.forced_close;
    ClosingEngine engine;
    engine.script = bytes_of(script);
    engine.script.push_back(kEnd);
    engine.after_close = 7;
    ChatRequest r = ask("hi", false);
    r.thinking_budget = c.request_budget;
    const Answered a = run(engine, chat, r);
    ASSERT_TRUE(a.outcome) << a.outcome.error().full();
    EXPECT_EQ(message_member(a, "reasoning_content"), c.reasoning);
    EXPECT_EQ(message_member(a, "content"), c.content);
    EXPECT_EQ(a.outcome->completion_tokens, c.completion);
    EXPECT_EQ(a.outcome->finish, "stop");
    if (c.reasoning == "abcdefXYZ") {
      EXPECT_EQ(engine.prefills.size(), 1u);
    } else {
      // The last reasoning token, then the closing ids.
      ASSERT_EQ(engine.prefills.size(), 2u);
      std::vector<std::uint32_t> fed = bytes_of(c.reasoning.substr(c.reasoning.size() - 1));
      const std::vector<std::uint32_t> close = bytes_of(c.forced_close);
      fed.insert(fed.end(), close.begin(), close.end());
      EXPECT_EQ(engine.prefills[1], fed);
    }
  }
}

// A close that does not fit in the context is not forced.
TEST(FamilyFlow, ThinkingBudgetCloseNeedsRoom) {
  FamilyChat chat = marker_chat();
  chat.thinking_budget = 2;
  chat.forced_close = std::string(300, '~');
  ClosingEngine engine;
  engine.script = bytes_of("#abcd");
  engine.script.push_back(kEnd);
  engine.after_close = 0;
  const Answered a = run(engine, chat, ask("hi", false));
  ASSERT_TRUE(a.outcome);
  EXPECT_EQ(message_member(a, "reasoning_content"), "abcd");
  EXPECT_EQ(engine.prefills.size(), 1u);
}

// With markers and the family's say-so, a stream sends keep-alives while a
// tool call's text is collected, and at no other time of the decode.
TEST(FamilyFlow, KeepAlivesOnlyWhileToolTextIsCollected) {
  struct Case {
    std::string reply;
    bool tools;
    bool expect_comments;
  };
  const std::string json = R"({"name":"f","args":{"x":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}})";
  const Case cases[] = {
      {"@" + json, true, true},
      {"@" + json, false, false},  // tools off: the text is content
      {"|" + json, true, false},   // text
      {"#" + json, true, false},   // thinking
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply + (c.tools ? " tools" : ""));
    FamilyChat chat = marker_chat();
    chat.keep_alive = std::chrono::milliseconds(0);
    chat.keep_alive_while_decoding = false;
    chat.keep_alive_while_tool_text = true;
    DecodeMarkingEngine engine;
    engine.script = bytes_of(c.reply);
    engine.script.push_back(kEnd);
    ChatRequest r = ask("hi", true);
    if (c.tools) r.tools.push_back(json_parse_text(R"({"type": "function", "function": {"name": "f"}})").value());
    const Answered a = run(engine, chat, r, false, [&](const Socket& client) { engine.client_fd = client.fd(); });
    ASSERT_TRUE(a.outcome) << a.outcome.error().full();
    // Only what the client got after the prefill counts: the prefill's writer
    // writes as many comments as the scheduler lets it in that time.
    ASSERT_TRUE(engine.sent_before_decoding);
    ASSERT_LE(*engine.sent_before_decoding, a.wire.size());
    const std::string decoding = a.wire.substr(*engine.sent_before_decoding);
    std::size_t comments = 0;
    for (std::size_t at = decoding.find(": keep-alive"); at != std::string::npos;
         at = decoding.find(": keep-alive", at + 1))
      ++comments;
    if (c.expect_comments) {
      EXPECT_GE(comments, json.size() - 1) << a.wire;
      EXPECT_EQ(a.outcome->finish, "tool_calls");
    } else {
      EXPECT_EQ(comments, 0u) << a.wire;
    }
  }
}

// A speculative engine: each step feeds the token and hands out the
// script's next `per_step` tokens (the first ones fed as kept drafts, the
// last one not).
class SpeculativeEngine : public ClosingEngine {
 public:
  std::size_t per_step = 3;
  std::vector<std::uint64_t> caps;
  std::vector<bool> sampled;
  std::optional<Result<std::vector<std::uint32_t>>> speculative_step(std::uint32_t token,
                                                                     std::span<const std::uint32_t>,
                                                                     std::uint64_t max_drafts,
                                                                     Sampler* sampler) override {
    caps.push_back(max_drafts);
    sampled.push_back(sampler != nullptr);
    history.push_back(token);
    std::vector<std::uint32_t> out;
    const std::size_t n = std::min<std::size_t>(per_step, max_drafts + 1);
    // Drafts end at a stop id, as a real step's do.
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(script[std::min(next++, script.size() - 1)]);
      if (out.back() == kEnd) break;
    }
    for (std::size_t i = 0; i + 1 < out.size(); ++i) history.push_back(out[i]);
    return out;
  }
};

// Speculative steps hand out several tokens per model call and keep the
// reply; a request with stop strings or constraints takes plain steps.
TEST(FamilyFlow, SpeculativeStepsKeepTheReply) {
  struct Case {
    std::vector<std::string> stop;
    bool bias;
    bool speculates;
  };
  const Case cases[] = {{{}, false, true}, {{"zz"}, false, false}, {{}, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.stop.size(), c.bias));
    SpeculativeEngine engine;
    engine.script = bytes_of("abcdefghij");
    engine.script.push_back(kEnd);
    ChatRequest r = ask("hi", false);
    r.stop = c.stop;
    if (c.bias) r.logit_bias.push_back({.key = std::uint32_t{'q'}, .bias = -1.0f});
    const Answered a = run(engine, plain_chat(), r);
    ASSERT_TRUE(a.outcome) << a.outcome.error().full();
    EXPECT_EQ(message_member(a, "content"), "abcdefghij");
    EXPECT_EQ(a.outcome->finish, "stop");
    EXPECT_EQ(a.outcome->completion_tokens, 10u);
    if (c.speculates) {
      // a, then bcd, efg, hij and the stop id from four steps.
      EXPECT_EQ(engine.caps.size(), 4u);
      EXPECT_EQ(engine.steps, 0);
      // Every token handed out but the last of the answer was fed.
      EXPECT_EQ(engine.history.size(), 8u + 10u);
    } else {
      EXPECT_TRUE(engine.caps.empty());
      EXPECT_EQ(engine.steps, 10);
    }
  }
  // The cap leaves room for the token after the drafts within max_tokens.
  SpeculativeEngine cut;
  cut.script = bytes_of("abcdefghij");
  ChatRequest r = ask("hi", false);
  r.max_tokens = 5;
  const Answered a = run(cut, plain_chat(), r);
  ASSERT_TRUE(a.outcome);
  EXPECT_EQ(message_member(a, "content"), "abcde");
  EXPECT_EQ(a.outcome->finish, "length");
  ASSERT_FALSE(cut.caps.empty());
  EXPECT_EQ(cut.caps[0], 3u);  // after "a": 4 more may come, so 3 drafts and one more
}

// In a thinking message the speculative step drafts no further than the
// budget: the token it does not feed is the one that reaches it, and the
// close comes right after it.
TEST(FamilyFlow, SpeculativeStepsStopAtTheThinkingBudget) {
  FamilyChat chat = marker_chat();
  chat.thinking_budget = 3;
  chat.forced_close = "~|";
  SpeculativeEngine engine;
  engine.per_step = 8;
  engine.script = bytes_of("#abcdefXYZ");
  engine.script.push_back(kEnd);
  engine.after_close = 7;
  const Answered a = run(engine, chat, ask("hi", false));
  ASSERT_TRUE(a.outcome) << a.outcome.error().full();
  EXPECT_EQ(message_member(a, "reasoning_content"), "abc");
  EXPECT_EQ(message_member(a, "content"), "XYZ");
  ASSERT_FALSE(engine.caps.empty());
  EXPECT_EQ(engine.caps[0], 2u);
  ASSERT_EQ(engine.prefills.size(), 2u);
  EXPECT_EQ(engine.prefills[1], bytes_of("c~|"));
}

// An engine with its own prefix reuse gets the whole prompt with its image
// identities and says how much it kept; another key's request resets it.
class ReusingEngine : public ScriptedEngine {
 public:
  std::vector<FamilyPrompt> prompts;
  std::size_t keep = 0;
  bool own_prefix_reuse() const override { return true; }
  Result<FamilyPrefill> prefill_prompt(const FamilyPrompt& prompt) override {
    prompts.push_back(prompt);
    history = prompt.ids;
    next = 0;
    return FamilyPrefill{keep, logits()};
  }
};

TEST(FamilyFlow, AnEnginesOwnPrefixReuse) {
  FamilyChat chat = plain_chat();
  chat.tokenize = [](const ModelTokenizer& tok, const ChatRequest&, std::string_view text) -> Result<FamilyPrompt> {
    FamilyPrompt p;
    p.ids = TRY(tok.encode(text));
    p.image_keys.push_back({1, 2, 3, 4, 5, 6, 7, 8});
    return p;
  };
  ReusingEngine engine;
  engine.script = bytes_of("ok");
  engine.script.push_back(kEnd);
  engine.keep = 5;
  Answered a = run(engine, chat, ask("hi", false));
  ASSERT_TRUE(a.outcome) << a.outcome.error().full();
  EXPECT_EQ(a.outcome->cached_tokens, 5u);
  EXPECT_EQ(message_member(a, "content"), "ok");
  ASSERT_EQ(engine.prompts.size(), 1u);
  EXPECT_EQ(engine.prompts[0].ids, bytes_of("user:hi\n"));
  ASSERT_EQ(engine.prompts[0].image_keys.size(), 1u);
  EXPECT_EQ(engine.prompts[0].image_keys[0][7], 8);
  EXPECT_EQ(engine.resets, 0);
  ChatRequest other = ask("hi", false);
  other.owner = 7;
  a = run(engine, chat, other);
  ASSERT_TRUE(a.outcome);
  EXPECT_EQ(engine.resets, 1);
  a = run(engine, chat, other);
  EXPECT_EQ(engine.resets, 1);
}

}  // namespace
}  // namespace torvex

namespace torvex {
namespace {

// An engine whose own greedy step gives the script's next id without
// logits, as a device arg-max does.
class ArgmaxEngine : public ScriptedEngine {
 public:
  int argmax_steps = 0;
  std::optional<Result<std::uint32_t>> step_argmax(std::uint32_t token) override {
    ++argmax_steps;
    history.push_back(token);
    const std::vector<float> l = logits();
    return static_cast<std::uint32_t>(std::max_element(l.begin(), l.end()) - l.begin());
  }
};

// Plain greedy picks come from the engine's own arg-max step; sampled or
// constrained picks need the logits of a plain step.
TEST(FamilyFlow, GreedyPicksTakeTheEnginesArgmaxStep) {
  struct Case {
    const char* what;
    std::optional<float> temperature;
    bool bias;
    bool argmax;
  };
  const Case cases[] = {{"greedy", 0.0f, false, true},
                        {"sampled (top-1)", 1.0f, false, false},
                        {"biased", 0.0f, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FamilyChat chat = plain_chat();
    chat.sampling = std::make_shared<const Engine>();
    ArgmaxEngine engine;
    engine.script = bytes_of("abcd");
    engine.script.push_back(kEnd);
    ChatRequest r = ask("hi", false);
    r.temperature = c.temperature;
    r.top_k = 1;
    if (c.bias) r.logit_bias.push_back({.key = std::uint32_t{'q'}, .bias = -1.0f});
    const Answered a = run(engine, chat, r);
    ASSERT_TRUE(a.outcome) << a.outcome.error().full();
    EXPECT_EQ(message_member(a, "content"), "abcd");
    EXPECT_EQ(a.outcome->finish, "stop");
    EXPECT_EQ(engine.argmax_steps, c.argmax ? 4 : 0);
    EXPECT_EQ(engine.steps, c.argmax ? 0 : 4);
    EXPECT_EQ(engine.history, bytes_of("user:hi\nabcd"));
  }
}

// A whole answer of tool calls only: "content" is null, or the empty string
// for a family whose content is always a string.
TEST(FamilyFlow, ContentBesideToolCallsIsAStringWhereTheFamilySaysSo) {
  for (const bool always : {false, true}) {
    SCOPED_TRACE(always);
    FamilyChat chat = marker_chat();
    chat.content_always_string = always;
    ScriptedEngine engine;
    engine.script = bytes_of(R"(@{"name":"f"})");
    engine.script.push_back(kEnd);
    ChatRequest r = ask("hi", false);
    r.tools.push_back(json_parse_text(R"({"type": "function", "function": {"name": "f"}})").value());
    const Answered a = run(engine, chat, r);
    ASSERT_TRUE(a.outcome) << a.outcome.error().full();
    EXPECT_EQ(a.outcome->finish, "tool_calls");
    const JsonValue body = body_of(a.wire);
    const JsonValue* content = (*body.find("choices")->as_array())[0].find("message")->find("content");
    ASSERT_NE(content, nullptr);
    if (always)
      EXPECT_EQ(json_compact(*content), R"("")");
    else
      EXPECT_EQ(json_compact(*content), "null");
  }
}

}  // namespace
}  // namespace torvex

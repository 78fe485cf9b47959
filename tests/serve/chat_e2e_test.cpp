// The chat routes through the built executable on a tiny model: curl and the
// unmodified openai and @anthropic-ai/sdk clients (Node scripts in
// tests/clients, run with `node --test`), the greedy answer against the
// NumPy reference model, a client leaving during the prefill, and images
// through a tiny CLIP projector.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "support/built_paths.hpp"
#include "chat/prompt.hpp"
#include "gguf/model_file.hpp"
#include "http/socket.hpp"
#include "json/json.hpp"
#include "reference/greedy_reply.hpp"
#include "serve/chat_answers.hpp"
#include "serve/chat_wire.hpp"
#include "serve/server_process.hpp"
#include "support/gguf_fixture.hpp"
#include "support/tiny_model.hpp"
#include "support/tiny_projector.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex {
namespace {

using test::post_json;
using test::Server;

constexpr const char* kKey = "admin-key-0123456789abcdef";

class ChatE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fixture::TempDir();
    fixture::TinyModelOptions o;
    o.n_layer = 2;
    model_ = new std::string(fixture::write_tiny_model(*dir_, o, "tiny"));
  }
  static void TearDownTestSuite() {
    delete model_;
    delete dir_;
  }
  static std::unique_ptr<Server> start(std::vector<std::string> args = {}, std::vector<std::string> extra_env = {}) {
    std::vector<std::string> full = {"serve", "--addr", "127.0.0.1:0", "--model", *model_};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<std::string> env = {"PATH=/nonexistent", "TORVEX_WARMUP=0"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    auto s = std::make_unique<Server>(torvex::test::built(TORVEX_EXE), dir_->path(), full, test::exe_env(dir_->path(), env));
    EXPECT_TRUE(s->wait_for_err("loaded tiny\n")) << s->err();
    return s;
  }
  static JsonValue json(const std::string& text) { return test::answer_json(text); }
  using Messages = std::vector<std::pair<std::string, std::string>>;
  static std::string turn_body(const Messages& messages, int max_tokens, std::string_view grammar) {
    return test::greedy_chat_body(messages, static_cast<std::uint64_t>(max_tokens), grammar);
  }
  struct Turn {
    std::string content;
    std::uint64_t prompt = 0, cached = 0, completion = 0;
  };
  // One chat turn: its reply and its usage.
  static Turn ask_turn(Server& s, const std::string& body, const std::vector<std::string>& key = {}) {
    auto r = post_json(s.url("/v1/chat/completions"), body, key);
    EXPECT_EQ(r.status, 200) << r.body << s.err();
    const JsonValue v = json(r.body);
    return Turn{at(v, {"choices", "0", "message", "content"}), std::stoull(at(v, {"usage", "prompt_tokens"})),
                std::stoull(at(v, {"usage", "prompt_tokens_details", "cached_tokens"})),
                std::stoull(at(v, {"usage", "completion_tokens"}))};
  }
  static std::string at(const JsonValue& v, std::initializer_list<std::string_view> path) {
    return test::text_at(v, path);
  }
  static fixture::TempDir* dir_;
  static std::string* model_;
};
fixture::TempDir* ChatE2e::dir_ = nullptr;
std::string* ChatE2e::model_ = nullptr;

using test::run_command;

// At temperature 0 the answer is the reference model's greedy continuation
// of the rendered prompt's ids, up to the end token; whole and streamed
// (curl -N) answers carry the same text.
TEST_F(ChatE2e, GreedyAnswerFollowsTheReferenceWholeAndStreamed) {
  if (!fixture::reference_available()) GTEST_SKIP() << "no python3-numpy";
  auto s = start();
  const std::string body =
      R"({"messages":[{"role":"user","content":"Hello world"}],"temperature":0,"max_tokens":10,)"
      R"("chat_template_kwargs":{"enable_thinking":false}})";
  auto whole = post_json(s->url("/v1/chat/completions"), body);
  ASSERT_EQ(whole.status, 200) << whole.body << s->err();
  JsonValue w = json(whole.body);

  GgufFile file = open_model_gguf(*model_).value();
  ModelTokenizer tok = load_tokenizer(file).value();
  std::optional<std::string_view> tmpl;
  if (auto it = file.metadata.find("tokenizer.chat_template"); it != file.metadata.end())
    if (const std::string* t = it->second.str()) tmpl = *t;
  const std::vector<ChatMessage> messages = {chat_message("user", "Hello world")};
  const std::string prompt = render_chat_prompt(detect_tool_call_format(tmpl), messages, {}, false, true, true);
  const std::vector<std::uint32_t> ids = tok.encode(prompt).value();
  EXPECT_EQ(at(w, {"usage", "prompt_tokens"}), std::to_string(ids.size()));

  const std::vector<std::uint32_t> want = fixture::until_stop(tok, fixture::reference_greedy(*model_, ids, 10));
  EXPECT_EQ(at(w, {"usage", "completion_tokens"}), std::to_string(want.size()));
  const ThinkParts parts = split_reply_text(false, tok.decode(want));
  EXPECT_EQ(at(w, {"choices", "0", "message", "content"}), parts.content);

  auto streamed = test::curl({"-N", "-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                              body.substr(0, body.size() - 1) + R"(,"stream":true})",
                              s->url("/v1/chat/completions")});
  ASSERT_EQ(streamed.status, 200);
  EXPECT_EQ(test::joined_delta(test::stream_events(streamed.body), "content"),
            at(w, {"choices", "0", "message", "content"}));
  EXPECT_TRUE(streamed.body.ends_with("data: [DONE]\n\n"));
}

// A conversation's later turns read only their new part on the CPU: from
// the second turn on, cached_tokens are the previous prompt with its reply,
// and every reply is a fresh server's for the same messages (greedy);
// another key's request with the same messages reuses nothing. Dense (rows
// rewound) and hybrid (recurrent state kept at the reply's end).
TEST_F(ChatE2e, LaterTurnsReadOnlyTheirNewPartForTheSameKey) {
  const std::string keys = dir_->file("reuse-keys.txt");
  std::ofstream(keys) << "alice alice-key-0123456789\nbob bob-key-0123456789\n";
  const std::vector<std::string> alice = {"-H", "Authorization: Bearer alice-key-0123456789"};
  const std::vector<std::string> bob = {"-H", "Authorization: Bearer bob-key-0123456789"};
  struct Case {
    const char* name;
    const char* arch;
    bool hybrid;
    std::uint32_t layers;
  };
  for (const Case& m : {Case{"dense", "qwen3", false, 2}, Case{"hybrid", "qwen35", true, 4}}) {
    SCOPED_TRACE(m.name);
    fixture::TinyModelOptions o;
    o.arch = m.arch;
    o.hybrid = m.hybrid;
    o.n_layer = m.layers;
    const std::string path = fixture::write_tiny_model(*dir_, o, m.name);
    const auto start_model = [&] {
      auto s = std::make_unique<Server>(
          torvex::test::built(TORVEX_EXE), dir_->path(),
          std::vector<std::string>{"serve", "--addr", "127.0.0.1:0", "--model", path, "--api-keys", keys},
          test::exe_env(dir_->path(), {"PATH=/nonexistent", "TORVEX_WARMUP=0"}));
      EXPECT_TRUE(s->wait_for_err(fmt::format("loaded {}\n", m.name))) << s->err();
      return s;
    };
    // The grammar keeps the replies to letters no merge of the tiny
    // vocabulary joins, so that a reply sent back reads as the ids it was
    // decoded from.
    const auto body = [](const Messages& messages) { return turn_body(messages, 8, "root ::= [bcdfgkmopsuwxyz]+"); };
    const auto ask = ask_turn;

    auto s = start_model();
    Messages conversation = {{"user", "Hello world"}};
    std::vector<std::string> bodies;
    std::vector<Turn> turns;
    for (const char* next : {"And then?", "Tell me more.", "Why?", ""}) {
      bodies.push_back(body(conversation));
      turns.push_back(ask(*s, bodies.back(), alice));
      conversation.emplace_back("assistant", turns.back().content);
      conversation.emplace_back("user", next);
    }
    EXPECT_EQ(turns[0].cached, 0u);
    for (std::size_t i = 1; i < turns.size(); ++i) {
      SCOPED_TRACE(i + 1);
      EXPECT_EQ(turns[i].cached, turns[i - 1].prompt + turns[i - 1].completion);
      EXPECT_GT(turns[i].prompt, turns[i].cached);
    }
    EXPECT_EQ(ask(*s, bodies[1], bob).cached, 0u);
    s.reset();

    // A fresh server gives the same replies, reading each prompt whole.
    for (std::size_t i = 1; i < bodies.size(); ++i) {
      SCOPED_TRACE(i + 1);
      auto fresh = start_model();
      const Turn again = ask(*fresh, bodies[i], alice);
      EXPECT_EQ(again.cached, 0u);
      EXPECT_EQ(again.content, turns[i].content);
    }
  }
}

// Replies come back as the template renders them: cut by their length (the
// last token never fed), their closing blank lines trimmed. Recurrent state
// cannot be cut back, yet a hybrid model's later turns still start after the
// previous prompt and all but the last few ids of its reply, as a dense
// model's do; the last turn's reply is a fresh server's.
TEST_F(ChatE2e, HybridTurnsKeepTheReplyAsTheTemplateRendersIt) {
  struct Case {
    const char* name;
    const char* arch;
  };
  for (const Case& m : {Case{"turns-qwen35", "qwen35"}, Case{"turns-qwen3next", "qwen3next"}}) {
    SCOPED_TRACE(m.name);
    fixture::TinyModelOptions o;
    o.arch = m.arch;
    o.hybrid = true;
    o.n_layer = 4;
    const std::string path = fixture::write_tiny_model(*dir_, o, m.name);
    const auto start_model = [&] {
      auto s = std::make_unique<Server>(
          torvex::test::built(TORVEX_EXE), dir_->path(), std::vector<std::string>{"serve", "--addr", "127.0.0.1:0", "--model", path},
          test::exe_env(dir_->path(), {"PATH=/nonexistent", "TORVEX_WARMUP=0"}));
      EXPECT_TRUE(s->wait_for_err(fmt::format("loaded {}\n", m.name))) << s->err();
      return s;
    };
    // The replies end in blank lines, which the template trims when it
    // renders them back.
    const auto body = [](const Messages& messages, int max_tokens) {
      return turn_body(messages, max_tokens,
                       "root ::= [bcdfgkmopsuwxyz]+ \"\\n\\n\" [bcdfgkmopsuwxyz]+ \"\\n\\n\"");
    };
    const auto ask = [](Server& s, const std::string& text) { return ask_turn(s, text); };
    auto s = start_model();
    Messages conversation = {{"user", "Hello world, tell me a story about the sea."}};
    std::vector<Turn> turns;
    std::string last_body;
    const int lengths[] = {24, 40, 16};
    const char* next[] = {"And then what happened?", "Why did they go there?", ""};
    for (int i = 0; i < 3; ++i) {
      last_body = body(conversation, lengths[i]);
      turns.push_back(ask(*s, last_body));
      conversation.emplace_back("assistant", turns.back().content);
      conversation.emplace_back("user", next[i]);
    }
    for (std::size_t i = 1; i < turns.size(); ++i) {
      SCOPED_TRACE(i + 1);
      EXPECT_GE(turns[i].cached + 3, turns[i - 1].prompt + turns[i - 1].completion)
          << "cached " << turns[i].cached << " of " << turns[i].prompt << "; before: prompt "
          << turns[i - 1].prompt << ", reply " << turns[i - 1].completion;
      EXPECT_GT(turns[i].prompt, turns[i].cached);
    }
    s.reset();
    auto fresh = start_model();
    const Turn again = ask(*fresh, last_body);
    EXPECT_EQ(again.cached, 0u);
    EXPECT_EQ(again.content, turns.back().content);
  }
}

// Requests are served one at a time: of two streams sent together, the
// second is taken up after the first is done.
TEST_F(ChatE2e, TwoStreamsOneAfterTheOther) {
  auto s = start();
  const std::string body =
      R"({"messages":[{"role":"user","content":"Hi"}],"max_tokens":6,"stream":true,"chat_template_kwargs":{"enable_thinking":false}})";
  test::HttpAnswer a, b;
  std::thread t1([&] { a = post_json(s->url("/v1/chat/completions"), body); });
  std::thread t2([&] { b = post_json(s->url("/v1/chat/completions"), body); });
  t1.join();
  t2.join();
  EXPECT_TRUE(a.body.ends_with("data: [DONE]\n\n")) << a.body;
  EXPECT_TRUE(b.body.ends_with("data: [DONE]\n\n")) << b.body;
  const std::string err = s->err();
  const std::size_t first_request = err.find("request: POST /v1/chat/completions");
  const std::size_t first_done = err.find("done: ", first_request);
  const std::size_t second_request = err.find("request: POST /v1/chat/completions", first_request + 1);
  ASSERT_NE(second_request, std::string::npos) << err;
  EXPECT_LT(first_done, second_request) << err;
}

TEST_F(ChatE2e, ClientFaultsLeaveTheServerUp) {
  auto s = start();
  for (const std::string body : {"not json", "", "{\"messages\":[]}", "{\"messages\":[{\"role\":\"x\",\"content\":\"y\"}]}"}) {
    for (const char* path : {"/v1/chat/completions", "/v1/messages", "/v1/messages/count_tokens"}) {
      auto r = post_json(s->url(path), body);
      EXPECT_EQ(r.status, 400) << path << " " << body << " " << r.body;
      EXPECT_EQ(at(json(r.body), {"error", "type"}), "invalid_request_error");
    }
  }
  // A missing list and a list of the wrong type are told apart.
  const std::pair<std::string, std::string> named[] = {
      {R"({"messages":"Hello"})", "messages must be an array of messages"},
      {R"({"messages":{"role":"user"}})", "messages must be an array of messages"},
      {R"({"model":"tiny"})", "missing messages"},
  };
  for (const auto& [body, message] : named) {
    for (const char* path : {"/v1/chat/completions", "/v1/messages"}) {
      auto r = post_json(s->url(path), body);
      EXPECT_EQ(r.status, 400) << path << " " << body << " " << r.body;
      EXPECT_EQ(at(json(r.body), {"error", "message"}), message) << path << " " << body;
    }
  }
  auto count = post_json(s->url("/v1/messages/count_tokens"), R"({"messages":[{"role":"user","content":"Hi"}]})");
  EXPECT_EQ(count.status, 200);
  EXPECT_NE(at(json(count.body), {"input_tokens"}), "<none>");
}

// Grammars that admit nothing are refused before any work; biases that ban
// every token end the reply with the reason: a 400 answer, or an error event
// as the last thing of a stream that already began.
TEST_F(ChatE2e, ConstraintsThatAdmitNothing) {
  auto s = start();
  const std::string chat = s->url("/v1/chat/completions");
  const std::string head = R"({"messages":[{"role":"user","content":"Hi"}],"max_tokens":4,)"
                           R"("chat_template_kwargs":{"enable_thinking":false},)";
  struct Refused {
    std::string grammar;  // as a JSON string's contents
    std::string message;
  };
  const Refused refused[] = {
      {"root ::= [z-a]", "grammar: the range 'z'-'a' at character 10 runs backwards"},
      {"root ::= [^\\\\x00-\\\\U0010FFFF]", "grammar: the class at character 9 admits no character"},
      {"root ::= [\\\\uD800]", "grammar: \\\\uD800 at character 10 is no character"},
  };
  for (const Refused& r : refused) {
    auto a = post_json(chat, head + R"("grammar":")" + r.grammar + "\"}");
    EXPECT_EQ(a.status, 400) << r.grammar << " " << a.body;
    EXPECT_EQ(at(json(a.body), {"error", "type"}), "invalid_request_error");
    EXPECT_NE(a.body.find(r.message), std::string::npos) << a.body;
  }

  std::string ban = R"("logit_bias":{)";
  for (std::uint32_t id = 0; id < fixture::tiny_vocab_size(); ++id) ban += fmt::format("{}\"{}\":false", id ? "," : "", id);
  ban += "}";
  const std::string why = "the logit biases and the grammar allow no token here";
  auto whole = post_json(chat, head + ban + "}");
  EXPECT_EQ(whole.status, 400) << whole.body;
  EXPECT_EQ(at(json(whole.body), {"error", "type"}), "invalid_request_error");
  EXPECT_NE(whole.body.find(why), std::string::npos) << whole.body;

  auto streamed = post_json(chat, head + ban + R"(,"stream":true})");
  EXPECT_EQ(streamed.status, 200);
  const std::vector<JsonValue> events = test::stream_events(streamed.body);
  ASSERT_FALSE(events.empty()) << streamed.body;
  EXPECT_EQ(at(events.back(), {"error", "type"}), "invalid_request_error") << streamed.body;
  EXPECT_NE(at(events.back(), {"error", "message"}).find(why), std::string::npos) << streamed.body;
  EXPECT_EQ(streamed.body.find("[DONE]"), std::string::npos) << streamed.body;
  EXPECT_TRUE(streamed.body.ends_with("\n\n")) << streamed.body;

  // The server goes on answering.
  auto fine = post_json(chat, head + R"("temperature":0})");
  EXPECT_EQ(fine.status, 200) << fine.body;
}

// The unmodified client libraries, and the bounded property-based run of
// generated bodies (when Debian's python3-hypothesis is there).
TEST_F(ChatE2e, ClientLibrariesAndGeneratedBodies) {
  const std::string clients = std::string(torvex::test::built(TORVEX_SOURCE_DIR)) + "/tests/clients";
  // Replies stay short whatever a generated body asks for.
  auto open = start({"--max-tokens", "16"});
  auto keyed = start({"--api-key", kKey, "--max-tokens", "16"});
  if (run_command("command -v node").status == 0 && std::filesystem::exists(clients + "/node_modules/openai")) {
    const test::CommandOutput r = run_command(
        fmt::format("cd '{}' && TORVEX_URL='{}' TORVEX_KEYED_URL='{}' TORVEX_KEY='{}' node --test "
                    "chat_openai.test.mjs chat_anthropic.test.mjs 2>&1",
                    clients, open->url(""), keyed->url(""), kKey));
    EXPECT_EQ(r.status, 0) << r.out << open->err();
  } else {
    ADD_FAILURE() << "node or tests/clients/node_modules missing: run scripts/setup";
  }
  if (run_command("/usr/bin/python3 -c 'import hypothesis' 2>&1").status == 0) {
    const test::CommandOutput r = run_command(
        fmt::format("/usr/bin/python3 '{}/tests/serve/chat_bodies.py' '{}' 2>&1", torvex::test::built(TORVEX_SOURCE_DIR), open->url("")));
    EXPECT_EQ(r.status, 0) << r.out;
  }
}

// A client that leaves while a long prompt is prefilled (one token per
// chunk): the server stops the prefill at its next chunk, writes nothing for
// it, keeps no reply busy and answers the next request. The cut request is
// booked with the prompt tokens it had read.
TEST_F(ChatE2e, ClientLeavingDuringThePrefillLeavesTheServerUp) {
  const std::string usage_log = dir_->file("prefill-cut-usage.log");
  auto s = start({"--ctx", "8192", "--usage-log", usage_log}, {"TORVEX_CPU_PREFILL_CHUNK=1"});
  std::string words;
  for (int i = 0; i < 650; ++i) words += "lorem ipsum ";
  const std::string body = fmt::format(R"({{"messages":[{{"role":"user","content":"{}"}}],"max_tokens":4}})", words);
  {
    Socket c = connect_loopback(static_cast<std::uint16_t>(s->port())).value();
    ASSERT_TRUE(send_all(c, fmt::format("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                        "application/json\r\nContent-Length: {}\r\n\r\n{}",
                                        body.size(), body)));
    // The prompt line comes just before the prefill starts.
    ASSERT_TRUE(s->wait_for_err("request: POST /v1/chat/completions")) << s->err();
    // The client hangs up: its connection is reset (the end of its input
    // alone would be a half-close, which still gets its answer).
    const linger reset{1, 0};
    ASSERT_EQ(::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  }
  auto next = post_json(s->url("/v1/chat/completions"),
                        R"({"messages":[{"role":"user","content":"Hi"}],"max_tokens":2})");
  EXPECT_EQ(next.status, 200) << next.body << s->err();
  EXPECT_NE(at(json(next.body), {"choices", "0", "message"}), "<none>");
  auto stats = test::curl({s->url("/api/stats")});
  ASSERT_EQ(stats.status, 200) << stats.body;
  EXPECT_EQ(at(json(stats.body), {"busy"}), "0");
  EXPECT_EQ(at(json(stats.body), {"requests"}), "2") << s->err();
  const std::string err = s->err();
  EXPECT_TRUE(err.find(": prefill cancelled\n") != std::string::npos ||
              err.find(": client closed the connection\n") != std::string::npos)
      << err;
  // Both requests are in the usage log; the first as cut, with part of its
  // prompt (a whole prefill of this prompt takes over a second) and no
  // reply.
  auto counted = post_json(
      s->url("/v1/messages/count_tokens"),
      fmt::format(R"({{"model":"tiny","max_tokens":4,"messages":[{{"role":"user","content":"{}"}}]}})", words));
  ASSERT_EQ(counted.status, 200) << counted.body;
  const std::uint64_t whole = std::stoull(at(json(counted.body), {"input_tokens"}));
  const std::vector<JsonValue> lines = test::json_lines(usage_log);
  ASSERT_EQ(lines.size(), 2u) << err;
  EXPECT_EQ(at(lines[0], {"finish"}), "cut");
  EXPECT_EQ(at(lines[0], {"completion_tokens"}), "0");
  EXPECT_EQ(at(lines[0], {"prefill_ms"}), "0.0");
  const std::uint64_t read = std::stoull(at(lines[0], {"prompt_tokens"}));
  EXPECT_LT(read, whole);
  EXPECT_NE(err.find(fmt::format("done: key=open model=tiny prompt={} tok (0 cached) -> 0 tok", read)),
            std::string::npos)
      << err;
  EXPECT_EQ(at(lines[1], {"finish"}), "length");
}

// A client that sends its whole request and then shuts down its sending
// side still gets the answer, whole or streamed; an HTTP/1.0 client gets no
// interim answer before it.
TEST_F(ChatE2e, HalfClosedClientGetsItsAnswer) {
  auto s = start();
  for (const std::string_view version : {"HTTP/1.1", "HTTP/1.0"})
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(fmt::format("{} {}", version, stream ? "streamed" : "whole"));
    const std::string body = fmt::format(
        R"({{"messages":[{{"role":"user","content":"Hi"}}],"max_tokens":4,"stream":{},)"
        R"("chat_template_kwargs":{{"enable_thinking":false}}}})",
        stream);
    Socket c = connect_loopback(static_cast<std::uint16_t>(s->port())).value();
    ASSERT_TRUE(send_all(c, fmt::format("POST /v1/chat/completions {}\r\nHost: 127.0.0.1\r\nContent-Type: "
                                        "application/json\r\nContent-Length: {}\r\n\r\n{}",
                                        version, body.size(), body)));
    shutdown_send(c);
    ASSERT_TRUE(set_recv_timeout(c, std::chrono::seconds(60)).has_value());
    std::string answer;
    std::uint8_t buf[4096];
    for (;;) {
      auto n = recv_some(c, buf);
      if (!n || *n == 0) break;
      answer.append(reinterpret_cast<const char*>(buf), *n);
    }
    // The answer may follow one interim answer, which HTTP/1.1 clients
    // skip: the probe that told the half-close from a client that left.
    constexpr std::string_view kInterim = "HTTP/1.1 100 Continue\r\nConnection: close\r\n\r\n";
    if (version == "HTTP/1.1" && answer.starts_with(kInterim)) answer.erase(0, kInterim.size());
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer << s->err();
    if (stream) {
      EXPECT_TRUE(answer.ends_with("data: [DONE]\n\n")) << answer;
    } else {
      EXPECT_NE(answer.find("\"finish_reason\""), std::string::npos) << answer;
    }
  }
  EXPECT_EQ(s->err().find("client closed the connection"), std::string::npos) << s->err();
}

// A client that sends a whole (not streamed) request and closes the
// connection is noticed although nothing is written to it before the end:
// its work stops in the prefill or far below its budget, and the next
// request is served.
// Also when the server had answered an "Expect: 100-continue" first.
TEST_F(ChatE2e, ClosedClientOfAWholeRequestIsCutShort) {
  constexpr int kBudget = 3000;
  const std::string body = fmt::format(
      R"({{"messages":[{{"role":"user","content":"Hi"}}],"max_tokens":{},)"
      R"("chat_template_kwargs":{{"enable_thinking":false}}}})",
      kBudget);
  for (const bool expect : {false, true}) {
    SCOPED_TRACE(expect ? "after 100 Continue" : "plain");
    auto s = start({"--ctx", "4096"});
    {
      Socket c = connect_loopback(static_cast<std::uint16_t>(s->port())).value();
      ASSERT_TRUE(send_all(c, fmt::format("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                          "application/json\r\n{}Content-Length: {}\r\n\r\n{}",
                                          expect ? "Expect: 100-continue\r\n" : "", body.size(), body)));
      if (expect) {
        // Read the interim answer, so that closing sends an orderly end
        // rather than a reset for unread bytes.
        ASSERT_TRUE(set_recv_timeout(c, std::chrono::seconds(30)).has_value());
        std::string head;
        std::uint8_t buf[256];
        while (head.find("\r\n\r\n") == std::string::npos) {
          auto n = recv_some(c, buf);
          ASSERT_TRUE(n && *n > 0) << head;
          head.append(reinterpret_cast<const char*>(buf), *n);
        }
        ASSERT_TRUE(head.starts_with("HTTP/1.1 100 Continue")) << head;
      }
    }
    // It stops in its prefill (then it is not booked) or in its decode
    // (booked as cut): a hang guard of 60 s, not a time limit.
    std::string err;
    for (int i = 0; i < 3000; ++i) {
      err = s->err();
      if (err.find("request 0: ") != std::string::npos || err.find("finish=") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (const std::size_t at = err.find("finish="); at != std::string::npos) {
      EXPECT_EQ(err.substr(at, 10), "finish=cut") << err;
      const std::size_t arrow = err.find("-> ", err.rfind("done:", at));
      ASSERT_LT(arrow, at) << err;
      EXPECT_LT(std::stoi(err.substr(arrow + 3)), kBudget / 2) << err;
    } else {
      EXPECT_TRUE(err.find("request 0: prefill cancelled\n") != std::string::npos ||
                  err.find("request 0: client closed the connection\n") != std::string::npos)
          << err;
    }
    auto next = post_json(s->url("/v1/chat/completions"),
                          R"({"messages":[{"role":"user","content":"Hi"}],"max_tokens":2})");
    EXPECT_EQ(next.status, 200) << next.body << s->err();
  }
}

// Images in chat requests on a server with a CLIP projector: a 24x16 PNG
// makes (24/2/2) x (16/2/2) = 24 rows with patch 2 and merge 2, so its
// request holds 24 + 2 (the vision brackets) more prompt tokens than the
// same text without it; curl and the openai client alike. A broken data URL
// is the client's fault, answered 400.
TEST_F(ChatE2e, ImageRequestsThroughTheProjector) {
  const test::CommandOutput png = run_command(
      "/usr/bin/python3 -c \"import io,base64,sys; from PIL import Image; b=io.BytesIO(); "
      "Image.frombytes('RGB',(24,16),bytes((i*37)%251 for i in range(24*16*3))).save(b,'PNG'); "
      "sys.stdout.write(base64.b64encode(b.getvalue()).decode())\" 2>&1");
  if (png.status != 0) GTEST_SKIP() << "no python3-pil: " << png.out;
  const std::string& b64 = png.out;
  const std::string picture = "data:image/png;base64," + b64;
  constexpr int kRows = 24;
  fixture::TinyProjectorOptions p;  // CLIP merger, patch 2, merge 2, 64-wide rows as the model's
  const std::string projector = fixture::write_tiny_projector(*dir_, p, "mmproj-chat.gguf");
  auto s = start({"--mmproj", projector});

  // The question stands in the system message, the user's content is the
  // image alone: without the image it is empty, and the two prompts differ
  // by the image's tokens only.
  const auto asking = [](const std::string& image_part) {
    return fmt::format(R"({{"temperature":0,"max_tokens":6,"messages":[{{"role":"system","content":"What is in )"
                       R"(the picture?"}},{{"role":"user","content":[{}]}}]}})",
                       image_part);
  };
  const std::string image_part = fmt::format(R"({{"type":"image_url","image_url":{{"url":"{}"}}}})", picture);
  auto seen = post_json(s->url("/v1/chat/completions"), asking(image_part));
  ASSERT_EQ(seen.status, 200) << seen.body << s->err();
  const JsonValue answer = json(seen.body);
  EXPECT_NE(at(answer, {"choices", "0", "message", "content"}), "<none>") << seen.body;
  EXPECT_NE(s->err().find("image: 6x4 tokens encoded in "), std::string::npos) << s->err();
  auto plain = post_json(s->url("/v1/chat/completions"), asking(""));
  ASSERT_EQ(plain.status, 200) << plain.body;
  const std::uint64_t with_image = std::stoull(at(answer, {"usage", "prompt_tokens"}));
  const std::uint64_t without = std::stoull(at(json(plain.body), {"usage", "prompt_tokens"}));
  EXPECT_EQ(with_image, without + kRows + 2);

  // The Messages API's token count reads the same image in its own shape.
  auto counted = post_json(
      s->url("/v1/messages/count_tokens"),
      fmt::format(R"({{"model":"tiny","system":"What is in the picture?","messages":[{{"role":"user","content":[)"
                  R"({{"type":"image","source":{{"type":"base64","media_type":"image/png","data":"{}"}}}}]}}]}})",
                  b64));
  ASSERT_EQ(counted.status, 200) << counted.body;
  EXPECT_EQ(at(json(counted.body), {"input_tokens"}), std::to_string(with_image)) << counted.body;

  // Broken data URLs: each a 400 whose message names the fault; the server goes on.
  const std::pair<std::string, std::string> broken[] = {
      {"data:image/png;base64,!!!!", "invalid base64 byte 0x21 at offset 0"},
      {"data:image/png;base64,AAA", "base64 length 3 is not a multiple of 4"},
      {"data:image/png,abcd", "only base64 data URLs are supported"},
      {"data:image/png;base64,AAAA", "the image format is not PNG, JPEG or WebP"},
  };
  for (const auto& [url, why] : broken) {
    auto r = post_json(s->url("/v1/chat/completions"),
                       asking(fmt::format(R"({{"type":"image_url","image_url":{{"url":"{}"}}}})", url)));
    EXPECT_EQ(r.status, 400) << url << " " << r.body;
    const JsonValue e = json(r.body);
    EXPECT_EQ(at(e, {"error", "type"}), "invalid_request_error") << r.body;
    EXPECT_NE(at(e, {"error", "message"}).find(why), std::string::npos) << url << " " << r.body;
  }

  const std::string clients = std::string(torvex::test::built(TORVEX_SOURCE_DIR)) + "/tests/clients";
  if (run_command("command -v node").status != 0 || !std::filesystem::exists(clients + "/node_modules/openai")) {
    ADD_FAILURE() << "node or tests/clients/node_modules missing: run scripts/setup";
    return;
  }
  const test::CommandOutput node =
      run_command(fmt::format("cd '{}' && TORVEX_IMAGE_URL='{}' TORVEX_IMAGE_DATA_URL='{}' TORVEX_IMAGE_ROWS={} "
                              "node --test chat_image.test.mjs 2>&1",
                              clients, s->url(""), picture, kRows));
  EXPECT_EQ(node.status, 0) << node.out << s->err();
}

}  // namespace
}  // namespace torvex

// The chat routes over the real front, router, serve loop and answer writers,
// with a scripted runner in place of a model: what a random model cannot be
// made to say (reasoning, tool calls, stop strings) is scripted here, token
// by token in the tiny vocabulary.
#include "serve/chat_route.hpp"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "gguf/model_file.hpp"
#include "serve/chat_answers.hpp"
#include "serve/family_engine_script.hpp"
#include "serve/family_flow.hpp"
#include "slot/slot_link.hpp"
#include "serve/front_fixture.hpp"
#include "serve/model_server.hpp"
#include "serve/server_process.hpp"
#include "serve/usage.hpp"
#include "support/byte_tokenizer.hpp"
#include "support/tiny_model.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex {
namespace {

using Clock = std::chrono::steady_clock;

// Answers every prefill and step with logits whose maximum is the next id of
// its script; counts steps; may wait before each step.
class Script : public RunnerScript {
 public:
  // steps and prefilled are shared with ScriptedServer, because the script itself disappears into
  // the runner and the tests could not reach its counters otherwise.
  Script(std::uint64_t vocab, std::vector<std::uint32_t> ids, std::shared_ptr<std::atomic<int>> steps,
         std::shared_ptr<std::vector<std::uint32_t>> prefilled, std::chrono::milliseconds step_wait)
      : vocab_(vocab), ids_(std::move(ids)), steps_(std::move(steps)), prefilled_(std::move(prefilled)),
        wait_(step_wait) {}
  std::optional<Error> prefill_error;  // the answer of every prefill, when set

  // Records the prompt, rewinds the script and returns the logits for the first reply token. That
  // token therefore costs no step: a reply of n ids plus the end token takes n steps. A set error
  // returns before anything is recorded.
  Result<std::vector<float>> prefill(std::span<const std::uint32_t> ids) override {
    if (prefill_error) return fail(*prefill_error);
    // Replaces the earlier prompt, so the vector holds the ids of the latest prefill and its size
    // is that request's prompt length.
    prefilled_->assign(ids.begin(), ids.end());
    next_ = 0;
    return logits();
  }
  // The token passed in is ignored: the script decides what comes next, whatever was sampled.
  Result<std::vector<float>> step(std::uint32_t) override {
    if (wait_.count()) std::this_thread::sleep_for(wait_);
    // Counted on the serve thread while a test may be reading it, hence the atomic.
    ++*steps_;
    return logits();
  }
  Result<void> reset() override {
    next_ = 0;
    return {};
  }
  Result<void> report() override { return {}; }

 private:
  // One entry stands at 10 and the others at 0, so the scripted id is the clear maximum. Each call
  // moves the script on by one.
  std::vector<float> logits() {
    std::vector<float> l(vocab_, 0.0f);
    // Past its end the script repeats its last id, so the index stays in range however often it is
    // asked. ids_ must not be empty, or size() - 1 would wrap; ScriptedServer appends the end
    // token to guarantee that.
    l[ids_[std::min(next_, ids_.size() - 1)]] = 10.0f;
    ++next_;
    return l;
  }
  std::uint64_t vocab_;
  std::vector<std::uint32_t> ids_;
  std::size_t next_ = 0;
  std::shared_ptr<std::atomic<int>> steps_;
  std::shared_ptr<std::vector<std::uint32_t>> prefilled_;
  std::chrono::milliseconds wait_;
};

// The setters return the object itself, so a test can chain them on a temporary inside the
// ScriptedServer constructor call. prefill_error has no setter and is assigned on a named object.
struct ServerOptions {
  explicit ServerOptions(std::string r) : reply(std::move(r)) {}
  std::string reply;  // the scripted reply text (the end token follows)
  ToolCallFormat format = ToolCallFormat::xml();
  ApiKeys keys;
  std::chrono::milliseconds step_wait{0};
  std::uint64_t ctx = 4096;
  std::optional<std::uint64_t> max_tokens;
  // Left empty, the server context keeps its own stream clock.
  std::function<Clock::time_point()> clock;
  // When set, this handler answers the chat requests and the scripted reply goes unused.
  std::shared_ptr<ChatCompletionHandler> family;
  std::optional<Error> prefill_error;

  ServerOptions& set_keys(ApiKeys k) { keys = std::move(k); return *this; }
  ServerOptions& set_step_wait(std::chrono::milliseconds w) { step_wait = w; return *this; }
  ServerOptions& set_ctx(std::uint64_t c) { ctx = c; return *this; }
  ServerOptions& set_max_tokens(std::optional<std::uint64_t> m) { max_tokens = m; return *this; }
  ServerOptions& set_clock(std::function<Clock::time_point()> c) { clock = std::move(c); return *this; }
  ServerOptions& set_family(std::shared_ptr<ChatCompletionHandler> f) { family = std::move(f); return *this; }
};

// The front's accept thread and the serve loop of one scripted model.
class ScriptedServer {
 public:
  // Builds everything in dependency order: vocabulary file, tokenizer, server context, model, then
  // the front's server and last the serve thread. Failures in the set-up are not reported as test
  // failures but surface through value().
  explicit ScriptedServer(ServerOptions o) : front_(o.keys) {
    // The file gets an architecture and a vocabulary but no weights, which is enough to load a
    // tokenizer; the runner is scripted.
    fixture::GgufBuilder b;
    b.kv("general.architecture", GgufValue::str("qwen35"));
    fixture::add_tiny_vocabulary(b);
    file_ = open_model_gguf(b.write_to(dir_, "vocab.gguf")).value();
    tokenizer_.emplace(load_tokenizer(file_).value());
    std::vector<std::uint32_t> ids = tokenizer_->encode(o.reply).value();
    // Ends the reply the way a model would, and keeps the script non-empty for a reply of "".
    ids.push_back(fixture::tiny_token_id("<|im_end|>"));

    ctx_ = std::make_shared<ServerContext>();
    ctx_->listen_host = "127.0.0.1";
    // The context shares these parts with the front, so both sides of the queue see the same
    // waiting requests and keys.
    ctx_->waiting = front_.waiting;
    ctx_->keys = front_.keys;
    ctx_->per_key = front_.per_key;
    ctx_->log = front_.sink();
    // A plain pointer into this object: the serve loop must be joined before stop_ goes away,
    // which the destructor takes care of.
    ctx_->stopping = &stop_;
    ctx_->max_tokens = o.max_tokens;
    // Inside the temporary directory, so each server starts with empty books.
    ctx_->usage_path = dir_.file("usage.json");
    if (o.clock) ctx_->stream_clock = o.clock;
    install_chat_routes(*ctx_);
    options_.ctx = o.ctx;
    options_.seed = 1;

    model_.name = "scripted";
    model_.path = dir_.file("scripted.gguf");
    // Reads the vocabulary size, so it has to come before the tokenizer is moved into the model.
    auto script = std::make_unique<Script>(tokenizer_->vocab_size(), ids, steps, prefilled, o.step_wait);
    // Has to be set before the script is handed over in the next line.
    script->prefill_error = o.prefill_error;
    model_.runner = script_runner(std::move(script));
    // From here on the tokenizer lives in model_, which is where tokenizer() looks for it.
    model_.tokenizer = std::move(tokenizer_);
    model_.format = o.format;
    model_.family = o.family;
    // A family handler runs its own engine, so the scripted runner is replaced and neither steps
    // nor prefilled will change.
    if (o.family) model_.runner = own_runner();

    server_.emplace(front_);
    // Started last, because the loop uses the context, the model and the options at once. The
    // thread captures this, so the object must stay where it was built.
    loop_ = std::thread([this] {
      ModelServerHooks hooks;
      hooks.poll = std::chrono::milliseconds(10);
      run_model_server(*ctx_, *front_.rx, &model_, options_, hooks);
    });
  }
  // The flag goes up first, so the loop can end; then the front stops taking connections; then the
  // thread is joined. A std::thread destroyed while still joinable would end the whole test
  // program.
  ~ScriptedServer() {
    stop_ = true;
    server_.reset();
    loop_.join();
  }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", server_->port(), path); }
  test::HttpAnswer post(std::string_view path, const std::string& body, std::vector<std::string> extra = {}) {
    return test::post_json(url(path), body, std::move(extra));
  }
  const ModelTokenizer& tokenizer() const { return *model_.tokenizer; }
  // Hands out a copy, so a test can examine one consistent state while the serve loop keeps
  // writing.
  ServerStats stats() { return ctx_->stats.with([](ServerStats& s) { return s; }); }
  fixture::LogStore& log() { return *front_.log; }
  std::string usage_path() const { return ctx_->usage_path; }
  std::uint16_t port() const { return server_->port(); }

  std::shared_ptr<std::atomic<int>> steps = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::vector<std::uint32_t>> prefilled = std::make_shared<std::vector<std::uint32_t>>();

 private:
  // Declared first and so destroyed last, after the file, the model and the server that use paths
  // inside it.
  fixture::TempDir dir_;
  GgufFile file_;
  std::optional<ModelTokenizer> tokenizer_;
  fixture::Front front_;
  std::atomic<bool> stop_{false};
  std::shared_ptr<ServerContext> ctx_;
  Engine options_;
  LoadedModel model_;
  std::optional<fixture::LoopbackServer> server_;
  std::thread loop_;
};

using test::text_at;

JsonValue json(const std::string& text) { return test::answer_json(text); }
std::vector<JsonValue> events(const std::string& body) { return test::stream_events(body); }
std::string joined(const std::vector<JsonValue>& ev, std::string_view member) { return test::joined_delta(ev, member); }

const std::string kHello = R"({"messages":[{"role":"user","content":"hi"}]})";
// Cuts the closing brace off kHello and adds the members and a new brace. The members must not be
// empty, as the comma is written in any case.
std::string body(std::string_view members) { return kHello.substr(0, kHello.size() - 1) + "," + std::string(members) + "}"; }

// One scripted reply goes through both APIs, each whole and streamed. The four answers must split
// it into the same reasoning "plan" and the same text "Hello".
TEST(ChatRoute, ReasoningInBothShapesWholeAndStreamed) {
  // The prompt opens the think block (thinking on), so decoding starts inside it.
  ScriptedServer s(ServerOptions("plan</think>\n\nHello"));
  auto whole = s.post("/v1/chat/completions", kHello);
  ASSERT_EQ(whole.status, 200) << whole.body;
  JsonValue w = json(whole.body);
  // The closing tag and the two newlines after it belong to neither part.
  EXPECT_EQ(text_at(w, {"choices", "0", "message", "reasoning_content"}), "plan");
  EXPECT_EQ(text_at(w, {"choices", "0", "message", "content"}), "Hello");
  EXPECT_EQ(text_at(w, {"choices", "0", "finish_reason"}), "stop");
  EXPECT_EQ(text_at(w, {"object"}), "chat.completion");
  // The reported prompt size must be the number of ids that really reached the runner.
  EXPECT_EQ(text_at(w, {"usage", "prompt_tokens"}), std::to_string(s.prefilled->size()));
  EXPECT_EQ(text_at(w, {"usage", "prompt_tokens_details", "cached_tokens"}), "0");

  auto streamed = s.post("/v1/chat/completions", body(R"("stream":true)"));
  ASSERT_EQ(streamed.status, 200);
  EXPECT_NE(streamed.head.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_TRUE(streamed.body.ends_with("data: [DONE]\n\n"));
  auto ev = events(streamed.body);
  ASSERT_GE(ev.size(), 3u);
  // The first event carries the role and an empty content before any token. json_compact writes
  // members in alphabetical order, so delta comes before finish_reason and index.
  EXPECT_EQ(json_compact(*ev[0].find("choices")), R"([{"delta":{"content":"","role":"assistant"},"finish_reason":null,"index":0}])");
  EXPECT_EQ(joined(ev, "reasoning_content"), "plan");
  EXPECT_EQ(joined(ev, "content"), "Hello");
  EXPECT_EQ(text_at(ev.back(), {"choices", "0", "finish_reason"}), "stop");
  EXPECT_NE(ev.back().find("usage"), nullptr);  // always, though no usage was asked for
  EXPECT_NE(ev.back().find("timings"), nullptr);

  auto msg = s.post("/v1/messages", R"({"max_tokens":50,"messages":[{"role":"user","content":"hi"}]})");
  ASSERT_EQ(msg.status, 200) << msg.body;
  JsonValue m = json(msg.body);
  // The Messages API puts the reasoning in a block of its own ahead of the text, with an empty
  // signature.
  EXPECT_EQ(json_compact(*m.find("content")),
            R"([{"signature":"","thinking":"plan","type":"thinking"},{"text":"Hello","type":"text"}])");
  EXPECT_EQ(text_at(m, {"stop_reason"}), "end_turn");
  EXPECT_EQ(text_at(m, {"id"}).substr(0, 4), "msg_");

  // Sent without max_tokens, which this route accepts.
  auto ms = s.post("/v1/messages", R"({"stream":true,"messages":[{"role":"user","content":"hi"}]})");
  ASSERT_EQ(ms.status, 200);
  std::vector<std::string> names;
  // Collects the event names in order. The 7 is the length of "event: ": in "event: message_start"
  // and its newline at position 20, the name runs from 7 for 13 characters.
  for (std::size_t pos = 0; (pos = ms.body.find("event: ", pos)) != std::string::npos; pos += 7)
    names.push_back(ms.body.substr(pos + 7, ms.body.find('\n', pos) - pos - 7));
  // Thinking block 0 closed by its signature, then text block 1.
  ASSERT_GE(names.size(), 8u);
  EXPECT_EQ(names.front(), "message_start");
  EXPECT_EQ(names[1], "content_block_start");
  EXPECT_NE(ms.body.find(R"("delta":{"signature":"","type":"signature_delta"},"index":0)"), std::string::npos);
  EXPECT_NE(ms.body.find(R"({"content_block":{"text":"","type":"text"},"index":1,"type":"content_block_start"})"),
            std::string::npos);
  // message_delta brings the stop reason after the last block is closed, and message_stop ends the
  // stream.
  EXPECT_EQ(names[names.size() - 2], "message_delta");
  EXPECT_EQ(names.back(), "message_stop");
  EXPECT_NE(ms.body.find(R"("stop_reason":"end_turn")"), std::string::npos);
}

// With thinking off the prompt leaves no think block open, so the decoder starts in the content
// and needs no closing tag.
TEST(ChatRoute, ThinkingOffLeavesTheReplyAsContent) {
  ScriptedServer s(ServerOptions("Hello"));
  auto r = s.post("/v1/chat/completions", body(R"("chat_template_kwargs":{"enable_thinking":false})"));
  ASSERT_EQ(r.status, 200);
  JsonValue w = json(r.body);
  EXPECT_EQ(text_at(w, {"choices", "0", "message", "content"}), "Hello");
  EXPECT_EQ(text_at(w, {"choices", "0", "message", "reasoning_content"}), "<none>");
}

// The script consists of the end token alone, so the logits of the prefill already finish the
// reply.
TEST(ChatRoute, EmptyReply) {
  ScriptedServer s(ServerOptions(""));
  auto r = s.post("/v1/chat/completions", body(R"("stream":true)"));
  auto ev = events(r.body);
  // What remains is the opening event and the closing one, with no empty content piece between
  // them.
  ASSERT_EQ(ev.size(), 2u) << r.body;
  EXPECT_EQ(json_compact(*ev[1].find("choices")), R"([{"delta":{},"finish_reason":"stop","index":0}])");
  // The end token is not counted as a completion token.
  EXPECT_EQ(text_at(ev[1], {"usage", "completion_tokens"}), "0");
  auto m = s.post("/v1/messages", R"({"stream":true,"messages":[{"role":"user","content":"hi"}]})");
  // No block may be opened for a reply without text, but the message events around it are still
  // sent.
  EXPECT_EQ(m.body.find("content_block_start"), std::string::npos) << m.body;
  EXPECT_NE(m.body.find("event: message_start"), std::string::npos);
  EXPECT_NE(m.body.find("event: message_delta"), std::string::npos);
  EXPECT_TRUE(m.body.ends_with("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"));
}

TEST(ChatRoute, StopStringSplitOverPieces) {
  // The tiny vocabulary writes "END" as three byte tokens: the filter holds
  // "E" and "EN" back until it knows.
  ScriptedServer s(ServerOptions("abcEND more"));
  // The stop string and everything behind it must not reach the client, not even its first letter
  // in an earlier piece.
  auto r = s.post("/v1/chat/completions",
                  body(R"("stream":true,"stop":["END"],"chat_template_kwargs":{"enable_thinking":false})"));
  auto ev = events(r.body);
  EXPECT_EQ(joined(ev, "content"), "abc");
  // A stop string and the model's own end token give the same finish reason.
  EXPECT_EQ(text_at(ev.back(), {"choices", "0", "finish_reason"}), "stop");
  // The whole answer applies the same cut, and a single string works like an array of one.
  auto w = s.post("/v1/chat/completions", body(R"("stop":"END","chat_template_kwargs":{"enable_thinking":false})"));
  EXPECT_EQ(text_at(json(w.body), {"choices", "0", "message", "content"}), "abc");
}

// Streamed tool calls may arrive in pieces, but the pieces joined must be exactly the arguments of
// the whole answer, byte for byte.
TEST(ChatRoute, ToolCallsGrowAndEqualTheWholeAnswer) {
  const std::string call =
      "<tool_call>\n<function=write>\n<parameter=path>\na.txt\n</parameter>\n<parameter=body>\nhello world\n"
      "</parameter>\n</function>\n</tool_call>";
  // Braces are needed: with parentheses, ScriptedServer s(ServerOptions(call)) would declare a
  // function named s with a parameter named call.
  ScriptedServer s{ServerOptions(call)};
  const std::string tools =
      R"("tools":[{"type":"function","function":{"name":"write","parameters":{"type":"object","properties":{"path":{"type":"string"},"body":{"type":"string"}}}}}],"chat_template_kwargs":{"enable_thinking":false})";
  auto whole = s.post("/v1/chat/completions", body(tools));
  ASSERT_EQ(whole.status, 200) << whole.body;
  JsonValue w = json(whole.body);
  EXPECT_EQ(text_at(w, {"choices", "0", "finish_reason"}), "tool_calls");
  const std::string args = text_at(w, {"choices", "0", "message", "tool_calls", "0", "function", "arguments"});
  // The arguments are a JSON text inside the JSON answer, so they are parsed a second time. The
  // compact form sorts them, hence body before path.
  EXPECT_EQ(json_compact(json(args)), R"({"body":"hello world","path":"a.txt"})");
  // A reply made of a tool call alone has a null content, not an empty text.
  EXPECT_EQ(text_at(w, {"choices", "0", "message", "content"}), "null");

  auto streamed = s.post("/v1/chat/completions", body(tools + R"(,"stream":true)"));
  auto ev = events(streamed.body);
  std::string streamed_args;
  int announcements = 0, tails = 0;
  std::string id;
  for (const JsonValue& e : ev) {
    const std::string tc = text_at(e, {"choices", "0", "delta", "tool_calls", "0"});
    // Events such as the opening and the closing one carry no tool call and are passed over.
    if (tc == "<none>") continue;
    const JsonValue d = json(tc);
    // The first event of a call announces its id and name with empty arguments. The ones after it
    // have no id and bring the next piece of the arguments.
    if (d.find("id")) {
      ++announcements;
      id = *d.find("id")->as_string();
      EXPECT_EQ(text_at(d, {"function", "arguments"}), "");
      EXPECT_EQ(text_at(d, {"function", "name"}), "write");
    } else {
      ++tails;
      streamed_args += text_at(d, {"function", "arguments"});
    }
  }
  EXPECT_EQ(announcements, 1);
  EXPECT_GT(tails, 2);  // the arguments grew piece by piece
  EXPECT_EQ(streamed_args, args);
  // Ids of the stream and the whole answer follow the same rule.
  EXPECT_EQ(id.substr(0, 5), "call_");
  // The number at the end is the position of the call in the answer, 0 for the first.
  EXPECT_TRUE(id.ends_with("_0"));
  EXPECT_EQ(text_at(ev.back(), {"choices", "0", "finish_reason"}), "tool_calls");
  // None of the call's markup may leak into the streamed content.
  EXPECT_EQ(joined(ev, "content"), "");

  auto m = s.post("/v1/messages",
                  R"({"tools":[{"name":"write","input_schema":{"type":"object","properties":{"path":{"type":"string"},"body":{"type":"string"}}}}],"thinking":{"type":"disabled"},"messages":[{"role":"user","content":"hi"}]})");
  JsonValue mw = json(m.body);
  EXPECT_EQ(text_at(mw, {"stop_reason"}), "tool_use");
  // Here the input is a JSON object in the answer and not a text as in the chat API.
  EXPECT_EQ(text_at(mw, {"content", "0", "input"}), R"({"body":"hello world","path":"a.txt"})");
  auto ms = s.post("/v1/messages",
                   R"({"stream":true,"tools":[{"name":"write","input_schema":{"type":"object"}}],"thinking":{"type":"disabled"},"messages":[{"role":"user","content":"hi"}]})");
  // Also with a schema that names no properties, the block starts with an empty input and its id
  // has the prefix of the Messages API.
  EXPECT_NE(ms.body.find(R"("content_block":{"id":"toolu_)"), std::string::npos) << ms.body;
  EXPECT_NE(ms.body.find(R"("input":{},"name":"write","type":"tool_use"})"), std::string::npos);
  // The arguments stand complete in one delta, while the chat stream above sends them piece by
  // piece.
  EXPECT_NE(ms.body.find(R"("partial_json":"{\"body\":\"hello world\",\"path\":\"a.txt\"}")"), std::string::npos);
}

// Steps the clock to either side of the 15-second limit, so the test takes no real waiting: 16
// seconds must bring a keep-alive comment and 14.9 must not.
TEST(ChatRoute, KeepAliveAfterFifteenQuietSecondsOnTheInjectedClock) {
  for (const auto& [step, want] : {std::pair{std::chrono::milliseconds(16'000), true},
                                  std::pair{std::chrono::milliseconds(14'900), false}}) {
    // The first reading is the opening event's write; every later one is
    // `step` after it.
    auto readings = std::make_shared<std::atomic<int>>(0);
    auto clock = [readings, step = step] {
      // fetch_add returns the count before the increase, so the first call gives 0 and the later
      // ones all give the same time. The gap to the opening event is therefore exactly step,
      // however often the clock is read.
      return Clock::time_point(readings->fetch_add(1) == 0 ? std::chrono::milliseconds(0) : step);
    };
    ScriptedServer s(ServerOptions("abcdef").set_clock(clock));
    // The whole reply "abcdef" is a beginning of the stop string "abcdefgh", so the filter holds
    // all of it back. Nothing is written while the tokens come in, and that is the quiet stretch
    // the keep-alive needs.
    auto r = s.post("/v1/chat/completions",
                    body(R"("stream":true,"stop":["abcdefgh"],"chat_template_kwargs":{"enable_thinking":false})"));
    EXPECT_EQ(r.body.find(": keep-alive\n\n") != std::string::npos, want) << r.body;
    // The stop string never became complete, so the text held back is released at the end. The
    // comment line does not disturb the events.
    EXPECT_EQ(joined(events(r.body), "content"), "abcdef");
  }
}

// When the last message is from the assistant, the model goes on with that text instead of
// starting a new turn.
TEST(ChatRoute, ContinuingAnAssistantMessage) {
  ScriptedServer s(ServerOptions("lo"));
  auto r = s.post("/v1/chat/completions",
                  R"({"messages":[{"role":"user","content":"hi"},{"role":"assistant","content":"Hel"}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Decodes the ids the runner was given. The prompt must end with the unfinished text, with no
  // end marker or new header behind it.
  const std::string prompt = s.tokenizer().decode(*s.prefilled);
  EXPECT_TRUE(prompt.ends_with("Hel")) << prompt;
  // The answer holds the new part alone, and as content, though the request did not switch
  // thinking off.
  EXPECT_EQ(text_at(json(r.body), {"choices", "0", "message", "content"}), "lo");
}

// The reply length is the smallest of the server's limit, the request's limit and the room left in
// the context.
TEST(ChatRoute, BudgetAndContext) {
  // Replies of 30 tokens against --max-tokens 10, the request's values and
  // the context left.
  const std::string reply(30, 'x');
  struct Case {
    std::optional<std::uint64_t> server;
    std::string request;
    std::uint64_t tokens;
  };
  // A request can lower the server's limit (10 and 5 give 5) but not raise it (10 and 500 give
  // 10). Without either limit all 30 tokens come out and the end token finishes the reply.
  const Case cases[] = {{10, R"("max_tokens":500)", 10}, {10, R"("max_tokens":5)", 5}, {10, "", 10},
                        {std::nullopt, R"("max_tokens":7)", 7}, {std::nullopt, "", 30}};
  for (const Case& c : cases) {
    // A new server for each case, since its limit is fixed when it is built.
    ScriptedServer s(ServerOptions(reply).set_max_tokens(c.server));
    auto r = s.post("/v1/chat/completions",
                    body(c.request + (c.request.empty() ? "" : ",") + R"("chat_template_kwargs":{"enable_thinking":false})"));
    JsonValue w = json(r.body);
    EXPECT_EQ(text_at(w, {"usage", "completion_tokens"}), std::to_string(c.tokens)) << c.request;
    // 30 is the full reply and ends by itself; any smaller count was cut by a limit.
    EXPECT_EQ(text_at(w, {"choices", "0", "finish_reason"}), c.tokens == 30 ? "stop" : "length");
  }
  // A prompt that fills the context is too long; one token less leaves one.
  ScriptedServer probe(ServerOptions("x"));
  // Sent to learn how many tokens the template makes of kHello, so the context sizes below fit
  // exactly and need no fixed number.
  ASSERT_EQ(probe.post("/v1/chat/completions", kHello).status, 200);
  const std::uint64_t prompt = probe.prefilled->size();
  // With the context as large as the prompt there is no room for a reply token, so the request is
  // refused before it starts.
  ScriptedServer full(ServerOptions("x").set_ctx(prompt));
  auto r = full.post("/v1/chat/completions", kHello);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(text_at(json(r.body), {"error", "message"}),
            fmt::format("prompt is too long: {} tokens, the limit is {} (the request exceeds the available context "
                        "size; raise --ctx)",
                        prompt, prompt));
  // One token of room cuts "xyz" after its first token, which comes from the prefill's own logits.
  ScriptedServer room(ServerOptions("xyz").set_ctx(prompt + 1));
  EXPECT_EQ(text_at(json(room.post("/v1/chat/completions", kHello).body), {"usage", "completion_tokens"}), "1");
}

// A client that leaves must not keep the model busy until the end of its reply.
TEST(ChatRoute, DepartedClientStopsAtTheNextToken) {
  // 200 tokens at 20 ms each take about four seconds, so the client is gone long before the reply
  // would end by itself.
  ScriptedServer s(ServerOptions(std::string(200, 'y')).set_step_wait(std::chrono::milliseconds(20)));
  // A bare socket, because the test has to close the connection in the middle of the answer.
  Socket c = connect_loopback(s.port()).value();
  const std::string b = body(R"("stream":true,"chat_template_kwargs":{"enable_thinking":false})");
  ASSERT_TRUE(send_all(c, fmt::format("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                      "application/json\r\nContent-Length: {}\r\n\r\n{}",
                                      b.size(), b)));
  // Read until three content pieces came, then leave.
  std::string got;
  char buf[4096];
  // Four events are the opening one and three pieces of content.
  while (events(got).size() < 4) {
    const ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
    // Fatal: if the server closed the connection, recv would return 0 again and again and the loop
    // would not end.
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
  }
  // Read before the close, so the steps made from here on can be counted.
  const int steps_then = s.steps->load();
  c.close();
  // The record appears once the serve loop is done with the request, so the step count is final
  // after this wait.
  ASSERT_TRUE(fixture::eventually([&] { return !s.stats().recent.empty(); }));
  // The end of the client's input alone is no departure (a half-closed
  // client still reads): the piece written after the close brings the
  // reset, and the step after it is the last.
  EXPECT_LE(s.steps->load(), steps_then + 2);
  const ServerStats st = s.stats();
  // A reply broken off by the client is still booked, under its own finish word.
  EXPECT_EQ(st.recent.back().finish, "cut");
  EXPECT_EQ(st.busy, 0u);
  // The server goes on.
  EXPECT_EQ(s.post("/v1/chat/completions", body(R"("max_tokens":2)")).status, 200);
}

// A prefill the engine refused because the server is stopping (it had not
// begun) is answered as the waiting requests are, 503 or, once a stream's
// head is out, an error event; it is not booked.
TEST(ChatRoute, APrefillRefusedForTheStopIsAnswered503AndNotBooked) {
  // The reply text stays unused, since every prefill of this server returns the error.
  ServerOptions o("never said");
  o.prefill_error = server_stopping_error();
  ScriptedServer s(o);
  // Nothing has been sent yet for a whole answer, so the status line can still carry the 503.
  const test::HttpAnswer whole = s.post("/v1/chat/completions", kHello);
  EXPECT_EQ(whole.status, 503) << whole.body;
  EXPECT_NE(whole.head.find("Retry-After: 5"), std::string::npos) << whole.head;
  EXPECT_EQ(text_at(json(whole.body), {"error", "type"}), "overloaded_error");
  // For a stream the 200 is already out when the prefill fails, so the error can only travel as an
  // event.
  const test::HttpAnswer streamed = s.post("/v1/chat/completions", body(R"("stream":true)"));
  EXPECT_EQ(streamed.status, 200);
  const std::vector<JsonValue> ev = events(streamed.body);
  // The error is the single event: no opening event with the role comes before it.
  ASSERT_EQ(ev.size(), 1u) << streamed.body;
  EXPECT_EQ(text_at(ev[0], {"error", "message"}), "server is stopping, retry later");
  EXPECT_EQ(s.stats().requests, 0u);
  // Since nothing was booked, the usage file was not even created.
  EXPECT_FALSE(std::filesystem::exists(s.usage_path()));
}

// The same five requests must add up to the same numbers in three places: the answers the clients
// saw, the counters in memory and the usage file on disk.
TEST(ChatRoute, BooksAfterCustomerAndAdminReplies) {
  ApiKeys keys{std::string("admin-key-0123456789"), {CustomerKey{"alice", "alice-key-0123456789"}}};
  ScriptedServer s(ServerOptions("ok").set_keys(keys));
  const std::string b = body(R"("chat_template_kwargs":{"enable_thinking":false})");
  std::uint64_t prompt = 0, completion = 0;
  for (int i = 0; i < 5; ++i) {
    // Requests 0 to 2 use the customer's key and 3 and 4 the admin's. Odd numbers go to the chat
    // API and even ones to the Messages API, so both keys pass through both APIs.
    const std::string key = i < 3 ? "alice-key-0123456789" : "admin-key-0123456789";
    // Each API gets the key in its own header form, a bearer token or x-api-key.
    auto r = i % 2 ? s.post("/v1/chat/completions", b, {"-H", "Authorization: Bearer " + key})
                   : s.post("/v1/messages", R"({"thinking":{"type":"disabled"},"messages":[{"role":"user","content":"hi"}]})",
                            {"-H", "x-api-key: " + key});
    ASSERT_EQ(r.status, 200) << r.body;
    JsonValue w = json(r.body);
    if (i % 2) {
      // The APIs name the same counts differently: prompt_tokens and completion_tokens here,
      // input_tokens and output_tokens below.
      prompt += std::stoull(text_at(w, {"usage", "prompt_tokens"}));
      completion += std::stoull(text_at(w, {"usage", "completion_tokens"}));
    } else {
      prompt += std::stoull(text_at(w, {"usage", "input_tokens"}));
      completion += std::stoull(text_at(w, {"usage", "output_tokens"}));
    }
  }
  // Read without waiting, so this also requires the books to be done by the time a client has its
  // whole answer.
  const ServerStats st = s.stats();
  EXPECT_EQ(st.requests, 5u);
  EXPECT_EQ(st.prompt_tokens, prompt);
  EXPECT_EQ(st.completion_tokens, completion);
  ASSERT_EQ(st.recent.size(), 5u);
  for (const RequestRecord& r : st.recent) EXPECT_EQ(r.finish, "stop");
  // Reads the file back from disk, where the counts are kept both by key name and by model name.
  Usage u = load_usage(s.usage_path()).value();
  EXPECT_EQ(u.keys["alice"].requests, 3u);
  EXPECT_EQ(u.keys["admin"].requests, 2u);
  EXPECT_EQ(u.models["scripted"].requests, 5u);
  EXPECT_EQ(u.models["scripted"].prompt_tokens, prompt);
  EXPECT_EQ(u.models["scripted"].completion_tokens, completion);
  EXPECT_TRUE(s.log().lines().size() > 0);
}

// A family handler gets the parsed request and the socket and writes its answer itself. The route
// still applies the token limit, turns its errors into answers and books the outcome it returns.
TEST(ChatRoute, FamilyHandlerAnswersItselfAndMessagesApiIsRefused) {
  // The pointer is shared with the handler on the serve thread and the optional inside is the
  // max_tokens it saw, which is why the check below dereferences twice.
  auto seen = std::make_shared<std::optional<std::uint64_t>>();
  auto handler = std::make_shared<ChatCompletionHandler>([seen](const ChatRequest& r, const Socket& s) -> Result<ChatOutcome> {
    *seen = r.max_tokens;
    // Fails before writing to the socket, so the route can still send a 400 with this text.
    if (r.messages.back().content == "fail") return fail("the family engine says no");
    TRY(write_response(s, "200 OK", "application/json", R"({"family":true})"));
    // The books below show 12 as prompt tokens, 3 as completion tokens and 0.5 seconds of prefill
    // as 500 ms.
    return ChatOutcome{"stop", 12, 2, 3, 0.5};
  });
  ScriptedServer s(ServerOptions("").set_max_tokens(64).set_family(handler));
  auto r = s.post("/v1/chat/completions", body(R"("max_tokens":100)"));
  EXPECT_EQ(r.body, R"({"family":true})");
  EXPECT_EQ(**seen, 64u);  // capped by --max-tokens
  // The handler's answer is out before the books are written.
  ASSERT_TRUE(fixture::eventually([&] { return !s.stats().recent.empty(); }));
  const ServerStats st = s.stats();
  ASSERT_EQ(st.recent.size(), 1u);
  EXPECT_EQ(st.recent[0].prompt_tokens, 12u);
  EXPECT_EQ(st.recent[0].completion_tokens, 3u);
  EXPECT_EQ(st.recent[0].prefill_ms, 500.0);
  auto bad = s.post("/v1/chat/completions", R"({"messages":[{"role":"user","content":"fail"}]})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(text_at(json(bad.body), {"error", "message"}), "the family engine says no");
  // Both Messages paths are refused for a family model, the token count included, and the text
  // names the route to use instead.
  for (const char* path : {"/v1/messages", "/v1/messages/count_tokens"}) {
    auto m = s.post(path, R"({"messages":[{"role":"user","content":"hi"}]})");
    EXPECT_EQ(m.status, 400);
    EXPECT_EQ(m.body,
              R"({"error":{"message":"the Messages API is not available for this model; use /v1/chat/completions","type":"invalid_request_error"}})");
  }
}

TEST(ChatRoute, FamilyFlowThroughTheFront) {
  // The family flow as a family's serve set-up would hand it to the router,
  // over a scripted engine: whole and streamed answers, a stop string, the
  // family's refusal of tools, the books.
  auto engine = std::make_shared<test::ScriptedFamilyEngine>();
  engine->script = fixture::byte_ids("Hello world");
  // The engine's script needs the stop id at its end, the same one that is listed in
  // chat.stop_ids, for the reply to finish with "stop".
  engine->script.push_back(test::kEnd);
  FamilyChat chat;
  chat.family = "gemma4";
  chat.served_name = "tiny-family";
  chat.context_limit = 512;
  chat.stop_ids = {test::kEnd};
  // A minimal template: the last message in angle brackets. With one token per byte, "hi" becomes
  // "<hi>" and makes 4 prompt tokens.
  chat.render = [](const ChatRequest& r) { return "<" + r.messages.back().content + ">"; };
  // The chat settings are moved into the handler, so chat must not be used after this.
  auto handler = std::make_shared<ChatCompletionHandler>(make_family_chat_handler(
      engine, std::make_shared<const ModelTokenizer>(fixture::byte_tokenizer({"<|end|>"})), std::move(chat)));
  ScriptedServer s(ServerOptions("").set_family(handler));

  auto whole = s.post("/v1/chat/completions", kHello);
  ASSERT_EQ(whole.status, 200) << whole.body;
  JsonValue w = json(whole.body);
  EXPECT_EQ(text_at(w, {"choices", "0", "message", "content"}), "Hello world");
  EXPECT_EQ(text_at(w, {"choices", "0", "finish_reason"}), "stop");
  // The name comes from the family settings, not from the "scripted" model of the server.
  EXPECT_EQ(text_at(w, {"model"}), "tiny-family");
  EXPECT_EQ(w.find("id"), nullptr);
  EXPECT_EQ(text_at(w, {"usage", "prompt_tokens"}), "4");  // "<hi>"

  // The stop string begins in the middle of "Hello world", so what is left is "Hello " with its
  // space.
  auto streamed = s.post("/v1/chat/completions", body(R"("stream":true,"stop":["wor"])"));
  ASSERT_EQ(streamed.status, 200);
  EXPECT_NE(streamed.head.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_TRUE(streamed.body.ends_with("data: [DONE]\n\n")) << streamed.body;
  auto ev = events(streamed.body);
  EXPECT_EQ(joined(ev, "content"), "Hello ");
  EXPECT_EQ(text_at(ev.back(), {"choices", "0", "finish_reason"}), "stop");
  EXPECT_EQ(ev.back().find("id"), nullptr);
  EXPECT_NE(ev.back().find("usage"), nullptr);

  auto tools = s.post("/v1/chat/completions", body(R"("tools":[{"type":"function","function":{"name":"f"}}])"));
  EXPECT_EQ(tools.status, 400);
  EXPECT_EQ(text_at(json(tools.body), {"error", "message"}), "tools are not supported for gemma4");

  // Three requests were sent but two are booked: the refused one with tools leaves no record.
  ASSERT_TRUE(fixture::eventually([&] { return s.stats().recent.size() == 2; }));
  const ServerStats st = s.stats();
  // "Hello world" has 11 bytes and so 11 tokens; the end token is not counted.
  EXPECT_EQ(st.recent[0].completion_tokens, 11u);
  EXPECT_EQ(st.recent[1].finish, "stop");
}

// Broken input from a client is answered and forgotten: one server takes all the cases in a row
// and must still serve a good request at the end.
TEST(ChatRoute, ClientFaultsAre400AndTheServerStaysUp) {
  ScriptedServer s(ServerOptions("ok"));
  // An empty message means that just the status and the error type are checked, for cases whose
  // text comes from the JSON reader.
  const std::pair<std::string, std::string> cases[] = {
      {"not json", ""},
      {std::string("{\"messages\":[{\"role\":\"user\",\"content\":\"\xff\"}]}"), ""},
      {"", ""},
      {"[]", "missing messages"},
      {R"({"messages":[{"role":"robot","content":"x"}]})", "unknown role \"robot\""},
      {R"({"messages":[{"role":"assistant","tool_calls":[{"function":{"name":"f","arguments":"{"}}]}]})", ""},
      {R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"/etc/passwd"}}]}]})",
       "image source \"/etc/passwd\" is not a data: or http(s) URL"},
      {R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"ftp://x/y.png"}}]}]})",
       "image source \"ftp://x/y.png\" is not a data: or http(s) URL"},
      {R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}]}]})",
       "image input needs --mmproj"},
      {"{\"messages\":" + std::string(200, '[') + std::string(200, ']') + "}", ""},
  };
  for (const auto& [b, message] : cases) {
    // The token count route has to refuse the same bodies, although it never runs the model.
    for (const char* path : {"/v1/chat/completions", "/v1/messages/count_tokens"}) {
      auto r = s.post(path, b);
      EXPECT_EQ(r.status, 400) << path << " " << b << " " << r.body;
      JsonValue e = json(r.body);
      EXPECT_EQ(text_at(e, {"error", "type"}), "invalid_request_error");
      // The exact text is pinned for the chat route alone; the other route may word it
      // differently.
      if (!message.empty() && std::string(path) == "/v1/chat/completions") {
        EXPECT_EQ(text_at(e, {"error", "message"}), message);
      }
    }
  }
  EXPECT_EQ(s.post("/v1/chat/completions", kHello).status, 200);
  auto count = s.post("/v1/messages/count_tokens", R"({"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(count.status, 200);
  auto chat = s.post("/v1/chat/completions", kHello);
  // Both routes must build the same prompt from the same message, so a count asked for in advance
  // agrees with what the chat later reports.
  EXPECT_EQ(text_at(json(count.body), {"input_tokens"}), text_at(json(chat.body), {"usage", "prompt_tokens"}));
}

}  // namespace
}  // namespace torvex

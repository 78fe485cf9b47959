#include "engine/reply.hpp"

#include <gtest/gtest.h>

#include "engine/engine_defaults.hpp"
#include "gguf/model_file.hpp"
#include "support/script_runner.hpp"
#include "support/tiny_model.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex {
namespace {

using testing_support::ScriptRunner;

struct TinyTokenizer {
  fixture::TempDir dir;
  GgufFile file;
  std::optional<ModelTokenizer> tok;
  TinyTokenizer() {
    fixture::GgufBuilder b;
    b.kv("general.architecture", GgufValue::str("qwen35"));
    fixture::add_tiny_vocabulary(b);
    std::string path = b.write_to(dir, "vocab.gguf");
    file = open_model_gguf(path).value();
    tok.emplace(load_tokenizer(file).value());
  }
  std::vector<std::uint32_t> ids(std::string_view text) const { return tok->encode(text).value(); }
  std::uint32_t eos() const { return fixture::tiny_token_id("<|im_end|>"); }
};

struct Collected {
  std::vector<std::string> pieces;
  TextSink sink() {
    return [this](std::string_view p) -> Result<SinkAnswer> {
      pieces.emplace_back(p);
      return SinkAnswer::GoOn;
    };
  }
  std::string joined() const {
    std::string s;
    for (const auto& p : pieces) s += p;
    return s;
  }
};

struct Run {
  ReplyTokens reply;
  Collected out;
};

Result<Run> stream(const TinyTokenizer& t, ScriptRunner& runner, std::uint64_t limit, ThinkStart start = ThinkStart::Outside,
                   std::uint64_t budget = 0) {
  Run run;
  Sampler s = default_sampler();
  std::vector<float> logits = TRY(prefill_tokens(runner, std::vector<std::uint32_t>{1}));
  run.reply = TRY(stream_reply(runner, *t.tok, false, s, logits, limit, start, budget, run.out.sink()));
  return run;
}

TEST(StreamReply, LimitsAndStops) {
  TinyTokenizer t;
  std::vector<std::uint32_t> hello = t.ids("Hello world");
  ASSERT_GE(hello.size(), 2u);
  {
    // A limit of 0: nothing is sampled.
    ScriptRunner r(fixture::tiny_vocab_size(), hello);
    auto run = stream(t, r, 0);
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->reply.tokens.empty());
    EXPECT_FALSE(run->reply.stopped);
    EXPECT_TRUE(run->out.pieces.empty());
    EXPECT_TRUE(r.fed.empty());
  }
  {
    // An end-of-generation id first: an empty reply, stopped, no text.
    ScriptRunner r(fixture::tiny_vocab_size(), {t.eos()});
    auto run = stream(t, r, 10);
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->reply.tokens.empty());
    EXPECT_TRUE(run->reply.stopped);
    EXPECT_TRUE(run->out.pieces.empty());
  }
  {
    // Ends at the stop id; every reply token was fed, the stop id was not.
    std::vector<std::uint32_t> script = hello;
    script.push_back(t.eos());
    ScriptRunner r(fixture::tiny_vocab_size(), script);
    auto run = stream(t, r, 100);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->reply.tokens, hello);
    EXPECT_TRUE(run->reply.stopped);
    EXPECT_EQ(run->out.joined(), "Hello world");
    EXPECT_EQ(r.fed, hello);
  }
  {
    // Ends at the limit.
    ScriptRunner r(fixture::tiny_vocab_size(), hello);
    auto run = stream(t, r, 1);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->reply.tokens.size(), 1u);
    EXPECT_FALSE(run->reply.stopped);
  }
}

TEST(StreamReply, PartialCharactersWaitForTheirRest) {
  TinyTokenizer t;
  std::vector<std::uint32_t> euro = t.ids("\xE2\x82\xAC");  // three byte tokens
  ASSERT_EQ(euro.size(), 3u);
  std::vector<std::uint32_t> script = euro;
  script.push_back(t.eos());
  ScriptRunner r(fixture::tiny_vocab_size(), script);
  auto run = stream(t, r, 10);
  ASSERT_TRUE(run);
  ASSERT_EQ(run->out.pieces.size(), 1u);
  EXPECT_EQ(run->out.pieces[0], "\xE2\x82\xAC");
}

TEST(StreamReply, SinkStopEndsTheReply) {
  TinyTokenizer t;
  ScriptRunner r(fixture::tiny_vocab_size(), t.ids("Hello world"));
  Sampler s = default_sampler();
  std::vector<float> logits = prefill_tokens(r, std::vector<std::uint32_t>{1}).value();
  int calls = 0;
  TextSink stop = [&](std::string_view) -> Result<SinkAnswer> {
    ++calls;
    return SinkAnswer::Stop;
  };
  auto reply = stream_reply(r, *t.tok, false, s, logits, 10, ThinkStart::Outside, 0, stop);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->stopped);
  EXPECT_EQ(reply->tokens.size(), 1u);
  EXPECT_EQ(calls, 1);
  TextSink broken = [](std::string_view) -> Result<SinkAnswer> { return fail("sink broke"); };
  reply = stream_reply(r, *t.tok, false, s, logits, 10, ThinkStart::Outside, 0, broken);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().full(), "sink broke");
}

TEST(StreamReply, ThinkingBudgetClosesTheBlock) {
  TinyTokenizer t;
  // A model that keeps thinking "a" forever.
  std::vector<std::uint32_t> a = t.ids("a");
  ASSERT_EQ(a.size(), 1u);
  struct Case {
    ThinkStart start;
    std::uint64_t budget;
    bool injected;
  };
  const Case cases[] = {
      {ThinkStart::Inside, 4, true},
      {ThinkStart::Inside, 0, false},
      {ThinkStart::Off, 4, false},
      {ThinkStart::Outside, 4, false},
  };
  for (const auto& c : cases) {
    ScriptRunner r(fixture::tiny_vocab_size(), a);
    auto run = stream(t, r, 12, c.start, c.budget);
    ASSERT_TRUE(run);
    std::string text = run->out.joined();
    EXPECT_EQ(text.find("</think>") != std::string::npos, c.injected) << text;
    EXPECT_EQ(run->reply.tokens.size(), 12u);
    if (c.injected) {
      // Four thinking tokens, then the closing text, then the reply goes on.
      EXPECT_EQ(text.substr(0, 4), "aaaa");
      EXPECT_EQ(text.substr(4, 11), "\n</think>\n\n");
      const auto closing_count = t.ids("\n</think>\n\n").size();
      EXPECT_EQ(text.substr(15), std::string(12 - 4 - closing_count, 'a'));
      // The closing tokens were fed to the model.
      auto closing = t.ids("\n</think>\n\n");
      ASSERT_GE(r.fed.size(), 4 + closing.size());
      EXPECT_EQ(std::vector<std::uint32_t>(r.fed.begin() + 4, r.fed.begin() + 4 + closing.size()), closing);
    }
  }
}

TEST(StreamReply, SamplerFromOptionsAndTextAfterThink) {
  Engine e = testing_support::default_engine();
  e.seed = 42;
  e.temp = 0.7f;
  e.top_k = 40;
  Sampler s = sampler_from_options(e);
  EXPECT_EQ(s.rng_state, (42ull * 0x9E3779B97F4A7C15ull) | 1);
  EXPECT_EQ(s.temp, 0.7f);
  EXPECT_EQ(s.top_k, 40u);
  EXPECT_TRUE(s.history.empty());
  EXPECT_FALSE(s.constraints);

  EXPECT_EQ(text_after_think("<think>x</think>\n\n word "), "word");
  EXPECT_EQ(text_after_think("  plain text \n"), "plain text");
  EXPECT_EQ(text_after_think("<think>x</think>"), "");
  EXPECT_EQ(text_after_think("a</think>b</think> c"), "c");
}

TEST(StreamReply, StopIdsCompareSixteenAtATime) {
  std::vector<std::uint32_t> ids(37);
  for (std::uint32_t i = 0; i < ids.size(); ++i) ids[i] = 1000 + i * 3;
  for (std::uint32_t i = 0; i < ids.size(); ++i) EXPECT_TRUE(is_stop_id(ids, ids[i])) << i;
  EXPECT_FALSE(is_stop_id(ids, 1001));
  EXPECT_FALSE(is_stop_id({}, 0));
}

}  // namespace
}  // namespace torvex

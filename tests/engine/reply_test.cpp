/*
 * Runs the reply loop on a scripted runner instead of a model, so the ids the sampler will pick
 * are known in advance and the streamed text can be checked exactly. TinyTokenizer gives real ids
 * for short texts, stream() prefills one id and passes the logits to stream_reply, and Collected
 * keeps what the sink receives. A reply is then seen from three sides: the tokens returned, the
 * pieces sent to the sink and the ids fed back to the runner. The last tests check the sampler
 * settings, the text after a thinking block and the stop id lookup without running a reply.
 */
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

// Members are destroyed in reverse order, so the tokenizer goes before the file it was loaded
// from, and the file before its folder. tok is optional because it has to stay empty until the
// constructor body has opened the file.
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
  // The returned sink holds a pointer to this object, so the object must stay in place until the
  // reply has ended.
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

// The id 1 stands for the prompt; its only use is to get the first logits, from which the first
// reply token is sampled. An error from the prefill or the reply is returned, so each test checks
// the result before it looks inside.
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
  // The last block cuts this reply at one token, which only shows a limit at work if the text has
  // more than one.
  ASSERT_GE(hello.size(), 2u);
  {
    // A limit of 0: nothing is sampled.
    ScriptRunner r(fixture::tiny_vocab_size(), hello);
    auto run = stream(t, r, 0);
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->reply.tokens.empty());
    EXPECT_FALSE(run->reply.stopped);
    EXPECT_TRUE(run->out.pieces.empty());
    // The prompt id was prefilled and is not in fed, so fed lists just the ids stepped after the
    // prefill.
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
    // A limit of 100 is far above the script's length, so it must be the stop id that ends the
    // reply.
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
    // stopped stays false when the limit ends the reply, which tells this end apart from a stop id
    // or a sink that answers Stop.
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
  // Three tokens give one piece. After the first or second token the bytes are not yet a whole
  // UTF-8 character, so they are held back until the third completes it.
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
  // Called directly, since stream() brings its own collecting sink that goes on after each piece.
  auto reply = stream_reply(r, *t.tok, false, s, logits, 10, ThinkStart::Outside, 0, stop);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->stopped);
  // The token whose text made the sink stop still belongs to the reply, hence 1 and not 0, with
  // nine more allowed by the limit.
  EXPECT_EQ(reply->tokens.size(), 1u);
  EXPECT_EQ(calls, 1);
  TextSink broken = [](std::string_view) -> Result<SinkAnswer> { return fail("sink broke"); };
  reply = stream_reply(r, *t.tok, false, s, logits, 10, ThinkStart::Outside, 0, broken);
  // An error from the sink becomes the error of the whole call, with its text unchanged; it is not
  // turned into a stopped reply.
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().full(), "sink broke");
}

TEST(StreamReply, ThinkingBudgetClosesTheBlock) {
  TinyTokenizer t;
  // A model that keeps thinking "a" forever.
  std::vector<std::uint32_t> a = t.ids("a");
  // One letter must be one token, because the checks below count tokens by counting characters.
  ASSERT_EQ(a.size(), 1u);
  struct Case {
    ThinkStart start;
    std::uint64_t budget;
    bool injected;
  };
  // The closing text is injected only when the reply starts inside a thinking block and the budget
  // is not 0. A budget of 0 sets no limit, and in the Off and Outside cases no block is ever open,
  // as the model writes nothing but "a".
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
    // Injected tokens count toward the limit, so the total is 12 with or without them.
    EXPECT_EQ(run->reply.tokens.size(), 12u);
    if (c.injected) {
      // Four thinking tokens, then the closing text, then the reply goes on.
      EXPECT_EQ(text.substr(0, 4), "aaaa");
      // The closing text has 11 characters (one newline, the 8 of the tag, two newlines), so it
      // covers positions 4 to 14 and the reply resumes at 15.
      EXPECT_EQ(text.substr(4, 11), "\n</think>\n\n");
      const auto closing_count = t.ids("\n</think>\n\n").size();
      // What remains of the limit goes to the reply. If the closing text took 5 tokens, 12 - 4 - 5
      // would leave three letters.
      EXPECT_EQ(text.substr(15), std::string(12 - 4 - closing_count, 'a'));
      // The closing tokens were fed to the model.
      auto closing = t.ids("\n</think>\n\n");
      // Checked first, since the iterators below would otherwise run past the end of fed.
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
  // The product wraps at 64 bits. Setting the low bit keeps the state from being zero, even for a
  // seed of 0, which gives 1. The multiplier is odd, so 42 gives an even product and the bit
  // changes it, while the 7 used in the next test gives an odd one and it does not.
  EXPECT_EQ(s.rng_state, (42ull * 0x9E3779B97F4A7C15ull) | 1);
  EXPECT_EQ(s.temp, 0.7f);
  EXPECT_EQ(s.top_k, 40u);
  EXPECT_TRUE(s.history.empty());
  EXPECT_FALSE(s.constraints);

  EXPECT_EQ(text_after_think("<think>x</think>\n\n word "), "word");
  EXPECT_EQ(text_after_think("  plain text \n"), "plain text");
  EXPECT_EQ(text_after_think("<think>x</think>"), "");
  // The cut is made after the last closing tag: cutting after the first would leave "b</think> c".
  // Without a tag the whole text is kept, and in both cases the white space at the ends is
  // trimmed.
  EXPECT_EQ(text_after_think("a</think>b</think> c"), "c");
}

// Each member of a request's overlay replaces its own setting and no other;
// the request's seed replaces the options' one.
TEST(StreamReply, RequestSamplerOverlaysTheOptions) {
  Engine e = testing_support::default_engine();
  e.seed = 42;
  e.temp = 0.7f;
  e.top_k = 40;
  e.top_p = 0.9f;
  e.min_p = 0.05f;
  e.presence_penalty = 0.1f;
  e.frequency_penalty = 0.2f;
  e.repeat_penalty = 1.1f;
  e.penalty_last_n = 32;
  e.dry_multiplier = 0.5f;
  e.dry_base = 2.0f;
  e.dry_allowed_length = 3;
  const SamplingSettings base = sampling_settings(e);
  struct Case {
    const char* name;
    void (*set)(SamplingOverlay&);
    void (*expect)(SamplingSettings&);
  };
  // Each value differs from the one in the options, so an overlay member that is ignored shows up.
  // Temperature and dry_multiplier are set to 0, which must count as given and not as absent.
  const Case cases[] = {
      {"temperature", [](SamplingOverlay& o) { o.temperature = 0.0f; }, [](SamplingSettings& s) { s.temp = 0.0f; }},
      {"top_k", [](SamplingOverlay& o) { o.top_k = 1; }, [](SamplingSettings& s) { s.top_k = 1; }},
      {"top_p", [](SamplingOverlay& o) { o.top_p = 0.5f; }, [](SamplingSettings& s) { s.top_p = 0.5f; }},
      {"min_p", [](SamplingOverlay& o) { o.min_p = 0.2f; }, [](SamplingSettings& s) { s.min_p = 0.2f; }},
      {"presence", [](SamplingOverlay& o) { o.presence_penalty = 1.5f; },
       [](SamplingSettings& s) { s.presence_penalty = 1.5f; }},
      {"frequency", [](SamplingOverlay& o) { o.frequency_penalty = 1.25f; },
       [](SamplingSettings& s) { s.frequency_penalty = 1.25f; }},
      {"repeat", [](SamplingOverlay& o) { o.repeat_penalty = 1.0f; }, [](SamplingSettings& s) { s.repeat_penalty = 1.0f; }},
      {"last_n", [](SamplingOverlay& o) { o.penalty_last_n = -1; }, [](SamplingSettings& s) { s.penalty_last_n = -1; }},
      {"dry_multiplier", [](SamplingOverlay& o) { o.dry_multiplier = 0.0f; },
       [](SamplingSettings& s) { s.dry_multiplier = 0.0f; }},
      {"dry_base", [](SamplingOverlay& o) { o.dry_base = 3.0f; }, [](SamplingSettings& s) { s.dry_base = 3.0f; }},
      {"dry_allowed", [](SamplingOverlay& o) { o.dry_allowed_length = 7; },
       [](SamplingSettings& s) { s.dry_allowed_length = 7; }},
  };
  // Compares the settings alone, so the generator state is checked separately. A new sampling
  // setting has to be added here too, or a change to it would pass unnoticed.
  const auto same = [](const SamplingSettings& a, const SamplingSettings& b) {
    return a.top_k == b.top_k && a.temp == b.temp && a.top_p == b.top_p && a.min_p == b.min_p &&
           a.presence_penalty == b.presence_penalty && a.frequency_penalty == b.frequency_penalty &&
           a.repeat_penalty == b.repeat_penalty && a.penalty_last_n == b.penalty_last_n &&
           a.dry_multiplier == b.dry_multiplier && a.dry_base == b.dry_base &&
           a.dry_allowed_length == b.dry_allowed_length;
  };
  EXPECT_TRUE(same(request_sampler(e, {}, std::nullopt), base));
  for (const Case& c : cases) {
    SamplingOverlay o;
    c.set(o);
    SamplingSettings want = base;
    c.expect(want);
    const Sampler s = request_sampler(e, o, std::nullopt);
    EXPECT_TRUE(same(s, want)) << c.name;
    EXPECT_EQ(s.rng_state, (42ull * 0x9E3779B97F4A7C15ull) | 1) << c.name;
  }
  EXPECT_EQ(request_sampler(e, {}, 7).rng_state, (7ull * 0x9E3779B97F4A7C15ull) | 1);
}

TEST(StreamReply, StopIdsCompareSixteenAtATime) {
  // With groups of sixteen, 37 ids make two full groups and five left over, so the loop below
  // finds a match at each position of a group and in the remainder.
  std::vector<std::uint32_t> ids(37);
  for (std::uint32_t i = 0; i < ids.size(); ++i) ids[i] = 1000 + i * 3;
  for (std::uint32_t i = 0; i < ids.size(); ++i) EXPECT_TRUE(is_stop_id(ids, ids[i])) << i;
  // The ids run 1000, 1003, 1006 and so on, so 1001 falls between two of them.
  EXPECT_FALSE(is_stop_id(ids, 1001));
  // An empty list matches nothing, not even id 0, which a block padded with zeros would match.
  EXPECT_FALSE(is_stop_id({}, 0));
}

}  // namespace
}  // namespace torvex

#include "engine/chat_terminal.hpp"

#include <cstdio>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "gguf/model_file.hpp"
#include "support/gguf_fixture.hpp"
#include "support/tiny_model.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex {
namespace {

struct TinyTokenizer {
  fixture::TempDir dir;
  GgufFile file;
  std::optional<ModelTokenizer> tok;
  TinyTokenizer() {
    fixture::GgufBuilder b;
    b.kv("general.architecture", GgufValue::str("qwen35"));
    fixture::add_tiny_vocabulary(b);
    file = open_model_gguf(b.write_to(dir, "vocab.gguf")).value();
    tok.emplace(load_tokenizer(file).value());
  }
  std::uint32_t id(std::string_view text) const { return tok->encode(text).value().at(0); }
  // Logits whose greedy pick is `id`.
  std::vector<float> picking(std::uint32_t id) const {
    std::vector<float> logits(tok->vocab_size(), 0.0f);
    logits[id] = 1.0f;
    return logits;
  }
};

// The greedy loop over a scripted model: what each feed answers, and where
// the loop ends.
TEST(FamilyGreedyDecode, EndsAtTheLimitAStopAnEmptyRowOrAFailedFeed) {
  const TinyTokenizer t;
  const std::uint32_t a = t.id("a"), b = t.id("b"), stop = t.tok->stop_ids().front();
  enum class Next { PickB, PickStop, Empty, Fail };
  struct Case {
    const char* what;
    Next next;             // what every feed gives
    std::uint64_t limit;
    std::vector<std::uint32_t> tokens;
    bool stopped;
    std::size_t feeds;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"no pick at limit 0", Next::PickB, 0, {}, false, 0, false},
      {"the last pick is not fed", Next::PickB, 3, {a, b, b}, false, 2, false},
      {"a stop ends the reply unstored", Next::PickStop, 5, {a}, true, 1, false},
      {"an empty row ends the reply", Next::Empty, 5, {a}, false, 1, false},
      {"a failed feed ends with its error", Next::Fail, 5, {}, false, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t feeds = 0;
    std::string text;
    const auto r = family_greedy_decode(
        *t.tok, t.picking(a), c.limit,
        [&](std::string_view p) {
          text += p;
          return true;
        },
        [&](std::uint32_t) -> Result<std::vector<float>> {
          ++feeds;
          switch (c.next) {
            case Next::PickB: return t.picking(b);
            case Next::PickStop: return t.picking(stop);
            case Next::Empty: return std::vector<float>{};
            case Next::Fail: break;
          }
          return fail("the step failed");
        });
    EXPECT_EQ(feeds, c.feeds);
    if (c.fails) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "the step failed");
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->tokens, c.tokens);
    EXPECT_EQ(r->stopped, c.stopped);
    EXPECT_EQ(text, t.tok->decode(c.tokens));
  }
}

TEST(FamilyGreedyDecode, APieceThatRefusesEndsTheReply) {
  const TinyTokenizer t;
  const std::uint32_t a = t.id("a");
  std::size_t feeds = 0;
  const auto r = family_greedy_decode(
      *t.tok, t.picking(a), 5, [](std::string_view) { return false; },
      [&](std::uint32_t) -> Result<std::vector<float>> {
        ++feeds;
        return t.picking(a);
      });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->tokens, std::vector<std::uint32_t>{a});
  EXPECT_EQ(feeds, 0u);
}

// A sequence held in the engine, scripted: the ids it holds, what it was
// asked, a refusal of every id, and a decode of its own (or none).
struct TurnEngine : FamilyEngine {
  const TinyTokenizer* t = nullptr;
  std::vector<std::uint32_t> history;
  std::vector<std::string> calls;
  bool refuse = false;
  bool own_decode = true;
  std::uint64_t decode_limit = 0;

  std::span<const std::uint32_t> token_history() const override { return history; }
  void reset() override { history.clear(); }
  Result<void> check_ids(std::span<const std::uint32_t>) const override {
    if (refuse) return fail("token id 99 is outside the vocabulary");
    return {};
  }
  Result<std::vector<float>> prefill(std::span<const std::uint32_t> ids,
                                     std::span<const std::vector<float>> rows) override {
    calls.push_back("prefill " + std::to_string(ids.size()));
    EXPECT_TRUE(rows.empty());
    history.insert(history.end(), ids.begin(), ids.end());
    return t->picking(t->id("a"));
  }
  Result<std::vector<float>> step(std::uint32_t token) override {
    calls.push_back("step");
    history.push_back(token);
    return t->picking(t->id("b"));
  }
  std::optional<Result<FamilyDecoded>> reply_decode(const ModelTokenizer&, std::vector<float>&, std::uint64_t limit,
                                                    const PieceSink&) override {
    if (!own_decode) return std::nullopt;
    calls.push_back("decode");
    decode_limit = limit;
    return Result<FamilyDecoded>(FamilyDecoded{.tokens = {1, 2}, .stopped = false});
  }
};

// A turn of a sequence held in the engine: the ids are checked before
// anything runs, a turn that fills the context (the held positions and the
// turn's ids) ends the chat unrun, and the reply's limit is what the context
// has room for; an engine without a decode of its own gets the greedy one
// over its steps.
TEST(FamilySequenceTurn, ChecksThenFitsTheReplyIntoTheContext) {
  const TinyTokenizer t;
  const std::size_t n = t.tok->encode("hello").value().size();
  const std::string prefill = "prefill " + std::to_string(n);
  TurnEngine engine;
  engine.t = &t;
  const auto hold_ten = [&] { engine.history.assign(10, 0); };
  const PieceSink piece = [](std::string_view) { return true; };

  hold_ten();
  auto r = family_sequence_turn(*t.tok, "hello", 10 + n + 3, 8, engine, piece);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->tokens, 2u);
  EXPECT_FALSE(r->end_chat);
  EXPECT_EQ(engine.decode_limit, 3u);  // the room left, below --n
  hold_ten();
  r = family_sequence_turn(*t.tok, "hello", 1000, 8, engine, piece);
  EXPECT_EQ(engine.decode_limit, 8u);  // --n, below the room
  EXPECT_EQ(engine.calls, (std::vector<std::string>{prefill, "decode", prefill, "decode"}));

  // The greedy decode: "a" from the prefill, then "b" from each step, the
  // last pick unfed.
  engine.calls.clear();
  engine.own_decode = false;
  hold_ten();
  r = family_sequence_turn(*t.tok, "hello", 10 + n + 3, 8, engine, piece);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->tokens, 3u);
  EXPECT_EQ(engine.calls, (std::vector<std::string>{prefill, "step", "step"}));

  engine.calls.clear();
  hold_ten();
  testing::internal::CaptureStdout();
  r = family_sequence_turn(*t.tok, "hello", 10 + n, 8, engine, piece);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "context is full (" + std::to_string(10 + n) + " tokens); restart the chat");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->end_chat);
  EXPECT_TRUE(engine.calls.empty());

  // A refused id is the error even when the context is full too.
  engine.refuse = true;
  hold_ten();
  r = family_sequence_turn(*t.tok, "hello", 10 + n, 8, engine, piece);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "token id 99 is outside the vocabulary");
  EXPECT_TRUE(engine.calls.empty());
}

// The chat of a sequence held in the engine: each line's turn text is asked
// as the first only while the engine holds nothing, and each turn's ids go
// to the engine after what it holds.
TEST(FamilySequenceChat, AsksTheFirstTurnTextWhileTheEngineHoldsNothing) {
  const TinyTokenizer t;
  TurnEngine engine;
  engine.t = &t;
  std::vector<std::pair<std::string, bool>> asked;
  std::istringstream in("hello\nhello\n");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const Result<void> r = family_sequence_chat(in, *t.tok, engine, 1000, 2, [&](std::string_view line, bool first) {
    asked.emplace_back(std::string(line), first);
    return std::string(line);
  }, false);
  std::fflush(stdout);
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, bool>>{{"hello", true}, {"hello", false}}));
  const std::size_t n = t.tok->encode("hello").value().size();
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"prefill " + std::to_string(n), "decode",
                                                    "prefill " + std::to_string(n), "decode"}));
  EXPECT_EQ(engine.history.size(), 2 * n);
}

// The turn loop hands each line on without its trailing white space; its
// leading white space stays unless the loop trims both ends. Blank lines
// never reach the turn.
TEST(FamilyTerminalChat, LineTrimOfTheUserLines) {
  const std::string input = "  indented  words \t\r\n \t \n\n\u3000wide space\u3000\nlast";
  struct Case {
    LineTrim trim;
    std::vector<std::string> lines;
  };
  for (const Case& c : {Case{LineTrim::Trailing, {"  indented  words", "\u3000wide space", "last"}},
                        Case{LineTrim::BothEnds, {"indented  words", "wide space", "last"}}}) {
    std::istringstream in(input);
    std::vector<std::string> seen;
    const FamilyTurn turn = [&](std::string_view line, const PieceSink&) -> Result<FamilyTurnReply> {
      seen.emplace_back(line);
      return FamilyTurnReply{};
    };
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const Result<void> r = family_terminal_chat(in, turn, false, c.trim);
    std::fflush(stdout);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(seen, c.lines);
  }
}

}  // namespace
}  // namespace torvex

/*
 * Drives the terminal chat loop and plain generation on a tiny vocabulary and checks what is fed
 * to the runner, printed and reported. Most tests script the reply as token ids, give the user's
 * lines as a string stream and capture the output. The prompts that a ScriptRunner recorded are
 * then decoded and compared with a prompt rendered from the expected messages. One test uses a
 * real CPU runner on a tiny model instead, because it measures how much of the earlier
 * conversation is read again. A captured stream has to be collected before the next capture of it
 * begins.
 */
#include "main/terminal_chat.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "engine/engine_defaults.hpp"
#include "gguf/model_file.hpp"
#include "main/commands.hpp"
#include "base/log.hpp"
#include "model/runner.hpp"
#include "support/script_runner.hpp"
#include "support/tiny_model.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex {
namespace {

using testing_support::ScriptRunner;

// A tokenizer and chat format without a model: the GGUF file written here holds only an
// architecture name and the vocabulary. `tok` is optional because it can be built only after the
// constructor has opened `file`.
struct TinyChat {
  fixture::TempDir dir;
  GgufFile file;
  std::optional<ModelTokenizer> tok;
  ToolCallFormat format = ToolCallFormat::xml();
  TinyChat() {
    fixture::GgufBuilder b;
    b.kv("general.architecture", GgufValue::str("qwen35"));
    fixture::add_tiny_vocabulary(b);
    file = open_model_gguf(b.write_to(dir, "vocab.gguf")).value();
    tok.emplace(load_tokenizer(file).value());
  }
  std::vector<std::uint32_t> ids(std::string_view text) const { return tok->encode(text).value(); }
  // Length in tokens of the prompt for a conversation, rendered with the engine's thinking
  // settings. It lets a test choose a context size that a given conversation fills exactly.
  std::size_t count(const std::vector<ChatMessage>& m, const Engine& e) const {
    return ids(render_chat_prompt(format, m, {}, e.think_default, e.preserve_thinking, true)).size();
  }
  std::string decode(const std::vector<std::uint32_t>& v) const { return tok->decode(v); }
};

// The end token matters because ScriptRunner repeats its last scripted token once the script is
// used up. Without it the last piece of the text would come again and again until the token limit.
std::vector<std::uint32_t> reply_script(const TinyChat& c, std::string_view text) {
  auto s = c.ids(text);
  s.push_back(fixture::tiny_token_id("<|im_end|>"));
  return s;
}

TEST(ChatHelpers, ConversationPieces) {
  EXPECT_TRUE(initial_conversation(std::nullopt).empty());
  auto sys = initial_conversation(std::string("be brief"));
  ASSERT_EQ(sys.size(), 1u);
  EXPECT_EQ(sys[0].role, "system");
  EXPECT_EQ(sys[0].content, "be brief");
  std::vector<ChatMessage> m = {chat_message("system", "a"), chat_message("system", "b"), chat_message("user", "c"),
                                chat_message("system", "d")};
  // Only the unbroken run at the start counts, so the system message after the user's is left out.
  EXPECT_EQ(count_leading_system(m), 2u);
  EXPECT_EQ(count_leading_system({}), 0u);
  // A wish for 2048 tokens is cut to 1024, a quarter of this context; 16 is below that and stays;
  // 0 is raised to 1, so there is room for at least one token.
  EXPECT_EQ(reply_reserve(2048, 4096), 1024u);
  EXPECT_EQ(reply_reserve(16, 4096), 16u);
  EXPECT_EQ(reply_reserve(0, 4096), 1u);
  EXPECT_EQ(report_chat_template(TinyChat().file).kind, ToolCallFormat::Kind::Xml);
}

TEST(ChatLoop, TwoTurnsKeepTheVisibleReply) {
  TinyChat c;
  Engine e = testing_support::default_engine();
  ScriptRunner runner(fixture::tiny_vocab_size(), reply_script(c, "<think>\nhm\n</think>\n\nHi there"));
  // Three lines are read, but the middle one holds only blanks.
  std::istringstream in("hello\n   \nsecond question\n");
  testing::internal::CaptureStdout();
  auto r = chat_loop(runner, *c.tok, e, 64, std::string("be brief"), c.format, in);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r) << r.error().full();
  ASSERT_EQ(runner.prefilled.size(), 2u);  // the blank line made no turn
  // The statistics are reported once for the whole chat, not after each turn.
  EXPECT_EQ(runner.reports, 1);
  // The second prompt holds the first exchange with the reply after </think> only.
  std::vector<ChatMessage> first = {chat_message("system", "be brief"), chat_message("user", "hello"),
                                    chat_message("assistant", "Hi there"), chat_message("user", "second question")};
  // The runner is handed the whole conversation again on the second turn, so this prompt shows
  // exactly what the loop kept in its history. The thinking text "hm" must not be in it.
  EXPECT_EQ(c.decode(runner.prefilled[1]),
            render_chat_prompt(c.format, first, {}, e.think_default, e.preserve_thinking, true));
  EXPECT_NE(out.find("Hi there"), std::string::npos);
  EXPECT_EQ(out.substr(0, 2), "> ");
}

TEST(ChatLoop, TrimsOldExchangesAndRefusesMessagesThatNeverFit) {
  TinyChat c;
  Engine e = testing_support::default_engine();
  // With one token per reply the first exchange is "q1" answered "H".
  std::vector<ChatMessage> both = {chat_message("system", "S"), chat_message("user", "q1"), chat_message("assistant", "H"),
                                   chat_message("user", "q2")};
  // The first turn is shorter than this and fits. The second needs this count plus 1, one token
  // over the context, so the loop has to drop something.
  e.ctx = c.count(both, e);  // plus the reserve of 1: the second turn does not fit whole
  ScriptRunner runner(fixture::tiny_vocab_size(), reply_script(c, "H"));
  // Long enough that the message cannot fit even with all earlier exchanges dropped, so it has to
  // be refused and not trimmed for.
  std::string huge(4 * e.ctx, 'x');
  std::istringstream in("q1\n" + huge + "\nq2\n");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto r = chat_loop(runner, *c.tok, e, 1, std::string("S"), c.format, in);
  std::string err = testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_NE(err.find(fmt::format("(this message is too long for --ctx {}; raise --ctx)\n", e.ctx)), std::string::npos)
      << err;
  EXPECT_NE(err.find(fmt::format("(context: dropped the 1 oldest exchange(s) to stay within --ctx {})\n", e.ctx)),
            std::string::npos)
      << err;
  // Two prefills for three lines: the refused message did not reach the runner.
  ASSERT_EQ(runner.prefilled.size(), 2u);
  // The question "q1" and its answer go together while the system message stays. The refused
  // message has left no trace in the history either.
  std::vector<ChatMessage> kept = {chat_message("system", "S"), chat_message("user", "q2")};
  EXPECT_EQ(c.decode(runner.prefilled[1]), render_chat_prompt(c.format, kept, {}, e.think_default, e.preserve_thinking, true));
}

// On the CPU each turn reads only what follows the previous turn's prompt
// and reply: over the whole chat every position of the final sequence was
// read or decoded about once (dense: rows rewound to where a reply sent back
// differs from its ids; hybrid: the recurrent state kept at the reply's end,
// or at the prompt's when the reply came back otherwise). Reading every
// prompt whole would read each earlier exchange again.
TEST(ChatLoop, LaterTurnsReadOnlyWhatFollowsThePreviousReply) {
  for (const bool hybrid : {false, true}) {
    SCOPED_TRACE(hybrid ? "hybrid" : "dense");
    fixture::ScopedEnv preload("TORVEX_PRELOAD", "0");
    fixture::TempDir dir;
    fixture::TinyModelOptions o;
    o.arch = hybrid ? "qwen35" : "qwen3";
    o.hybrid = hybrid;
    o.n_layer = hybrid ? 4 : 2;
    GgufFile file = open_model_gguf(fixture::write_tiny_model(dir, o)).value();
    auto model = std::make_shared<const Model>(load_model(file, false).value());
    const ModelTokenizer tok = load_tokenizer(file).value();
    Engine e = testing_support::default_engine();
    // A ScriptRunner keeps no model state, so only a real runner can show whether earlier rows are
    // reused.
    Runner runner = cpu_runner(model, e.ctx);
    std::get<CpuRun>(runner.engine).cache.budget = std::uint64_t{1} << 30;
    std::istringstream in("hello there\nand then?\ntell me more\nwhy?\n");
    // The progress counters are not reset for this chat and the second pass finds the first one's
    // tokens in them, so only the difference between two snapshots is used.
    const ProgressSnapshot before = progress_snapshot();
    testing::internal::CaptureStdout();
    auto r = chat_loop(runner, tok, e, 6, std::string("be brief"), ToolCallFormat::xml(), in);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r) << r.error().full();
    const ProgressSnapshot after = progress_snapshot();
    const std::uint64_t read = after.prefill_tokens - before.prefill_tokens;
    const std::uint64_t decoded = after.decode_tokens - before.decode_tokens;
    EXPECT_GT(decoded, 0u);
    // At most a reply's length read again per later turn.
    const std::uint64_t n_past = std::get<CpuRun>(runner.engine).state.n_past;
    // Each position in the final state was read or decoded at least once, which gives the lower
    // bound. The upper bound allows the three turns after the first to read up to 6 reply tokens
    // again, 18 in all.
    EXPECT_GE(read + decoded, n_past);
    EXPECT_LE(read + decoded, n_past + 3 * 6) << read << " read, " << decoded << " decoded";
  }
}

TEST(ChatLoop, EndOfInputAtOnceOnlyReports) {
  TinyChat c;
  Engine e = testing_support::default_engine();
  // No script is needed, since no logits should be asked for.
  ScriptRunner runner(fixture::tiny_vocab_size(), {});
  std::istringstream in("");
  testing::internal::CaptureStdout();
  ASSERT_TRUE(chat_loop(runner, *c.tok, e, 8, std::nullopt, c.format, in));
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(runner.prefilled.empty());
  // The closing report comes even when there was no turn.
  EXPECT_EQ(runner.reports, 1);
}

TEST(Generate, StatisticsLines) {
  // 10 tokens in 0.5 s give 20 tok/s. The cases with zero tokens in zero time must print 0.00 and
  // not the result of 0/0.
  EXPECT_EQ(generation_stats_line(10, 0.5, 0, 0.0), "\nprompt 10 tok 20.00 tok/s | gen 0 tok 0.00 tok/s");
  EXPECT_EQ(generation_stats_line(0, 0.0, 0, 0.0), "\nprompt 0 tok 0.00 tok/s | gen 0 tok 0.00 tok/s");
  // A zero duration still gives a finite rate: 3e9 is 3 tokens divided by one nanosecond.
  EXPECT_EQ(tokens_per_second(3, 0.0), 3e9);
  TinyChat c;
  Engine e = testing_support::default_engine();
  auto prompt = c.ids("Hello");
  // `n` is the number of tokens asked for and `generated` the number that must come out;
  // `stopped_line` tells whether the notice about the full context is expected.
  struct Case {
    std::uint64_t ctx, n;
    bool stopped_line;
    std::size_t generated;
  };
  // The context limits prompt and reply together. With room for prompt.size() + 2 and 5 tokens
  // asked for, 2 are generated and the notice appears. With 0 asked for there is no notice even
  // though the context is full, and in the last case the limit of 3 is reached long before the
  // context ends.
  const Case cases[] = {
      {prompt.size(), 5, true, 0},   // the prompt fills the context
      {prompt.size(), 0, false, 0},  // -n 0
      {prompt.size() + 2, 5, true, 2},
      {4096, 3, false, 3},
  };
  for (const auto& k : cases) {
    e.ctx = k.ctx;
    // This script has no end token, so only the token limit or the context can stop the run.
    ScriptRunner runner(fixture::tiny_vocab_size(), c.ids("abcdefgh"));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto r = generate_on_runner(runner, *c.tok, e, "Hello", prompt, k.n);
    std::string err = testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r) << r.error().full();
    // The notice has to open the error stream, ahead of the statistics; comparing the position
    // with 0 checks both its presence and its place.
    EXPECT_EQ(err.find(fmt::format("\n(stopped: the context is full at {} tokens; raise --ctx)", k.ctx)) == 0,
              k.stopped_line)
        << err;
    EXPECT_NE(err.find(fmt::format("] prompt {} tok ", prompt.size())), std::string::npos) << err;
    EXPECT_NE(err.find(fmt::format(" | gen {} tok ", k.generated)), std::string::npos) << err;
    EXPECT_EQ(err.find("nan"), std::string::npos) << err;
    // Standard output carries the generated text alone, one letter for each token; the prompt is
    // not echoed there.
    EXPECT_EQ(out, std::string("abcdefgh").substr(0, k.generated));
  }
}

}  // namespace
}  // namespace torvex

namespace torvex {
namespace {

TEST(ChatHelpers, StyledPiecesSwitchKinds) {
  // Standard output is not a terminal here: no escape sequences, only the
  // line breaks between kinds.
  PieceKind current = PieceKind::Content;
  // `current` carries the kind of the last styled piece from one call to the next, so the order of
  // these calls decides where the breaks fall.
  testing::internal::CaptureStdout();
  EXPECT_TRUE(print_styled_piece(current, PieceKind::Content, true, "a"));
  EXPECT_TRUE(print_styled_piece(current, PieceKind::Thinking, true, "t"));
  EXPECT_EQ(current, PieceKind::Thinking);
  EXPECT_TRUE(print_styled_piece(current, PieceKind::Content, true, "b"));
  EXPECT_TRUE(print_styled_piece(current, PieceKind::ToolCall, true, "c"));
  EXPECT_TRUE(print_styled_piece(current, PieceKind::Thinking, false, "u"));
  // Going from content to thinking adds no break, which gives "at". Thinking to content and
  // content to tool call each put a line break before the new piece. The last piece is unstyled,
  // so "u" follows "c" directly although its kind differs.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "at\nb\ncu");
  EXPECT_EQ(current, PieceKind::ToolCall);  // styling off records nothing
}

}  // namespace
}  // namespace torvex

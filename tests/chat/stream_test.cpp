/*
 * Feeds replies cut into pieces to the stream filter, the think splitter and the piece printers,
 * and checks what each call gives back. A StreamFilter keeps its state from push to push: a push
 * returns text that can be shown at once, and text that may begin a stop string or the tool tag
 * stays pending inside it. A ThinkSplitter works the same way but needs one finish call after the
 * last push to drain what it holds. The printer tests put another descriptor in place of standard
 * output, so they can read the exact bytes or force a write to fail.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat/stream.hpp"

namespace torvex {
namespace {

// The fields from pending down are read once, after the last push. In each row text equals the
// passed strings joined together plus pending, so a new row should keep that sum.
struct FilterCase {
  const char* label;
  std::vector<std::string> stops;
  // An empty tag means the filter looks for <tool_call>. Any other value replaces it, and
  // <tool_call> is then plain text.
  std::string tag;
  bool tag_off;
  std::vector<std::string> pieces;
  std::vector<std::string> passed;  // result of each push
  std::string pending;
  std::string text;
  bool tool_seen;
  bool stopped;
};

TEST(StreamFilter, Cases) {
  // With the stop "STOP", the piece "abc ST" passes "abc " and holds "ST". The next piece
  // completes the stop, so the held text is dropped and the push returns nothing. In "held text
  // comes back" the "<" could have begun the tag, but "b" rules that out and "<b" passes in one
  // go. A lone \xC3 is held until \xA9 completes the character, even with no stop strings set.
  const std::vector<FilterCase> cases = {
      {"stop split over pieces", {"END", "STOP"}, "", false, {"abc ST", "OP more END"}, {"abc ", ""}, "", "abc ",
       false, true},
      {"stop then ignored piece", {"</s>"}, "", false, {"x<", "/s>y", "more"}, {"x", "", ""}, "", "x", false, true},
      {"tag split over pieces", {}, "", false, {"Sure.<tool", "_call>{...}"}, {"Sure.", ""}, "<tool_call>{...}",
       "Sure.<tool_call>{...}", true, false},
      {"tag off", {}, "", true, {"Sure.<tool", "_call>{...}"}, {"Sure.<tool", "_call>{...}"}, "",
       "Sure.<tool_call>{...}", false, false},
      {"stop inside a tool call", {"STOP"}, "", false, {"a<tool_call>{x", "STOP}"}, {"a", ""}, "<tool_call>{x",
       "a<tool_call>{x", true, true},
      {"tool call keeps growing", {}, "", false, {"a<tool_call>", "{\"n\"", ": 1}"}, {"a", "", ""},
       "<tool_call>{\"n\": 1}", "a<tool_call>{\"n\": 1}", true, false},
      {"held text comes back", {}, "", false, {"x<", "b"}, {"x", "<b"}, "", "x<b", false, false},
      {"stop before tag", {"X"}, "", false, {"aX<tool_call>"}, {"a"}, "", "a", false, true},
      {"stop over three pieces", {"<|end|>"}, "", false, {"ok<|e", "nd", "|>tail"}, {"ok", "", ""}, "", "ok", false,
       true},
      {"earliest of two stops", {"cd", "bc"}, "", false, {"abcd"}, {"a"}, "", "a", false, true},
      {"family tag", {}, "<tool_calls:opensource>", false, {"hi<tool_calls:open", "source>[", "]"}, {"hi", "", ""},
       "<tool_calls:opensource>[]", "hi<tool_calls:opensource>[]", true, false},
      {"default tag is text for a family tag", {}, "<tool_calls:opensource>", false, {"a<tool_call>b"},
       {"a<tool_call>b"}, "", "a<tool_call>b", false, false},
      {"empty stop string ignored", {""}, "", false, {"hello", " world"}, {"hello", " world"}, "", "hello world",
       false, false},
      {"empty stop beside a real one", {"", "lo"}, "", false, {"hel", "lo w"}, {"he", "l"}, "", "hel", false, true},
      {"held tail stays pending", {"STOP"}, "", false, {"abc S"}, {"abc "}, "S", "abc S", false, false},
      {"multi-byte stop held on a character boundary", {"é!"}, "", false, {"café", "!"}, {"caf", ""}, "", "caf",
       false, true},
      {"multi-byte stop that does not follow", {"é!"}, "", false, {"café", "?"}, {"caf", "é?"}, "", "café?", false,
       false},
      {"piece ending inside a character", {}, "", false, {"caf\xC3", "\xA9 ok"}, {"caf", "é ok"}, "", "café ok",
       false, false},
      {"stop right after a split character", {"\xC3\xA9!"}, "", false, {"caf\xC3", "\xA9!"}, {"caf", ""}, "", "caf",
       false, true},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.label);
    StreamFilter f(c.stops, c.tag, c.tag_off);
    // The loop uses one index for both lists, so a row of unequal lengths has to end the test
    // before anything is read past the end.
    ASSERT_EQ(c.pieces.size(), c.passed.size());
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      EXPECT_EQ(stream_filter_push(f, c.pieces[i]), c.passed[i]) << "piece " << i;
    }
    EXPECT_EQ(stream_filter_pending(f), c.pending);
    EXPECT_EQ(f.text, c.text);
    EXPECT_EQ(f.tool_seen, c.tool_seen);
    EXPECT_EQ(f.stopped, c.stopped);
  }
}

// However a reply is cut into pieces, the passed text plus the pending text
// is the reply cut at its first stop string, and the passed text ends before
// the tag.
TEST(StreamFilter, PieceBoundariesDoNotMatter) {
  // The reply is full of near misses: "<x>" begins the stop "<x>y", "é " begins "é x", and "STO"
  // inside the call begins "STOP". Each must be held and then released, and only the last "STOP"
  // really cuts the reply.
  const std::string reply = "Hé said <x> then <tool_call>{\"a\": \"STO\"}STOP after";
  const std::vector<std::string> stops = {"STOP", "<x>y", "é x"};
  StreamFilter whole(stops, "", false);
  const std::string whole_passed = stream_filter_push(whole, reply);
  const std::string whole_all = whole_passed + std::string(stream_filter_pending(whole));
  // Both bounds are inclusive, so first, middle and last pieces may be empty; substr at size() is
  // valid and gives an empty string. Cuts fall on bytes, which means some split the two bytes of
  // "é".
  for (std::size_t a = 0; a <= reply.size(); ++a) {
    for (std::size_t b = a; b <= reply.size(); ++b) {
      StreamFilter f(stops, "", false);
      std::string passed = stream_filter_push(f, reply.substr(0, a));
      passed += stream_filter_push(f, reply.substr(a, b - a));
      passed += stream_filter_push(f, reply.substr(b));
      ASSERT_EQ(passed, whole_passed) << a << " " << b;
      ASSERT_EQ(passed + std::string(stream_filter_pending(f)), whole_all) << a << " " << b;
    }
  }
  // These literals pin the reference itself. Without them a filter that is wrong in the same way
  // for each cut would still pass the loops.
  EXPECT_EQ(whole_passed, "Hé said <x> then ");
  EXPECT_EQ(whole_all, "Hé said <x> then <tool_call>{\"a\": \"STO\"}");
}

// With no stop strings, everything from the opening tag on stays pending, closing tag included,
// wherever the cut falls.
TEST(StreamFilter, TagSplitsWholeReplyAtEveryCut) {
  const std::string reply = "Answer: <tool_call>\n{\"name\": \"f\"}\n</tool_call>";
  for (std::size_t a = 0; a <= reply.size(); ++a) {
    StreamFilter f({}, "", false);
    std::string passed = stream_filter_push(f, reply.substr(0, a));
    passed += stream_filter_push(f, reply.substr(a));
    EXPECT_EQ(passed, "Answer: ") << a;
    EXPECT_EQ(stream_filter_pending(f), "<tool_call>\n{\"name\": \"f\"}\n</tool_call>") << a;
  }
}

struct SplitCase {
  const char* label;
  // True starts the splitter inside the reasoning, so the text needs no opening tag.
  bool opened;
  std::vector<std::string> pieces;
  std::vector<ThinkParts> parts;  // per push
  ThinkParts finish;
};

TEST(ThinkSplitter, Cases) {
  // An opening tag counts only at the very start of the reply; one leading space turns the whole
  // block into content. Line feeds right after a tag are dropped even when they arrive in later
  // pieces, but an already opened block keeps its leading ones. Line feeds before the closing tag
  // go when both are in one push: "a\n\n</think>b" gives "a", while "R\n" has already been
  // returned when its tag comes in the next piece.
  const std::vector<SplitCase> cases = {
      {"think block over pieces",
       false,
       {"<th", "ink>\n\nLet me", " see</thi", "nk>\n\nAnswer"},
       {{"", ""}, {"Let me", ""}, {" see", ""}, {"", "Answer"}},
       {"", ""}},
      {"space before the tag", false, {" <think>x</think>y"}, {{"", " <think>x</think>y"}}, {"", ""}},
      {"short prefix of the tag", false, {"<th"}, {{"", ""}}, {"", "<th"}},
      {"no think block", false, {"Hello", " there"}, {{"", "Hello"}, {"", " there"}}, {"", ""}},
      {"prompt opened the block", true, {"plan\n</think>answer"}, {{"plan", "answer"}}, {"", ""}},
      {"opened block keeps leading line feeds", true, {"\nplan</think>\na"}, {{"\nplan", "a"}}, {"", ""}},
      {"finish inside reasoning", true, {"abc</think"}, {{"abc", ""}}, {"</think", ""}},
      {"content line feeds over pieces",
       false,
       {"<think>r</think>", "\n", "\nA\n"},
       {{"r", ""}, {"", ""}, {"", "A\n"}},
       {"", ""}},
      {"reasoning line feeds over pieces",
       false,
       {"<think>", "\n\n", "\nR\n", "</think>\n"},
       {{"", ""}, {"", ""}, {"R\n", ""}, {"", ""}},
       {"", ""}},
      {"later think tag is content", false, {"Hi <think>x</think>"}, {{"", "Hi <think>x</think>"}}, {"", ""}},
      {"reasoning trailing line feeds before the tag", false, {"<think>a\n\n</think>b"}, {{"a", "b"}}, {"", ""}},
      {"held partial tag that is not one", true, {"a<", "b"}, {{"a", ""}, {"<b", ""}}, {"", ""}},
      {"block with nothing after it", false, {"<think>x</think>"}, {{"x", ""}}, {"", ""}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.label);
    ThinkSplitter s(c.opened);
    ASSERT_EQ(c.pieces.size(), c.parts.size());
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      const ThinkParts got = think_split_push(s, c.pieces[i]);
      EXPECT_EQ(got.reasoning, c.parts[i].reasoning) << "piece " << i;
      EXPECT_EQ(got.content, c.parts[i].content) << "piece " << i;
    }
    // Finish hands a held partial tag to the side it was found on: "<th" becomes content, and
    // "</think" inside a block becomes reasoning.
    const ThinkParts fin = think_split_finish(s);
    EXPECT_EQ(fin.reasoning, c.finish.reasoning);
    EXPECT_EQ(fin.content, c.finish.content);
    EXPECT_TRUE(s.pending.empty());
  }
}

TEST(PiecePrinters, MarkThinkTags) {
  // The dim escape goes before the opening tag and the reset after the closing one, so the tags
  // are dimmed too.
  EXPECT_EQ(mark_think_tags("a<think>b</think>c"), "a\x1b[2m<think>b</think>\x1b[0mc");
  EXPECT_EQ(mark_think_tags("plain"), "plain");
}

// Runs `body` with standard output sent to `fd`, then restores it.
template <class F>
void with_stdout(int fd, F body) {
  // Text already buffered belongs to the old output and would land in fd if it were flushed after
  // the switch.
  std::fflush(stdout);
  const int saved = dup(1);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(fd, 1), 0);
  body();
  // The buffer must be emptied while descriptor 1 still points at fd. A failed write leaves the
  // error flag set on stdout, so it is cleared before the old output returns.
  std::fflush(stdout);
  std::clearerr(stdout);
  dup2(saved, 1);
  close(saved);
}

TEST(PiecePrinters, WriteAndReportErrors) {
  // mkstemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char path[] = "/tmp/torvex-chat-printXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  with_stdout(fd, [] {
    auto a = print_piece("one ");
    auto b = print_piece_marking_think("<think>r</think>", true);
    auto c = print_piece_marking_think("<think>", false);
    // An ASSERT here leaves only the lambda, which is enough to protect the dereferences below and
    // still lets with_stdout restore the output.
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    ASSERT_TRUE(c.has_value());
    EXPECT_TRUE(*a && *b && *c);
  });
  close(fd);
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  EXPECT_EQ(all.str(), "one \x1b[2m<think>r</think>\x1b[0m<think>");
  unlink(path);

  // A descriptor opened for reading refuses writes.
  const int ro = open("/dev/null", O_RDONLY);
  ASSERT_GE(ro, 0);
  with_stdout(ro, [] {
    auto r = print_piece("lost");
    EXPECT_FALSE(r.has_value());
    // Clears the error left by the first print, so that the second result comes from its own
    // write.
    std::clearerr(stdout);
    EXPECT_FALSE(print_piece_marking_think("lost", true).has_value());
  });
  close(ro);
}

}  // namespace
}  // namespace torvex

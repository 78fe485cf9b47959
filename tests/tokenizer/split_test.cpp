/*
 * Checks how the regular expressions behind a pre-tokenizer name cut text into pieces before any
 * merging. A helper looks up the patterns for a name, compiles them and applies them in turn, and
 * a shared table lists names with the pieces they must give. Joining a row's pieces gives its text
 * back, since splitting only cuts and never drops bytes.
 */
#include "tokenizer/split.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace torvex {
namespace {

std::vector<std::string> pieces(std::string_view pre, const std::string& text) {
  std::vector<TextSpan> spans{{0, text.size()}}, next;
  // Patterns run as a chain: the first sees the whole text as one span, and each later one cuts
  // the spans left by the one before. Their order therefore matters. Spans are byte offsets with
  // an exclusive end.
  for (std::string_view p : pre_tokenizer_patterns(pre)) {
    auto pattern = SplitPattern::compile(p);
    EXPECT_TRUE(pattern) << pre;
    if (!pattern) return {};
    next.clear();
    pattern->split(text, spans, next);
    spans.swap(next);
  }
  std::vector<std::string> out;
  for (auto s : spans) out.emplace_back(text.substr(s.begin, s.end - s.begin));
  return out;
}

using Pieces = std::vector<std::string>;

// Names in one row must cut the text alike. On `12345`, glm4 groups digits from the left into
// `123` and `45`, raon from the right into `12` and `345`.
struct Case {
  std::vector<std::string_view> names;
  std::string text;
  Pieces expected;
};

// Strings that tell the pattern sets apart: digit grouping, CJK runs,
// contractions and case, combining marks, punctuation before letters.
const std::vector<Case> kCases = {
    {{"qwen2", "qwen35", "qwen4"}, "12345", {"1", "2", "3", "4", "5"}},
    {{"glm4", "glm5", "chatglm-bpe", "zodudozu4", "inkling2", "flint", "hy_v4", "joyai-llm"}, "12345", {"123", "45"}},
    {{"raon"}, "12345", {"12", "345"}},
    {{"raon"}, "1234567", {"1", "234", "567"}},

    {{"qwen2", "glm4", "qwen35"}, "I'm DON'T", {"I", "'m", " DON", "'T"}},
    {{"zodudozu4", "inkling2", "flint"}, "I'm DON'T", {"I'm", " DON'T"}},
    {{"qwen2", "glm4", "qwen35", "raon"}, "HelloWorld", {"HelloWorld"}},
    {{"zodudozu4", "inkling2", "flint"}, "HelloWorld", {"Hello", "World"}},

    {{"qwen2", "glm4", "chatglm-bpe"}, "e\xcc\x81t\xc3\xa9", {"e", "\xcc\x81t\xc3\xa9"}},
    {{"qwen35", "qwen4", "zodudozu4", "hy_v4", "raon"}, "e\xcc\x81t\xc3\xa9", {"e\xcc\x81t\xc3\xa9"}},

    {{"qwen2", "qwen35", "glm4", "zodudozu4"}, "\xe4\xb8\xad\xe6\x96\x87" "abc", {"\xe4\xb8\xad\xe6\x96\x87" "abc"}},
    {{"flint", "hy_v4", "raon"}, "\xe4\xb8\xad\xe6\x96\x87" "abc", {"\xe4\xb8\xad\xe6\x96\x87", "abc"}},
    {{"raon"}, "hello world, ok", {"hello world", ",", " ok"}},
    {{"qwen2"}, "hello world, ok", {"hello", " world", ",", " ok"}},

    {{"qwen2", "glm4", "flint"}, "\xc2\xab" "abc", {"\xc2\xab" "abc"}},
    {{"hy_v4", "joyai-llm"}, "\xc2\xab" "abc", {"\xc2\xab", "abc"}},
    {{"hy_v4", "deepseek-v3"}, ".com __init", {".com", " __", "init"}},
    {{"deepseek-v3"}, "12345 \xe4\xb8\xad\xe6\x96\x87" "abc", {"123", "45", " ", "\xe4\xb8\xad\xe6\x96\x87", "abc"}},

    {{"qwen2", "glm4", "qwen35", "zodudozu4", "flint", "hy_v4", "raon"}, "a  b\n\n c", {"a", " ", " b", "\n\n", " c"}},
    {{"qwen2"}, " \xc2\x85" "a", {" ", "\xc2\x85" "a"}},
    {{"qwen2"}, "x?!\r\ny", {"x", "?!\r\n", "y"}},
    {{"raon", "zodudozu4"}, "x?/\ny", {"x", "?/\n", "y"}},
};

TEST(SplitPatterns, EachNameCutsItsOwnWay) {
  for (const Case& c : kCases)
    for (std::string_view name : c.names) EXPECT_EQ(pieces(name, c.text), c.expected) << name << ": " << c.text;
}

TEST(SplitPatterns, UnknownNamesHaveNoPatterns) {
  // An unknown name gives an empty list and no error, so a caller has to check for that itself.
  EXPECT_TRUE(pre_tokenizer_patterns("llama-bpe").empty());
  EXPECT_TRUE(pre_tokenizer_patterns("").empty());
  EXPECT_EQ(pre_tokenizer_patterns("flint").size(), 3u);
}

TEST(SplitPatterns, BadPatternFailsWithEngineMessage) {
  auto p = SplitPattern::compile("(?<");
  ASSERT_FALSE(p);
  // The wording comes from the regex engine, so only its presence is checked.
  EXPECT_FALSE(p.error().message().empty());
}

}  // namespace
}  // namespace torvex

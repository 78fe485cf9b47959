/*
 * Exercises UTF-8 decoding, encoding, repair and boundary search on hand-written byte strings.
 * Decoding advances the caller's position past each character and leaves it alone on failure. The
 * last test covers handing out a growing text piece by piece, with byte offsets marking what was
 * already handed over.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace torvex {
namespace {

TEST(Utf8, DecodeAndEncode) {
  // Characters of one, two, three and four bytes, so pos runs 1, 3, 6, 10.
  std::string s = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  size_t pos = 0;
  EXPECT_EQ(*utf8_decode(s, pos), U'a');
  EXPECT_EQ(*utf8_decode(s, pos), U'\u00e9');
  EXPECT_EQ(*utf8_decode(s, pos), U'\u20ac');
  EXPECT_EQ(*utf8_decode(s, pos), U'\U0001F600');
  EXPECT_EQ(pos, s.size());
  std::string out;
  for (char32_t c : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600'}) utf8_append(out, c);
  EXPECT_EQ(out, s);
}

TEST(Utf8, RejectsInvalid) {
  // In order: an overlong slash, a surrogate, a value above U+10FFFF, a lone continuation byte and
  // a truncated character.
  for (std::string bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x80", "\xe2\x82"}) {
    size_t pos = 0;
    EXPECT_FALSE(utf8_decode(bad, pos)) << bad;
    EXPECT_EQ(pos, 0u);
    EXPECT_FALSE(utf8_valid(bad));
  }
  const std::string rep = "\xef\xbf\xbd";
  // The literal is split because b is a hex digit and would otherwise join the \xff escape.
  EXPECT_EQ(utf8_sanitize("a\xff" "b"), "a" + rep + "b");
  EXPECT_EQ(utf8_sanitize("a\xe2\x82" "b"), "a" + rep + "b");           // cut-off sequence: one
  EXPECT_EQ(utf8_sanitize("\xf0\x9f\x98"), rep);                       // truncated at the end
  EXPECT_EQ(utf8_sanitize("\xed\xa0\x80"), rep + rep + rep);           // surrogate: byte by byte
  EXPECT_EQ(utf8_sanitize("\xc0\xaf"), rep + rep);                      // overlong lead
  EXPECT_EQ(utf8_sanitize("\xe2\x82\xe2\x82\xac"), rep + "\xe2\x82\xac");
}

TEST(Utf8, Boundaries) {
  EXPECT_EQ(utf8_complete_prefix("ab\xe2\x82"), 2u);
  EXPECT_EQ(utf8_complete_prefix("ab\xe2\x82\xac"), 5u);
  EXPECT_EQ(utf8_complete_prefix("\xf0\x9f\x98"), 0u);
  EXPECT_EQ(utf8_complete_prefix(""), 0u);
  // Offset 2 falls inside the character occupying bytes 1 to 3, so it moves back to 1.
  EXPECT_EQ(utf8_floor_boundary("a\xe2\x82\xac", 2), 1u);
  EXPECT_EQ(utf8_floor_boundary("a\xe2\x82\xac", 4), 4u);
}

}  // namespace
}  // namespace torvex

namespace torvex {
namespace {

// A reply printed as its tokens decode: nothing while a character is cut
// (the decoder's U+FFFD at the end) or the rest starts inside one.
TEST(Utf8, FreshTextOfAGrowingReply) {
  const struct {
    const char* what;
    std::string_view text;
    std::size_t handed;
    std::optional<std::string_view> want;
  } cases[] = {
      {"first piece", "Hi", 0, "Hi"},
      {"the rest", "Hi there", 2, " there"},
      {"nothing new", "Hi", 2, std::nullopt},
      {"a cut character", "Hi \xEF\xBF\xBD", 2, std::nullopt},
      {"rest inside a character", "\xC3\xA9t\xC3\xA9", 1, std::nullopt},
      {"rest after a character", "\xC3\xA9t\xC3\xA9", 2, "t\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(utf8_fresh_text(c.text, c.handed), c.want);
  }
}

}  // namespace
}  // namespace torvex

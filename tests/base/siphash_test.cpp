/*
 * Checks a keyed 64-bit hash against fixed values, then checks its incremental form against the
 * one-shot call. The hasher carries state from begin through the writes to finish, so cutting the
 * input differently must not change the result.
 */
#include "base/siphash.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace torvex {
namespace {

// Expected values: CPython 3.11's hash() of the same bytes with
// PYTHONHASHSEED=0 (both keys zero), taken modulo 2^64.
TEST(SipHash13, MatchesCPythonBytesHash) {
  struct Case {
    std::string bytes;
    uint64_t want;
  };
  std::vector<uint8_t> counting(64);
  // Bytes 0 to 63 fill eight whole words and include a zero byte, so the string is built from
  // iterators, not a literal.
  std::iota(counting.begin(), counting.end(), uint8_t{0});
  const Case cases[] = {
      {"a", 4644417185603328019ULL},
      {"abcdefg", 7904145750247929094ULL},   // one short of a word
      {"abcdefgh", 4574395652268504554ULL},  // exactly one word
      {"hello, world", 15533755107840727033ULL},
      {"The quick brown fox jumps over the lazy dog.", 18353264778136852174ULL},
      {std::string(counting.begin(), counting.end()), 8493894268803903686ULL},
      {std::string("key\xff"), 15185746970982771152ULL},
  };
  for (const Case& c : cases) EXPECT_EQ(siphash13(c.bytes), c.want) << c.bytes.size() << " bytes";
}

// Stepping b by three from a varies the middle piece's length modulo 8; empty pieces occur too.
TEST(SipHash13, StreamingEqualsOneShotAtEverySplit) {
  std::string text = "streaming input cut at every position, 41 b";
  const uint64_t whole = siphash13(text);
  for (size_t a = 0; a <= text.size(); ++a) {
    for (size_t b = a; b <= text.size(); b += 3) {
      SipHasher13 h = siphash13_begin();
      siphash13_write(h, std::string_view(text).substr(0, a));
      siphash13_write(h, std::string_view(text).substr(a, b - a));
      siphash13_write(h, std::string_view(text).substr(b));
      ASSERT_EQ(siphash13_finish(h), whole) << a << "," << b;
    }
  }
}

TEST(SipHash13, WordsAreLittleEndianAndKeysMatter) {
  SipHasher13 h = siphash13_begin();
  siphash13_write(h, std::string("z"));
  // After "z" the word straddles a block: seven of its bytes complete the first eight, and 0x08 is
  // left over.
  siphash13_write_u64(h, 0x0807060504030201ULL);
  EXPECT_EQ(siphash13_finish(h), siphash13(std::string("z\x01\x02\x03\x04\x05\x06\x07\x08")));
  EXPECT_NE(siphash13(std::string("a"), 1, 0), siphash13(std::string("a")));
  // Swapping the keys must change the hash.
  EXPECT_NE(siphash13(std::string("a"), 0, 1), siphash13(std::string("a"), 1, 0));
}

}  // namespace
}  // namespace torvex

// The byte-level stand-in characters of byte-pair vocabularies, written out
// here on their own so that tests do not take them from the tokenizer.
#pragma once

#include <string>
#include <string_view>

namespace torvex::fixture {

// The UTF-8 stand-in character of one byte: printable bytes stand for
// themselves, the others take code points from U+0100 on, in byte order.
inline std::string stand_in(unsigned char b) {
  auto printable = [](unsigned x) { return (x >= 0x21 && x <= 0x7e) || (x >= 0xa1 && x <= 0xac) || x >= 0xae; };
  unsigned cp = b;
  if (!printable(b)) {
    unsigned n = 0;
    for (unsigned x = 0; x < b; ++x)
      if (!printable(x)) ++n;
    cp = 0x100 + n;
  }
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else {
    s += static_cast<char>(0xc0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3f));
  }
  return s;
}

// Every byte of `bytes` replaced by its stand-in.
inline std::string stand_in_text(std::string_view bytes) {
  std::string out;
  for (char c : bytes) out += stand_in(static_cast<unsigned char>(c));
  return out;
}

}  // namespace torvex::fixture

// The tokenizer the n-gram text fuzz target and its seeds count with: a
// byte-level vocabulary of the 256 stand-in characters and a few merges.
#pragma once

#include <cstdlib>
#include <string>

#include "base/utf8.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex::seeds {

inline ModelTokenizer ngram_tokenizer() {
  auto kept = [](unsigned x) { return (x >= 0x21 && x <= 0x7E) || (x >= 0xA1 && x <= 0xAC) || x >= 0xAE; };
  TokenizerConfig c;
  c.pre = "qwen2";
  for (unsigned b = 0, extra = 0; b < 256; ++b) {
    std::string s;
    utf8_append(s, kept(b) ? b : 0x100 + extra++);
    c.tokens.push_back(s);
  }
  for (const char* t : {"th", "the", "\xc4\xa0t", "\xc4\xa0th"}) c.tokens.push_back(t);
  c.special_flags.assign(c.tokens.size(), false);
  c.merges = {"t h", "th e", "\xc4\xa0 t", "\xc4\xa0t h"};
  auto t = build_tokenizer(std::move(c));
  if (!t) std::abort();
  return std::move(*t);
}

}  // namespace torvex::seeds

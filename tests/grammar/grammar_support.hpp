// Helpers of the grammar tests: a byte-per-token tokenizer and whole-text
// matching through the decode constraints.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

// Relative, so that test folders without the fixture library can include this.
#include "../support/byte_tokens.hpp"
#include "grammar/constraints.hpp"
#include "grammar/grammar.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex::grammar_test {

using fixture::stand_in;
using fixture::stand_in_text;

// Ids 0..255 are the single bytes, then one token per entry of `extra`
// (given as raw bytes), then the special tokens of `special`, then the stop
// token "<|endoftext|>".
struct FakeTokenizer {
  ModelTokenizer tokenizer;
  std::uint32_t stop_id;
};

inline FakeTokenizer make_tokenizer(const std::vector<std::string>& extra = {},
                                    const std::vector<std::string>& special = {}) {
  TokenizerConfig c;
  c.pre = "qwen2";
  for (unsigned b = 0; b < 256; ++b) c.tokens.push_back(stand_in(static_cast<unsigned char>(b)));
  for (const auto& e : extra) c.tokens.push_back(stand_in_text(e));
  const std::size_t first_special = c.tokens.size();
  for (const auto& sp : special) c.tokens.push_back(sp);
  c.tokens.push_back("<|endoftext|>");
  c.special_flags.assign(c.tokens.size(), false);
  for (std::size_t i = first_special; i < c.tokens.size(); ++i) c.special_flags[i] = true;
  const auto stop = static_cast<std::uint32_t>(c.tokens.size() - 1);
  auto t = build_tokenizer(std::move(c));
  if (!t) ADD_FAILURE() << t.error().full();
  return FakeTokenizer{std::move(*t), stop};
}

// One shared byte-per-token tokenizer.
inline const FakeTokenizer& byte_tokenizer() {
  static const FakeTokenizer* t = new FakeTokenizer(make_tokenizer());
  return *t;
}

inline std::shared_ptr<const Grammar> compile_shared(std::string_view text) {
  auto g = compile_grammar(text);
  EXPECT_TRUE(g) << text << "\n" << g.error().full();
  if (!g) return nullptr;
  return std::make_shared<const Grammar>(std::move(*g));
}

inline DecodeConstraints constraints_for(std::shared_ptr<const Grammar> g, const FakeTokenizer& t = byte_tokenizer()) {
  auto c = build_decode_constraints({}, std::move(g), t.tokenizer);
  EXPECT_TRUE(c && *c);
  return std::move(**c);
}

// Feeds the text one byte token at a time; true when every byte is allowed
// and the stop token is allowed at the end.
inline bool accepts(std::shared_ptr<const Grammar> g, std::string_view text) {
  const FakeTokenizer& t = byte_tokenizer();
  DecodeConstraints c = constraints_for(std::move(g), t);
  for (char ch : text) {
    const auto id = static_cast<std::uint32_t>(static_cast<unsigned char>(ch));
    std::uint64_t budget = kTokenStepBudget;
    if (!token_allowed(c, id, budget)) return false;
    advance_constraints(c, id);
  }
  std::uint64_t budget = kTokenStepBudget;
  return token_allowed(c, t.stop_id, budget);
}

}  // namespace torvex::grammar_test

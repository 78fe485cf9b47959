#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "grammar/constraints.hpp"
#include "grammar/schema.hpp"
#include "grammar_support.hpp"

namespace torvex {
namespace {

using grammar_test::byte_tokenizer;
using grammar_test::compile_shared;
using grammar_test::constraints_for;
using grammar_test::FakeTokenizer;
using grammar_test::make_tokenizer;

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

std::uint32_t byte(unsigned char b) { return b; }

bool allowed(const DecodeConstraints& c, std::uint32_t id) {
  std::uint64_t budget = kTokenStepBudget;
  return token_allowed(c, id, budget);
}

TEST(DecodeConstraints, NothingToConstrainGivesNothing) {
  const auto& t = byte_tokenizer();
  auto c = build_decode_constraints({}, nullptr, t.tokenizer);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->has_value());
}

TEST(DecodeConstraints, BiasEntries) {
  const auto& t = byte_tokenizer();
  const std::uint32_t vocab = static_cast<std::uint32_t>(t.tokenizer.vocab_size());
  {
    const std::vector<BiasEntry> entries = {{std::uint32_t{5}, 1.5f}, {std::string("ab"), -2.0f}};
    auto c = build_decode_constraints(entries, nullptr, t.tokenizer);
    ASSERT_TRUE(c && *c);
    const auto& b = (*c)->biases;
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(b[0].token, 5u);
    EXPECT_EQ(b[0].bias, 1.5f);
    EXPECT_EQ(b[1].token, byte('a'));
    EXPECT_EQ(b[2].token, byte('b'));
    EXPECT_EQ(b[2].bias, -2.0f);
    EXPECT_EQ((*c)->stop_ids, t.tokenizer.stop_ids());
    EXPECT_FALSE((*c)->state);
  }
  {
    const std::vector<BiasEntry> entries = {{std::uint32_t{1}, 1.0f}, {vocab, 1.0f}};
    auto c = build_decode_constraints(entries, nullptr, t.tokenizer);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), fmt::format("logit_bias: {} is not a token id", vocab));
  }
  {
    const std::vector<BiasEntry> entries = {{vocab - 1, 1.0f}};
    EXPECT_TRUE(build_decode_constraints(entries, nullptr, t.tokenizer));
  }
}

TEST(DecodeConstraints, TwoLetterGrammar) {
  const auto& t = byte_tokenizer();
  DecodeConstraints c = constraints_for(compile_shared("root ::= \"ab\""));
  EXPECT_TRUE(allowed(c, byte('a')));
  EXPECT_FALSE(allowed(c, byte('b')));
  EXPECT_FALSE(allowed(c, t.stop_id));
  advance_constraints(c, byte('a'));
  EXPECT_TRUE(allowed(c, byte('b')));
  EXPECT_FALSE(allowed(c, byte('a')));
  EXPECT_FALSE(allowed(c, t.stop_id));
  advance_constraints(c, byte('b'));
  EXPECT_TRUE(allowed(c, t.stop_id));
  for (std::uint32_t id = 0; id < 256; ++id) EXPECT_FALSE(allowed(c, id)) << id;
  // A stop id changes nothing.
  advance_constraints(c, t.stop_id);
  EXPECT_TRUE(allowed(c, t.stop_id));
  // Ids beyond the byte table are rejected.
  EXPECT_FALSE(allowed(c, 1u << 30));
}

TEST(DecodeConstraints, TestsPayWithTheirBudget) {
  // After "a" the stack is one frame: moving past "b" costs two steps.
  DecodeConstraints c = constraints_for(compile_shared("root ::= \"ab\""));
  advance_constraints(c, byte('a'));
  struct Case {
    std::uint64_t budget;
    bool ok;
    std::uint64_t left;
  };
  for (const Case& cs : std::vector<Case>{{0, false, 0}, {1, false, 0}, {2, true, 0}, {5, true, 3}}) {
    // Twice: the second answer comes from what the first one remembered.
    for (int round = 0; round < 2; ++round) {
      std::uint64_t budget = cs.budget;
      EXPECT_EQ(token_allowed(c, byte('b'), budget), cs.ok) << cs.budget;
      EXPECT_EQ(budget, cs.left) << cs.budget;
    }
  }
  // A rejection at the first character costs nothing.
  std::uint64_t budget = 7;
  EXPECT_FALSE(token_allowed(c, byte('x'), budget));
  EXPECT_EQ(budget, 7u);
}

TEST(DecodeConstraints, CharacterSplitAcrossTokens) {
  // é is C3 A9; 😀 is F0 9F 98 80; 中 is E4 B8 AD.
  FakeTokenizer t = make_tokenizer({"a\xc3", "\xa9" "b", "\xf0\x9f", "\x98\x80", "\xe4\xb8\xad"});
  const std::uint32_t a_c3 = 256, a9_b = 257, f0_9f = 258, x98_80 = 259, zhong = 260;
  {
    DecodeConstraints c = constraints_for(compile_shared("root ::= \"é\""), t);
    EXPECT_TRUE(allowed(c, byte(0xc3)));
    advance_constraints(c, byte(0xc3));
    EXPECT_EQ(c.state->pending, "\xc3");
    EXPECT_FALSE(allowed(c, t.stop_id));
    EXPECT_FALSE(allowed(c, byte(0xa8)));  // è
    EXPECT_FALSE(allowed(c, byte('a')));
    EXPECT_TRUE(allowed(c, byte(0xa9)));
    advance_constraints(c, byte(0xa9));
    EXPECT_EQ(c.state->pending, "");
    EXPECT_TRUE(allowed(c, t.stop_id));
  }
  {
    // Tokens whose bytes run across character boundaries.
    DecodeConstraints c = constraints_for(compile_shared("root ::= \"aéb\" \"😀\"+"), t);
    EXPECT_FALSE(allowed(c, a9_b));
    ASSERT_TRUE(allowed(c, a_c3));
    advance_constraints(c, a_c3);
    EXPECT_EQ(c.state->pending, "\xc3");
    ASSERT_TRUE(allowed(c, a9_b));
    advance_constraints(c, a9_b);
    EXPECT_FALSE(allowed(c, t.stop_id));
    EXPECT_FALSE(allowed(c, zhong));
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(allowed(c, f0_9f));
      advance_constraints(c, f0_9f);
      EXPECT_EQ(c.state->pending, "\xf0\x9f");
      EXPECT_FALSE(allowed(c, t.stop_id));
      EXPECT_FALSE(allowed(c, byte(0x99)));  // F0 9F 99 is still possible: 😀 is not
      ASSERT_TRUE(allowed(c, x98_80));
      advance_constraints(c, x98_80);
      EXPECT_TRUE(allowed(c, t.stop_id));
    }
    // One byte at a time works as well.
    for (unsigned char b : {0xf0, 0x9f, 0x98}) {
      ASSERT_TRUE(allowed(c, byte(b)));
      advance_constraints(c, byte(b));
    }
    EXPECT_FALSE(allowed(c, byte(0x81)));
    EXPECT_TRUE(allowed(c, byte(0x80)));
  }
}

TEST(DecodeConstraints, InvalidUtf8IsRejected) {
  // Any character is allowed; only the byte sequences decide.
  DecodeConstraints c = constraints_for(compile_shared("root ::= [^]*"));
  struct Case {
    std::vector<unsigned char> bytes;  // fed one token each; the last one is tested
    bool ok;
  };
  const std::vector<Case> cases = {
      {{0x80}, false},              // continuation byte with nothing pending
      {{0xbf}, false},
      {{0xc0}, false},              // never a lead byte
      {{0xc1}, false},
      {{0xf5}, false},
      {{0xff}, false},
      {{0xc3}, true},
      {{0xe0}, true},
      {{0xe0, 0x80}, false},        // overlong whatever follows
      {{0xe0, 0xa0}, true},
      {{0xf0, 0x80}, false},
      {{0xf4, 0x90}, false},        // beyond U+10FFFF
      {{0xf4, 0x8f}, true},
      {{0xed, 0xa0, 0x80}, false},  // a surrogate
      {{0xc3, 0x41}, false},        // a continuation byte is missing
      {{0xc3, 0xa9}, true},
  };
  for (const Case& cs : cases) {
    DecodeConstraints d = c;
    for (std::size_t i = 0; i + 1 < cs.bytes.size(); ++i) {
      ASSERT_TRUE(allowed(d, cs.bytes[i]));
      advance_constraints(d, cs.bytes[i]);
    }
    EXPECT_EQ(allowed(d, cs.bytes.back()), cs.ok) << std::hex << static_cast<int>(cs.bytes.back());
  }
}

TEST(DecodeConstraints, CutOffCharacterAgainstClasses) {
  struct Case {
    std::string grammar;
    unsigned char lead;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"root ::= \"a\"", 0xc3, false},            // C3 becomes U+00C0..U+00FF
      {"root ::= [\\u00C0-\\u00C5]", 0xc3, true},
      {"root ::= [\\u00FF-\\u0100]", 0xc3, true},
      {"root ::= [\\u0100-\\u0200]", 0xc3, false},
      {"root ::= [^\\x80-\\xFF]", 0xc3, false},   // every completion excluded
      {"root ::= [^\\x80-\\xFE]", 0xc3, true},
      {"root ::= [^\\x80-\\xBF\\xC0-\\xFF]", 0xc3, false},
      {"root ::= [^\\x80-\\xCF\\xD0-\\xFF]", 0xc3, true},  // no single range covers all
      {"root ::= [^\\x80-\\xFF]", 0xc4, true},
      {"root ::= .", 0xf4, true},
  };
  for (const Case& cs : cases) {
    DecodeConstraints c = constraints_for(compile_shared(cs.grammar));
    EXPECT_EQ(allowed(c, cs.lead), cs.ok) << cs.grammar;
  }
}

TEST(DecodeConstraints, DeadEndIsFinal) {
  const auto& t = byte_tokenizer();
  DecodeConstraints c = constraints_for(compile_shared("root ::= \"a\"*"));
  EXPECT_TRUE(allowed(c, t.stop_id));
  advance_constraints(c, byte('b'));
  EXPECT_TRUE(c.state->stacks.empty());
  EXPECT_TRUE(c.state->pending.empty());
  EXPECT_FALSE(allowed(c, t.stop_id));
  EXPECT_FALSE(allowed(c, byte('a')));
  // Pending bytes that are dropped by a dead end.
  DecodeConstraints d = constraints_for(compile_shared("root ::= \"é\""));
  advance_constraints(d, byte(0xc3));
  advance_constraints(d, byte('x'));
  EXPECT_TRUE(d.state->stacks.empty());
  EXPECT_TRUE(d.state->pending.empty());
}

TEST(DecodeConstraints, SpecialTokensOtherThanStopsAreRejected) {
  FakeTokenizer t = make_tokenizer({"x"}, {"<|tool|>"});
  DecodeConstraints c = constraints_for(compile_shared("root ::= [^]*"), t);
  EXPECT_TRUE(allowed(c, 256));
  EXPECT_FALSE(allowed(c, 257));
  EXPECT_TRUE(allowed(c, t.stop_id));
  // Stop ids pass only with nothing pending.
  advance_constraints(c, byte(0xe4));
  EXPECT_FALSE(allowed(c, t.stop_id));
}

TEST(PickToken, GreedyWithoutConstraints) {
  struct Case {
    std::vector<float> scores;
    std::uint32_t pick;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Case> cases = {
      {{1, 3, 3}, 2},
      {{5}, 0},
      {{kNegInf, kNegInf}, 1},
      {{2, nan, 1}, 0},
      {{nan, nan}, 1},
      {{nan, 1, nan}, 1},
  };
  for (const Case& c : cases) {
    std::vector<float> s = c.scores;
    EXPECT_EQ(pick_token(nullptr, s), c.pick);
  }
}

TEST(PickToken, BiasesAndMasking) {
  const auto& t = byte_tokenizer();
  const std::size_t n = t.tokenizer.vocab_size();
  {
    // Biases only: added in order, a token listed twice gets both.
    const std::vector<BiasEntry> entries = {
        {std::uint32_t{3}, 2.0f}, {std::uint32_t{3}, 2.0f}, {std::uint32_t{7}, -100.0f}};
    auto c = build_decode_constraints(entries, nullptr, t.tokenizer);
    ASSERT_TRUE(c && *c);
    std::vector<float> s(n, 0.0f);
    s[7] = 5.0f;
    s[4] = 3.5f;
    EXPECT_EQ(pick_token(&**c, s), 3u);
    EXPECT_EQ(s[3], 4.0f);
    EXPECT_EQ(s[7], -95.0f);
    // A row shorter than a biased id skips that bias.
    std::vector<float> short_row(5, 0.0f);
    EXPECT_EQ(pick_token(&**c, short_row), 3u);
  }
  {
    // The best token is allowed: one test, nothing masked.
    DecodeConstraints c = constraints_for(compile_shared("root ::= [a-c] \"!\""));
    std::vector<float> s(n, 0.0f);
    s[byte('b')] = 2.0f;
    s[byte('z')] = 1.0f;
    EXPECT_EQ(pick_token(&c, s), byte('b'));
    EXPECT_EQ(s[byte('z')], 1.0f);
    EXPECT_EQ(c.state->stacks.size(), 1u);
    // The best token is rejected: the row is masked and the best allowed
    // one is taken and advanced over.
    std::vector<float> s2(n, 0.0f);
    s2[byte('z')] = 9.0f;
    s2[byte('!')] = 1.0f;
    EXPECT_EQ(pick_token(&c, s2), byte('!'));
    EXPECT_EQ(s2[byte('z')], kNegInf);
    EXPECT_EQ(s2[0], kNegInf);
    EXPECT_EQ(s2[byte('!')], 1.0f);
    // Now only the stop token is allowed.
    std::vector<float> s3(n, 1.0f);
    s3[t.stop_id] = 0.5f;
    EXPECT_EQ(pick_token(&c, s3), t.stop_id);
    for (std::size_t i = 0; i + 1 < n; ++i) EXPECT_EQ(s3[i], kNegInf);
  }
  {
    // Every token rejected: all scores minus infinity, the highest id wins.
    DecodeConstraints c = constraints_for(compile_shared("root ::= \"a\""));
    advance_constraints(c, byte('q'));
    std::vector<float> s(n, 0.5f);
    EXPECT_EQ(pick_token(&c, s), n - 1);
    for (float v : s) EXPECT_EQ(v, kNegInf);
  }
  {
    // A score that is not a number is never picked under a grammar.
    DecodeConstraints c = constraints_for(compile_shared("root ::= [a-z]"));
    std::vector<float> s(n, 0.0f);
    s[byte('x')] = std::numeric_limits<float>::quiet_NaN();
    s[byte('y')] = 1.0f;
    EXPECT_EQ(pick_token(&c, s), byte('y'));
    EXPECT_EQ(s[byte('x')], kNegInf);
  }
}

TEST(PickToken, MaskingWithAPendingByte) {
  const auto& t = byte_tokenizer();
  const std::size_t n = t.tokenizer.vocab_size();
  DecodeConstraints c = constraints_for(compile_shared("root ::= (\"é\" | \"è\") \"!\""));
  advance_constraints(c, byte(0xc3));
  std::vector<float> s(n, 1.0f);
  mask_scores(c, s);
  for (std::size_t i = 0; i < n; ++i)
    EXPECT_EQ(s[i] > kNegInf, i == 0xa8 || i == 0xa9) << i;
  // Nothing pending: the same through the first-byte verdicts.
  advance_constraints(c, byte(0xa8));
  std::vector<float> s2(n, 1.0f);
  s2[byte('?')] = kNegInf;
  mask_scores(c, s2);
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(s2[i] > kNegInf, i == byte('!')) << i;
  // Without a grammar nothing is masked.
  DecodeConstraints plain;
  std::vector<float> s3(n, 1.0f);
  mask_scores(plain, s3);
  for (float v : s3) EXPECT_EQ(v, 1.0f);
}

// The memoised matcher of the constraints against match_bytes on a schema
// grammar: same verdicts, same budget use (also with small budgets that
// run out), same states after every advance, along a document written by
// tokens of several bytes.
TEST(DecodeConstraints, MemoAgreesWithPlainMatching) {
  auto schema = json_parse_text(R"({"type":"object","properties":{
      "name":{"type":"string"},"tags":{"type":"array","items":{"enum":["x","y"]}},
      "n":{"type":"integer"},"ok":{"type":"boolean"}},"required":["name"]})");
  ASSERT_TRUE(schema);
  auto text = schema_grammar_text(*schema);
  ASSERT_TRUE(text) << text.error().full();
  auto g = compile_shared(*text);
  ASSERT_TRUE(g);

  std::vector<std::string> extra = {"{\"", "\":", " \"", "\",", "name", "tags", "[\"", "\"]", ", ", "true",
                                    "12", "\xc3", "\xa9", "\xc3\xa9", "\xe4\xb8", "\xad\"", "}\n", "\n  ",
                                    "x\"", "\"x", "\\\"", "\\u00e9"};
  FakeTokenizer t = make_tokenizer(extra);
  DecodeConstraints c = constraints_for(g, t);
  const auto& table = *c.state->token_bytes;
  const std::string doc = "{\"name\": \"caf\xc3\xa9 \xe4\xb8\xad\\\"\", \"tags\": [\"x\", \"y\"], \"ok\": true}";

  std::vector<GrammarStack> stacks = c.state->stacks;
  std::string pending;
  std::size_t pos = 0;
  std::mt19937 rng(7);
  while (pos < doc.size()) {
    // Several rounds, so that remembered whole-token verdicts are met too.
    for (int round = 0; round < 4; ++round)
    for (std::uint32_t id = 0; id < table.size(); ++id) {
      for (std::uint64_t start : {kTokenStepBudget, std::uint64_t{40}, std::uint64_t{6}}) {
        std::uint64_t memo_budget = start;
        std::uint64_t plain_budget = start;
        const bool memo = token_allowed(c, id, memo_budget);
        bool plain = false;
        if (id == t.stop_id) {
          plain = pending.empty() && std::any_of(stacks.begin(), stacks.end(), [](auto& s) { return s.empty(); });
          plain_budget = memo_budget;
        } else if (!table[id].empty()) {
          plain = match_bytes(*g, stacks, pending, table[id], plain_budget).has_value();
        }
        ASSERT_EQ(memo, plain) << "token " << id << " at " << pos << " budget " << start;
        ASSERT_EQ(memo_budget, plain_budget) << "token " << id << " at " << pos;
      }
    }
    // Advance by the longest token that continues the document, sometimes
    // by a single byte.
    std::uint32_t next = static_cast<unsigned char>(doc[pos]);
    if (rng() % 3 != 0)
      for (std::uint32_t id = 256; id < table.size(); ++id)
        if (!table[id].empty() && doc.compare(pos, table[id].size(), table[id]) == 0 &&
            table[id].size() > table[next].size())
          next = id;
    std::uint64_t budget = kTokenStepBudget;
    auto m = match_bytes(*g, stacks, pending, table[next], budget);
    ASSERT_TRUE(m) << "document rejected at " << pos;
    stacks = std::move(m->stacks);
    pending = std::move(m->pending);
    advance_constraints(c, next);
    ASSERT_EQ(c.state->stacks, stacks);
    ASSERT_EQ(c.state->pending, pending);
    pos += table[next].size();
  }
  EXPECT_TRUE(allowed(c, t.stop_id));
}

TEST(DecodeConstraints, CopiesMatchOnTheirOwn) {
  DecodeConstraints c = constraints_for(compile_shared("root ::= \"ab\" | \"ac\""));
  ASSERT_TRUE(allowed(c, byte('a')));
  DecodeConstraints copy = c;
  advance_constraints(c, byte('a'));
  EXPECT_TRUE(allowed(c, byte('b')));
  EXPECT_FALSE(allowed(copy, byte('b')));
  EXPECT_TRUE(allowed(copy, byte('a')));
  advance_constraints(copy, byte('a'));
  advance_constraints(copy, byte('c'));
  EXPECT_TRUE(allowed(copy, byte_tokenizer().stop_id));
  EXPECT_TRUE(allowed(c, byte('c')));
}

}  // namespace
}  // namespace torvex

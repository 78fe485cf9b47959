// The sampler under decode constraints: biases, grammar masks and stop ids,
// with a byte-per-token vocabulary (ids 0..255 are the bytes, 256 the stop).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "../grammar/grammar_support.hpp"
#include "ops/draft.hpp"
#include "ops/sampler.hpp"

namespace torvex {
namespace {

using grammar_test::byte_tokenizer;
using grammar_test::compile_shared;
using grammar_test::constraints_for;

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr std::uint32_t b(char c) { return static_cast<unsigned char>(c); }

// Every other token far below.
std::vector<float> row_with(std::initializer_list<std::pair<char, float>> values) {
  std::vector<float> row(257, -100.0f);
  for (const auto& [c, v] : values) row[b(c)] = v;
  return row;
}

Sampler constrained(const char* grammar, float temp, std::uint64_t seed = 1) {
  Sampler s = default_sampler();
  s.temp = temp;
  s.rng_state = seed_state(seed);
  s.constraints = constraints_for(compile_shared(grammar));
  return s;
}

TEST(SamplerConstraints, GreedyWithBiasAndGrammar) {
  // 'c' is best but refused; the bias lifts 'b' above 'a'.
  Sampler s = constrained(R"(root ::= ("a" | "b") "x")", 0.0f);
  s.constraints->biases = {{b('b'), 3.0f}};
  const auto row = row_with({{'c', 9.0f}, {'a', 2.0f}, {'b', 1.0f}});
  const auto adjusted = penalize_and_mask(s, row).value();
  EXPECT_EQ(adjusted[b('c')], kNegInf);
  EXPECT_EQ(adjusted[b('b')], 4.0f);
  EXPECT_EQ(sample(s, row).value(), b('b'));
  // The grammar moved on: now only 'x', then the stop id.
  EXPECT_EQ(sample(s, row).value(), b('x'));
  EXPECT_EQ(sample(s, row).value(), byte_tokenizer().stop_id);
  EXPECT_EQ(s.history, (std::vector<std::uint64_t>{b('b'), b('x'), byte_tokenizer().stop_id}));
}

TEST(SamplerConstraints, GreedyMasksNothingWhenTheBestIsAllowed) {
  Sampler s = constrained(R"(root ::= [a-z]+)", 0.0f);
  const auto row = row_with({{'q', 5.0f}, {'1', 1.0f}});
  const auto adjusted = penalize_and_mask(s, row).value();
  EXPECT_EQ(adjusted, row);  // '1' is refused but no mask was needed
  // Sampling settles positions with the full mask.
  s.temp = 1.0f;
  EXPECT_EQ(penalize_and_mask(s, row).value()[b('1')], kNegInf);
}

TEST(SamplerConstraints, ConstraintsThatRefuseEveryTokenNameThemselves) {
  // 'a' is the only allowed token but has no weight at all; a bias of minus
  // infinity on every token bans all; a row that is bad before any
  // constraint keeps the logits error.
  std::vector<float> only_z(257, kNegInf);
  only_z[b('z')] = 1.0f;
  std::vector<LogitBias> ban_all;
  for (std::uint32_t t = 0; t < 257; ++t) ban_all.push_back({t, kNegInf});
  const std::vector<float> nans(257, std::numeric_limits<float>::quiet_NaN());
  struct Case {
    const char* grammar;  // null: biases only
    std::vector<LogitBias> biases;
    std::vector<float> row;
    bool constraints_blamed;
  };
  const Case cases[] = {
      {R"(root ::= "a")", {}, only_z, true},
      {nullptr, ban_all, row_with({{'q', 2.0f}}), true},
      {R"(root ::= [a-z])", ban_all, row_with({{'q', 2.0f}}), true},
      {R"(root ::= "a")", {}, nans, false},
  };
  for (const Case& c : cases) {
    for (float temp : {0.0f, 1.0f}) {
      Sampler s = default_sampler();
      s.temp = temp;
      s.constraints = c.grammar ? constraints_for(compile_shared(c.grammar)) : DecodeConstraints{};
      s.constraints->biases = c.biases;
      auto t = sample(s, c.row);
      ASSERT_FALSE(t.has_value()) << (c.grammar ? c.grammar : "biases") << " temp " << temp;
      EXPECT_EQ(t.error().message(), c.constraints_blamed ? std::string(kNoAllowedToken)
                                                          : "the forward pass produced NaN or infinite logits")
          << (c.grammar ? c.grammar : "biases") << " temp " << temp;
      EXPECT_TRUE(s.history.empty());
    }
  }
}

TEST(SamplerConstraints, RefusedDrawIsDrawnAgainFromAllowedTokens) {
  // Nearly all weight on 'z', which the grammar refuses: the first draw
  // lands on 'z' and a second draw (one more generator step) picks among
  // the allowed digits without a further check.
  const auto row = row_with({{'z', 30.0f}, {'1', 1.0f}, {'2', 1.0f}});
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    Sampler s = constrained(R"(root ::= [0-9])", 1.0f, seed);
    std::uint64_t expect_state = s.rng_state;
    xorshift_next(expect_state);
    xorshift_next(expect_state);
    const std::uint32_t t = sample(s, row).value();
    EXPECT_TRUE(t == b('1') || t == b('2')) << t;
    EXPECT_EQ(s.rng_state, expect_state);
  }
  // An allowed first draw costs one step.
  Sampler s = constrained(R"(root ::= [a-z])", 1.0f, 3);
  std::uint64_t expect_state = s.rng_state;
  xorshift_next(expect_state);
  EXPECT_EQ(sample(s, row).value(), b('z'));
  EXPECT_EQ(s.rng_state, expect_state);
}

TEST(SamplerConstraints, BiasesWithoutGrammarInSampling) {
  Sampler s = default_sampler();
  s.temp = 1.0f;
  s.top_k = 1;
  DecodeConstraints c;
  c.biases = {{0, kNegInf}, {2, 0.5f}, {99, 1.0f}};  // id past the row ignored
  s.constraints = std::move(c);
  const std::vector<float> row = {5.0f, 1.0f, 0.8f};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(sample(s, row).value(), 2u);
}

TEST(SamplerConstraints, StopIdOnlyWhenTheGrammarIsComplete) {
  Sampler s = constrained(R"(root ::= "ab")", 0.0f);
  const std::uint32_t stop = byte_tokenizer().stop_id;
  auto row = row_with({{'a', 1.0f}, {'b', 0.5f}});
  row[stop] = 10.0f;
  EXPECT_EQ(sample(s, row).value(), b('a'));
  EXPECT_EQ(sample(s, row).value(), b('b'));
  EXPECT_EQ(sample(s, row).value(), stop);
}

TEST(SamplerConstraints, VerifiersReplaceARefusedDraftToken) {
  const auto row = row_with({{'z', 3.0f}, {'1', 1.0f}, {'2', 1.0f}});
  Sampler s = constrained(R"(root ::= [0-9]+)", 1.0f, 8);
  for (int i = 0; i < 20; ++i) {
    const DraftVerdict v = verify_draft_token(s, row, b('z')).value();
    ASSERT_FALSE(v.accept);
    ASSERT_TRUE(v.token == b('1') || v.token == b('2'));
    const DraftVerdict r = verify_draft_residual(s, row, b('z'), {{b('z'), 1.0f}}).value();
    ASSERT_FALSE(r.accept);
    ASSERT_TRUE(r.token == b('1') || r.token == b('2'));
  }
  // An allowed draft with all the main mass is accepted and advances the grammar.
  Sampler t = constrained(R"(root ::= "7" "8")", 1.0f, 8);
  const auto sevens = row_with({{'7', 50.0f}});
  EXPECT_TRUE(verify_draft_token(t, sevens, b('7')).value().accept);
  const DraftVerdict next = verify_draft_token(t, sevens, b('7')).value();
  EXPECT_FALSE(next.accept);
  EXPECT_EQ(next.token, b('8'));
}

}  // namespace
}  // namespace torvex

#include "ops/sampler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace torvex {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

std::vector<std::uint32_t> draws(Sampler s, std::span<const float> logits, int n) {
  std::vector<std::uint32_t> out;
  for (int i = 0; i < n; ++i) out.push_back(sample(s, logits).value());
  return out;
}

std::vector<std::uint64_t> tokens_of(const std::vector<Candidate>& c) {
  std::vector<std::uint64_t> t;
  for (const Candidate& x : c) t.push_back(x.token);
  return t;
}

// The constants below come from tests/ops/sampler_reference.py, a separate
// float32 model of the generator, the candidate set and the draw.
TEST(Sampler, GeneratorStreamAndSeeding) {
  EXPECT_EQ(seed_state(42), 0xf519f86ee2385b73ull);
  EXPECT_EQ(seed_state(0), 1u);
  std::uint64_t x = 1;
  EXPECT_EQ(xorshift_next(x), 0x40822041ull);
  EXPECT_EQ(xorshift_next(x), 0x100041060c011441ull);
  EXPECT_EQ(xorshift_next(x), 0x9b1e842f6e862629ull);
  EXPECT_EQ(x, 0x9b1e842f6e862629ull);
  x = seed_state(42);
  EXPECT_EQ(xorshift_next(x), 0xd3437968948e9705ull);
  EXPECT_EQ(xorshift_next(x), 0xd34bdeeb6234eb6bull);
  EXPECT_EQ(xorshift_next(x), 0x9656d686d45d387dull);
}

TEST(Sampler, SeededDrawsFollowTheReference) {
  const std::vector<float> logits = {1.0f, 2.0f, 0.5f, 3.0f, -1.0f};
  struct Case {
    float temp;
    std::uint64_t top_k;
    std::uint64_t seed;
    std::vector<std::uint32_t> expect;
  };
  const Case cases[] = {
      {0.7f, 0, 7, {0, 1, 3, 3, 3, 3, 3, 3, 3, 3, 1, 1}},
      {1.5f, 3, 123, {1, 3, 1, 1, 1, 3, 1, 3, 3, 0, 3, 3}},
  };
  for (const Case& c : cases) {
    Sampler s = default_sampler();
    s.temp = c.temp;
    s.top_k = c.top_k;
    s.rng_state = seed_state(c.seed);
    const std::uint64_t start = s.rng_state;
    EXPECT_EQ(draws(s, logits, 12), c.expect) << "temp " << c.temp;
    // Same seed, same settings, same row: the same stream again.
    Sampler again = default_sampler();
    again.temp = c.temp;
    again.top_k = c.top_k;
    again.rng_state = start;
    EXPECT_EQ(draws(again, logits, 12), c.expect);
  }
  Sampler s = default_sampler();
  s.temp = 0.7f;
  const auto cand = build_candidates(s, logits);
  ASSERT_EQ(tokens_of(cand), (std::vector<std::uint64_t>{3, 1, 0, 2, 4}));
  EXPECT_FLOAT_EQ(cand[0].weight, 1.0f);
  EXPECT_NEAR(cand[1].weight, 0.23965102f, 1e-7);
  EXPECT_NEAR(cand[4].weight, 0.0032985054f, 1e-9);
}

TEST(Sampler, DrawWalksTheCumulativeWeights) {
  // u = (x >> 40) / 2^24 of the first step from state 1 is tiny: the first
  // candidate; the step from seed_state(42) gives u ~ 0.825.
  const std::vector<Candidate> list = {{4, 0.5f}, {9, 0.3f}, {2, 0.2f}};
  Sampler s = default_sampler();
  EXPECT_EQ(draw_candidate(s, list).token, 4u);
  EXPECT_EQ(s.rng_state, 0x40822041ull);
  s.rng_state = seed_state(42);
  EXPECT_EQ(draw_candidate(s, list).token, 2u);
  // A walk that never goes below zero (rounding) returns the last one.
  const std::vector<Candidate> zero = {{1, 0.0f}, {5, 0.0f}};
  EXPECT_EQ(draw_candidate(s, zero).token, 5u);
}

TEST(Sampler, TotalOrderKeys) {
  const float ordered[] = {-kNaN, -kInf, -1.0f, -0.0f, 0.0f, 1e-30f, 1.0f, kInf, kNaN};
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i)
    EXPECT_LT(total_order_key(ordered[i]), total_order_key(ordered[i + 1])) << i;
}

TEST(Sampler, GreedyPicks) {
  struct Case {
    std::vector<float> logits;
    std::optional<std::uint32_t> expect;  // none: the error
  };
  std::vector<float> ten(10, 0.0f);
  ten[5] = 2.0f;
  ten[9] = 2.0f;
  const Case cases[] = {
      {{1.0f, 1.0f, 1.0f, 1.0f}, 0},
      {ten, 5},
      {{0.5f, kNaN, 3.0f}, std::nullopt},     // positive NaN is the maximum
      {{0.5f, -kNaN, -3.0f}, 0},              // negative NaN loses to all
      {{-kInf, -kInf}, std::nullopt},
      {{1.0f, kInf}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    Sampler s = default_sampler();
    auto t = sample(s, c.logits);
    if (c.expect) {
      ASSERT_TRUE(t.has_value());
      EXPECT_EQ(*t, *c.expect);
      EXPECT_EQ(s.history, (std::vector<std::uint64_t>{*c.expect}));
    } else {
      ASSERT_FALSE(t.has_value());
      EXPECT_EQ(t.error().message(), "the forward pass produced NaN or infinite logits");
      EXPECT_TRUE(s.history.empty());
    }
  }
  EXPECT_EQ(host_argmax({}), 0u);
}

TEST(Sampler, WindowPenalties) {
  struct Case {
    const char* what;
    float repeat, presence, frequency;
    std::int32_t last_n;
    std::vector<std::uint64_t> history;
    std::vector<float> logits;
    std::optional<std::vector<float>> expect;  // none: no copy
  };
  const Case cases[] = {
      {"repeat divides positive", 1.2f, 0, 0, 64, {0}, {2.4f, 1.0f}, std::vector<float>{2.4f / 1.2f, 1.0f}},
      {"repeat multiplies negative", 1.2f, 0, 0, 64, {0}, {-1.0f, 1.0f}, std::vector<float>{-1.0f * 1.2f, 1.0f}},
      {"repeat leaves zero", 1.2f, 0, 0, 64, {0}, {0.0f, 1.0f}, std::vector<float>{0.0f, 1.0f}},
      {"presence once, frequency per count", 1.0f, 0.5f, 0.25f, 64, {7, 7, 7}, std::vector<float>(8, 3.0f),
       std::vector<float>{3, 3, 3, 3, 3, 3, 3, 1.75f}},
      {"window 0 is off", 1.0f, 0.5f, 0.25f, 0, {1, 1}, {1.0f, 1.0f}, std::nullopt},
      {"no penalty set", 1.0f, 0, 0, 64, {1, 1}, {1.0f, 1.0f}, std::nullopt},
      {"window holds the last n", 1.0f, 1.0f, 0, 2, {0, 1, 2}, {5, 5, 5}, std::vector<float>{5, 4, 4}},
      {"negative window is all", 1.0f, 1.0f, 0, -1, {0, 1, 2}, {5, 5, 5}, std::vector<float>{4, 4, 4}},
      {"ids past the row are skipped", 1.0f, 1.0f, 0, 64, {9}, {5, 5}, std::vector<float>{5, 5}},
      {"empty history", 1.3f, 1.0f, 1.0f, 64, {}, {5, 5}, std::nullopt},
  };
  for (const Case& c : cases) {
    Sampler s = default_sampler();
    s.repeat_penalty = c.repeat;
    s.presence_penalty = c.presence;
    s.frequency_penalty = c.frequency;
    s.penalty_last_n = c.last_n;
    s.history = c.history;
    const auto out = apply_penalties(s, c.logits);
    ASSERT_EQ(out.has_value(), c.expect.has_value()) << c.what;
    if (out) {
      EXPECT_EQ(*out, *c.expect) << c.what;
    }
  }
}

TEST(Sampler, DryPenalties) {
  enum : std::uint64_t { A = 1, B = 2, C = 3, D = 4, X = 9 };
  struct Case {
    const char* what;
    std::vector<std::uint64_t> history;
    std::uint64_t allowed;
    std::vector<std::uint8_t> breakers;
    std::map<std::uint64_t, float> expect;
  };
  // Multiplier 0.8, base 2.
  const Case cases[] = {
      {"A B C A B: C gets the plain amount", {A, B, C, A, B}, 2, {}, {{C, 0.8f}}},
      {"allowed 3 leaves a repeat of 2 alone", {A, B, C, A, B}, 3, {}, {}},
      {"allowed 0 acts as 1", {A, B, C, A, B}, 0, {}, {{C, 0.8f * 2.0f}}},
      {"a longer repeat grows the amount", {A, B, C, D, A, B, C}, 2, {}, {{D, 0.8f * 2.0f}}},
      {"the last token is a breaker", {A, B, C, A, B}, 1, {0, 0, 1}, {}},
      {"a breaker inside ends the match", {A, B, C, A, B, C}, 1, {0, 1}, {{A, 0.8f * 2.0f}}},
      {"one amount per follower", {A, B, C, X, B, D, A, B}, 1, {}, {{C, 0.8f * 2.0f}, {D, 0.8f}}},
      {"the longest match per follower", {A, B, C, X, B, C, A, B}, 1, {}, {{C, 0.8f * 2.0f}}},
      {"a match at the start has length 1", {B, C, B}, 1, {}, {{C, 0.8f}}},
      {"one token is too short", {A}, 1, {}, {}},
  };
  for (const Case& c : cases) {
    Sampler s = default_sampler();
    s.dry_multiplier = 0.8f;
    s.dry_base = 2.0f;
    s.dry_allowed_length = c.allowed;
    s.history = c.history;
    if (!c.breakers.empty()) s.dry_breakers = std::make_shared<const std::vector<std::uint8_t>>(c.breakers);
    std::map<std::uint64_t, float> got;
    for (const auto& [t, amount] : dry_penalties(s)) got[t] = amount;
    ASSERT_EQ(got.size(), c.expect.size()) << c.what;
    for (const auto& [t, amount] : c.expect) EXPECT_FLOAT_EQ(got[t], amount) << c.what << " token " << t;
  }

  // The amount reaches the logits; DRY off when the multiplier is 0.
  Sampler s = default_sampler();
  s.dry_multiplier = 0.8f;
  s.history = {A, B, C, A, B};
  const std::vector<float> row(5, 1.0f);
  const auto out = apply_penalties(s, row);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, (std::vector<float>{1, 1, 1, 1.0f - 0.8f, 1}));
  s.dry_multiplier = 0.0f;
  EXPECT_FALSE(apply_penalties(s, row).has_value());
}

TEST(Sampler, DryLooksAtTheLast4096Tokens) {
  Sampler s = default_sampler();
  s.dry_multiplier = 1.0f;
  s.dry_allowed_length = 1;
  s.history = {5, 6};  // 5 followed by 6, then far away
  for (int i = 0; i < 4096; ++i) s.history.push_back(7 + (i % 2));
  s.history.push_back(5);
  // The 5 6 pair lies outside the window: only 7/8 followers count.
  for (const auto& [t, amount] : dry_penalties(s)) EXPECT_NE(t, 6u);
  // Repeats cap at length 64.
  Sampler r = default_sampler();
  r.dry_multiplier = 1.0f;
  r.dry_base = 2.0f;
  r.dry_allowed_length = 1;
  for (int i = 0; i < 200; ++i) r.history.push_back(3);
  const auto list = dry_penalties(r);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FLOAT_EQ(list[0].second, std::pow(2.0f, 63.0f));
}

TEST(Sampler, CandidateCuts) {
  const std::vector<float> logits = {1.0f, 3.0f, 3.0f, 2.0f, -30.0f};
  struct Case {
    const char* what;
    float temp;
    std::uint64_t top_k;
    float top_p, min_p;
    std::vector<std::uint64_t> expect;
  };
  const Case cases[] = {
      {"all but the far one, ties by id", 1.0f, 0, 1.0f, 0, {1, 2, 3, 0}},
      {"top_k 1", 1.0f, 1, 1.0f, 0, {1}},
      {"top_k past the size", 1.0f, 10, 1.0f, 0, {1, 2, 3, 0}},
      {"top_p 0 keeps the first", 1.0f, 0, 0.0f, 0, {1}},
      {"top_p stops where the sum reaches it", 1.0f, 0, 0.6f, 0, {1, 2}},
      {"min_p 1 keeps the maxima", 1.0f, 0, 1.0f, 1.0f, {1, 2}},
      {"min_p above 1 keeps nothing", 1.0f, 0, 1.0f, 1.5f, {}},
      {"min_p relative before temperature", 0.5f, 0, 1.0f, 0.3f, {1, 2, 3}},
      {"a low temperature drops far tokens", 0.04f, 0, 1.0f, 0, {1, 2}},
  };
  for (const Case& c : cases) {
    Sampler s = default_sampler();
    s.temp = c.temp;
    s.top_k = c.top_k;
    s.top_p = c.top_p;
    s.min_p = c.min_p;
    EXPECT_EQ(tokens_of(build_candidates(s, logits)), c.expect) << c.what;
  }

  Sampler s = default_sampler();
  s.temp = 1.0f;
  EXPECT_TRUE(build_candidates(s, std::vector<float>{kNaN, kNaN}).empty());
  EXPECT_TRUE(build_candidates(s, std::vector<float>{1.0f, kInf}).empty());
  EXPECT_TRUE(build_candidates(s, std::vector<float>{}).empty());
  EXPECT_EQ(tokens_of(build_candidates(s, std::vector<float>{kNaN, 2.0f, -kInf})),
            (std::vector<std::uint64_t>{1}));

  // Sampling with nothing left is the error, and nothing is recorded.
  s.min_p = 1.5f;
  auto t = sample(s, logits);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(), "the forward pass produced NaN or infinite logits");
  EXPECT_TRUE(s.history.empty());
  s.min_p = 0.0f;
  EXPECT_FALSE(sample(s, std::vector<float>{kNaN, kNaN}).has_value());
}

TEST(Sampler, PenaltiesChangeSampledTokens) {
  // A presence penalty that pushes token 0 below token 1 makes the greedy
  // pick and the sampled candidates follow the adjusted row.
  Sampler s = default_sampler();
  s.presence_penalty = 2.0f;
  const std::vector<float> logits = {3.0f, 2.0f, 0.0f};
  EXPECT_EQ(sample(s, logits).value(), 0u);
  EXPECT_EQ(sample(s, logits).value(), 1u);
  EXPECT_EQ(s.history, (std::vector<std::uint64_t>{0, 1}));
  s.temp = 1.0f;
  s.top_k = 1;
  s.history = {0};
  EXPECT_EQ(sample(s, logits).value(), 1u);
}

TEST(Sampler, ExemptSpan) {
  const std::uint64_t open = 10, close = 11;
  Sampler s = default_sampler();
  s.exempt_span = std::pair{open, close};
  s.presence_penalty = 100.0f;
  std::vector<float> row(12, 0.0f);
  auto pick = [&](std::uint32_t t) {
    std::vector<float> r = row;
    r[t] = 1.0f;
    return sample(s, r).value();
  };
  EXPECT_EQ(pick(3), 3u);
  EXPECT_EQ(pick(open), open);
  EXPECT_TRUE(s.in_exempt_span);
  // Inside the span token 3 is not penalised and nothing is recorded.
  EXPECT_FALSE(apply_penalties(s, row).has_value());
  EXPECT_EQ(pick(3), 3u);
  EXPECT_EQ(pick(4), 4u);
  EXPECT_EQ(pick(close), close);
  EXPECT_FALSE(s.in_exempt_span);
  EXPECT_EQ(s.history, (std::vector<std::uint64_t>{3}));
  // Outside again the penalty applies.
  const auto out = apply_penalties(s, row);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ((*out)[3], -100.0f);
}

TEST(Sampler, SampleOrArgmax) {
  const std::vector<float> logits = {0.0f, 5.0f, 1.0f};
  Sampler s = default_sampler();
  s.temp = 1.0f;
  s.min_p = 2.0f;  // sampling fails: falls back to the arg max
  EXPECT_EQ(sample_or_argmax(false, s, logits), 1u);
  EXPECT_TRUE(s.history.empty());
  s.min_p = 0.0f;
  s.presence_penalty = 100.0f;
  s.history = {1};
  EXPECT_EQ(sample_or_argmax(true, s, logits), 1u);  // greedy ignores penalties
}

TEST(Sampler, Defaults) {
  const Sampler s = default_sampler();
  EXPECT_EQ(s.top_k, 0u);
  EXPECT_EQ(s.temp, 0.0f);
  EXPECT_EQ(s.top_p, 1.0f);
  EXPECT_EQ(s.min_p, 0.0f);
  EXPECT_EQ(s.repeat_penalty, 1.0f);
  EXPECT_EQ(s.penalty_last_n, 64);
  EXPECT_EQ(s.dry_multiplier, 0.0f);
  EXPECT_EQ(s.dry_base, 1.75f);
  EXPECT_EQ(s.dry_allowed_length, 2u);
  EXPECT_EQ(s.rng_state, 1u);
  EXPECT_FALSE(s.exempt_span.has_value());
  EXPECT_FALSE(s.dry_breakers);
}

}  // namespace
}  // namespace torvex

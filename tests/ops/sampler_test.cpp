#include "ops/sampler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <functional>
#include <map>
#include <memory>

#include "base/pool.hpp"
#include "support/alloc_counter.hpp"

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

// The weights' exponential gives std::exp's bits for every exponent a
// candidate can have: every 61st float of [-21, 0] and the ends, one at a
// time and eight at a time (with a ragged end).
TEST(Sampler, WeightExponentialMatchesTheLibrary) {
  std::vector<float> in = {0.0f, -0.0f, -20.0f, -21.0f, -1e-45f, -0x1p-126f, -0.5f, -1.0f};
  for (std::uint32_t b = std::bit_cast<std::uint32_t>(-0.0f); b <= std::bit_cast<std::uint32_t>(-21.0f); b += 61)
    in.push_back(std::bit_cast<float>(b));
  in.push_back(-3.0f);  // a ragged end for the eight-wide pass
  std::vector<float> out(in.size());
  weight_exps(in.data(), out.data(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const std::uint32_t want = std::bit_cast<std::uint32_t>(std::exp(in[i]));
    ASSERT_EQ(std::bit_cast<std::uint32_t>(weight_exp(in[i])), want) << std::hexfloat << in[i];
    ASSERT_EQ(std::bit_cast<std::uint32_t>(out[i]), want) << std::hexfloat << in[i];
  }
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

// ---- Whole-vocabulary rows: the fast candidate set against the plain
// definition, and seeded token streams pinned to the sampler's outputs.

constexpr std::size_t kVocab = 151936;

float unit(std::uint64_t& state) { return static_cast<float>(xorshift_next(state) >> 40) * 0x1p-24f; }

// Logits spread evenly over [-8, 8] (a model that has not learnt much: most
// of the vocabulary survives the floor).
std::vector<float> flat_row(std::uint64_t seed) {
  std::uint64_t st = seed_state(seed);
  std::vector<float> v(kVocab);
  for (float& x : v) x = unit(st) * 16.0f - 8.0f;
  return v;
}

// A trained model's shape: the bulk far below a few dozen likely tokens.
std::vector<float> peaky_row(std::uint64_t seed) {
  std::uint64_t st = seed_state(seed);
  std::vector<float> v(kVocab);
  for (float& x : v) x = unit(st) * 6.0f - 12.0f;
  for (std::size_t i = 0; i < 60; ++i) v[(i * 3001 + seed) % kVocab] = 2.0f + unit(st) * 8.0f;
  return v;
}

// A row from random weights: every logit within a few units of the rest
// (a sum of uniforms, a bell about 1.2 wide), so the whole vocabulary
// survives the floor and the head of the row is most of it.
std::vector<float> narrow_row(std::uint64_t seed) {
  std::uint64_t st = seed_state(seed);
  std::vector<float> v(kVocab);
  for (float& x : v) x = (unit(st) + unit(st) + unit(st) + unit(st) - 2.0f) * 2.0f;
  return v;
}

// Logits on a coarse grid: many equal weights, so ties by id decide.
std::vector<float> tied_row(std::uint64_t seed) {
  std::uint64_t st = seed_state(seed);
  std::vector<float> v(kVocab);
  for (float& x : v) x = std::floor(unit(st) * 12.0f) * 0.5f - 4.0f;
  return v;
}

// Every 16th logit far above the rest, which lie well inside the floor: a
// row whose sampled logits overstate its weight sum, so that a list cut to
// the best weights has to be taken up again whole.
std::vector<float> striped_row(std::uint64_t seed) {
  std::uint64_t st = seed_state(seed);
  std::vector<float> v(kVocab);
  for (std::size_t i = 0; i < kVocab; ++i) v[i] = i % 16 == 0 ? 5.5f + unit(st) * 0.1f : -1.0f + unit(st) * 0.5f;
  v[7] = 10.0f;
  return v;
}

// The candidate set as defined: every survivor weighted, one full sort,
// the top_k and top_p cuts over the sorted list, then the min_p floor.
std::vector<Candidate> plain_candidates(const Sampler& s, std::span<const float> logits) {
  float m = -kInf;
  for (float x : logits)
    if (!std::isnan(x) && x > m) m = x;
  std::vector<Candidate> list;
  for (std::size_t i = 0; i < logits.size(); ++i) {
    const float x = logits[i];
    if (!(x >= m + s.temp * -21.0f)) continue;
    const float e = (x - m) / s.temp;
    if (e > -20.0f) list.push_back(Candidate{i, std::exp(e)});
  }
  std::sort(list.begin(), list.end(), [](const Candidate& a, const Candidate& b) {
    return a.weight != b.weight ? a.weight > b.weight : a.token < b.token;
  });
  std::size_t n = list.size();
  if (s.top_k > 0 && s.top_k < n) n = static_cast<std::size_t>(s.top_k);
  if (n > 0) {
    float total = 0.0f;
    for (std::size_t i = 0; i < n; ++i) total += list[i].weight;
    float run = 0.0f;
    for (std::size_t k = 0; k < n; ++k) {
      run += list[k].weight;
      if (run >= total * s.top_p) {
        n = k + 1;
        break;
      }
    }
  }
  list.resize(n);
  if (s.min_p > 0.0f) {
    const float tau = std::pow(s.min_p, 1.0f / s.temp);
    std::erase_if(list, [tau](const Candidate& c) { return !(c.weight >= tau); });
  }
  return list;
}

struct Settings {
  float temp;
  std::uint64_t top_k;
  float top_p, min_p;
};

TEST(Sampler, CandidatesOverAWholeVocabularyMatchThePlainDefinition) {
  const Settings settings[] = {
      {0.7f, 0, 1.0f, 0.0f},    {1.0f, 40, 1.0f, 0.0f},    {0.8f, 0, 0.9f, 0.0f},  {0.7f, 0, 1.0f, 0.05f},
      {1.2f, 100, 0.95f, 0.02f}, {0.5f, 1, 1.0f, 0.0f},    {2.0f, 0, 0.5f, 0.0f},  {0.3f, 0, 1.0f, 0.1f},
      {1.0f, 5000, 0.99f, 0.0f}, {0.05f, 0, 1.0f, 0.0f},   {1.0f, 0, 1.0f, 1e-6f}, {0.9f, 20, 0.0f, 0.0f},
  };
  const std::vector<float> rows[] = {flat_row(1), peaky_row(2), tied_row(3), striped_row(4)};
  for (std::size_t r = 0; r < std::size(rows); ++r) {
    for (const Settings& c : settings) {
      Sampler s = default_sampler();
      s.temp = c.temp;
      s.top_k = c.top_k;
      s.top_p = c.top_p;
      s.min_p = c.min_p;
      const std::vector<Candidate> want = plain_candidates(s, rows[r]);
      const std::vector<Candidate> got = build_candidates(s, rows[r]);
      ASSERT_EQ(got.size(), want.size()) << "row " << r << " temp " << c.temp << " top_k " << c.top_k;
      for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].token, want[i].token) << "row " << r << " temp " << c.temp << " at " << i;
        ASSERT_EQ(got[i].weight, want[i].weight) << "row " << r << " temp " << c.temp << " at " << i;
      }
    }
  }
}

// Random rows and settings against the plain definition, on one thread and
// on eight (the row cut into parts): rows of every shape the ordering meets
// (spread and narrow normal rows, many equal weights, a band so narrow that
// most weights share their leading bits, a few NaN and infinite entries),
// sizes on both sides of the split into parts.
TEST(Sampler, RandomRowsAndSettingsMatchThePlainDefinition) {
  std::uint64_t st = seed_state(4242);
  const auto pick = [&st](std::size_t n) { return static_cast<std::size_t>(xorshift_next(st) % n); };
  for (int round = 0; round < 48; ++round) {
    const std::size_t size = pick(3) == 0 ? 1000 + pick(15000) : 16384 + pick(kVocab - 16384);
    std::vector<float> row(size);
    const int shape = round % 6;
    const float scale = 0.3f + 6.0f * unit(st), base = 2.0f + 3.0f * unit(st);
    for (float& x : row) {
      const float u = unit(st), w = unit(st);
      switch (shape) {
        case 0: x = scale * std::sqrt(-2.0f * std::log(u + 0x1p-25f)) * std::cos(6.2831853f * w); break;
        case 1: x = (u * 2.0f - 1.0f) * scale; break;
        case 2: x = std::floor(u * 8.0f) * 0.25f; break;
        case 3: x = base + u * 1e-4f; break;  // one band of weights
        case 4: x = u < 0.001f ? base + 6.0f * w : -4.0f + u; break;
        default: x = 1.5f; break;  // every weight equal
      }
    }
    if (round % 5 == 4) {
      row[pick(size)] = std::numeric_limits<float>::quiet_NaN();
      row[pick(size)] = -kInf;
    }
    Sampler s = default_sampler();
    const float temps[] = {0.05f, 0.3f, 0.7f, 1.0f, 1.6f};
    s.temp = temps[pick(5)];
    s.top_k = pick(3) == 0 ? 1 + pick(5000) : 0;
    s.top_p = pick(3) == 0 ? 0.5f + 0.5f * unit(st) : 1.0f;
    s.min_p = pick(4) == 0 ? 0.2f * unit(st) : 0.0f;
    const std::vector<Candidate> want = plain_candidates(s, row);
    for (std::size_t threads : {1u, 8u}) {
      set_pool_threads(threads);
      const std::vector<Candidate> got = build_candidates(s, row);
      set_pool_threads(0);
      SCOPED_TRACE(::testing::Message() << "round " << round << " shape " << shape << " size " << size << " temp "
                                        << s.temp << " top_k " << s.top_k << " top_p " << s.top_p << " min_p "
                                        << s.min_p << " threads " << threads);
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].token, want[i].token) << "at " << i;
        ASSERT_EQ(got[i].weight, want[i].weight) << "at " << i;
      }
    }
  }
}

// Draws over whole rows against the plain definition (every survivor
// weighted and sorted, the sums and the walk in list order), 32 seeds per
// row: rows whose mass is spread (draws deep in the list), rows of equal
// weights and of weights in one narrow band, with top_p and min_p cuts.
TEST(Sampler, DrawsOverWholeRowsMatchThePlainDefinition) {
  std::uint64_t st = seed_state(777);
  const auto pick = [&st](std::size_t n) { return static_cast<std::size_t>(xorshift_next(st) % n); };
  for (int round = 0; round < 24; ++round) {
    const std::size_t size = 16384 + pick(kVocab - 16384);
    std::vector<float> row(size);
    const int shape = round % 4;
    for (float& x : row) {
      const float u = unit(st), w = unit(st);
      switch (shape) {
        case 0: x = 3.0f * std::sqrt(-2.0f * std::log(u + 0x1p-25f)) * std::cos(6.2831853f * w); break;
        case 1: x = u * 16.0f - 8.0f; break;
        case 2: x = std::floor(u * 40.0f) * 0.125f; break;
        default: x = 2.0f + u * 1e-3f; break;
      }
    }
    Sampler s = default_sampler();
    const float temps[] = {0.3f, 0.7f, 1.0f, 1.6f, 3.0f};
    s.temp = temps[pick(5)];
    s.top_p = pick(3) == 0 ? 0.3f + 0.7f * unit(st) : 1.0f;
    s.min_p = pick(4) == 0 ? 0.01f * unit(st) : 0.0f;
    const std::vector<Candidate> want = plain_candidates(s, row);
    ASSERT_FALSE(want.empty());
    for (int seed = 0; seed < 32; ++seed) {
      s.rng_state = seed_state(static_cast<std::uint64_t>(round * 100 + seed));
      Sampler plain = s;
      const std::uint64_t expect = draw_candidate(plain, want).token;
      ASSERT_EQ(sample(s, row).value(), expect) << "round " << round << " shape " << shape << " size " << size
                                                << " temp " << s.temp << " top_p " << s.top_p << " min_p " << s.min_p
                                                << " seed " << seed;
      ASSERT_EQ(s.rng_state, plain.rng_state);
      s.history.clear();
    }
  }
}

// A row's summary as its writer makes it: the largest value (NaNs
// ignored) and every 32nd logit, into `samples`.
RowSummary plain_summary(std::span<const float> row, std::vector<float>& samples) {
  samples.clear();
  float m = -kInf;
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (row[i] > m) m = row[i];
    if (i % kRowSampleStride == 0) samples.push_back(row[i]);
  }
  return RowSummary{m, samples};
}

// Draws against the plain definition on pools of 1, 3 and 8 threads, a
// table of row shapes by settings, 12 seeds each: the bell of an untrained
// model's row (every entry survives, top_p keeps most of them: the draw's
// sums and walk go through the planned grids of the bucketed list), a wider
// bell, an even spread, a coarse grid of equal weights, one narrow band, and
// a trained model's few likely tokens. Each draw also from the row's
// summary (its writer's largest value and samples): the same token.
TEST(Sampler, DrawsMatchThePlainDefinitionOnEveryPool) {
  const auto bell = [](float spread) {
    return [spread](std::uint64_t& st) {
      const float u = unit(st), w = unit(st);
      return spread * std::sqrt(-2.0f * std::log(u + 0x1p-25f)) * std::cos(6.2831853f * w);
    };
  };
  struct Shape {
    const char* what;
    std::function<float(std::uint64_t&)> logit;
  };
  const Shape shapes[] = {
      {"untrained bell", bell(0.92f)},
      {"wide bell", bell(3.0f)},
      {"even", [](std::uint64_t& st) { return unit(st) * 16.0f - 8.0f; }},
      {"coarse grid", [](std::uint64_t& st) { return std::floor(unit(st) * 24.0f) * 0.25f; }},
      {"narrow band", [](std::uint64_t& st) { return 2.0f + unit(st) * 1e-3f; }},
      {"peaky", [](std::uint64_t& st) { return unit(st) < 0.0004f ? 4.0f + 6.0f * unit(st) : -6.0f + unit(st); }},
  };
  const Settings settings[] = {
      {0.7f, 0, 0.95f, 0.0f}, {0.7f, 0, 1.0f, 0.0f},  {0.7f, 40, 1.0f, 0.0f},  {1.0f, 0, 0.9f, 0.05f},
      {0.3f, 0, 0.5f, 0.0f},  {1.6f, 0, 0.99f, 0.0f}, {0.8f, 500, 0.9f, 0.01f}, {0.7f, 0, 1.0f, 0.002f},
  };
  for (std::size_t r = 0; r < std::size(shapes); ++r) {
    std::uint64_t st = seed_state(9000 + r);
    std::vector<float> row(kVocab - 1000 * r - 7 * r);
    for (float& x : row) x = shapes[r].logit(st);
    std::vector<float> samples;
    const RowSummary summary = plain_summary(row, samples);
    for (const Settings& c : settings) {
      Sampler s = default_sampler();
      s.temp = c.temp;
      s.top_k = c.top_k;
      s.top_p = c.top_p;
      s.min_p = c.min_p;
      const std::vector<Candidate> want = plain_candidates(s, row);
      ASSERT_FALSE(want.empty());
      for (std::size_t threads : {1u, 3u, 8u}) {
        set_pool_threads(threads);
        for (std::uint64_t seed = 0; seed < 12; ++seed) {
          s.rng_state = seed_state(seed * 131 + r);
          Sampler plain = s;
          const std::uint64_t expect = draw_candidate(plain, want).token;
          Sampler summed = s;
          const std::uint32_t got = sample(s, row).value();
          s.history.clear();
          ASSERT_EQ(got, expect) << shapes[r].what << " temp " << c.temp << " top_k " << c.top_k << " top_p "
                                 << c.top_p << " min_p " << c.min_p << " threads " << threads << " seed " << seed;
          ASSERT_EQ(s.rng_state, plain.rng_state);
          ASSERT_EQ(sample(summed, row, &summary).value(), expect) << shapes[r].what << " from the summary";
          ASSERT_EQ(summed.rng_state, plain.rng_state);
        }
      }
    }
  }
  set_pool_threads(0);
}

// A summary is taken only for the row it describes as the draw reads it:
// one whose samples do not fit the row, or a row the penalties or
// constraints change first, draws as without it (here a summary that
// would mislead: its largest value far above the row's).
TEST(Sampler, SummariesThatDoNotDescribeTheDrawnRowAreNotUsed) {
  const std::vector<float> row = narrow_row(5);
  std::vector<float> samples;
  const RowSummary right = plain_summary(row, samples);
  const RowSummary high{right.max + 50.0f, right.samples};
  const RowSummary short_one{right.max + 50.0f, right.samples.first(right.samples.size() - 1)};
  struct Case {
    const char* what;
    const RowSummary* summary;
    bool penalties, constraints;
  };
  const Case cases[] = {
      {"samples that do not fit", &short_one, false, false},
      {"penalties apply", &high, true, false},
      {"constraints attached", &high, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sampler s = default_sampler();
    s.temp = 0.7f;
    s.top_p = 0.95f;
    if (c.penalties) {
      s.repeat_penalty = 1.3f;
      s.history = {1, 2, 3, 500, 7000};
    }
    if (c.constraints) {
      s.constraints.emplace();
      s.constraints->biases.push_back(LogitBias{11, 0.5f});
    }
    for (std::uint64_t seed = 0; seed < 8; ++seed) {
      s.rng_state = seed_state(seed + 40);
      Sampler with = s, without = s;
      ASSERT_EQ(sample(with, row, c.summary).value(), sample(without, row).value()) << "seed " << seed;
      ASSERT_EQ(with.rng_state, without.rng_state);
    }
  }
}

// The first tokens of seeded runs over whole-vocabulary rows (the row turns
// by 7919 entries each step; with penalties it stays, so they bite), as the sampler produced them when it sorted
// every survivor: a faster candidate set must draw the same tokens.
TEST(Sampler, SeededStreamsOverAWholeVocabularyStayTheSame) {
  auto breakers = std::make_shared<std::vector<std::uint8_t>>(kVocab, 0);
  for (std::size_t i = 0; i < kVocab; i += 13) (*breakers)[i] = 1;
  struct Case {
    const char* what;
    int row;  // 0 flat, 1 peaky, 2 narrow
    std::function<void(Sampler&)> set;
    std::vector<std::uint32_t> expect;
  };
  const std::vector<Case> cases = {
      {"temperature", 0, [](Sampler& s) { s.temp = 0.7f; }, {64678, 38978, 12540, 143802, 32077, 77768, 27726, 138593, 125811, 129061, 44031, 72203, 103913, 41592, 125267, 27053, 82864, 138420, 42087, 719}},
      {"top_k", 0, [](Sampler& s) { s.temp = 1.0f; s.top_k = 40; }, {61010, 147332, 92724, 135745, 55694, 42629, 10448, 124782, 2430, 94612, 126620, 147051, 144278, 102863, 71675, 5518, 151577, 117389, 96764, 118925}},
      {"top_p", 0, [](Sampler& s) { s.temp = 0.8f; s.top_p = 0.9f; }, {121928, 55064, 72905, 140894, 93521, 121058, 31199, 79541, 51490, 103680, 112152, 66949, 12918, 90760, 108168, 51840, 144349, 47474, 66580, 75204}},
      {"min_p", 0, [](Sampler& s) { s.temp = 0.7f; s.min_p = 0.05f; }, {23033, 142119, 146119, 72662, 46223, 23045, 146404, 126193, 51041, 24815, 18836, 150273, 43534, 96110, 64100, 79727, 48941, 25225, 137229, 108216}},
      {"hot and wide", 0, [](Sampler& s) { s.temp = 2.0f; s.top_p = 0.5f; }, {68699, 68316, 112946, 85129, 69205, 51574, 57835, 88307, 105384, 43571, 73286, 61631, 57265, 115613, 123363, 139902, 78438, 17000, 96486, 22829}},
      {"peaky temperature", 1, [](Sampler& s) { s.temp = 0.7f; }, {24020, 91126, 2180, 12267, 141279, 35442, 81541, 67620, 118606, 51782, 150784, 148867, 77927, 127027, 18189, 37279, 46251, 47335, 138449, 124528}},
      {"all cuts", 1, [](Sampler& s) { s.temp = 1.2f; s.top_k = 100; s.top_p = 0.95f; s.min_p = 0.02f; }, {7129, 136141, 2180, 99296, 67369, 137476, 48530, 117522, 109603, 110687, 129777, 91848, 4017, 106020, 137114, 31277, 20357, 146368, 108439, 31497}},
      {"penalties", 1,
       [](Sampler& s) {
         s.temp = 0.7f;
         s.repeat_penalty = 1.1f;
         s.presence_penalty = 0.5f;
         s.frequency_penalty = 0.2f;
       },
       {24020, 147061, 18018, 123053, 129055, 69035, 96044, 30022, 21019, 36024, 57031, 63033, 132056, 25135, 18018, 78038, 4128, 144060, 36024, 99045}},
      {"dry", 1,
       [&breakers](Sampler& s) {
         s.temp = 0.9f;
         s.top_p = 0.95f;
         s.dry_multiplier = 0.8f;
         s.dry_breakers = breakers;
       },
       {4128, 96044, 18018, 36024, 129055, 120052, 147061, 30022, 30022, 123053, 150062, 13131, 129055, 150062, 147061, 132056, 129055, 21019, 129055, 30022}},
      {"narrow temperature", 2, [](Sampler& s) { s.temp = 0.7f; }, {81690, 85294, 84592, 151311, 101635, 119260, 21982, 76327, 81609, 127721, 140630, 79682, 41456, 118567, 142731, 38716, 80030, 108317, 47819, 131194}},
      {"narrow top_p", 2, [](Sampler& s) { s.temp = 0.7f; s.top_p = 0.95f; }, {150364, 34237, 46344, 5170, 49643, 59990, 49911, 144240, 115320, 87721, 36180, 36227, 40858, 64630, 78091, 75113, 90399, 11555, 28015, 110734}},
      {"narrow min_p", 2, [](Sampler& s) { s.temp = 0.7f; s.top_p = 0.95f; s.min_p = 0.05f; }, {108403, 66171, 111527, 13524, 32275, 56969, 77273, 52102, 113887, 113725, 44579, 142134, 75795, 22122, 34027, 59304, 114086, 36828, 28204, 133470}},
      {"flat top_p", 0, [](Sampler& s) { s.temp = 0.7f; s.top_p = 0.95f; }, {51981, 104086, 33508, 49512, 102481, 125421, 24279, 57874, 119268, 55540, 140162, 146254, 44681, 94935, 102772, 106108, 90688, 41498, 53225, 24490}},
      {"logit bias", 1,
       [](Sampler& s) {
         s.temp = 0.7f;
         s.constraints = DecodeConstraints{{{5, 18.0f}, {24020, -100.0f}}, {}, std::nullopt};
       },
       {96044, 121136, 2180, 5, 91377, 35442, 99547, 67620, 5, 51782, 150784, 148867, 34027, 142032, 18189, 25275, 5, 38332, 111440, 124528}},
  };
  std::vector<float> base[] = {flat_row(11), peaky_row(12), narrow_row(13)};
  // The row is cut into as many parts as the pool has threads: none may
  // change a token.
  for (std::size_t threads : {1u, 3u, 4u, 8u}) {
    set_pool_threads(threads);
    for (const Case& c : cases) {
      Sampler s = default_sampler();
      c.set(s);
      s.rng_state = seed_state(2024);
      const std::vector<float>& b = base[c.row];
      std::vector<float> row(kVocab);
      std::vector<std::uint32_t> got;
      const bool turn = s.repeat_penalty == 1.0f && s.dry_multiplier <= 0.0f;
      if (s.dry_multiplier > 0.0f)  // an earlier run of likely tokens, repeated
        for (std::uint64_t t : {12u, 3013u, 6014u, 9015u, 12u, 3013u, 6014u}) s.history.push_back(t);
      for (std::size_t step = 0; step < 20; ++step) {
        for (std::size_t i = 0; i < kVocab; ++i) row[i] = b[(i + (turn ? step * 7919 : 0)) % kVocab];
        got.push_back(sample(s, row).value());
      }
      EXPECT_EQ(got, c.expect) << c.what << " on " << threads << " threads";
    }
  }
  set_pool_threads(0);
}

// Once its buffers have grown, a Sampler's step allocates nothing: sampling
// with every cut, penalties and DRY, greedy with penalties, and top_k.
TEST(Sampler, StepsAllocateNothingOnceWarm) {
  const std::vector<float> rows[] = {flat_row(5), peaky_row(6)};
  auto breakers = std::make_shared<std::vector<std::uint8_t>>(kVocab, 0);
  const std::function<void(Sampler&)> settings[] = {
      [](Sampler& s) { s.temp = 0.7f; },
      [&breakers](Sampler& s) {
        s.temp = 0.8f;
        s.top_p = 0.9f;
        s.min_p = 0.01f;
        s.repeat_penalty = 1.1f;
        s.presence_penalty = 0.5f;
        s.penalty_last_n = -1;
        s.dry_multiplier = 0.8f;
        s.dry_breakers = breakers;
      },
      [](Sampler& s) { s.temp = 1.0f; s.top_k = 40; },
      [](Sampler& s) { s.temp = 0.7f; s.min_p = 0.05f; },
      [](Sampler& s) { s.frequency_penalty = 0.3f; },
  };
  for (std::size_t k = 0; k < std::size(settings); ++k) {
    Sampler s = default_sampler();
    settings[k](s);
    s.rng_state = seed_state(9);
    s.history.reserve(256);
    for (std::uint64_t t : {12u, 3013u, 6014u, 12u, 3013u}) s.history.push_back(t);
    for (const auto& row : rows) ASSERT_TRUE(sample(s, row).has_value());  // warm
    const std::uint64_t before = fixture::allocation_count();
    for (int step = 0; step < 20; ++step)
      ASSERT_TRUE(sample(s, rows[step % 2]).has_value());
    EXPECT_EQ(fixture::allocation_count() - before, 0u) << "settings " << k;
  }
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

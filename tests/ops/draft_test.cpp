#include "ops/draft.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace torvex {
namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

Sampler sampling(float temp, std::uint64_t seed) {
  Sampler s = default_sampler();
  s.temp = temp;
  s.rng_state = seed_state(seed);
  return s;
}

// The probabilities of the candidate set of a row.
std::vector<double> probabilities(const Sampler& s, std::span<const float> logits) {
  std::vector<double> p(logits.size(), 0.0);
  const auto list = build_candidates(s, logits);
  double total = 0;
  for (const Candidate& c : list) total += c.weight;
  for (const Candidate& c : list) p[c.token] = c.weight / total;
  return p;
}

double chi_square(const std::vector<std::uint64_t>& counts, const std::vector<double>& p, std::uint64_t n) {
  double x = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == 0) {
      if (counts[i] != 0) return INFINITY;
      continue;
    }
    const double e = static_cast<double>(n) * p[i];
    x += (static_cast<double>(counts[i]) - e) * (static_cast<double>(counts[i]) - e) / e;
  }
  return x;
}

// The chi-square a sampler would reach on average if its tokens followed
// `wrong` instead of `p`.
double expected_chi_square(const std::vector<double>& wrong, const std::vector<double>& p, std::uint64_t n) {
  double x = 0;
  for (std::size_t i = 0; i < p.size(); ++i)
    if (p[i] > 0) x += static_cast<double>(n) * (wrong[i] - p[i]) * (wrong[i] - p[i]) / p[i];
  return x;
}

// With 6 tokens (5 degrees of freedom), a chi-square above 35 has a chance
// below 2e-6 under the right distribution; the wrong distributions the
// tests compare with reach thousands.
constexpr double kChiBound = 35.0;
constexpr std::uint64_t kTrials = 60000;

const std::vector<float> kMain = {2.0f, 1.0f, 0.5f, 1.5f, -0.5f, 0.0f};
const std::vector<float> kDraft = {0.5f, 2.0f, 1.0f, 0.0f, 0.5f, 1.2f};

TEST(DraftVerify, ResidualKeepsTheMainDistribution) {
  for (float temp : {1.0f, 0.7f}) {
    Sampler s = sampling(temp, 99);
    const auto p = probabilities(s, kMain);
    const auto q = probabilities(s, kDraft);
    std::vector<std::uint64_t> counts(kMain.size(), 0);
    std::uint64_t accepted = 0;
    for (std::uint64_t i = 0; i < kTrials; ++i) {
      const std::size_t history = s.history.size();
      auto [t, dist] = sample_draft(s, kDraft).value();
      EXPECT_EQ(s.history.size(), history);  // drafting records nothing
      const DraftVerdict v = verify_draft_residual(s, kMain, t, dist).value();
      const std::uint32_t out = v.accept ? t : v.token;
      if (v.accept) ++accepted;
      ++counts[out];
      ASSERT_EQ(s.history.back(), out);
    }
    EXPECT_LT(chi_square(counts, p, kTrials), kChiBound) << "temp " << temp;
    EXPECT_GT(expected_chi_square(q, p, kTrials), 100 * kChiBound);
    // Acceptance is the overlap of the two distributions.
    double overlap = 0;
    for (std::size_t i = 0; i < p.size(); ++i) overlap += std::min(p[i], q[i]);
    const double sd = std::sqrt(overlap * (1 - overlap) / kTrials);
    EXPECT_NEAR(static_cast<double>(accepted) / kTrials, overlap, 6 * sd);
  }
}

TEST(DraftVerify, SingleTokenKeepsTheMainDistribution) {
  Sampler s = sampling(1.0f, 5);
  const auto p = probabilities(s, kMain);
  for (std::uint32_t proposed : {0u, 4u}) {
    std::vector<std::uint64_t> counts(kMain.size(), 0);
    for (std::uint64_t i = 0; i < kTrials; ++i) {
      const DraftVerdict v = verify_draft_token(s, kMain, proposed).value();
      ++counts[v.accept ? proposed : v.token];
      if (!v.accept) {
        ASSERT_NE(v.token, proposed);
      }
    }
    EXPECT_LT(chi_square(counts, p, kTrials), kChiBound) << "proposed " << proposed;
    // Always keeping the proposal would be far off.
    std::vector<double> always(p.size(), 0.0);
    always[proposed] = 1.0;
    EXPECT_GT(expected_chi_square(always, p, kTrials), 100 * kChiBound);
  }
}

TEST(DraftVerify, SingleTokenEdges) {
  Sampler s = sampling(1.0f, 11);
  // A proposal outside the candidate set is always replaced, from the set.
  const std::vector<float> far = {1.0f, 0.5f, -100.0f};
  for (int i = 0; i < 200; ++i) {
    const DraftVerdict v = verify_draft_token(s, far, 2).value();
    ASSERT_FALSE(v.accept);
    ASSERT_LT(v.token, 2u);
  }
  // The only candidate is always accepted.
  const std::vector<float> lone = {-100.0f, 3.0f, -100.0f};
  for (int i = 0; i < 200; ++i) ASSERT_EQ(verify_draft_token(s, lone, 1).value(), (DraftVerdict{true, 1}));
  // No candidate at all: the error, nothing recorded.
  const std::size_t history = s.history.size();
  auto bad = verify_draft_token(s, std::vector<float>{kNaN, kNaN}, 0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "the forward pass produced NaN or infinite logits");
  EXPECT_EQ(s.history.size(), history);
}

TEST(DraftVerify, ResidualEdges) {
  Sampler s = sampling(1.0f, 21);
  // p(0) = 0.3 against a draft that put all its mass on token 0.
  const std::vector<float> main = {std::log(0.3f), std::log(0.7f)};
  const DraftDistribution certain = {{0, 1.0f}};
  const int n = 20000;
  int accepted = 0;
  for (int i = 0; i < n; ++i) {
    const DraftVerdict v = verify_draft_residual(s, main, 0, certain).value();
    if (v.accept)
      ++accepted;
    else
      ASSERT_EQ(v.token, 1u);  // the residual never holds the draft token
  }
  EXPECT_NEAR(accepted / static_cast<double>(n), 0.3, 0.015);

  // An empty draft distribution, or a draft token it gives no mass: a plain
  // draw from the main candidates, always a replacement.
  const std::vector<float> one = {5.0f, -100.0f};
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(verify_draft_residual(s, one, 0, {}).value(), (DraftVerdict{false, 0}));
    ASSERT_EQ(verify_draft_residual(s, one, 0, {{1, 1.0f}, {0, 0.0f}}).value(), (DraftVerdict{false, 0}));
  }

  // The first entry of a repeated token counts.
  const DraftDistribution twice = {{0, 1.0f}, {0, 0.0f}};
  std::uint64_t state = s.rng_state;
  const DraftVerdict v = verify_draft_residual(s, one, 0, twice).value();
  EXPECT_TRUE(v.accept);
  xorshift_next(state);
  EXPECT_EQ(s.rng_state, state);  // one generator step for the accept test

  // Errors leave the history alone.
  const std::size_t history = s.history.size();
  EXPECT_FALSE(verify_draft_residual(s, std::vector<float>{kNaN}, 0, certain).has_value());
  EXPECT_EQ(s.history.size(), history);
}

TEST(DraftSample, DistributionAndErrors) {
  Sampler s = sampling(1.0f, 3);
  s.top_k = 3;
  s.presence_penalty = 50.0f;  // no penalties apply to drafts
  s.history = {0};
  const std::uint64_t before = s.rng_state;
  auto [t, q] = sample_draft(s, kMain).value();
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].first, 0u);
  EXPECT_EQ(q[1].first, 3u);
  EXPECT_EQ(q[2].first, 1u);
  float sum = 0;
  for (const auto& [tok, p] : q) sum += p;
  EXPECT_NEAR(sum, 1.0f, 1e-6);
  EXPECT_TRUE(t == 0 || t == 3 || t == 1);
  EXPECT_NE(s.rng_state, before);
  EXPECT_EQ(s.history, (std::vector<std::uint64_t>{0}));

  auto bad = sample_draft(s, std::vector<float>{kNaN, kNaN});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "the forward pass produced NaN or infinite logits");
}

}  // namespace
}  // namespace torvex

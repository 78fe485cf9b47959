// The speculative step over a toy model whose logits depend on the whole
// history: greedy output independent of the drafts, the edge rules of
// judging, counting and adapting, the proposal rule, and sampled steps that
// keep the sampler's distribution.
#include "drafters/dspark_speculative.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "base/argmax.hpp"
#include "support/random.hpp"

namespace torvex {
namespace {

constexpr std::uint32_t kVocab = 16;

// Logits of the next token after a history: seeded by the history, one
// clearly best token.
std::vector<float> toy_logits(const std::vector<std::uint32_t>& history) {
  std::uint32_t h = 2166136261u;
  for (std::uint32_t t : history) h = (h ^ t) * 16777619u;
  std::vector<float> row = fixture::random_floats(kVocab, h, -1.0f, 1.0f);
  row[h % kVocab] += 3.0f;
  return row;
}

struct ToyModel {
  std::vector<std::uint32_t> tokens;
  // Scripted verify rows (when set) in place of the toy's own.
  std::optional<std::vector<std::vector<float>>> scripted_rows;
  int verifies = 0, commits = 0, decodes = 0;
  std::uint64_t last_keep = 0, last_n = 0;
  std::vector<std::uint32_t> next_drafts;
  bool from_dspark = true;
  std::function<std::vector<std::uint32_t>(const ToyModel&, std::uint32_t)> drafter;

  SpecOps ops() {
    SpecOps o;
    o.propose = [this](std::uint32_t last, std::uint64_t max, std::span<const std::uint32_t>) {
      SpecProposal p;
      p.from_dspark = from_dspark;
      if (drafter) p.drafts = drafter(*this, last);
      if (p.drafts.size() > max) p.drafts.resize(max);
      return p;
    };
    o.verify = [this](std::span<const std::uint32_t> batch, bool) -> Result<SpecVerify> {
      ++verifies;
      SpecVerify v;
      if (scripted_rows) {
        v.rows = *scripted_rows;
        return v;
      }
      std::vector<std::uint32_t> h = tokens;
      for (std::uint32_t t : batch) {
        h.push_back(t);
        v.rows.push_back(toy_logits(h));
      }
      return v;
    };
    o.commit = [this](std::uint64_t p0, std::uint64_t keep, std::uint64_t n, std::span<const std::uint32_t> batch,
                      std::span<const float>) -> Result<void> {
      ++commits;
      last_keep = keep;
      last_n = n;
      EXPECT_EQ(p0, tokens.size());
      tokens.insert(tokens.end(), batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(keep));
      return {};
    };
    o.decode_step = [this](std::uint32_t t) -> Result<std::vector<float>> {
      ++decodes;
      tokens.push_back(t);
      return toy_logits(tokens);
    };
    o.position = [this] { return static_cast<std::uint64_t>(tokens.size()); };
    return o;
  }
};

// The greedy continuation of a history, one plain step at a time.
std::vector<std::uint32_t> greedy_reference(std::vector<std::uint32_t> history, std::size_t n) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t t = static_cast<std::uint32_t>(host_argmax(toy_logits(history)));
    out.push_back(t);
    history.push_back(t);
  }
  return out;
}

std::vector<std::uint32_t> run_greedy(ToyModel& m, SpecCounters& c, std::uint32_t first, std::size_t n) {
  std::vector<std::uint32_t> out;
  std::uint32_t pending = first;
  const SpecOps ops = m.ops();
  while (out.size() < n) {
    auto step = spec_step_greedy(ops, c, pending, 15, {});
    EXPECT_TRUE(step);
    out.insert(out.end(), step->begin(), step->end());
    pending = step->back();
  }
  out.resize(n);
  return out;
}

TEST(SpecStep, GreedyOutputDoesNotDependOnTheDrafts) {
  const std::vector<std::uint32_t> prompt = {1, 2, 3};
  // The plain run: the prompt, then the pending token 4.
  std::vector<std::uint32_t> history = prompt;
  history.push_back(4);
  const std::vector<std::uint32_t> longer = greedy_reference(history, 60);
  const std::vector<std::uint32_t> want(longer.begin(), longer.begin() + 40);

  using Drafter = std::function<std::vector<std::uint32_t>(const ToyModel&, std::uint32_t)>;
  const Drafter agree = [](const ToyModel& m, std::uint32_t last) {
    std::vector<std::uint32_t> h = m.tokens;
    h.push_back(last);
    return greedy_reference(h, 5);
  };
  const Drafter disagree = [](const ToyModel& m, std::uint32_t last) {
    std::vector<std::uint32_t> h = m.tokens;
    h.push_back(last);
    std::vector<std::uint32_t> g = greedy_reference(h, 4);
    for (auto& t : g) t = (t + 1) % kVocab;
    return g;
  };
  const Drafter half = [](const ToyModel& m, std::uint32_t last) {
    std::vector<std::uint32_t> h = m.tokens;
    h.push_back(last);
    std::vector<std::uint32_t> g = greedy_reference(h, 4);
    g[2] = (g[2] + 1) % kVocab;
    return g;
  };
  struct Case {
    const char* what;
    Drafter drafter;
  };
  for (const Case& c : {Case{"none", nullptr}, Case{"agree", agree}, Case{"disagree", disagree}, Case{"half", half}}) {
    SCOPED_TRACE(c.what);
    ToyModel m;
    m.tokens = prompt;
    m.drafter = c.drafter;
    SpecCounters counters;
    EXPECT_EQ(run_greedy(m, counters, 4, 40), want);
    // The committed sequence is the plain run's: the prompt and every
    // returned token but the pending last one.
    std::vector<std::uint32_t> replay = history;
    replay.insert(replay.end(), longer.begin(), longer.end());
    ASSERT_LE(m.tokens.size(), replay.size());
    EXPECT_TRUE(std::equal(m.tokens.begin(), m.tokens.end(), replay.begin()));
    if (c.drafter == nullptr) {
      EXPECT_EQ(m.verifies, 0);
    }
    if (std::string(c.what) == "agree") {
      EXPECT_EQ(counters.spec_accepted, counters.spec_offered);
      EXPECT_LT(m.verifies, 10);
    }
    if (std::string(c.what) == "disagree") {
      EXPECT_EQ(counters.spec_accepted, 0u);
    }
  }
}

// A row whose arg-max is `best`.
std::vector<float> row_for(std::uint32_t best) {
  std::vector<float> r(kVocab, 0.0f);
  r[best] = 5.0f;
  return r;
}

TEST(SpecStep, JudgingCountingAndCommitRules) {
  struct Case {
    const char* what;
    std::vector<std::uint32_t> drafts;
    std::vector<std::uint32_t> row_best;  // one verified row each
    std::vector<std::uint32_t> stops;
    std::vector<std::uint32_t> out;
    std::uint64_t keep, n, offered, accepted;
  };
  const std::vector<Case> cases = {
      {"third rejected", {5, 9, 7}, {5, 9, 4, 1}, {}, {5, 9, 4}, 3, 4, 3, 2},
      {"all accepted, bonus", {5, 9, 7}, {5, 9, 7, 11}, {}, {5, 9, 7, 11}, 4, 4, 3, 3},
      {"accepted stop token first", {2, 9}, {2, 9, 3}, {2}, {2}, 2, 3, 2, 1},
      {"first rejected", {5, 9}, {6, 9, 3}, {}, {6}, 1, 3, 2, 0},
      {"host fallback row", {5, 9}, {8}, {}, {8}, 1, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ToyModel m;
    m.tokens = {1};
    m.drafter = [&](const ToyModel&, std::uint32_t) { return c.drafts; };
    std::vector<std::vector<float>> rows;
    for (std::uint32_t b : c.row_best) rows.push_back(row_for(b));
    m.scripted_rows = rows;
    SpecCounters counters;
    counters.dspark_len = 3;
    auto out = spec_step_greedy(m.ops(), counters, 4, 15, c.stops);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, c.out);
    EXPECT_EQ(m.last_keep, c.keep);
    EXPECT_EQ(m.last_n, c.n);
    EXPECT_EQ(counters.spec_offered, c.offered);
    EXPECT_EQ(counters.spec_accepted, c.accepted);
    EXPECT_EQ(m.tokens.size(), 1 + c.keep);
  }
}

TEST(SpecStep, DraftLengthAdapts) {
  struct Case {
    std::uint64_t s, a, draft_max, len_before;
    std::uint64_t len, cooldown;
  };
  const std::vector<Case> cases = {
      {3, 3, 15, 3, 4, 0},    // all accepted: one more
      {3, 3, 3, 3, 3, 0},     // capped by draft_max
      {15, 15, 15, 15, 15, 0},  // capped by 15
      {1, 0, 15, 1, 1, 16},   // a single rejected draft: cool-down
      {4, 0, 15, 4, 3, 0},    // all rejected: one less
      {4, 2, 15, 4, 4, 0},    // partly accepted: unchanged
  };
  for (const Case& c : cases) {
    SpecCounters k;
    k.draft_max = c.draft_max;
    k.dspark_len = c.len_before;
    dspark_adapt_length(k, c.s, c.a);
    EXPECT_EQ(k.dspark_len, c.len) << c.s << "/" << c.a;
    EXPECT_EQ(k.dspark_cooldown, c.cooldown) << c.s << "/" << c.a;
  }
  // The n-gram drafter's lists leave the DSpark length alone; a host
  // fallback (nothing judged) too.
  ToyModel m;
  m.tokens = {1};
  m.from_dspark = false;
  m.drafter = [](const ToyModel&, std::uint32_t) { return std::vector<std::uint32_t>{5}; };
  m.scripted_rows = std::vector<std::vector<float>>{row_for(6), row_for(1)};
  SpecCounters k;
  k.dspark_len = 5;
  ASSERT_TRUE(spec_step_greedy(m.ops(), k, 4, 15, {}));
  EXPECT_EQ(k.dspark_len, 5u);
  EXPECT_EQ(k.dspark_cooldown, 0u);
}

TEST(SpecStep, ProposalRule) {
  std::vector<std::uint64_t> asked;
  const auto dspark = [&](std::uint64_t want) {
    asked.push_back(want);
    return std::vector<std::uint32_t>{7, 3, 8, 3};
  };
  const auto none = [](std::uint64_t) { return std::vector<std::uint32_t>{}; };
  const auto ngram = [](std::uint64_t want) { return std::vector<std::uint32_t>(want, 2); };
  const std::vector<std::uint32_t> stops = {3};
  {
    SpecCounters c;
    c.draft_max = 6;
    const SpecProposal p = dspark_propose(c, 10, stops, none, dspark);
    EXPECT_TRUE(p.from_dspark);
    EXPECT_EQ(p.drafts, (std::vector<std::uint32_t>{7, 3}));  // cut after the stop token
    EXPECT_EQ(c.dspark_len, 6u);
    EXPECT_EQ(asked, (std::vector<std::uint64_t>{6}));
    c.dspark_len = 2;
    (void)dspark_propose(c, 10, {}, none, dspark);
    EXPECT_EQ(asked.back(), 2u);
    (void)dspark_propose(c, 1, {}, none, dspark);
    EXPECT_EQ(asked.back(), 1u);
  }
  {
    // The n-gram drafts come first, at most 15, and then DSpark is not asked.
    SpecCounters c;
    asked.clear();
    const SpecProposal p = dspark_propose(c, 40, {}, ngram, dspark);
    EXPECT_FALSE(p.from_dspark);
    EXPECT_EQ(p.drafts.size(), 15u);
    EXPECT_TRUE(asked.empty());
  }
  {
    // The cool-down counts down without drafting.
    SpecCounters c;
    c.dspark_cooldown = 2;
    asked.clear();
    EXPECT_TRUE(dspark_propose(c, 4, {}, none, dspark).drafts.empty());
    EXPECT_TRUE(dspark_propose(c, 4, {}, none, dspark).drafts.empty());
    EXPECT_EQ(c.dspark_cooldown, 0u);
    EXPECT_TRUE(asked.empty());
    EXPECT_FALSE(dspark_propose(c, 4, {}, none, dspark).drafts.empty());
    // No drafts asked for, or no DSpark drafter: nothing.
    EXPECT_TRUE(dspark_propose(c, 0, {}, none, dspark).drafts.empty());
    EXPECT_FALSE(dspark_propose(c, 4, {}, none, nullptr).from_dspark);
  }
}

TEST(SpecStep, ErrorsEndTheStepWithoutCommit) {
  ToyModel m;
  m.tokens = {1};
  m.drafter = [](const ToyModel&, std::uint32_t) { return std::vector<std::uint32_t>{5}; };
  SpecOps ops = m.ops();
  ops.verify = [](std::span<const std::uint32_t>, bool) -> Result<SpecVerify> {
    return fail("context is limited to {} tokens", 8);
  };
  SpecCounters c;
  auto r = spec_step_greedy(ops, c, 4, 15, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(fmt::format("{}", r.error()), "context is limited to 8 tokens");
  EXPECT_EQ(m.commits, 0);
  EXPECT_EQ(c.spec_offered, 0u);
  ops = m.ops();
  ops.commit = [](std::uint64_t, std::uint64_t, std::uint64_t, std::span<const std::uint32_t>,
                  std::span<const float>) -> Result<void> { return fail("inkling2 commit_verify"); };
  auto q = spec_step_greedy(ops, c, 4, 15, {});
  ASSERT_FALSE(q);
  EXPECT_EQ(fmt::format("{}", q.error()), "inkling2 commit_verify");
}

TEST(SpecStep, PenaltiesOrConstraintsKeepTheSampler) {
  // Temperature 0 with a repeat penalty: each draft is compared with the
  // sampler's own pick for its row, which the penalty moves off the arg-max.
  ToyModel m;
  m.tokens = {1};
  m.drafter = [](const ToyModel&, std::uint32_t) { return std::vector<std::uint32_t>{5, 6}; };
  std::vector<float> r0(kVocab, 0.0f), r1(kVocab, 0.0f), r2(kVocab, 0.0f);
  r0[5] = 2.0f;
  r0[7] = 1.9f;  // 5 is in the history: the penalty puts 7 first
  r1[6] = 2.0f;
  r2[9] = 2.0f;
  m.scripted_rows = std::vector<std::vector<float>>{r0, r1, r2};
  Sampler s = default_sampler();
  s.repeat_penalty = 1.1f;
  s.history = {5};
  SpecCounters c;
  auto out = spec_step_sampled(m.ops(), c, 4, 15, {}, s);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (std::vector<std::uint32_t>{7}));
  EXPECT_EQ(m.last_keep, 1u);
  // Plain greedy settings take the greedy step: 5 and 6 accepted, 9 added.
  Sampler g = default_sampler();
  ToyModel m2;
  m2.tokens = {1};
  m2.drafter = m.drafter;
  m2.scripted_rows = m.scripted_rows;
  auto out2 = spec_step_sampled(m2.ops(), c, 4, 15, {}, g);
  ASSERT_TRUE(out2);
  EXPECT_EQ(*out2, (std::vector<std::uint32_t>{5, 6, 9}));
  // A logit bias makes an otherwise greedy sampler keep to sampling.
  Sampler b = default_sampler();
  b.constraints = DecodeConstraints{};
  b.constraints->biases.push_back(LogitBias{5, -100.0f});
  ToyModel m3;
  m3.tokens = {1};
  m3.drafter = m.drafter;
  m3.scripted_rows = m.scripted_rows;
  auto out3 = spec_step_sampled(m3.ops(), c, 4, 15, {}, b);
  ASSERT_TRUE(out3);
  EXPECT_EQ(*out3, (std::vector<std::uint32_t>{7}));
}

TEST(SpecStep, SampledStepsKeepTheDistribution) {
  // One verified row, one draft: the first returned token must follow the
  // row's softmax whatever the draft (accepted with probability p(d), else
  // drawn from the rest). Fixed seeds, so the counts are the same each run.
  const std::vector<float> row = {2.0f, 1.0f, 0.5f, 0.0f, -1.0f, 1.5f, -0.5f, 0.2f,
                                  -2.0f, 0.0f, 0.3f, -0.3f, 0.1f, -1.5f, 0.7f, -0.7f};
  std::vector<double> p(kVocab);
  double z = 0.0;
  for (std::size_t i = 0; i < kVocab; ++i) z += std::exp(static_cast<double>(row[i]));
  for (std::size_t i = 0; i < kVocab; ++i) p[i] = std::exp(static_cast<double>(row[i])) / z;
  constexpr int kTrials = 20000;
  for (std::uint32_t draft : {0u, 5u, 8u}) {
    std::vector<int> counts(kVocab, 0);
    Sampler s = default_sampler();
    s.temp = 1.0f;
    s.rng_state = seed_state(1234 + draft);
    for (int i = 0; i < kTrials; ++i) {
      ToyModel m;
      m.drafter = [&](const ToyModel&, std::uint32_t) { return std::vector<std::uint32_t>{draft}; };
      m.scripted_rows = std::vector<std::vector<float>>{row, row};
      SpecCounters c;
      auto out = spec_step_sampled(m.ops(), c, 4, 15, {}, s);
      ASSERT_TRUE(out);
      ++counts[out->front()];
      s.history.clear();
    }
    for (std::size_t t = 0; t < kVocab; ++t)
      EXPECT_NEAR(counts[t] / static_cast<double>(kTrials), p[t], 0.012) << "draft " << draft << " token " << t;
  }
}

}  // namespace
}  // namespace torvex

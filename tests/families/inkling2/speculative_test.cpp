// The inkling2 speculative steps on the host forward: greedy output equal to
// plain decoding with drafts that agree and drafts that do not, the model
// after a rejection equal to a replay of the kept tokens, the DSpark
// drafter's context following the sequence, and sampled steps that keep
// going with a fixed seed.
#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/argmax.hpp"
#include "drafters/dspark_model.hpp"
#include "families/inkling2/forward.hpp"
#include "families/inkling2/inkling2_model.hpp"
#include "families/inkling2/inkling2.hpp"
#include "families/inkling2/speculative.hpp"
#include "gguf/model_file.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex {
namespace {

struct SpecModel {
  fixture::TempDir dir;
  fixture::FamilyModelOptions options = test::inkling2_options();
  GgufFile file;
  std::uint64_t vocab = 0;
  SpecModel() {
    file = *open_model_gguf(fixture::write_family_model(dir, options));
    vocab = fixture::family_vocab_tokens(options).size();
  }
  Inkling2Model model() const { return *inkling2_load_model(file, 0); }
  std::string draft(std::uint32_t seed, bool vocab_head = true) const {
    fixture::DSparkShape s;
    s.n_embd = 64;
    s.head_dim = 16;
    s.vocab = vocab;
    s.block_size = 5;
    s.seed = seed;
    s.vocab_head = vocab_head;
    return fixture::dspark_builder(s).write_to(dir, fmt::format("draft-{}.gguf", seed));
  }
};

std::vector<std::uint32_t> prompt(std::uint64_t vocab) {
  std::vector<std::uint32_t> ids;
  for (std::uint32_t i = 0; i < 9; ++i) ids.push_back((i * 7 + 3) % static_cast<std::uint32_t>(vocab));
  return ids;
}

// Plain greedy decoding: the reply after the prompt (n tokens).
std::vector<std::uint32_t> plain_reply(Inkling2Model& m, std::span<const std::uint32_t> ids, std::size_t n) {
  std::vector<float> logits = *inkling2_prefill(m, ids);
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < n; ++i) {
    const auto t = static_cast<std::uint32_t>(host_argmax(logits));
    out.push_back(t);
    if (i + 1 < n) logits = *inkling2_decode_step(m, t);
  }
  return out;
}

// Speculative ops over the model's real verify and commit with scripted
// proposals.
SpecOps scripted_ops(Inkling2Model& m, std::optional<Inkling2Verify>& pending,
                     std::function<std::vector<std::uint32_t>(std::uint32_t)> drafts) {
  SpecOps ops;
  ops.propose = [drafts](std::uint32_t last, std::uint64_t max, std::span<const std::uint32_t>) {
    SpecProposal p{drafts(last), true};
    if (p.drafts.size() > max) p.drafts.resize(max);
    return p;
  };
  ops.verify = [&m, &pending](std::span<const std::uint32_t> batch, bool want) -> Result<SpecVerify> {
    pending = TRY(inkling2_verify_forward(m, batch, want));
    return pending->result;
  };
  ops.commit = [&m, &pending](std::uint64_t, std::uint64_t keep, std::uint64_t, std::span<const std::uint32_t> batch,
                              std::span<const float>) { return inkling2_commit_verify(m, *pending, keep, batch); };
  ops.decode_step = [&m](std::uint32_t t) { return inkling2_feature_step(m, t); };
  ops.position = [&m] { return static_cast<std::uint64_t>(m.tokens.size()); };
  return ops;
}

TEST(Inkling2Spec, GreedyStepsEqualPlainDecodingAndRejectionsRollBack) {
  SpecModel s;
  const std::vector<std::uint32_t> ids = prompt(s.vocab);
  constexpr std::size_t kReply = 24;
  Inkling2Model ref = s.model();
  const std::vector<std::uint32_t> want = plain_reply(ref, ids, kReply);
  const auto V = static_cast<std::uint32_t>(s.vocab);

  // Drafts: the true continuation (agree), shifted ids (disagree), and the
  // continuation with its second draft wrong.
  const auto truth = [&](std::size_t from, std::size_t n) {
    std::vector<std::uint32_t> d;
    for (std::size_t i = from; i < std::min(want.size(), from + n); ++i) d.push_back(want[i]);
    return d;
  };
  struct Case {
    const char* what;
    int kind;
  };
  for (const Case c : {Case{"agree", 0}, Case{"disagree", 1}, Case{"second wrong", 2}}) {
    SCOPED_TRACE(c.what);
    Inkling2Model m = s.model();
    std::vector<float> logits = *inkling2_prefill(m, ids);
    std::vector<std::uint32_t> out{static_cast<std::uint32_t>(host_argmax(logits))};
    std::optional<Inkling2Verify> pending;
    SpecCounters counters;
    const SpecOps ops = scripted_ops(m, pending, [&](std::uint32_t) {
      std::vector<std::uint32_t> d = truth(out.size(), 4);
      if (c.kind == 1)
        for (auto& t : d) t = (t + 1) % V;
      if (c.kind == 2 && d.size() > 1) d[1] = (d[1] + 1) % V;
      return d;
    });
    while (out.size() < kReply) {
      auto step = spec_step_greedy(ops, counters, out.back(), 4, {});
      ASSERT_TRUE(step) << step.error().full();
      out.insert(out.end(), step->begin(), step->end());
    }
    out.resize(kReply);
    EXPECT_EQ(out, want);
    if (c.kind == 0) {
      EXPECT_EQ(counters.spec_accepted, counters.spec_offered);
      EXPECT_GT(counters.spec_accepted, 0u);
    }
    if (c.kind == 1) {
      EXPECT_EQ(counters.spec_accepted, 0u);
    }
    // The committed sequence is the prompt and the reply so far, and the
    // model holds exactly its state: the next logits match a fresh model
    // fed the same tokens.
    const std::vector<std::uint32_t> seq = m.tokens;
    ASSERT_GT(seq.size(), ids.size());
    EXPECT_TRUE(std::equal(ids.begin(), ids.end(), seq.begin()));
    EXPECT_TRUE(std::equal(seq.begin() + static_cast<std::ptrdiff_t>(ids.size()), seq.end(), want.begin()));
    Inkling2Model replay = s.model();
    ASSERT_TRUE(inkling2_prefill(replay, seq));
    const std::vector<float> a = *inkling2_decode_step(replay, 1);
    const std::vector<float> b = *inkling2_decode_step(m, 1);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-3) << "logit " << i;
  }
}

TEST(Inkling2Spec, DSparkDrafterFollowsTheSequenceAndKeepsTheGreedyReply) {
  SpecModel s;
  const std::vector<std::uint32_t> ids = prompt(s.vocab);
  constexpr std::size_t kReply = 20;
  Inkling2Model ref = s.model();
  const std::vector<std::uint32_t> want = plain_reply(ref, ids, kReply);
  for (bool vocab_head : {true, false}) {
    SCOPED_TRACE(vocab_head ? "vocabulary head" : "hidden-out head");
    Inkling2Model m = s.model();
    m.draft_max = 4;
    m.dspark = *inkling2_load_dspark(s.draft(7, vocab_head), m);
    std::vector<Inkling2Input> items;
    for (std::uint32_t t : ids) items.push_back({t, {}});
    const std::vector<float> logits = *inkling2_prefill_features(m, items);
    EXPECT_EQ(m.dspark->ctx_len, ids.size());
    std::vector<std::uint32_t> out{static_cast<std::uint32_t>(host_argmax(logits))};
    while (out.size() < kReply) {
      auto step = inkling2_speculative_step_greedy(m, out.back(), 4, {});
      ASSERT_TRUE(step) << step.error().full();
      out.insert(out.end(), step->begin(), step->end());
      // Every committed position has its context entry.
      EXPECT_EQ(m.dspark->ctx_len, m.tokens.size());
    }
    out.resize(kReply);
    EXPECT_EQ(out, want);
    EXPECT_GT(m.spec_offered, 0u);
    EXPECT_GT(m.dspark_len, 0u);
    // A session reset empties the drafter's context and its knobs.
    reset_inkling2_session(m);
    EXPECT_EQ(m.dspark->ctx_len, 0u);
    EXPECT_EQ(m.dspark_len, 0u);
    EXPECT_EQ(m.dspark_cooldown, 0u);
  }
}

// The n-gram drafter: its history follows the sequence (prefill, steps,
// commits, reset); given a history that holds the true continuation its
// drafts are taken, given one that does not they are rolled back, and the
// greedy reply is the plain one either way.
TEST(Inkling2Spec, NgramDrafterFollowsTheSequenceAndKeepsTheGreedyReply) {
  SpecModel s;
  const std::vector<std::uint32_t> ids = prompt(s.vocab);
  constexpr std::size_t kReply = 20;
  Inkling2Model ref = s.model();
  const std::vector<std::uint32_t> want = plain_reply(ref, ids, kReply);
  const auto V = static_cast<std::uint32_t>(s.vocab);
  for (bool truthful : {true, false}) {
    SCOPED_TRACE(truthful ? "history holds the reply" : "history holds a wrong reply");
    Inkling2Model m = s.model();
    SpecOptions o;
    o.types = {SpecType::NgramSimple};
    o.ngram_n = 3;
    o.mod_n = 3;
    o.draft_n_max = 8;
    o.n_vocab = V;
    m.ngram.emplace(*new_ngram_drafter(o, nullptr));
    EXPECT_TRUE(inkling2_drafting(m));
    std::vector<float> logits = *inkling2_prefill(m, ids);
    EXPECT_EQ(m.ngram->history, ids);
    // An earlier copy of the prompt followed by a continuation, then the
    // prompt again: the drafter proposes that continuation.
    std::vector<std::uint32_t> seen = ids;
    // (The wrong one keeps the first token, which the drafter keys on.)
    for (std::size_t i = 0; i < want.size(); ++i) seen.push_back(truthful || i == 0 ? want[i] : (want[i] + 1) % V);
    seen.insert(seen.end(), ids.begin(), ids.end());
    drafter_set_context(*m.ngram, seen);
    std::vector<std::uint32_t> out{static_cast<std::uint32_t>(host_argmax(logits))};
    while (out.size() < kReply) {
      auto step = inkling2_speculative_step_greedy(m, out.back(), 4, {});
      ASSERT_TRUE(step) << step.error().full();
      out.insert(out.end(), step->begin(), step->end());
      // The drafter saw every committed token after its given history.
      ASSERT_GE(m.ngram->history.size(), seen.size());
      EXPECT_TRUE(std::equal(m.tokens.begin() + static_cast<std::ptrdiff_t>(ids.size()), m.tokens.end(),
                             m.ngram->history.begin() + static_cast<std::ptrdiff_t>(seen.size())));
    }
    out.resize(kReply);
    EXPECT_EQ(out, want);
    EXPECT_GT(m.spec_offered, 0u);
    if (truthful) {
      EXPECT_GT(m.spec_accepted, 0u);
    } else {
      EXPECT_LT(m.spec_accepted, m.spec_offered);
    }
    reset_inkling2_session(m);
    EXPECT_TRUE(m.ngram->history.empty());
  }
}

TEST(Inkling2Spec, SampledStepsWithAFixedSeedRepeatAndFollowTheContext) {
  SpecModel s;
  const std::vector<std::uint32_t> ids = prompt(s.vocab);
  std::vector<std::vector<std::uint32_t>> runs;
  for (int run = 0; run < 2; ++run) {
    Inkling2Model m = s.model();
    m.draft_max = 4;
    m.dspark = *inkling2_load_dspark(s.draft(9), m);
    std::vector<Inkling2Input> items;
    for (std::uint32_t t : ids) items.push_back({t, {}});
    const std::vector<float> logits = *inkling2_prefill_features(m, items);
    Sampler sampler = default_sampler();
    sampler.temp = 0.9f;
    sampler.rng_state = seed_state(42);
    std::vector<std::uint32_t> out{*sample(sampler, logits)};
    finish_token(sampler, out.back());
    while (out.size() < 16) {
      auto step = inkling2_speculative_step(m, out.back(), 4, {}, sampler);
      ASSERT_TRUE(step) << step.error().full();
      out.insert(out.end(), step->begin(), step->end());
      EXPECT_EQ(m.dspark->ctx_len, m.tokens.size());
      EXPECT_EQ(m.tokens.size(), ids.size() + out.size() - 1);
    }
    runs.push_back(out);
  }
  EXPECT_EQ(runs[0], runs[1]);
}

TEST(Inkling2Spec, DraftFileIsCheckedAgainstTheModel) {
  SpecModel s;
  Inkling2Model m = s.model();
  fixture::DSparkShape wide;
  wide.n_embd = 32;
  wide.vocab = s.vocab;
  const std::string path = fixture::dspark_builder(wide).write_to(s.dir, "wide.gguf");
  auto r = inkling2_load_dspark(path, m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), fmt::format("draft model {}: dspark: dflash.embedding_length 32 differs from the "
                                          "target's hidden width 64",
                                          path));
}

}  // namespace
}  // namespace torvex
